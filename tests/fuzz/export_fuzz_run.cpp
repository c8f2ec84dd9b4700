/*
 * Feeds one fuzz input through the trace reader and the exporter in-process and returns any broken
 * expectation as text. The first input byte selects the output format and options; the rest
 * becomes a trace file in a fresh scratch directory. After the export, JSON output is read back,
 * unpacked if needed, and parsed by a strict checker, while a failed export must give a reason and
 * leave no files of its own. Fatal errors are switched to exceptions for the run and back
 * afterwards, and count as an acceptable answer to damaged input.
 */
#include "tests/fuzz/export_fuzz_run.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "environment/messages.hpp"
#include "record_io/trace_reader.hpp"
#include "tools/common/trace_export.hpp"

namespace {

// A recursive-descent parser that only validates and builds nothing. The parse methods move at_
// past what they accept; on a fault they store the message and return false, and callers return at
// once, so the first fault is the one reported. It holds a view, so the text must outlive the
// checker.
class JsonChecker {
public:
    explicit JsonChecker(std::string_view text) : s_(text) {}
    // Returns an empty string for a valid document. Only whitespace may follow the top-level
    // value: for "{} x" the value ends at 2, the space is skipped, and the fault is reported at 3.
    std::string check() {
        space();
        if (!value(0)) return fault_;
        space();
        if (at_ != s_.size()) return "text after the document at " + std::to_string(at_);
        return "";
    }

private:
    bool fail(const char* what) {
        fault_ = std::string(what) + " at " + std::to_string(at_);
        return false;
    }
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // The comparison is clamped to the end of the text, so a cut-off "tru" is simply unequal and
    // nothing past the end is read.
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (s_.compare(at_, n, word) != 0) return fail("unknown literal");
        at_ += n;
        return true;
    }
    // Expects at_ on the opening quote and leaves it just after the closing one. Serves object
    // keys as well as values.
    bool string() {
        ++at_;  // the opening quote
        while (at_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return fail("control character in a string");
            if (c == '\\') {
                // A backslash as the last character leaves the loop and is reported as an
                // unterminated string.
                if (++at_ >= s_.size()) break;
                const char e = s_[at_];
                if (e == 'u') {
                    // at_ stays on the 'u' while the four digits are checked; adding 4 puts it on
                    // the last digit, and the shared step below moves past it.
                    for (int i = 1; i <= 4; ++i)
                        if (at_ + i >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_ + i])))
                            return fail("bad \\u escape");
                    at_ += 4;
                } else if (!std::strchr("\"\\/bfnrt", e)) {
                    return fail("bad escape");
                }
                ++at_;
                continue;
            }
            if (c >= 0x80) {
                // A well-formed UTF-8 sequence.
                const size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
                // The length check must come before the loop, which reads the following bytes. For
                // 0xc3 0xa9, n is 2 and 0xa9 & 0xc0 is 0x80, so the pair is accepted; a stray
                // continuation byte such as 0x80 gives n = 0 and fails.
                if (n == 0 || at_ + n > s_.size()) return fail("bad UTF-8");
                for (size_t k = 1; k < n; ++k)
                    if ((static_cast<unsigned char>(s_[at_ + k]) & 0xc0) != 0x80) return fail("bad UTF-8");
                at_ += n;
                continue;
            }
            ++at_;
        }
        return fail("unterminated string");
    }
    bool number() {
        const size_t start = at_;
        if (s_[at_] == '-') ++at_;
        if (at_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[at_]))) return fail("bad number");
        // A leading zero stands alone. In "[01]" the number ends after the 0, and the enclosing
        // array then fails on the 1 because it needs a comma or a bracket.
        if (s_[at_] == '0') ++at_;
        else while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (at_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[at_]))) return fail("bad fraction");
            while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (at_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[at_]))) return fail("bad exponent");
            while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
        }
        return at_ > start;
    }
    bool value(int depth) {
        // Bounds the recursion so that deeply nested text gives a fault instead of exhausting the
        // stack. The top-level value has depth 0.
        if (depth > 64) return fail("nested too deeply");
        if (at_ >= s_.size()) return fail("value expected");
        const char c = s_[at_];
        if (c == '"') return string();
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return number();
        if (c != '{' && c != '[') return fail("value expected");
        const char close = c == '{' ? '}' : ']';
        ++at_;
        space();
        // Empty containers are settled here, before the loop, so that after a comma another
        // element is required: "[1,]" fails with "value expected" at 3.
        if (at_ < s_.size() && s_[at_] == close) {
            ++at_;
            return true;
        }
        for (;;) {
            if (close == '}') {
                if (at_ >= s_.size() || s_[at_] != '"') return fail("key expected");
                if (!string()) return false;
                space();
                if (at_ >= s_.size() || s_[at_] != ':') return fail("':' expected");
                ++at_;
                space();
            }
            if (!value(depth + 1)) return false;
            space();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                space();
                continue;
            }
            if (at_ < s_.size() && s_[at_] == close) {
                ++at_;
                return true;
            }
            return fail("',' or close expected");
        }
    }

    std::string_view s_;
    size_t at_ = 0;
    std::string fault_;
};

