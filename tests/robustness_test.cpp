// What the user's data goes through when things go wrong: a merged file that
// cannot be written, inputs that vanish or change between the passes, a
// damaged event trace file, an interrupted run, an output that would replace
// an input, many more processes than descriptors, and an open-file limit too
// low to start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "environment/messages.hpp"
#include "merge/definitions/merge_definitions.hpp"
#include "merge/events/merge_events.hpp"
#include "merge/merge_run.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

std::string prefix_file(const std::string& prefix, unsigned process, const char* suffix) {
    return prefix + "." + std::to_string(process) + "." + suffix;
}

// The definitions of one single-threaded process: its location and one
// region shared by every process.
TraceFile process_definitions(unsigned process) {
    TraceFile d;
    d.location_def(0, 0, 0, process, 0);
    d.record(9, d.body().u32(0).i32(-1).i32(-1).u32(1).u32(2).i32(-1));
    return d;
}

// `pairs` region enters and exits of one process, at process + i and
// process + i + 0.5.
TraceFile process_events(unsigned process, unsigned pairs) {
    TraceFile e;
    for (unsigned i = 0; i < pairs; ++i) {
        e.event(101, 0, process + i, {0});
        e.event(102, 0, process + i + 0.5, {0});
    }
    return e;
}

void write_run(const std::string& prefix, unsigned processes, unsigned pairs) {
    for (unsigned p = 0; p < processes; ++p) {
        process_definitions(p).save(prefix_file(prefix, p, "dfx"));
        process_events(p, pairs).save(prefix_file(prefix, p, "tvx"));
    }
}

// Every regular file of the directory with its contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) files[entry.path().filename()] = read_file(entry.path());
    }
    return files;
}

std::vector<TraceRecord> read_records(const std::string& path) { return read_all_records(path); }

// The event part of a merged file, as (type, location, time).
struct MergedEvent {
    uint8_t type;
    uint32_t location;
    double time;
    bool operator==(const MergedEvent&) const = default;
};

struct MergedFile {
    std::vector<TraceRecord> definitions;
    std::vector<MergedEvent> events;
    uint32_t num_event = kNone;
};

MergedFile read_merged(const std::string& path) {
    MergedFile merged;
    bool in_events = false;
    for (const TraceRecord& r : read_records(path)) {
        if (r.type == kEndOfDefinitions) in_events = true;
        else if (r.type == kNumEventRecord) merged.num_event = record_u32_at(r, 0);
        else if (in_events) merged.events.push_back({r.type, record_u32_at(r, 0), record_time(r)});
        else merged.definitions.push_back(r);
    }
    return merged;
}

// Writes `count` untranslated events (type 102, location 0) with rising
// timestamps, in large blocks.
void write_large_event_file(const std::string& path, unsigned process, size_t count) {
    TraceFile header;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(header.bytes().data(), 1, header.bytes().size(), f);
    constexpr size_t kRecord = 14, kBlock = 1 << 16;
    std::vector<uint8_t> block(kRecord * kBlock);
    for (size_t done = 0; done < count;) {
        size_t n = std::min(kBlock, count - done);
        for (size_t i = 0; i < n; ++i) {
            uint8_t* r = &block[i * kRecord];
            r[0] = 12;
            r[1] = 102;
            store_u32(r + 2, 0, kLittleEndianFlag);
            store_f64(r + 6, static_cast<double>(done + i) + 0.5 * process, kLittleEndianFlag);
        }
        std::fwrite(block.data(), 1, n * kRecord, f);
        done += n;
    }
    std::fclose(f);
}

