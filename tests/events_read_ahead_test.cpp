// Long streams read ahead by helper threads, block after block, merged in one
// stage or in rounds of slices: the merged order must be exactly that of a
// one-by-one scan over the heads, and a fault deep in a stream must end the
// run where that scan would meet it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/events_harness_test.hpp"
#include "tests/stderr_capture.hpp"

using namespace events_test;

namespace {

constexpr uint8_t kPlain = 102;     // an event written as it is
constexpr uint8_t kValue = 122;     // moved, with a created event before it
constexpr uint32_t kPartner = 3;    // partner process of the type-122 events
constexpr uint32_t kPartnerLocation = 40;

struct Planned {
    uint8_t type;
    double time;
};

// Per process a few thousand events (many read-ahead blocks): times rising with
// jitter, ties across processes, a stretch out of order, a NaN, and type-122
// events now and then.
std::vector<std::vector<Planned>> plan(size_t processes, size_t events, bool with_nan = true) {
    std::vector<std::vector<Planned>> plans(processes);
    uint64_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(seed >> 33);
    };
    for (size_t p = 0; p < processes; ++p) {
        double t = 0.0;
        for (size_t k = 0; k < events; ++k) {
            t += static_cast<double>(next() % 4);  // steps of 0 to 3: many ties
            double time = t;
            if (k % 997 == 500) time = t - 50.0;  // out of order
            if (with_nan && p == 1 && k == events / 2) time = std::numeric_limits<double>::quiet_NaN();
            plans[p].push_back({static_cast<uint8_t>(k % 37 == 5 ? kValue : kPlain), time});
        }
    }
    return plans;
}

// The records a one-by-one scan writes: the first non-empty head is the
// candidate, a later head replaces it only with a strictly smaller time. Stops
// before the event (process, index) `stop_after` whose refill fails, if any.
std::vector<Seen> scan(const std::vector<std::vector<Planned>>& plans, size_t stop_process = SIZE_MAX,
                       size_t stop_index = SIZE_MAX) {
    std::vector<size_t> next(plans.size(), 0);
    std::vector<Seen> out;
    if (stop_process < plans.size() && stop_index == 0) return out;  // the first reads fail
    bool based = false;
    double base = 0.0;
    for (;;) {
        size_t chosen = SIZE_MAX;
        for (size_t p = 0; p < plans.size(); ++p) {
            if (next[p] == plans[p].size()) continue;
            if (chosen == SIZE_MAX || plans[p][next[p]].time < plans[chosen][next[chosen]].time) chosen = p;
        }
        if (chosen == SIZE_MAX) break;
        const size_t index = next[chosen]++;
        if (chosen == stop_process && index + 1 == stop_index) break;
        const Planned& e = plans[chosen][index];
        if (!based) {
            base = e.time;
            based = true;
        }
        const double t = e.time - base;
        const uint32_t location = static_cast<uint32_t>(10 + chosen);
        if (e.type == kValue) {
            out.push_back({116, location, t, 77});
            out.push_back({114, kPartnerLocation, t, location});
        } else {
            out.push_back({kPlain, location, t, 0});
        }
    }
    return out;
}

void add_processes(EventRun& run, const std::vector<std::vector<Planned>>& plans, size_t damaged_process = SIZE_MAX,
                   size_t damaged_index = SIZE_MAX) {
    for (size_t p = 0; p < plans.size(); ++p) {
        TraceFile f = run.file();
        for (size_t k = 0; k < plans[p].size(); ++k) {
            const Planned& e = plans[p][k];
            if (p == damaged_process && k == damaged_index) {
                f.event(kValue, 0, e.time, {kPartner, 1});  // the transfer value is missing
            } else if (e.type == kValue) {
                f.event(kValue, 0, e.time, {kPartner, 1, 77});
            } else {
                f.event(kPlain, 0, e.time);
            }
        }
        run.add(f).location_map.set(0, static_cast<uint32_t>(10 + p));
    }
    run.run.registry.process_locations.set(kPartner, kPartnerLocation);
}

// NaN never equals itself: compare times by their bits.
void expect_same(const std::vector<Seen>& got, const std::vector<Seen>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
        const bool same = got[k].type == expected[k].type && got[k].location == expected[k].location &&
                          got[k].word12 == expected[k].word12 &&
                          (got[k].time == expected[k].time || (std::isnan(got[k].time) && std::isnan(expected[k].time)));
        ASSERT_TRUE(same) << "record " << k << ": " << got[k] << " expected " << expected[k];
    }
}

struct Staging {
    size_t processes;
    size_t events;   // per process
    size_t threads;  // 0: one stage
    bool with_nan;   // a NaN makes a merge in rounds start over in one stage
};

TEST(ReadAhead, LongStreamsMergeInTheOrderOfAOneByOneScan) {
    // Merged in rounds, three processes read blocks of 16,384 events, a
    // hundred and twenty some 2,200: many rounds, each cut into many slices.
    const Staging cases[] = {
        {1, 6000, 0, true},   {3, 6000, 0, true},     {7, 6000, 0, true},     {1, 40000, 2, false},
        {3, 40000, 3, false}, {3, 40000, 3, true},    {120, 2500, 8, false},  {120, 2500, 3, true},
        {5, 6000, 5, false},
    };
    for (const Staging& c : cases) {
        const auto plans = plan(c.processes, c.events, c.with_nan);
        EventRun run("read_ahead_order");
        add_processes(run, plans);
        run.run.vt_mode = true;  // nothing held back: the order alone is compared
        run.run.merge_threads = c.threads;
        SCOPED_TRACE(testing::Message() << c.processes << " processes, " << c.threads << " threads, nan " << c.with_nan);
        expect_same(seen_all(run.merge()), scan(plans));
    }
}

