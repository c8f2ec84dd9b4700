// The window-exit scans of event-trace files, which run beside the
// definitions pass: the communicators they mark, their messages in verbose
// mode, and their errors, all as if every process's scan had run in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "environment/file_naming.hpp"
#include "merge/definitions/window_exit_scans.hpp"
#include "tests/definitions_harness_test.hpp"
#include "tests/test_support.hpp"

using namespace defs_test;

namespace {

constexpr uint32_t kProcesses = 24;
constexpr uint32_t kComms = 12;
constexpr uint32_t kMetricFrom = kProcesses / 2;  // the first process that defines a metric
constexpr uint32_t kUnknownComm = 999;            // a local communicator no process defines

// Process p defines communicator k (membership {k}, so global id k) under a
// local id of its own, and one window, so that its event-trace file is
// scanned. Every fourth process's events name a communicator of their own,
// the last process's one it never defined (global 0 by the translation
// rule), and every process has a window-exit event too short for its
// communicator field. From the middle on, a metric is defined, and the
// events of those processes carry its value before the window and
// communicator fields.
uint32_t local_comm(uint32_t p, uint32_t k) { return 100 + (k + 5 * p) % kComms; }
bool names_a_comm(uint32_t p) { return p % 4 == 1; }
uint32_t named_comm(uint32_t p) { return 1 + p / 4; }  // 1 to 6: half of them before the metric

void window_exit_event(TraceFile& f, bool with_metric, double time, uint32_t comm) {
    Body b = f.body().u32(0).f64(time);
    if (with_metric) b.f64(0.5);
    f.record(117, b.u32(0).u32(comm).u8(1));
}

std::vector<ProcessFiles> scanned_run() {
    std::vector<ProcessFiles> run;
    for (uint32_t p = 0; p < kProcesses; ++p) {
        TraceFile defs, events;
        const bool with_metric = p >= kMetricFrom;
        if (p == kMetricFrom) {
            defs.string_def(0, "cycles");
            defs.record(10, defs.body().u32(0).u32(0).u32(0));
        }
        for (uint32_t k = 0; k < kComms; ++k) communicator(defs, local_comm(p, k), members({k}, 3));
        window(defs, 0, local_comm(p, 0));
        for (uint32_t i = 0; i < 3000; ++i) {
            const double time = 1.0 + i;
            events.event(101, 0, time, {1});
            if (i % 1000 == 7 && names_a_comm(p)) window_exit_event(events, with_metric, time, local_comm(p, named_comm(p)));
        }
        if (p == kProcesses - 1) window_exit_event(events, with_metric, 9000.0, kUnknownComm);
        // Too short: its last byte would name communicator 7, were it read.
        events.record(117, events.body().u32(0).f64(9001.0).u32(0).u8(static_cast<uint8_t>(local_comm(p, 7))));
        run.push_back({events, defs});
    }
    return run;
}

int32_t window_exits_of(uint32_t p) { return (names_a_comm(p) ? 3 : 0) + (p == kProcesses - 1 ? 1 : 0) + 1; }

std::vector<uint8_t> expected_flags() {
    std::vector<uint8_t> flags(kComms, 0);
    for (uint32_t p = 0; p < kProcesses; ++p)
        if (names_a_comm(p)) flags[named_comm(p)] = 1;
    flags[0] = 1;  // the last process's unknown communicator
    return flags;
}

std::vector<uint8_t> flags_of(const Merged& m) {
    std::vector<uint8_t> flags;
    for (const TraceRecord& r : m.of_type(11)) flags.push_back(r.body[4]);
    return flags;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& word) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(word) != std::string::npos) lines.push_back(line);
    return lines;
}

// Input descriptors are few, so readers reopen their files while scanned.
class PoolLimit {
public:
    explicit PoolLimit(size_t limit) : old_(reader_pool_limit()) { reader_pool_set_limit(limit); }
    ~PoolLimit() { reader_pool_set_limit(old_); }
    PoolLimit(const PoolLimit&) = delete;
    PoolLimit& operator=(const PoolLimit&) = delete;

private:
    size_t old_;
};

}  // namespace

