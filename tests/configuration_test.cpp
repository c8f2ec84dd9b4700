// Configuration: value readers, variable expansion, the configuration-file
// parser and the loading order of defaults, files and environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "environment/configuration.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/tool_runner.hpp"

namespace {

// Sets or unsets an environment variable and puts the old state back.
class EnvVar {
public:
    // A null value unsets the variable for the object's lifetime. Objects on the same name can
    // nest: locals are destroyed in reverse order, so the inner one puts back what the outer one
    // had set.
    EnvVar(const char* name, const char* value) : name_(name) {
        // Copied before setenv() or unsetenv() runs, because either may invalidate the pointer
        // that getenv() returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    // Empty if the variable was unset, which the destructor must tell apart from a variable set to
    // an empty string.
    std::optional<std::string> old_;
};

// A word has to be the whole text, so "yes please" and "true " are false, while a number may be
// followed by other text. The number must be above zero, and "0x10" stops at the x and reads 0. In
// the last two rows the digit is character 127 after 126 blanks and character 128 after 127
// blanks, just past the part that is read.
TEST(ParseBool, ReadsWordsAndLeadingIntegers) {
    const struct {
        std::string text;
        bool expected;
    } cases[] = {
        {"Yes", true},         {"TRUE", true},        {"yes", true},       {"1", true},
        {"7", true},           {" 2", true},          {"+3", true},        {"\t5 apples", true},
        {"99999999999", true},  // saturates instead of overflowing
        {"no", false},         {"0", false},          {"-1", false},       {"on", false},
        {"yes please", false}, {"", false},           {"0x10", false},     {"-99999999999", false},
        {"y", false},          {"true ", false},
        // Only the first 127 characters are looked at.
        {std::string(126, ' ') + "5", true},
        {std::string(127, ' ') + "5", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bool(c.text), c.expected) << '"' << c.text << '"';
}

// The word is accepted in three spellings and not after a blank. Other texts are read as a leading
// integer, which without digits gives 0, as for "uNlimited". A number below zero becomes INT32_MIN
// whatever its size, so "-5" does not stay -5. Numbers above INT32_MAX saturate: 2147483648 gives
// 2147483647.
TEST(ParseLimit, ReadsUnlimitedAndClampsNegatives) {
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"unlimited", INT32_MAX},
        {"Unlimited", INT32_MAX},
        {"UNLIMITED", INT32_MAX},
        {"uNlimited", 0},
        {" unlimited", 0},
        {"42", 42},
        {"  +42abc", 42},
        {"-5", INT32_MIN},
        {"-0", 0},
        {"", 0},
        {"abc", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_limit(c.text), c.expected) << '"' << c.text << '"';
}

// The name ends at the first character that cannot belong to it, such as the '/' in "p$TVXT_A/q",
// and the closing brace may be missing. An unset variable and an empty name both expand to
// nothing, so "x$" loses its '$'.
TEST(ExpandVariable, ReplacesTheFirstReferenceOnly) {
    EnvVar a("TVXT_A", "x");
    EnvVar dollar("TVXT_D", "$TVXT_A");
    EnvVar digits("1q", "v");
    EnvVar unset("TVXT_UNSET", nullptr);
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"plain text", "plain text"},
        {"${TVXT_A", "x"},
        {"${TVXT_A}y", "xy"},
        {"${TVXT_A}", "x"},
        {"p$TVXT_A/q", "px/q"},
        {"p$1q", "pv"},
        {"$TVXT_UNSET/METRICS.SPEC", "/METRICS.SPEC"},
        {"a$TVXT_A$TVXT_A", "ax$TVXT_A"},
        {"$TVXT_D", "$TVXT_A"},  // a '$' brought in by the value stays
        {"x$", "x"},
        {"$-y", "-y"},
        {"${}z", "z"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_variable(c.text), c.expected) << '"' << c.text << '"';
}

// Each case starts from TVX_CLEAN = "1" and TVX_FILE_PREFIX = "a".
TEST(ConfigurationText, AppliesLinesAndWarnsAboutBadOnes) {
    EnvVar a("TVXT_A", "x");
    const std::string long_line(600, 'x');
    const std::string fits = "TVX_CLEAN=0" + std::string(499, ' ') + "\n";  // 511 with its line feed
    // 11 characters of text, 500 blanks and the line feed make 512, one more than a line may have.
    const std::string too_long = "TVX_CLEAN=0" + std::string(500, ' ') + "\n";
    // A line with text but no '=' is reported and parsing goes on, so the TVX_CLEAN=0 after
    // "hello" takes effect. A line that is too long ends the parse: assignments before it stay,
    // later ones are not applied. A key without a value keeps its old value. An unfinished last
    // line of 511 characters still counts as a line, one of 512 is too long.
    const struct {
        std::string text;
        const char* clean;   // expected TVX_CLEAN
        const char* prefix;  // expected TVX_FILE_PREFIX
        std::string warnings;
    } cases[] = {
        {"TVX_CLEAN = 0   # keep files\n", "0", "a", ""},
        {"TVX_CLEAN=\n", "1", "a", ""},
        {"TVX_CLEAN=   # nothing\n", "1", "a", ""},
        {"TVX_CLEAN=#0\n", "1", "a", ""},
        {"tvx_clean=0\n", "1", "a", ""},
        {"  # TVX_CLEAN=0\n", "1", "a", ""},
        {"=0\n", "1", "a", ""},
        {"\n   \n\t\nTVX_CLEAN=0", "0", "a", ""},  // last line without line feed
        {"TVX_FILE_PREFIX = a=b # c\nTVX_CLEAN\t=\t2 \r\n", "2", "a=b", ""},
        {"TVX_FILE_PREFIX= run ${TVXT_A}y \n", "1", "run xy", ""},
        {"hello\nTVX_CLEAN=0\n", "0", "a", "TRAVEX: Syntax error in t.conf::hello\n"},
        {"  two words\n", "1", "a", "TRAVEX: Syntax error in t.conf::  two words\n"},
        {"%s%n%d\n", "1", "a", "TRAVEX: Syntax error in t.conf::%s%n%d\n"},
        {"TVX_FILE_PREFIX=b\n" + long_line + "\nTVX_CLEAN=0\n", "1", "b",
         "TRAVEX: Syntax error in t.conf::too many characters\n"},
        {fits + "TVX_FILE_PREFIX=b\n", "0", "b", ""},
        {too_long + "TVX_FILE_PREFIX=b\n", "1", "a", "TRAVEX: Syntax error in t.conf::too many characters\n"},
        {"TVX_FILE_PREFIX=b\n" + std::string(511, 'y'), "1", "b", "TRAVEX: Syntax error in t.conf::" + std::string(511, 'y') + "\n"},
        {"TVX_FILE_PREFIX=b\n" + std::string(512, 'y'), "1", "b", "TRAVEX: Syntax error in t.conf::too many characters\n"},
    };
    for (const auto& c : cases) {
        // The values are global and outlive an iteration, so without this reset a case would start
        // from the results of the one before.
        apply_config_value(ConfigKey::TVX_CLEAN, "1");
        apply_config_value(ConfigKey::TVX_FILE_PREFIX, "a");
        StderrCapture capture;
        parse_configuration_text(c.text, "t.conf");
        EXPECT_EQ(capture.text(), c.warnings) << c.text;
        EXPECT_EQ(config_value(ConfigKey::TVX_CLEAN), c.clean) << c.text;
        EXPECT_EQ(config_value(ConfigKey::TVX_FILE_PREFIX), c.prefix) << c.text;
    }
}

// Loads the configuration in a scratch directory with no configuration
// variables in the environment, and restores everything afterwards.
class LoadConfiguration : public ::testing::Test {
protected:
    LoadConfiguration() : scratch_("load_configuration"), old_dir_(std::filesystem::current_path()) {
        // The environment overrides both defaults and file, so a variable set in the calling shell
        // would otherwise change the results.
        for (int i = 0; i < kConfigKeyCount; ++i) {
            cleared_.push_back(std::make_unique<EnvVar>(config_entry(static_cast<ConfigKey>(i)).key, nullptr));
        }
        std::filesystem::current_path(scratch_.path());
    }
    // The order matters: the scratch directory is left before scratch_ is destroyed, and the
    // variables are put back before the reload, so that later tests see values loaded from the
    // original directory and environment.
    ~LoadConfiguration() override {
        std::filesystem::current_path(old_dir_);
        cleared_.clear();
        StderrCapture quiet;
        load_configuration();
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a following load() reads it.
    void write_conf(const std::string& text) { std::ofstream(scratch_.file("NORVA.CONF")) << text; }
    std::string load() {
        StderrCapture capture;
        load_configuration();
        return capture.text();
    }

    ScratchDir scratch_;
    std::filesystem::path old_dir_;
    std::vector<std::unique_ptr<EnvVar>> cleared_;
};

TEST_F(LoadConfiguration, DefaultsInTableOrder) {
    EnvVar docdir("DOCDIR", "/usr/doc");
    EXPECT_EQ(load(), "");
    const struct {
        const char* key;
        const char* value;
    } expected[kConfigKeyCount] = {
        {"TVX_FILE_PREFIX", "a"},         {"TVX_PFORM_GDIR", "."},
        {"TVX_PFORM_LDIR", "."},          {"TVX_BUFFER_SIZE", "10000000"},
        {"TVX_VERBOSE", "0"},             {"TVX_MERGE", "1"},
        {"TVX_CLEAN", "1"},               {"TVX_METRICS", ""},
        {"TVX_METRICS_SPEC", "/usr/doc/METRICS.SPEC"}, {"TVX_MAX_NUM_THRDS", "65536"},
        {"TVX_MAX_REGION_CALLCOUNT", "Unlimited"},     {"TVX_BLACKLIST", ""},
        {"TVX_VT_MODE", "0"},             {"TVX_COMPRESSION", "6"},
        {"KVO_MACHINE_NAME", "Machine"},  {"KVO_MACHINE_ID", "0"},
        {"DFX_BUFFER_SIZE", "100000"},
    };
    for (int i = 0; i < kConfigKeyCount; ++i) {
        const ConfigEntry& entry = config_entry(static_cast<ConfigKey>(i));
        EXPECT_STREQ(entry.key, expected[i].key);
        EXPECT_EQ(entry.value, expected[i].value) << entry.key;
    }
    EXPECT_STREQ(config_entry(ConfigKey::TVX_METRICS_SPEC).description,
                 "Name of file specifying metrics, groups and relations ");
    EXPECT_STREQ(config_entry(ConfigKey::TVX_BLACKLIST).description,
                 "Absolute pathname of a file containing a list of functions (one per line)\n"
                 "#which should be ignored during the measurement [Only for IBM AIX plumo]");
    EXPECT_FALSE(verbose_enabled());

    // The default is expanded again by each load, so unsetting DOCDIR now leaves just the part
    // after the variable.
    EnvVar no_docdir("DOCDIR", nullptr);
    load();
    EXPECT_EQ(config_value(ConfigKey::TVX_METRICS_SPEC), "/METRICS.SPEC");
}

TEST_F(LoadConfiguration, MissingFilePrintsNothingEvenWhenVerboseFromEnvironment) {
    EnvVar verbose("TVX_VERBOSE", "1");
    EXPECT_EQ(load(), "");
    EXPECT_TRUE(verbose_enabled());
}

TEST_F(LoadConfiguration, CouldNotAccessIsJudgedWithTheDefaults) {
    // The "Could not access" line is judged with the values as they stand:
    // the defaults, whatever TVX_VERBOSE held before.
    apply_config_value(ConfigKey::TVX_VERBOSE, "1");
    EXPECT_EQ(load(), "");
}

TEST_F(LoadConfiguration, FileIsParsedTwiceAndEnvironmentWins) {
    write_conf("TVX_VERBOSE=yes\nhello\nTVX_FILE_PREFIX=fromfile\nKVO_MACHINE_NAME=${TVXT_A}box\n");
    EnvVar a("TVXT_A", "x");
    // Both places searched lead to the same file here, so the bad line is reported twice. The
    // status line appears because the file itself sets TVX_VERBOSE=yes.
    EXPECT_EQ(load(),
              "TRAVEX: Syntax error in ./NORVA.CONF::hello\n"
              "TRAVEX: Syntax error in ./NORVA.CONF::hello\n"
              "TRAVEX: [KVO_CONF] ./NORVA.CONF parsed [CURDIR] ./NORVA.CONF parsed\n");
    EXPECT_EQ(config_value(ConfigKey::TVX_FILE_PREFIX), "fromfile");
    EXPECT_EQ(config_value(ConfigKey::KVO_MACHINE_NAME), "xbox");

    // Environment values are expanded as file values are: with TVXT_A holding x, this becomes
    // "fromx".
    EnvVar prefix("TVX_FILE_PREFIX", "from$TVXT_A");
    EnvVar verbose("TVX_VERBOSE", "0");
    // With verbosity off in the end, the status line is not printed.
    EXPECT_EQ(load(),
              "TRAVEX: Syntax error in ./NORVA.CONF::hello\n"
              "TRAVEX: Syntax error in ./NORVA.CONF::hello\n");
    EXPECT_EQ(config_value(ConfigKey::TVX_FILE_PREFIX), "fromx");
}

// An empty value in the file would leave the old value alone, but an empty environment variable
// replaces "fromfile" with an empty string.
TEST_F(LoadConfiguration, EmptyEnvironmentValueIsApplied) {
    write_conf("TVX_FILE_PREFIX=fromfile\n");
    EnvVar prefix("TVX_FILE_PREFIX", "");
    load();
    EXPECT_EQ(config_value(ConfigKey::TVX_FILE_PREFIX), "");
}

TEST_F(LoadConfiguration, StartupReadsVampirMode) {
    EnvVar mode("TVX_VT_MODE", "1");
    load();
    // Put back by hand, since the fixture's destructor reloads the configuration but does not call
    // startup_configuration().
    const int32_t old_mode = tvx_vt_mode;
    startup_configuration();
    EXPECT_EQ(tvx_vt_mode, 1);
    tvx_vt_mode = old_mode;
}

// The texts alternate between true and false, so an answer remembered from the previous value
// would fail the comparison.
TEST(VerboseEnabled, FollowsEveryChangeOfTheValue) {
    const std::string old = config_value(ConfigKey::TVX_VERBOSE);
    for (const char* text : {"yes", "0", "TRUE", "no", "2", "-2"}) {
        apply_config_value(ConfigKey::TVX_VERBOSE, text);
        EXPECT_EQ(verbose_enabled(), parse_bool(text)) << text;
    }
    apply_config_value(ConfigKey::TVX_VERBOSE, old);
}

}  // namespace
