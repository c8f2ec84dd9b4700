/*
 * Settings live in one table that is filled in order of rising precedence: built-in defaults, the
 * file under TVX_CONFIG_DIR, the file in the current directory, then the environment. File and
 * in-memory text take the same path, from CharSource through parse_source and parse_line to
 * apply_value, which expands a variable and stores the result. The accessors load the table on
 * first use, so a value applied through apply_config_value lands on top of the loaded ones. Values
 * stay text; parse_bool and parse_limit turn them into numbers on request.
 */
#include "environment/configuration.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "environment/messages.hpp"

// Directory of the first configuration file; a build may set another one.
#ifndef TVX_CONFIG_DIR
#define TVX_CONFIG_DIR "."
#endif

int32_t tvx_vt_mode = 0;

namespace {

// Rows must stand in the order of ConfigKey, because entry_at uses the enumerator's number as the
// index.
ConfigEntry config_table[kConfigKeyCount] = {
    {"TVX_FILE_PREFIX", "a", "Prefix used for trace filenames // Suffix for KIVO experiment archives", {}},
    {"TVX_PFORM_GDIR", ".", "Name of global, cluster-wide directory to store final experiment archive", {}},
    {"TVX_PFORM_LDIR", ".", "Name of (node-local) directory that can be used to store temporary trace files", {}},
    {"TVX_BUFFER_SIZE", "10000000", "Size of internal event trace buffer in bytes", {}},
    {"TVX_VERBOSE", "0", "Print TRAVEX related control information during measurement?", {}},
    {"TVX_MERGE", "1", "Enables (1) automatic merge of trace files", {}},
    {"TVX_CLEAN", "1", "Enables (1) automatic removal of intermediate files", {}},
    {"TVX_METRICS", "", "Colon-separated list of counter metrics to be recorded with trace events", {}},
    {"TVX_METRICS_SPEC", "$DOCDIR/METRICS.SPEC", "Name of file specifying metrics, groups and relations ", {}},
    {"TVX_MAX_NUM_THRDS", "65536", "Maximum number of threads for which measurements should be stored", {}},
    {"TVX_MAX_REGION_CALLCOUNT", "Unlimited", "Maximum number of region calls to be recorded during measurement", {}},
    {"TVX_BLACKLIST", "",
     "Absolute pathname of a file containing a list of functions (one per line)\n"
     "#which should be ignored during the measurement [Only for IBM AIX plumo]",
     {}},
    {"TVX_VT_MODE", "0", "Enables (1) VAMPIR-compatible traces", {}},
    {"TVX_COMPRESSION", "6", "Compression of trace files", {}},
    {"KVO_MACHINE_NAME", "Machine", "Define the name of the Machine", {}},
    {"KVO_MACHINE_ID", "0", "Unique identifier of the Machine", {}},
    {"DFX_BUFFER_SIZE", "100000", "Size of internal definitions buffer in bytes", {}},
};

constexpr size_t kStatusLimit = 255;
constexpr size_t kLineLimit = 511;  // line buffer of 512 bytes
constexpr char kCurrentDirFile[] = "./NORVA.CONF";

bool configuration_loaded = false;

// parse_bool of TVX_VERBOSE, recomputed only after the value changed.
bool verbose_known = false;
// Meaningful only while verbose_known is true.
bool verbose_value = false;

ConfigEntry& entry_at(ConfigKey key) { return config_table[static_cast<int>(key)]; }

// White space as the C library's isspace sees it in the "C" locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The leading decimal integer of a text as atoi reads it (white space, sign,
// digits), saturated to the 32-bit range instead of overflowing.
int32_t leading_integer(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t magnitude = 0;
    // 2^31, the magnitude of INT32_MIN. Clamping after each digit keeps the next multiplication by
    // ten far inside 64 bits; "3000000000" stops at 2147483648 and is returned as 2147483647.
    constexpr int64_t kCap = static_cast<int64_t>(INT32_MAX) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kCap) magnitude = kCap;
    }
    if (negative) return static_cast<int32_t>(-magnitude);  // -2^31 at most
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

