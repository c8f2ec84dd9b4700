// The run from start to end, as a program: opening the inputs in process
// order, the checks made before the merged file is created, and what the
// clean-up removes or leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"

namespace {

// Runs the built program in the scratch directory, so the names in its messages are relative, such
// as run.0.tvx, and the tests can expect exact lines.
ToolResult merge(const ScratchDir& dir, const std::vector<std::string>& args, std::vector<EnvSetting> env = {}) {
    return run_tool(tool_path("tvx_merge"), args, dir.path(), env);
}

// Lines of `text` that start with `prefix`, in order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline counts too. The end must be set here: npos + 1 would wrap
        // to 0 and the loop would start over without end.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Searching backwards from position 0 can match only at the start of the line, so a prefix
        // that occurs later in it does not count.
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
        start = end + 1;
    }
    return found;
}

// Process 0 has both files, process 1 a definitions file with a bad header and process 2 none. A
// definitions file that is absent or unusable costs only warnings: the event trace file supplies
// the definitions instead, and the run still ends with status 0.
TEST(Driver, InputsOpenInProcessOrderWithTheDefinitionsFallback) {
    ScratchDir dir("driver_open");
    TraceFile().save(dir.file("run.0.dfx"));
    TraceFile().save(dir.file("run.0.tvx"));
    std::string bad = "NOTRAVEX..";
    std::FILE* f = std::fopen(dir.file("run.1.dfx").c_str(), "wb");
    std::fwrite(bad.data(), 1, bad.size(), f);
    std::fclose(f);
    TraceFile().save(dir.file("run.1.tvx"));
    TraceFile().save(dir.file("run.2.tvx"));  // no definitions file at all

    ToolResult result = merge(dir, {"3", "run"}, {{"TVX_VERBOSE", "1"}, {"TVX_CLEAN", "0"}});
    EXPECT_EQ(result.status, 0) << result.err;
    // The order is by process, definitions before events, with the output last. The bad file of
    // process 1 does open, so it has an "Opened" line before its warning. The absent file of
    // process 2 gets two warnings, the first from the failed open and the quoted one that process
    // 1 gets as well.
    std::vector<std::string> expected = {
        "TRAVEX: Opened definitions file run.0.dfx for reading",
        "TRAVEX: Opened event trace file run.0.tvx for reading",
        "TRAVEX: Opened definitions file run.1.dfx for reading",
        "TRAVEX: Cannot open definitions file \"run.1.dfx\"",  // bad header: only this warning
        "TRAVEX: Opened event trace file run.1.tvx for reading",
        "TRAVEX: Cannot open definitions file run.2.dfx",
        "TRAVEX: Cannot open definitions file \"run.2.dfx\"",
        "TRAVEX: Opened event trace file run.2.tvx for reading",
        "TRAVEX: Opened event trace file a.tvx for writing",
    };
    // Verbose runs print other messages too, so only those about opening are compared, in the
    // order they appeared.
    std::vector<std::string> opening;
    for (const auto& line : lines_starting(result.err, "TRAVEX: ")) {
        if (line.find("Opened") != std::string::npos || line.find("Cannot open") != std::string::npos) {
            opening.push_back(line);
        }
    }
    EXPECT_EQ(opening, expected);
    // Each reader is closed once, the definitions reader only when it is one of its own.
    std::vector<std::string> closing = lines_starting(result.err, "TRAVEX: Closed");
    // The output is closed before the inputs. Processes 1 and 2 read definitions through their
    // event reader, which must be closed once and not twice, so each has one line here.
    std::vector<std::string> expected_closing = {
        "TRAVEX: Closed event trace file a.tvx",
        "TRAVEX: Closed definitions file run.0.dfx",
        "TRAVEX: Closed event trace file run.0.tvx",
        "TRAVEX: Closed event trace file run.1.tvx",
        "TRAVEX: Closed event trace file run.2.tvx",
    };
    EXPECT_EQ(closing, expected_closing);
    // The count is the number of processes, not of files found: run.2.dfx never existed and is
    // still among the 3.
    EXPECT_EQ(lines_starting(result.err, "TRAVEX: *Left*"),
              (std::vector<std::string>{"TRAVEX: *Left* 3 process definitions files",
                                        "TRAVEX: *Left* 3 process event trace files"}));
}