// A merged file that cannot be written completely ends the run with a
// message naming it and the reason, before the clean-up could remove any
// input. The limits fall on the first flush, on one in the middle of the
// events and on the last bytes; the file's full size merges. (The limit
// holds for the captured error stream as well, hence no verbose output.)
TEST(Robustness, WriteFailuresOfTheMergedFileKeepEveryInput) {
    ScratchDir dir("robust_write_failure");
    const std::string prefix = dir.file("run");
    for (unsigned p = 0; p < 2; ++p) {  // about 11 MB merged, beyond the output's buffer
        process_definitions(p).save(prefix_file(prefix, p, "dfx"));
        write_large_event_file(prefix_file(prefix, p, "tvx"), p, 400000);
    }

    const auto inputs = snapshot(dir.path());
    ToolResult full = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), {{"TVX_CLEAN", "0"}});
    ASSERT_EQ(full.status, 0) << full.err;
    const long size = static_cast<long>(std::filesystem::file_size(dir.file("a.tvx")));
    ASSERT_GT(size, 8L << 20);

    for (long limit : {200L, 1L << 20, size - 1, size}) {
        std::filesystem::remove(dir.file("a.tvx"));
        ToolResult result = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), {}, limit);
        if (limit == size) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_FALSE(file_exists(prefix_file(prefix, 0, "tvx"))) << "a complete merge cleans up";
            continue;
        }
        EXPECT_EQ(result.status, 1) << "limit " << limit;
        EXPECT_EQ(result.err, "TRAVEX: Cannot write event trace file a.tvx: File too large\n") << "limit " << limit;
        auto now = snapshot(dir.path());
        now.erase("a.tvx");
        EXPECT_TRUE(now == inputs) << "limit " << limit << ": an input was changed or removed";
    }
}

// The communicator records at the end of the definitions are written by a
// task while the next are composed when they are many megabytes; a write of
// theirs that fails ends the run as any other, inputs kept. Each process
// defines communicators of both processes whose bit vectors run on with
// zeros: 20 MiB of them in the merged file.
TEST(Robustness, AFailedWriteOfTheCommunicatorsKeepsEveryInput) {
    ScratchDir dir("robust_comm_write_failure");
    const std::string prefix = dir.file("run");
    constexpr size_t kComms = 160;
    std::vector<uint8_t> bits(size_t{128} << 10, 0);
    bits[0] = 0x03;
    for (unsigned p = 0; p < 2; ++p) {
        TraceFile d = process_definitions(p);
        for (uint32_t c = 0; c < kComms; ++c) {
            Body b = d.body().u32(c).u8(0).u32(static_cast<uint32_t>(bits.size()));
            for (size_t i = 0; i < 246; ++i) b.u8(bits[i]);
            d.record(11, b);
            for (size_t done = 246; done < bits.size(); done += 255) {
                const size_t piece = std::min<size_t>(bits.size() - done, 255);
                d.record(19, std::vector<uint8_t>(bits.begin() + static_cast<long>(done),
                                                  bits.begin() + static_cast<long>(done + piece)));
            }
        }
        d.save(prefix_file(prefix, p, "dfx"));
        process_events(p, 10).save(prefix_file(prefix, p, "tvx"));
    }
    const auto inputs = snapshot(dir.path());
    const std::vector<EnvSetting> env = {{"TVX_CLEAN", "0"}, {"TVX_MERGE_THREADS", "4"}};
    ToolResult full = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), env);
    ASSERT_EQ(full.status, 0) << full.err;
    const long size = static_cast<long>(std::filesystem::file_size(dir.file("a.tvx")));
    ASSERT_GT(size, 20L << 20);

    for (long limit : {3L << 20, 12L << 20, size - (1L << 20)}) {
        std::filesystem::remove(dir.file("a.tvx"));
        ToolResult result = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), env, limit);
        EXPECT_EQ(result.status, 1) << "limit " << limit;
        EXPECT_EQ(result.err, "TRAVEX: Cannot write event trace file a.tvx: File too large\n") << "limit " << limit;
        auto now = snapshot(dir.path());
        now.erase("a.tvx");
        EXPECT_TRUE(now == inputs) << "limit " << limit << ": an input was changed or removed";
    }
}