void store_value(ConfigEntry& entry, std::string value) {
    entry.value = std::move(value);
    // The row is recognised by its address, so callers must pass a reference into config_table,
    // not a copy.
    if (&entry == &entry_at(ConfigKey::TVX_VERBOSE)) verbose_known = false;
}

// Defaults pass through here too, which is how the "$DOCDIR" in the TVX_METRICS_SPEC default gets
// replaced at load time.
void apply_value(ConfigEntry& entry, std::string_view text) { store_value(entry, expand_variable(text)); }

// Characters of a configuration file or of a text, one at a time.
class CharSource {
public:
    // The file is borrowed: parse_file opens and closes it.
    explicit CharSource(FILE* file) : file_(file) {}
    explicit CharSource(std::string_view text) : text_(text) {}
    int next() {
        if (file_) return std::getc(file_);
        if (pos_ >= text_.size()) return EOF;
        // The cast keeps a byte of 0xFF from being returned as a negative number and taken for
        // EOF.
        return static_cast<unsigned char>(text_[pos_++]);
    }

private:
    FILE* file_ = nullptr;
    std::string_view text_;
    size_t pos_ = 0;
};

void parse_line(const std::string& line, const char* name) {
    size_t start = 0;
    while (start < line.size() && is_space(line[start])) ++start;
    if (start == line.size() || line[start] == '#') return;

    size_t equals = line.find('=');
    if (equals == std::string::npos) {
        // Something other than white space is on the line (see above).
        std::string shown = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
        warning_message("Syntax error in %s::%s", name, shown.c_str());
        return;
    }
    std::string_view key = trim(std::string_view(line).substr(0, equals));
    std::string_view rest = std::string_view(line).substr(equals + 1);
    // The value ends at the first '#' after the equals sign: " TVX_CLEAN = 0 # keep" gives key
    // "TVX_CLEAN" and value "0". Further equals signs belong to the value.
    std::string_view value = trim(rest.substr(0, rest.find('#')));
    // An empty value leaves the setting from the earlier source in place.
    if (value.empty()) return;
    // Keys are compared with case, and one that matches no row is ignored without a message.
    for (ConfigEntry& entry : config_table) {
        if (key == entry.key) apply_value(entry, value);
    }
}

void parse_source(CharSource& source, const char* name) {
    std::string line;
    for (;;) {
        line.clear();
        int c = 0;
        // The length is tested before reading, so no character is taken from the source and lost
        // when the line is full.
        while (line.size() < kLineLimit && (c = source.next()) != EOF) {
            line.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        // Empty only at the end of the input, since a blank line still holds its line feed.
        if (line.empty()) return;
        // A full line of 511 characters is accepted only if the input ends there; one more
        // character, even a line feed, stops the parsing. Settings from earlier lines remain
        // applied.
        if (line.back() != '\n' && line.size() == kLineLimit && source.next() != EOF) {
            warning_message("Syntax error in %s::too many characters", name);
            return;
        }
        parse_line(line, name);
        if (line.back() != '\n') return;  // the last line, without its line feed
    }
}

// Parses the file at `open_path` under `name` if it is readable.
bool parse_file(const char* access_path, const char* open_path, const char* name) {
    // False means the file could not be read or opened; syntax errors inside it still give true.
    if (access(access_path, R_OK) != 0) return false;
    FILE* file = std::fopen(open_path, "r");
    if (!file) return false;
    CharSource source(file);
    parse_source(source, name);
    std::fclose(file);
    return true;
}

void append_status(std::string& status, const std::string& note) {
    status += note;
    if (status.size() > kStatusLimit) status.resize(kStatusLimit);
}

}  // namespace

void ensure_configuration_loaded() {
    if (configuration_loaded) return;
    // Set before loading, so that a call arriving here during the load returns instead of starting
    // another.
    configuration_loaded = true;
    load_configuration();
}