// Each case must end with status 1 before any input is touched. Unlike a definitions file, a
// missing event trace file is fatal. Byte order is compared with the first process's event trace
// file, for definitions files as well as for event files.
TEST(Driver, RunsThatCannotStartCreateAndRemoveNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // "<name>:<flag>"
        std::vector<EnvSetting> env;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing event file", {"run.0.dfx:1", "run.0.tvx:1", "run.1.dfx:1"}, {},
         "TRAVEX: Cannot open event trace file \"run.1.tvx\"\n"},
        {"mixed byte orders", {"run.0.tvx:2", "run.1.tvx:1"}, {},
         "TRAVEX: Cannot merge event trace file run.1.tvx: it is little-endian, but the first process's event "
         "trace file is big-endian\n"},
        {"definitions in another order", {"run.0.tvx:1", "run.1.tvx:3", "run.1.dfx:2"}, {},
         "TRAVEX: Cannot merge definitions file run.1.dfx: it is big-endian, but the first process's event trace "
         "file is little-endian\n"},
        {"output names an input", {"run.0.tvx:1", "run.1.tvx:1"}, {{"TVX_FILE_PREFIX", "run.1"}},
         "TRAVEX: The merged file run.1.tvx would overwrite the event trace file run.1.tvx; choose another "
         "TVX_FILE_PREFIX\n"},
        {"output cannot be created", {"run.0.tvx:1", "run.1.tvx:1"}, {{"TVX_FILE_PREFIX", "no/such/dir/out"}},
         "TRAVEX: Cannot open event trace output file no/such/dir/out.tvx\n"
         "TRAVEX: Cannot create event trace file \"no/such/dir/out.tvx\"\n"},
    };
    for (const auto& c : cases) {
        ScratchDir dir("driver_refused");
        std::vector<std::string> names;
        // An entry such as "run.0.tvx:2" is split at the colon into the file name and the flag
        // given to its header; 1 makes a little-endian file and 2 a big-endian one.
        for (const auto& entry : c.files) {
            std::string name = entry.substr(0, entry.find(':'));
            uint8_t flag = static_cast<uint8_t>(std::stoi(entry.substr(entry.find(':') + 1)));
            TraceFile(flag).save(dir.file(name));
            names.push_back(name);
        }
        ToolResult result = merge(dir, {"2", "run"}, c.env);
        EXPECT_EQ(result.status, 1) << c.name;
        // Warnings about missing definitions files may precede the error.
        const std::string& err = result.err;
        // Only the tail of the output is compared. The size check comes first because the unsigned
        // difference would wrap for a shorter output, and compare throws when its position lies
        // past the end.
        EXPECT_TRUE(err.size() >= c.message.size() && err.compare(err.size() - c.message.size(), std::string::npos,
                                                                  c.message) == 0)
            << c.name << "\n" << err;
        // TVX_CLEAN is not set in these cases, so clean-up is in force, and a refused run must
        // still leave its inputs in place.
        for (const auto& name : names) EXPECT_TRUE(file_exists(dir.file(name))) << c.name << ": " << name;
        EXPECT_FALSE(file_exists(dir.file("a.tvx"))) << c.name;
    }
}

// Inputs are opened side by side in batches of processes; their messages and
// the error of the first missing event-trace file come out as in one thread.
TEST(Driver, OpeningSideBySideGivesTheMessagesOfOneThread) {
    ScratchDir dir("driver_open_threads");
    // The odd processes are spread over the range: 5 and 200 lack a definitions file, 140 has one
    // with a bad header, and 250 and 260 lack the event trace file, which ends the run.
    const unsigned processes = 300;
    for (unsigned p = 0; p < processes; ++p) {
        const std::string dfx = dir.file("run." + std::to_string(p) + ".dfx");
        const std::string tvx = dir.file("run." + std::to_string(p) + ".tvx");
        if (p == 140) {
            std::FILE* f = std::fopen(dfx.c_str(), "wb");
            std::fputs("NOTRAVEX..", f);
            std::fclose(f);
        } else if (p != 5 && p != 200) {
            TraceFile().save(dfx);
        }
        if (p != 250 && p != 260) TraceFile().save(tvx);
    }
    std::string one_thread;
    for (const char* threads : {"1", "6"}) {
        ToolResult result =
            merge(dir, {std::to_string(processes), "run"},
                  {{"TVX_VERBOSE", "1"}, {"TVX_CLEAN", "0"}, {"TVX_MERGE_THREADS", threads}});
        EXPECT_EQ(result.status, 1) << threads << " threads\n" << result.err;
        const std::vector<std::string> warnings = lines_starting(result.err, "TRAVEX: Cannot open");
        // The list stops at 250. Process 260 lacks its event trace file too, but with one thread
        // the run ends before reaching it, so with six threads it must not be mentioned either.
        EXPECT_EQ(warnings, (std::vector<std::string>{
                                "TRAVEX: Cannot open definitions file run.5.dfx",
                                "TRAVEX: Cannot open definitions file \"run.5.dfx\"",
                                "TRAVEX: Cannot open definitions file \"run.140.dfx\"",
                                "TRAVEX: Cannot open definitions file run.200.dfx",
                                "TRAVEX: Cannot open definitions file \"run.200.dfx\"",
                                "TRAVEX: Cannot open event trace file run.250.tvx",
                                "TRAVEX: Cannot open event trace file \"run.250.tvx\"",
                            }))
            << threads << " threads";
        // Processes 0 to 249 and the definitions file of 250, but for the two missing.
        EXPECT_EQ(lines_starting(result.err, "TRAVEX: Opened").size(), 2u * 250 + 1 - 2) << threads << " threads";
        // The first round keeps the whole error output of one thread, and the second must match it
        // byte for byte, not just in the lines picked out above.
        if (one_thread.empty()) one_thread = result.err;
        else EXPECT_EQ(result.err, one_thread) << threads << " threads";
    }
    EXPECT_FALSE(file_exists(dir.file("a.tvx")));
}