TEST(WindowExitScans, MarksAndMessagesAsIfScannedInTurn) {
    const std::vector<ProcessFiles> run = scanned_run();
    std::vector<std::string> expected_messages;
    for (uint32_t p = 0; p < kProcesses; ++p) {
        expected_messages.push_back("TRAVEX: Found 1 TVX_MPI_WIN records in definitions file " + std::to_string(p));
        expected_messages.push_back("TRAVEX: Found " + std::to_string(window_exits_of(p)) +
                                    " TVX_MPI_WINEXIT records in event trace file " + std::to_string(p));
    }
    std::vector<std::vector<uint8_t>> merged_bodies;
    for (bool verbose : {false, true}) {
        for (size_t pool_limit : {size_t{1000}, size_t{2}}) {
            SCOPED_TRACE(std::string(verbose ? "verbose" : "quiet") + ", pool limit " + std::to_string(pool_limit));
            PoolLimit limit(pool_limit);
            Verbosity verbosity(verbose ? "1" : "0");
            StderrCapture capture;
            Merged m = merge(run);
            const std::string text = capture.text();
            EXPECT_EQ(flags_of(m), expected_flags());
            // A scanned file small enough is kept whole in its reader for
            // the events pass, its descriptor given back; a larger one keeps
            // its descriptor (when there are descriptors for every file),
            // and the events pass reads it again.
            for (uint32_t p = 0; p < kProcesses; ++p) {
                const TraceReader& reader = *m.process(p).event_reader;
                EXPECT_FALSE(reader.read_again) << p;
                if (reader.file_size - kHeaderLength < kept_scan_limit(kProcesses)) {
                    EXPECT_TRUE(reader.keeps_whole) << p;
                    EXPECT_LT(reader.fd, 0) << p;
                } else if (pool_limit == 1000) {
                    EXPECT_GE(reader.fd, 0) << p;
                }
            }
            if (verbose) {
                EXPECT_EQ(lines_with(text, "Found"), expected_messages) << text;
            } else {
                EXPECT_EQ(text, "");
            }
            std::vector<uint8_t> bytes;
            for (const TraceRecord& r : m.records) {
                bytes.push_back(r.type);
                bytes.insert(bytes.end(), r.body, r.body + r.length);
            }
            merged_bodies.push_back(bytes);
        }
    }
    for (const std::vector<uint8_t>& bytes : merged_bodies) EXPECT_EQ(bytes, merged_bodies[0]);
}

TEST(WindowExitScans, FailedScanReportedForTheEarliestProcess) {
    struct Case {
        std::vector<uint32_t> replaced;  // processes whose event-trace file is replaced after opening
        bool verbose;
    };
    const std::vector<Case> cases = {{{5}, false}, {{5, 9}, false}, {{5, 9}, true}};
    const std::vector<ProcessFiles> run = scanned_run();
    for (const Case& k : cases) {
        const uint32_t first = *std::min_element(k.replaced.begin(), k.replaced.end());
        SCOPED_TRACE("first replaced " + std::to_string(first) + (k.verbose ? ", verbose" : ""));
        ScratchDir dir("window_scans_replaced");
        MergeRun merge_run;
        PoolLimit limit(1);  // every reader gives its descriptor back and reopens
        for (uint32_t p = 0; p < kProcesses; ++p) {
            const std::string events = dir.file("run." + std::to_string(p) + ".tvx");
            const std::string defs = dir.file("run." + std::to_string(p) + ".dfx");
            run[p].events.save(events);
            run[p].definitions->save(defs);
            auto input = std::make_unique<ProcessInput>();
            input->event_reader = open_reader(events);
            input->own_definitions_reader = open_reader(defs);
            input->definitions_reader = input->own_definitions_reader.get();
            input->string_map.keep_none();
            input->file_map.keep_none();
            merge_run.processes.push_back(std::move(input));
        }
        for (uint32_t p : k.replaced) {
            const std::string events = dir.file("run." + std::to_string(p) + ".tvx");
            run[p].events.save(events + ".new");
            ASSERT_EQ(std::rename((events + ".new").c_str(), events.c_str()), 0);
        }
        merge_run.output = open_writer(dir.file("merged.tvx"), kLittleEndianFlag);

        const std::string path = merge_run.processes[first]->event_reader->path;
        const std::string error =
            "TRAVEX: The " + std::string(file_type_name(path)) + " file " + path + " was replaced during the merge\n";
        std::string text;
        {
            ThrowingErrors throwing;
            Verbosity verbosity(k.verbose ? "1" : "0");
            StderrCapture capture;
            EXPECT_THROW(merge_definitions(merge_run, -1), ErrorExit);
            text = capture.text();
        }
        if (k.verbose) {
            // Processes up to the failing one are closed out, no later one.
            const std::string last_win = "Found 1 TVX_MPI_WIN records in definitions file " + std::to_string(first);
            EXPECT_NE(text.find(last_win + "\n" + error), std::string::npos) << text;
            EXPECT_EQ(text.find("definitions file " + std::to_string(first + 1)), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, error);
        }
        close_writer(std::move(merge_run.output));
    }
}

TEST(WindowExitScans, ErrorOfThePassWhileScansRunEndsThemCleanly) {
    std::vector<ProcessFiles> run = scanned_run();
    TraceFile& last = *run.back().definitions;
    last.record(18, last.body().u32(1));  // a window record without its communicator
    Verbosity quiet("0");
    const std::string text = merge_error(run);
    EXPECT_NE(text.find("window record shorter than 8 bytes"), std::string::npos) << text;
    EXPECT_EQ(lines_with(text, "TRAVEX").size(), 1u) << text;
}