void load_configuration() {
    std::string status;
    // Resets every row, so a reload also discards values set through apply_config_value.
    for (ConfigEntry& entry : config_table) apply_value(entry, entry.default_value);

    std::string dir = TVX_CONFIG_DIR;
    // TVX_CONFIG_DIR may name the file itself; otherwise the file name is appended, "." giving
    // "./NORVA.CONF".
    std::string first_path = dir.find("NORVA.CONF") != std::string::npos ? dir : dir + "/NORVA.CONF";
    if (parse_file(first_path.c_str(), first_path.c_str(), first_path.c_str())) {
        append_status(status, "[KVO_CONF] " + first_path + " parsed ");
    } else {
        info_message("[KVO_CONF] Could not access %s", first_path.c_str());
    }

    if (parse_file(kCurrentDirFile, "NORVA.CONF", kCurrentDirFile)) {
        append_status(status, std::string("[CURDIR] ") + kCurrentDirFile + " parsed");
    }

    for (ConfigEntry& entry : config_table) {
        // Unlike in a file, a variable that is set but empty clears the value, and '#' and
        // surrounding spaces are kept.
        if (const char* text = std::getenv(entry.key)) apply_value(entry, text);
    }

    if (!status.empty()) info_text(status);
}

// The reference points into the static table, so it shows later changes to the entry.
const ConfigEntry& config_entry(ConfigKey key) {
    ensure_configuration_loaded();
    return entry_at(key);
}

const std::string& config_value(ConfigKey key) { return config_entry(key).value; }

void apply_config_value(ConfigKey key, std::string_view text) {
    // Loading must come first, or the first later access would load and overwrite this value.
    ensure_configuration_loaded();
    apply_value(entry_at(key), text);
}

bool verbose_enabled() {
    ensure_configuration_loaded();
    if (!verbose_known) {
        verbose_value = parse_bool(entry_at(ConfigKey::TVX_VERBOSE).value);
        verbose_known = true;
    }
    return verbose_value;
}

void startup_configuration() {
    ensure_configuration_loaded();
    tvx_vt_mode = parse_limit(entry_at(ConfigKey::TVX_VT_MODE).value);
}

bool parse_bool(std::string_view text) {
    std::string lower(text.substr(0, std::min<size_t>(127, text.find('\0'))));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "yes" || lower == "true") return true;
    // Other words count as zero: "on" is false, "2" is true and "-1" is false.
    return leading_integer(lower) > 0;
}

int32_t parse_limit(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    if (text == "unlimited" || text == "Unlimited" || text == "UNLIMITED") return INT32_MAX;
    int32_t value = leading_integer(text);
    // All negative numbers collapse into INT32_MIN, so "-5" and "-1" are alike; text without
    // leading digits gives 0.
    return value < 0 ? INT32_MIN : value;
}

// Only the first '$' is expanded, and the inserted text is not scanned again. With
// DOCDIR=/opt/doc, "$DOCDIR/METRICS.SPEC" becomes "/opt/doc/METRICS.SPEC".
std::string expand_variable(std::string_view text) {
    size_t dollar = text.find('$');
    if (dollar == std::string_view::npos) return std::string(text);
    std::string_view name;
    std::string_view after;
    if (dollar + 1 < text.size() && text[dollar + 1] == '{') {
        std::string_view braced = text.substr(dollar + 2);
        size_t close = braced.find('}');
        // Without a closing brace, close is npos and the whole remainder becomes the name.
        name = braced.substr(0, close);
        after = close == std::string_view::npos ? std::string_view() : braced.substr(close + 1);
    } else {
        size_t end = dollar + 1;
        while (end < text.size() && is_name_char(text[end])) ++end;
        name = text.substr(dollar + 1, end - dollar - 1);
        after = text.substr(end);
    }
    std::string result(text.substr(0, dollar));
    // The name is copied because getenv needs a terminated string; an unset variable adds nothing.
    if (const char* value = std::getenv(std::string(name).c_str())) result += value;
    result += after;
    return result;
}

// Works on the table as it stands, without loading it first; a later load replaces these settings.
void parse_configuration_text(std::string_view text, const char* name) {
    CharSource source(text);
    parse_source(source, name);
}
