// The hand-over from the inputs to the merged file, watched call by call
// through a preloaded library: the event count is written, the merged file
// and then its directory are synchronised to stable storage, and only then
// are the inputs removed; a synchronisation that fails ends the run with
// every input kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/child_process.hpp"
#include "tests/tool_runner.hpp"

namespace {

// One line of the call log, split at its first blank: "fsync /tmp/d/a.tvx" gives the name "fsync"
// and the path "/tmp/d/a.tvx". A path may itself hold blanks.
struct Call {
    std::string name;
    std::string path;
};

// Keeps the calls in log order, so that an index into the result stands for a moment in the run
// and two indices can be compared as earlier and later.
std::vector<Call> calls_in(const std::string& log) {
    std::vector<Call> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        // A line without a blank is all name. The test for npos matters: npos + 1 wraps to 0, and
        // the path would become a copy of the whole line.
        calls.push_back({line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1)});
    }
    return calls;
}

// Index of the last call of one of `names` on `path`, or -1.
long last_call(const std::vector<Call>& calls, const std::vector<std::string>& names, const std::string& path) {
    long found = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
        for (const auto& name : names) {
            // No early exit, so a later match replaces an earlier one. An fsync on the same path
            // at 4 and at 9 gives 9.
            if (calls[i].name == name && calls[i].path == path) found = static_cast<long>(i);
        }
    }
    return found;
}

// Takes a removal of any path, so whatever is ordered before this index comes before every removal
// in the log. The result is -1 when nothing was removed.
long first_removal(const std::vector<Call>& calls) {
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "unlink" || calls[i].name == "rmdir") return static_cast<long>(i);
    }
    return -1;
}

// Returns void because ASSERT_EQ leaves the function with a plain return.
void generate(const ScratchDir& dir, const std::string& prefix, const std::string& events) {
    ToolResult result = run_tool(tool_path("tvx_gen"), {"--processes", "4", "--events", events, "--prefix", prefix},
                                 dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
}

std::vector<std::string> regular_files_under(const std::string& path) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(path).string());
    }
    // Directory iteration has no specified order; sorting lets two listings be compared as
    // vectors.
    std::sort(files.begin(), files.end());
    return files;
}

// The "4" has to match the process count given to tvx_gen in generate(). The settings in `more` go
// to the tool beside the log path.
ToolResult merge_logged(const ScratchDir& dir, const std::string& log, const std::string& prefix,
                        const std::vector<EnvSetting>& more = {}) {
    std::vector<EnvSetting> env = {{"TVX_CALL_LOG", log}};
    env.insert(env.end(), more.begin(), more.end());
    return run_preloaded(tool_path("tvx_merge"), {"4", prefix}, dir.path(), tool_path("tvx_call_log.so"), env);
}