// An input whose descriptor was given back is opened again for the events
// pass; if it has gone or is another file by then, the run ends with a
// message naming it instead of merging something else or waiting forever.
// Descriptors are given back when a file was read to its end (definitions
// read from the event trace file) or when more files are open than the pool
// allows.
TEST(Robustness, AnInputThatChangesBetweenThePassesEndsTheRun) {
    enum class Change { removed, replaced, directory, fifo };
    struct Case {
        const char* name;
        bool own_definitions;  // else the definitions come from the event trace file
        size_t pool_limit;     // 0: the default
        Change change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"read to its end, then removed", false, 0, Change::removed, "Cannot reopen event trace file "},
        {"read to its end, then replaced", false, 0, Change::replaced, "was replaced during the merge"},
        {"descriptor given back, then removed", true, 2, Change::removed, "Cannot reopen event trace file "},
        {"descriptor given back, then a directory", true, 2, Change::directory, "was replaced during the merge"},
        {"read to its end, then a named pipe", false, 0, Change::fifo, "was replaced during the merge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThrowingErrors throwing;
        ScratchDir dir("robust_changed_input");
        const std::string prefix = dir.file("run");
        const unsigned processes = 3;
        for (unsigned p = 0; p < processes; ++p) {
            TraceFile events = process_events(p, 50);
            if (c.own_definitions) {
                process_definitions(p).save(prefix_file(prefix, p, "dfx"));
            } else {
                TraceFile both = process_definitions(p);
                for (size_t i = 10; i < events.bytes().size(); ++i) both.raw({events.bytes()[i]});
                events = both;
            }
            events.save(prefix_file(prefix, p, "tvx"));
        }
        const size_t saved_limit = reader_pool_limit();
        if (c.pool_limit > 0) reader_pool_set_limit(c.pool_limit);

        StderrCapture capture;
        auto run = std::make_unique<MergeRun>();
        for (unsigned p = 0; p < processes; ++p) run->processes.push_back(create_process_input(prefix, p));
        run->output = open_writer(dir.file("a.tvx"), kLittleEndianFlag);
        ASSERT_TRUE(run->output);
        merge_definitions(*run, -1);

        const std::string victim = prefix_file(prefix, 1, "tvx");
        std::filesystem::remove(victim);
        // Created anew, the file may well get the inode number of the old one.
        if (c.change == Change::replaced) process_events(1, 60).save(victim);
        if (c.change == Change::directory) std::filesystem::create_directory(victim);
        if (c.change == Change::fifo) {
            ASSERT_EQ(mkfifo(victim.c_str(), 0600), 0);
        }

        bool ended = false;
        try {
            merge_events(*run);
        } catch (const ErrorExit& exit) {
            ended = exit.status == 1;
        }
        run.reset();
        reader_pool_set_limit(saved_limit);
        const std::string err = capture.text();
        EXPECT_TRUE(ended);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find(victim), std::string::npos) << err;
    }
}

// Inputs that are no regular files are refused at once, without waiting on
// a named pipe for a writer.
TEST(Robustness, InputsThatAreNoRegularFilesAreRefused) {
    ScratchDir dir("robust_special_inputs");
    write_run(dir.file("run"), 2, 1);
    std::filesystem::remove(dir.file("run.0.dfx"));
    ASSERT_EQ(mkfifo(dir.file("run.0.dfx").c_str(), 0600), 0);
    ToolResult fallback = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), {{"TVX_CLEAN", "0"}});
    EXPECT_EQ(fallback.status, 0);
    EXPECT_EQ(fallback.err, "TRAVEX: Cannot open definitions file \"run.0.dfx\"\n");

    std::filesystem::remove(dir.file("run.1.tvx"));
    ASSERT_EQ(mkfifo(dir.file("run.1.tvx").c_str(), 0600), 0);
    ToolResult refused = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), {{"TVX_CLEAN", "0"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with("TRAVEX: Cannot open event trace file \"run.1.tvx\"\n")) << refused.err;
}