TEST(Driver, CleanUpRemovesThePerProcessFiles) {
    {
        ScratchDir dir("driver_clean_plain");
        for (const char* name : {"run.0.dfx", "run.0.tvx", "run.1.tvx"}) TraceFile().save(dir.file(name));
        // TVX_CLEAN is left unset, which means that the inputs are removed after a successful
        // merge.
        ToolResult result = merge(dir, {"2", "run"}, {{"TVX_VERBOSE", "yes"}});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(file_exists(dir.file("a.tvx")));
        for (const char* name : {"run.0.dfx", "run.0.tvx", "run.1.tvx"}) EXPECT_FALSE(file_exists(dir.file(name)));
        EXPECT_EQ(lines_starting(result.err, "TRAVEX: Removed"),
                  (std::vector<std::string>{"TRAVEX: Removed definitions file run.0.dfx",
                                            "TRAVEX: Removed event trace file run.0.tvx",
                                            "TRAVEX: Removed event trace file run.1.tvx"}));
        // Removal is tried for both files of each process, so the definitions file that process 1
        // never had gives a message, but the status stays 0.
        EXPECT_EQ(lines_starting(result.err, "TRAVEX: Cannot remove"),
                  std::vector<std::string>{"TRAVEX: Cannot remove definitions file run.1.dfx"});
        EXPECT_TRUE(lines_starting(result.err, "TRAVEX: Archive").empty());
    }
    {
        // Here the inputs lie in an archive directory, named by the second argument, with one
        // subdirectory per kind of file and five-digit process numbers as file names.
        ScratchDir dir("driver_clean_archive");
        std::filesystem::create_directories(dir.file("kivo_run/DFX"));
        std::filesystem::create_directories(dir.file("kivo_run/TVX"));
        for (const char* name : {"kivo_run/DFX/00000", "kivo_run/TVX/00000", "kivo_run/DFX/00001",
                                 "kivo_run/TVX/00001"}) {
            TraceFile().save(dir.file(name));
        }
        ToolResult result = merge(dir, {"2", "kivo_run"}, {{"TVX_VERBOSE", "1"}});
        EXPECT_EQ(result.status, 0) << result.err;
        // All definitions files go first, then their directory, then the same for the event trace
        // files. The experiment directory comes last, once both of its subdirectories are gone.
        std::vector<std::string> expected = {
            "TRAVEX: Removed definitions file kivo_run/DFX/00000",
            "TRAVEX: Removed definitions file kivo_run/DFX/00001",
            "TRAVEX: Archive directory set to kivo_run",
            "TRAVEX: Removed internal definitions directory kivo_run/DFX",
            "TRAVEX: Removed event trace file kivo_run/TVX/00000",
            "TRAVEX: Removed event trace file kivo_run/TVX/00001",
            "TRAVEX: Archive directory set to kivo_run",
            "TRAVEX: Removed internal event trace directory kivo_run/TVX",
            "TRAVEX: Removed internal experiment directory kivo_run",
        };
        std::string err = result.err;
        std::vector<std::string> tail;
        // Messages from opening and merging are skipped up to the first removal. From there every
        // TRAVEX line is kept, so an unexpected message between the removals fails the comparison.
        bool started = false;
        for (const auto& line : lines_starting(err, "TRAVEX: ")) {
            if (line.rfind("TRAVEX: Removed definitions file", 0) == 0) started = true;
            if (started) tail.push_back(line);
        }
        EXPECT_EQ(tail, expected);
        EXPECT_FALSE(file_exists(dir.file("kivo_run")));
    }
}

}  // namespace
