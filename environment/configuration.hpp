// The configuration table: 17 keys with built-in defaults, overridden by the
// NORVA.CONF files and then by environment variables of the same names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class ConfigKey : int {
    TVX_FILE_PREFIX,
    TVX_PFORM_GDIR,
    TVX_PFORM_LDIR,
    TVX_BUFFER_SIZE,
    TVX_VERBOSE,
    TVX_MERGE,
    TVX_CLEAN,
    TVX_METRICS,
    TVX_METRICS_SPEC,
    TVX_MAX_NUM_THRDS,
    TVX_MAX_REGION_CALLCOUNT,
    TVX_BLACKLIST,
    TVX_VT_MODE,
    TVX_COMPRESSION,
    KVO_MACHINE_NAME,
    KVO_MACHINE_ID,
    DFX_BUFFER_SIZE,
};
inline constexpr int kConfigKeyCount = 17;

struct ConfigEntry {
    const char* key;
    const char* default_value;
    const char* description;
    std::string value;
};

// Loads the table once (the first call); later calls return at once.
void ensure_configuration_loaded();
// Loads the table from scratch (defaults, files, environment).
void load_configuration();

// The current text of a key (loads the configuration first if needed).
const std::string& config_value(ConfigKey key);
const ConfigEntry& config_entry(ConfigKey key);
// Applies a value to a key as loading does (variable expansion, then store).
void apply_config_value(ConfigKey key, std::string_view text);

// parse_bool of TVX_VERBOSE as it stands now.
bool verbose_enabled();

// The process-wide VAMPIR-compatibility value, read once at start-up.
extern int32_t tvx_vt_mode;
// Loads the configuration and reads TVX_VT_MODE; runs before the command line
// is examined.
void startup_configuration();

bool parse_bool(std::string_view text);
int32_t parse_limit(std::string_view text);
std::string expand_variable(std::string_view text);

// Parses the configuration file text line by line (the name is used only in
// messages) and applies its settings. Exposed for tests.
void parse_configuration_text(std::string_view text, const char* name);