TEST(ReadAhead, AFaultDeepInAStreamEndsTheRunWhereTheScanMeetsIt) {
    struct Fault {
        size_t threads;
        size_t damaged;
    };
    // Inside a block and at the first event of one, where the failure is all
    // the block holds (blocks of 1,024 events in one stage, 16,384 in rounds
    // here); with the fault also in a process's first event.
    const Fault faults[] = {{0, 1},     {0, 1024},  {0, 2048},  {0, 2500},  {0, 39999}, {2, 0},
                            {2, 1},     {2, 16384}, {2, 16385}, {2, 20000}, {2, 32768}, {2, 39999}};
    const auto plans = plan(3, 40000, false);
    for (const Fault& f : faults) {
        SCOPED_TRACE(testing::Message() << f.threads << " threads, event " << f.damaged);
        EventRun run("read_ahead_fault");
        add_processes(run, plans, 2, f.damaged);
        run.run.vt_mode = true;
        run.run.merge_threads = f.threads;
        run.open_output();
        StderrCapture errors;
        {
            ThrowingErrors throwing;
            EXPECT_THROW(merge_events(run.run), ErrorExit);
        }
        EXPECT_NE(errors.text().find("type 122"), std::string::npos) << errors.text();
        EXPECT_NE(errors.text().find("the transfer value at offset 20 is missing"), std::string::npos);
        close_writer(std::move(run.run.output));
        // The events written before the failing refill, and nothing after.
        expect_same(seen_all(read_all(run.output_path())), scan(plans, 2, f.damaged));
    }
}

}  // namespace

namespace {

// One-sided communication across many processes: random region enters,
// transfers, window exits and synchronisations. Whatever the window handling
// makes of them (holding, releasing, or ending the run with transfers left),
// the merge in rounds writes the same bytes and ends the same way as the
// merge in one stage. Half of the locations are beyond the slices' table of
// regions.
std::pair<std::vector<uint8_t>, bool> merge_window_run(size_t threads, size_t partitions) {
    constexpr size_t kProcesses = 70;
    EventRun run("read_ahead_windows");
    uint64_t seed = 99;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(seed >> 33);
    };
    const uint32_t regions[] = {132, 134, 138, 139, 140, 141, 142, 7};
    for (size_t p = 0; p < kProcesses; ++p) {
        TraceFile f = run.file();
        double t = 0.0;
        for (int k = 0; k < 2000; ++k) {
            t += static_cast<double>(next() % 5);
            const uint32_t partner = next() % kProcesses;
            const uint32_t window = next() % 3;
            switch (next() % 8) {
                case 0: f.event(101, 0, t, {regions[next() % 8]}); break;
                case 1: f.event(115, 0, t, {partner, window, 8}); break;
                case 2: f.event(121, 0, t, {partner, window, 8}); break;
                case 3: f.event(117, 0, t, {window, next() % 2, (next() % 2) << 24}); break;
                case 4: f.event(118, 0, t, {window}); break;
                case 5: f.event(120, 0, t, {partner, window}); break;
                case 6: f.event(122, 0, t, {partner, window, 5}); break;
                default: f.event(102, 0, t); break;
            }
        }
        ProcessInput& input = run.add(f);
        input.location_map.set(0, static_cast<uint32_t>(p));
        for (uint32_t w = 0; w < 3; ++w) input.window_map.set(w, w);
        for (uint32_t r : regions) input.region_map.set(r, r);
        input.comm_map.set(0, 0);
        input.comm_map.set(1, 1);
        run.run.registry.process_locations.set(static_cast<uint32_t>(p), static_cast<uint32_t>(p));
    }
    std::vector<uint32_t> everyone(kProcesses);
    for (uint32_t p = 0; p < kProcesses; ++p) everyone[p] = p;
    run.run.registry.comm_members = {everyone, {3, 1, 4, 1, 5}};
    // Window keys of windows 0 and 1 lie in the state's array; of window 2
    // only those of owners 1 to 5, the others are hashed.
    run.run.registry.comm_windows = {{0, {0, 1}}, {1, {2}}};
    run.run.registry.num_windows = 3;
    run.run.registry.num_locations = kProcesses / 2;
    run.run.merge_threads = threads;
    run.run.window_partitions = partitions;
    run.open_output();
    bool completed = true;
    {
        StderrCapture quiet;
        ThrowingErrors throwing;
        try {
            merge_events(run.run);
        } catch (const ErrorExit&) {
            completed = false;
        }
    }
    close_writer(std::move(run.run.output));
    std::ifstream in(run.output_path(), std::ios::binary);
    return {std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), completed};
}

// The same with the window handling shared out among threads by location.
TEST(ReadAhead, WindowHandlingIsTheSameInRoundsAsInOneStage) {
    const auto one_stage = merge_window_run(0, 0);
    ASSERT_GT(one_stage.first.size(), 70u * 2000u * 10u);
    const struct {
        size_t threads;
        size_t partitions;
    } cases[] = {{2, 0}, {7, 0}, {7, 2}, {3, 3}, {7, 5}};
    for (const auto& c : cases) {
        const auto in_rounds = merge_window_run(c.threads, c.partitions);
        EXPECT_EQ(in_rounds.second, one_stage.second) << c.threads << " threads, " << c.partitions << " partitions";
        EXPECT_TRUE(in_rounds.first == one_stage.first)
            << c.threads << " threads, " << c.partitions << " partitions: the merged bytes differ";
    }
}

}  // namespace