// A file that cannot be opened gives empty text, which the JSON checker then rejects with "value
// expected at 0".
std::string read_all(const std::string& path, bool gzip) {
    std::string text;
    if (gzip) {
        gzFile file = gzopen(path.c_str(), "rb");
        if (!file) return text;
        char buffer[65536];
        // Signed because gzread returns -1 on an error, which has to end the loop just as 0 does.
        int n;
        while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        gzclose(file);
        return text;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

size_t entries(const std::string& dir) {
    size_t count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
        closedir(d);
    }
    return count;
}

}  // namespace

std::string json_fault(std::string_view text) { return JsonChecker(text).check(); }

// Control bits 0 and 1 pick the output, 0x04 sets a time window, 0x08 selects location 0, 0x10
// marks the trace big-endian and 0x20 omits the header. So 0x0a means SVG output for location 0.
ExportFuzzOutcome run_export_fuzz_input(const uint8_t* data, size_t size) {
    ExportFuzzOutcome outcome;
    // Without a control byte there is nothing to run; the outcome has no problem and is not marked
    // as exported.
    if (size == 0) return outcome;
    const uint8_t control = data[0];
    // Prefers the memory-backed directory because a run writes and deletes several files;
    // otherwise TMPDIR is used if set and not empty, then /tmp.
    std::string base = "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string dir = base + "/tvx_export_fuzz.XXXXXX";
    // mkdtemp replaces the X characters in place, so dir holds the real name from here on and the
    // paths below must be built after it.
    if (!mkdtemp(dir.data())) {
        outcome.problem = "cannot create a scratch directory";
        return outcome;
    }
    const std::string input = dir + "/in.tvx";
    // Four entries keep the two-bit index in range; 2 and 3 both mean SVG, so values below 2 are
    // the JSON ones.
    static const char* const outputs[] = {"/out.json", "/out.json.gz", "/out.svg", "/out.svg"};
    const std::string output = dir + outputs[control & 3];
    {
        std::FILE* file = std::fopen(input.c_str(), "wb");
        if (file) {
            // With 0x20 set, the input supplies the leading bytes itself, so header handling is
            // exercised too.
            if (!(control & 0x20)) {
                const uint8_t header[10] = {'T', 'R', 'A', 'V', 'E', 'X', 0, 1, 4,
                                            static_cast<uint8_t>(control & 0x10 ? 2 : 1)};
                std::fwrite(header, 1, sizeof header, file);
            }
            std::fwrite(data + 1, 1, size - 1, file);
            std::fclose(file);
        }
    }
    ExportOptions options;
    options.input_path = input;
    options.output_path = output;
    export_format_for(output, options.format);
    if (control & 4) {
        options.has_from = options.has_to = true;
        options.from = 1e-6;
        options.to = 3e-6;
    }
    if (control & 8) options.locations.push_back(0);

    set_error_exit_throws(true);
    try {
        std::unique_ptr<TraceReader> reader = open_reader(input);
        if (reader) {
            const ExportReport report = export_trace(*reader, options);
            outcome.exported = report.ok;
            close_reader(std::move(reader));
            if (report.ok && (control & 3) < 2) {
                const std::string fault = json_fault(read_all(output, (control & 3) == 1));
                if (!fault.empty()) outcome.problem = "the JSON is not valid: " + fault;
            }
            // The input file is the one entry that should remain, so a count of 2 means a partial
            // output or temporary file was left.
            if (!report.ok && entries(dir) != 1) outcome.problem = "a failed export left files behind";
            if (!report.ok && report.error.empty()) outcome.problem = "a failed export without a reason";
        }
    } catch (const ErrorExit&) {
    }
    // Reached after a normal run and after a caught ErrorExit alike. The files are deleted before
    // the directory, since rmdir needs it empty.
    set_error_exit_throws(false);
    ::unlink(output.c_str());
    ::unlink(input.c_str());
    ::rmdir(dir.c_str());
    return outcome;
}