TEST(HandOver, CountThenFileThenDirectoryAreDurableBeforeAnyInputIsRemoved) {
    // A small merged file gets its count in the buffer before its one write;
    // a large one (beyond the writer's buffer) in the file, by pwrite.
    const struct {
        const char* prefix;
        const char* events;
        const char* count_written_by;
    } cases[] = {{"run", "100", "write"}, {"kivo_run", "200000", "pwrite"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        ScratchDir dir("hand_over");
        // The log has a directory of its own, so the listing of `dir` below shows only what the
        // tools left there.
        ScratchDir logs("hand_over_log");
        generate(dir, c.prefix, c.events);
        const std::string log = logs.file("calls");
        ToolResult result = merge_logged(dir, log, c.prefix);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(regular_files_under(dir.path()), std::vector<std::string>{"a.tvx"});

        const std::vector<Call> calls = calls_in(read_file(log));
        // Paths are compared as exact strings, so links in the scratch path are resolved first to
        // match the logged form.
        const std::string directory = std::filesystem::canonical(dir.path()).string();
        const std::string output = directory + "/a.tvx";
        const long count = last_call(calls, {c.count_written_by}, output);
        const long last_write = last_call(calls, {"write", "pwrite"}, output);
        const long file_sync = last_call(calls, {"fsync"}, output);
        const long directory_sync = last_call(calls, {"fsync"}, directory);
        const long removal = first_removal(calls);
        // The chain needs this lower bound: a call that is absent has index -1, which would pass
        // as earlier than the fsync. At the other end an absent removal fails by itself, since -1
        // is below every index.
        EXPECT_GE(count, 0);
        EXPECT_LT(count, file_sync);
        EXPECT_LT(last_write, file_sync);
        EXPECT_LT(file_sync, directory_sync);
        EXPECT_LT(directory_sync, removal);
        EXPECT_EQ(last_call(calls, {"fdatasync"}, output), -1);

        // The merged file is complete, the count included.
        ToolResult check = run_tool(tool_path("tvx_dump"), {"--check", "a.tvx"}, dir.path());
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

// Each case makes one synchronisation fail through TVX_CALL_FAIL and expects the exact message,
// status 1 and an unchanged set of inputs.
TEST(HandOver, FailedSynchronisationEndsTheRunAndKeepsEveryInput) {
    const struct {
        const char* fail;
        const char* message;
    } cases[] = {
        {"fsync-file", "TRAVEX: Cannot write event trace file a.tvx: Input/output error\n"},
        // Only a file that stores nothing may fail to synchronise.
        {"fsync-file:22", "TRAVEX: Cannot write event trace file a.tvx: Invalid argument\n"},
        {"fsync-directory", "TRAVEX: Cannot write the directory . of event trace file a.tvx: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        ScratchDir dir("hand_over");
        ScratchDir logs("hand_over_log");
        generate(dir, "run", "100");
        const std::vector<std::string> inputs = regular_files_under(dir.path());
        const std::string log = logs.file("calls");
        ToolResult result = merge_logged(dir, log, "run", {{"TVX_CALL_FAIL", c.fail}});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        std::vector<std::string> left = regular_files_under(dir.path());
        // A merged file may or may not remain after the failure; it is taken out so that only the
        // inputs are compared.
        left.erase(std::remove(left.begin(), left.end(), "a.tvx"), left.end());
        EXPECT_EQ(left, inputs);
        // The listing shows only the end state; the log also rules out a recorded removal during
        // the run.
        EXPECT_EQ(first_removal(calls_in(read_file(log))), -1);
    }
}

TEST(HandOver, LinkedMergedFileHasTheDirectoryOfItsTargetSynchronised) {
    ScratchDir dir("hand_over");
    ScratchDir elsewhere("hand_over_target");
    ScratchDir logs("hand_over_log");
    generate(dir, "run", "100");
    // The link dangles until the merge creates its target.
    std::filesystem::create_symlink(elsewhere.file("merged.tvx"), dir.file("a.tvx"));
    const std::string log = logs.file("calls");
    ToolResult result = merge_logged(dir, log, "run");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<Call> calls = calls_in(read_file(log));
    const std::string target_directory = std::filesystem::canonical(elsewhere.path()).string();
    const long file_sync = last_call(calls, {"fsync"}, target_directory + "/merged.tvx");
    // Synchronising the directory that holds the link instead would leave this at -1 and fail the
    // comparison with file_sync.
    const long directory_sync = last_call(calls, {"fsync"}, target_directory);
    EXPECT_GE(file_sync, 0);
    EXPECT_LT(file_sync, directory_sync);
    EXPECT_LT(directory_sync, first_removal(calls));
}

TEST(HandOver, MergedFileOnADeviceNeedsNoSynchronisation) {
    // /dev/null cannot be synchronised (EINVAL) and stores nothing to keep.
    ScratchDir dir("hand_over");
    generate(dir, "run", "100");
    std::filesystem::create_symlink("/dev/null", dir.file("a.tvx"));
    // Runs without the preloaded library, so the answer to a synchronisation comes from the real
    // device.
    ToolResult result = run_tool(tool_path("tvx_merge"), {"4", "run"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

}  // namespace