// A damaged event trace file whose last record is cut short ends that
// process's stream there; the run merges everything before the cut.
TEST(Robustness, ATruncatedEventTraceFileEndsThatProcessStream) {
    struct Case {
        const char* name;
        size_t cut;  // bytes removed from the end of process 1's event file
    };
    // The last record is a 102 event of 16 body bytes: 18 bytes in all.
    for (const Case& c : {Case{"inside the body", 5}, Case{"after the length byte", 17}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("robust_truncated");
        const std::string prefix = dir.file("run");
        write_run(prefix, 2, 3);
        const std::string victim = prefix_file(prefix, 1, "tvx");
        std::filesystem::resize_file(victim, std::filesystem::file_size(victim) - c.cut);

        ToolResult result = run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), {{"TVX_CLEAN", "0"}});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        MergedFile merged = read_merged(dir.file("a.tvx"));
        std::vector<MergedEvent> expected = {
            {101, 0, 0.0}, {102, 0, 0.5}, {101, 0, 1.0}, {101, 1, 1.0}, {102, 0, 1.5}, {102, 1, 1.5},
            {101, 0, 2.0}, {101, 1, 2.0}, {102, 0, 2.5}, {102, 1, 2.5}, {101, 1, 3.0},  // process 1's last exit is cut
        };
        EXPECT_EQ(merged.events, expected);
        EXPECT_EQ(merged.num_event, expected.size());
    }
}

// Starts the tool without waiting for it, in a clean environment.
pid_t start_tool(const std::vector<std::string>& args, const std::string& dir) {
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string program = tool_path("tvx_merge");
        std::vector<char*> argv = {program.data()};
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin";
        char* envp[] = {path, nullptr};
        execve(program.c_str(), argv.data(), envp);
        _exit(127);
    }
    return child;
}

// An interrupted merge leaves every input in place: SIGINT and SIGTERM sent
// while the events pass writes (the merged file has grown past the
// definitions) end the run before any clean-up.
TEST(Robustness, SignalsDuringTheEventsPassLeaveEveryInput) {
    ScratchDir dir("robust_signals");
    const std::string prefix = dir.file("run");
    const size_t events_per_process = size_t{12} << 20;  // about 170 MB per file
    for (unsigned p = 0; p < 2; ++p) {
        process_definitions(p).save(prefix_file(prefix, p, "dfx"));
        write_large_event_file(prefix_file(prefix, p, "tvx"), p, events_per_process);
    }
    std::map<std::string, uintmax_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        sizes[entry.path().filename()] = entry.file_size();
    }

    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        std::filesystem::remove(dir.file("a.tvx"));
        pid_t child = start_tool({"2", "run"}, dir.path());
        ASSERT_GT(child, 0);
        // The definitions are a few dozen bytes: a merged file of 8 MB is
        // well inside the events.
        bool signalled = false;
        for (int waited = 0; waited < 60000; ++waited) {
            std::error_code ignored;
            if (std::filesystem::file_size(dir.file("a.tvx"), ignored) >= (uintmax_t{8} << 20)) {
                signalled = kill(child, signal_number) == 0;
                break;
            }
            if (waitpid(child, nullptr, WNOHANG) == child) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(signalled) << "the merge ended before it could be interrupted";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
        for (const auto& [name, size] : sizes) {
            std::error_code error;
            EXPECT_EQ(std::filesystem::file_size(dir.file(name), error), size) << name << " " << error.message();
        }
    }
}

