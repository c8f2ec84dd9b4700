// The tvx_merge command line, run as a program: argument errors, the
// configuration it reads from NORVA.CONF and the environment, and the
// configuration status line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"

namespace {

// The tests compare standard error with these texts as a whole, so a changed word, a missing
// newline or an extra message fails them.
const std::string kUsage = "Usage: tvx_merge <#files> <prefix> [<numnodes>]\n";
const std::string kWrongCount = "TRAVEX: Wrong # of arguments\n" + kUsage;
const std::string kFirstNotInteger = "TRAVEX: Integer expected as 1st argument\n" + kUsage;
const std::string kNotPositive = "TRAVEX: <#files> must be positive integer\n";
const std::string kThirdNotInteger = "TRAVEX: Integer expected as optional 3rd argument\n" + kUsage;

// Runs in the scratch directory, so relative names such as "run" and the NORVA.CONF a test writes
// there are the ones the program finds.
ToolResult merge(const ScratchDir& dir, const std::vector<std::string>& args, const std::vector<EnvSetting>& env = {}) {
    return run_tool(tool_path("tvx_merge"), args, dir.path(), env);
}

// Directory iteration has no defined order; sorting lets the result be compared with a fixed list.
std::vector<std::string> entries(const ScratchDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An event-trace file without records: a valid, empty trace of one process.
void write_empty_trace(const ScratchDir& dir, const std::string& name) { TraceFile().save(dir.file(name)); }

// Covers the count of arguments, then the first, then the third. "-0" and a negative number too
// long for 64 bits still pass as integers, so they get the message about positive numbers and not
// the one about integers.
TEST(CommandLine, ArgumentErrorsEndWithTheirMessageAndCreateNothing) {
    const struct {
        std::vector<std::string> args;
        // A reference is enough here, as the cases name constants that outlive the table.
        const std::string& expected;
    } cases[] = {
        {{}, kWrongCount},
        {{"1"}, kWrongCount},
        {{"1", "run", "2", "extra"}, kWrongCount},
        {{"x4", "run"}, kFirstNotInteger},
        {{"", "run"}, kFirstNotInteger},
        {{"-", "run"}, kFirstNotInteger},
        {{" +x", "run"}, kFirstNotInteger},
        {{"0", "run"}, kNotPositive},
        {{"-2", "run"}, kNotPositive},
        {{"-0", "run"}, kNotPositive},
        {{"-99999999999999999999", "run"}, kNotPositive},
        {{"2", "run", "abc"}, kThirdNotInteger},
        {{"2", "run", ""}, kThirdNotInteger},
        // The checks run in order: the first failing one is reported.
        {{"x", "run", "abc"}, kFirstNotInteger},
        {{"0", "run", "abc"}, kNotPositive},
    };
    for (const auto& c : cases) {
        ScratchDir dir("command_line");
        // Gives the run a real input, so the listing at the end shows both that no output appeared
        // and that the input was not cleaned up.
        write_empty_trace(dir, "run.0.tvx");
        ToolResult result = merge(dir, c.args);
        // The quotes keep an empty argument or a leading blank visible in a failure message.
        std::string shown;
        for (const auto& a : c.args) shown += "'" + a + "' ";
        EXPECT_EQ(result.status, 1) << shown;
        EXPECT_EQ(result.err, c.expected) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_EQ(entries(dir), std::vector<std::string>{"run.0.tvx"}) << shown;
    }
}

TEST(CommandLine, HelpAndVersionAloneAnswerOnStandardOutput) {
    ScratchDir dir("command_line");
    ToolResult help = merge(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at the start, so this checks that the help text begins
    // with the usage line.
    EXPECT_EQ(help.out.rfind(kUsage, 0), 0u) << help.out;
    for (const char* mentioned : {"TVX_FILE_PREFIX", "TVX_VERBOSE", "TVX_CLEAN", "TVX_VT_MODE", "TVX_MERGE_THREADS",
                                  "NORVA.CONF", "man tvx_merge"}) {
        EXPECT_NE(help.out.find(mentioned), std::string::npos) << mentioned;
    }
    ToolResult version = merge(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    // The macro is joined to its neighbours as adjacent literals, so it has to expand to a string
    // literal.
    EXPECT_EQ(version.out, "tvx_merge " TVX_PROJECT_VERSION "\n");
    EXPECT_TRUE(entries(dir).empty());

    // With anything else on the command line they are what they always were.
    const struct {
        std::vector<std::string> args;
        const std::string& expected;
    } others[] = {
        {{"--help", "x"}, kFirstNotInteger},
        {{"--version", "run", "2"}, kFirstNotInteger},
        {{"1", "run", "--help"}, kThirdNotInteger},
        {{"-h"}, kWrongCount},
        {{"--HELP"}, kWrongCount},
        {{"--version "}, kWrongCount},
    };
    // The number of arguments decides the message: "--help" with "x" makes two, so the count is
    // accepted and "--help" is read as <#files>, while "-h" alone is one too few.
    for (const auto& c : others) {
        ToolResult result = merge(dir, c.args);
        EXPECT_EQ(result.status, 1) << c.args[0];
        EXPECT_EQ(result.err, c.expected) << c.args[0];
        EXPECT_EQ(result.out, "") << c.args[0];
    }
}

// The leading blank is skipped and the "x" ends the number, so " 4x" means four files, run.0 to
// run.3. The error about run.3.tvx proves the value; reading 3 would have found every input.
TEST(CommandLine, FirstArgumentIsReadUpToItsFirstNonDigit) {
    // With three of four inputs present, "4x" fails on the fourth one.
    ScratchDir dir("command_line");
    for (const char* name : {"run.0.tvx", "run.1.tvx", "run.2.tvx"}) write_empty_trace(dir, name);
    ToolResult result = merge(dir, {" 4x", "run"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("TRAVEX: Cannot open event trace file \"run.3.tvx\"\n"), std::string::npos)
        << result.err;
    // A failed merge leaves its inputs in place and no a.tvx behind.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"run.0.tvx", "run.1.tvx", "run.2.tvx"}));
}

// Each run needs its own directory, because both write a.tvx and clean-up removes the input after
// a merge.
TEST(CommandLine, ThirdArgumentMinusOneIsLikeNone) {
    ScratchDir with("command_line");
    ScratchDir without("command_line");
    for (const ScratchDir* dir : {&with, &without}) write_empty_trace(*dir, "run.0.tvx");
    // Verbose mode makes the runs report what they do, so the comparison of standard error covers
    // more than two empty strings.
    const std::vector<EnvSetting> env = {{"TVX_VERBOSE", "1"}};
    ToolResult a = merge(with, {"1", "run", "-1"}, env);
    ToolResult b = merge(without, {"1", "run"}, env);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(read_file(with.file("a.tvx")), read_file(without.file("a.tvx")));
}

// The environment wins over the file, and the file over the default "a". Text from "#" on is not
// part of the value, nor are the blanks around it. The last case expects the default despite a
// lower-case key and an empty value.
TEST(CommandLine, OutputIsNamedByTheConfiguredPrefix) {
    const struct {
        const char* conf;  // NORVA.CONF in the run directory, if any
        std::vector<EnvSetting> env;
        const char* output;
    } cases[] = {
        {nullptr, {}, "a.tvx"},
        {"TVX_FILE_PREFIX = fromfile  # the merged file\n", {}, "fromfile.tvx"},
        {"TVX_FILE_PREFIX = fromfile\n", {{"TVX_FILE_PREFIX", "fromenv"}}, "fromenv.tvx"},
        {nullptr, {{"TVX_FILE_PREFIX", "fromenv"}}, "fromenv.tvx"},
        {"tvx_file_prefix = lower\nTVX_FILE_PREFIX=\n", {}, "a.tvx"},
    };
    for (const auto& c : cases) {
        ScratchDir dir("command_line");
        write_empty_trace(dir, "run.0.tvx");
        std::vector<std::string> expected = {c.output};
        if (c.conf) {
            std::ofstream(dir.file("NORVA.CONF")) << c.conf;
            expected.push_back("NORVA.CONF");
        }
        // Sorted like the listing, by byte value: "NORVA.CONF" comes before "a.tvx" because
        // capitals precede small letters.
        std::sort(expected.begin(), expected.end());
        ToolResult result = merge(dir, {"1", "run"}, c.env);
        EXPECT_EQ(result.status, 0) << result.err;
        // Clean-up is on by default: only the merged file is left.
        EXPECT_EQ(entries(dir), expected) << (c.conf ? c.conf : "(no file)");
    }
}

// The file switches clean-up off, so the input stays unless the environment switches it on again;
// "yes" counts as on.
TEST(CommandLine, CleanUpSettingFromFileIsOverriddenByTheEnvironment) {
    const struct {
        std::vector<EnvSetting> env;
        bool input_left;
    } cases[] = {
        {{}, true},
        {{{"TVX_CLEAN", "yes"}}, false},
    };
    for (const auto& c : cases) {
        ScratchDir dir("command_line");
        write_empty_trace(dir, "run.0.tvx");
        std::ofstream(dir.file("NORVA.CONF")) << "TVX_CLEAN=0\n";
        ToolResult result = merge(dir, {"1", "run"}, c.env);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(file_exists(dir.file("run.0.tvx")), c.input_left);
    }
}

// Every case runs without arguments and so ends with the wrong-count message; whatever stands
// before it came from reading the configuration. The one file is reported under two labels, and a
// bad line in it is reported twice, even without verbose mode.
TEST(CommandLine, ConfigurationMessagesComeBeforeAnArgumentError) {
    const struct {
        const char* conf;
        std::vector<EnvSetting> env;
        // Held by value, unlike the tables above, since some cases build their text on the spot.
        std::string expected;
    } cases[] = {
        {"TVX_VERBOSE=1\n", {},
         "TRAVEX: [KVO_CONF] ./NORVA.CONF parsed [CURDIR] ./NORVA.CONF parsed\n" + kWrongCount},
        {"# quiet\n", {{"TVX_VERBOSE", "yes"}},
         "TRAVEX: [KVO_CONF] ./NORVA.CONF parsed [CURDIR] ./NORVA.CONF parsed\n" + kWrongCount},
        {"TVX_VERBOSE=1\n", {{"TVX_VERBOSE", "0"}}, kWrongCount},
        // A missing file gives no line, whatever the environment says.
        {nullptr, {{"TVX_VERBOSE", "1"}}, kWrongCount},
        {"hello\n", {},
         "TRAVEX: Syntax error in ./NORVA.CONF::hello\nTRAVEX: Syntax error in ./NORVA.CONF::hello\n" + kWrongCount},
    };
    for (const auto& c : cases) {
        ScratchDir dir("command_line");
        // No file is created for a null entry, which differs from a file holding only a comment:
        // that one is still reported as parsed.
        if (c.conf) std::ofstream(dir.file("NORVA.CONF")) << c.conf;
        ToolResult result = merge(dir, {}, c.env);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.expected) << (c.conf ? c.conf : "(no file)");
    }
}

TEST(CommandLine, QuietRunPrintsNothing) {
    ScratchDir dir("command_line");
    write_empty_trace(dir, "run.0.tvx");
    TraceFile().save(dir.file("run.0.dfx"));
    ToolResult result = merge(dir, {"1", "run"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"a.tvx"});
}

}  // namespace