// The merged file never replaces an input, however its name is spelled.
TEST(Robustness, AnOutputNamingAnInputIsRefused) {
    struct Case {
        const char* file_prefix;
        const char* link;  // created as a symbolic link to run.0.tvx, if any
        const char* overwritten;
    };
    const std::vector<Case> cases = {
        {"run.0", nullptr, "run.0.tvx"},
        {"./sub/../run.1", nullptr, "run.1.tvx"},
        {"alias", "alias.tvx", "run.0.tvx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_prefix);
        ScratchDir dir("robust_output_is_input");
        write_run(dir.file("run"), 2, 2);
        std::filesystem::create_directory(dir.file("sub"));
        if (c.link) std::filesystem::create_symlink("run.0.tvx", dir.file(c.link));
        const auto before = snapshot(dir.path());

        ToolResult result =
            run_tool(tool_path("tvx_merge"), {"2", "run"}, dir.path(), {{"TVX_FILE_PREFIX", c.file_prefix}});
        EXPECT_EQ(result.status, 1);
        const std::string output = std::string(c.file_prefix) + ".tvx";
        EXPECT_EQ(result.err, "TRAVEX: The merged file " + output + " would overwrite the event trace file " +
                                  c.overwritten + "; choose another TVX_FILE_PREFIX\n");
        EXPECT_TRUE(snapshot(dir.path()) == before) << "an input was changed";
    }
}

long hard_open_file_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return 1 << 20;
    return static_cast<long>(limit.rlim_max);
}

// Twice as many files as descriptors: every process is merged, in
// timestamp order, at its own location, and the inputs are cleaned up.
TEST(Robustness, TwentyThousandProcessesMerge) {
    const unsigned processes = 20000;
    ScratchDir dir("robust_scale");
    const std::string prefix = dir.file("run");
    write_run(prefix, processes, 1);

    ToolResult result = run_tool(tool_path("tvx_merge"), {std::to_string(processes), "run"}, dir.path(), {}, -1,
                                 std::min(20000L, hard_open_file_limit()));
    ASSERT_EQ(result.status, 0) << result.err.substr(0, 2000);
    EXPECT_EQ(result.err, "");

    MergedFile merged = read_merged(dir.file("a.tvx"));
    size_t locations = 0;
    for (const TraceRecord& r : merged.definitions) {
        if (r.type == 7) {
            EXPECT_EQ(record_u32_at(r, 0), locations);
            EXPECT_EQ(record_u32_at(r, 12), locations) << "process number";
            ++locations;
        }
    }
    EXPECT_EQ(locations, processes);
    ASSERT_EQ(merged.events.size(), 2u * processes);
    EXPECT_EQ(merged.num_event, 2u * processes);
    size_t wrong = 0;
    for (unsigned p = 0; p < processes; ++p) {
        // Process p enters at p and leaves at p + 0.5, before process p + 1
        // enters.
        const MergedEvent enter{101, p, static_cast<double>(p)}, leave{102, p, p + 0.5};
        if (!(merged.events[2 * p] == enter) || !(merged.events[2 * p + 1] == leave)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(snapshot(dir.path()).size(), 1u) << "only the merged file is left";
}

// The merge needs 17 descriptors: with 17 it runs with one input file open
// at a time; with fewer it refuses before opening anything.
TEST(Robustness, OpenFileLimit) {
    struct Case {
        long limit;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {17, 0, ""},
        {16, 1,
         "TRAVEX: Too few files may be open at once: the merge needs 17, the limit allows 16; raise the limit (for "
         "example with 'ulimit -n 80') and run again\n"},
        {12, 1,
         "TRAVEX: Too few files may be open at once: the merge needs 17, the limit allows 12; raise the limit (for "
         "example with 'ulimit -n 80') and run again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        ScratchDir dir("robust_open_files");
        write_run(dir.file("run"), 5, 4);
        const auto before = snapshot(dir.path());
        ToolResult result =
            run_tool(tool_path("tvx_merge"), {"5", "run"}, dir.path(), {{"TVX_CLEAN", "0"}}, -1, c.limit);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        if (c.status != 0) {
            EXPECT_TRUE(snapshot(dir.path()) == before);
            continue;
        }
        MergedFile merged = read_merged(dir.file("a.tvx"));
        ASSERT_EQ(merged.events.size(), 40u);
        for (size_t i = 1; i < merged.events.size(); ++i) {
            EXPECT_LE(merged.events[i - 1].time, merged.events[i].time) << i;
        }
        EXPECT_EQ(merged.num_event, 40u);
    }
}

}  // namespace
