// Long streams read ahead in tasks, block after block, merged in rounds of
// slices on pools of any size: the merged order must be exactly that of a
// one-by-one scan over the heads (a NaN timestamp included, which starts the
// merge over in scanned rounds), and a fault deep in a stream must end the run
// where that scan would meet it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "merge/events/event_catalogue.hpp"
#include "environment/task_pool.hpp"
#include "merge/events/event_reader.hpp"
#include "merge/events/event_slices.hpp"
#include "merge/events/event_streams.hpp"
#include "merge/process_input.hpp"
#include "record_io/byte_order.hpp"
#include "tests/events_harness_test.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/test_support.hpp"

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
    size_t threads;  // of the pool, the merging one included
    bool with_nan;   // a NaN makes the merge start over in scanned rounds
};

TEST(ReadAhead, LongStreamsMergeInTheOrderOfAOneByOneScan) {
    // Merged in rounds, three processes read blocks of 16,384 events, a
    // hundred and twenty some 2,200: many rounds, each cut into many slices.
    // A hundred and forty read blocks of some 1,900 events: rounds of more
    // segments (two of every process) than a slice merges directly.
    const Staging cases[] = {
        {1, 6000, 1, true},   {3, 6000, 1, true},   {7, 6000, 2, true},    {1, 40000, 2, false},
        {3, 40000, 3, false}, {3, 40000, 4, true},  {120, 2500, 5, false}, {120, 2500, 3, true},
        {5, 6000, 5, false},  {140, 6000, 4, false}, {140, 6000, 1, false}, {140, 2500, 2, true},
    };
    for (const Staging& c : cases) {
        const auto plans = plan(c.processes, c.events, c.with_nan);
        EventRun run("read_ahead_order");
        add_processes(run, plans);
        run.run.vt_mode = true;  // nothing held back: the order alone is compared
        TaskPool pool(c.threads);
        run.run.pool = &pool;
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
    // the block holds (blocks of 16,384 events here); with the fault also in a
    // process's first event; with the tasks inline and on workers.
    const Fault faults[] = {{1, 0},     {1, 1},     {1, 16384}, {1, 20000}, {1, 39999}, {2, 0},
                            {2, 1},     {2, 16384}, {2, 16385}, {4, 20000}, {4, 32768}, {4, 39999}};
    const auto plans = plan(3, 40000, false);
    for (const Fault& f : faults) {
        SCOPED_TRACE(testing::Message() << f.threads << " threads, event " << f.damaged);
        EventRun run("read_ahead_fault");
        add_processes(run, plans, 2, f.damaged);
        run.run.vt_mode = true;
        TaskPool pool(f.threads);
        run.run.pool = &pool;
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

TEST(ReadAhead, BlocksSmallerThanAnEventGiveEveryEventOnceInOrder) {
    // Small events, events too large for a small block (a 252-byte body) and
    // moved events with a created one before them, in blocks of any size down
    // to less than one event; event 23 of the second process, a transfer
    // without its value, ends that stream where it lies.
    struct Written {
        uint8_t type;
        double time;
        size_t size;
    };
    constexpr size_t kDamaged = 23;
    std::vector<std::vector<Written>> expected(2);
    EventRun run("read_ahead_small_blocks");
    for (size_t p = 0; p < 2; ++p) {
        TraceFile f = run.file();
        for (size_t k = 0; k < 40; ++k) {
            const double time = static_cast<double>(10 * k + p);
            if (p == 1 && k == kDamaged) {
                f.event(kValue, 0, time, {kPartner, 1});
                break;
            }
            if (k % 7 == 3) {
                f.record(kPlain, f.body().u32(0).f64(time).zeros(240));
                expected[p].push_back({kPlain, time, 2 + 252});
            } else if (k % 5 == 1) {
                f.event(kValue, 0, time, {kPartner, 1, 77});
                expected[p].push_back({kValue, time, kCreatedFrame + 2 + 24});
            } else {
                f.event(kPlain, 0, time);
                expected[p].push_back({kPlain, time, 2 + 12});
            }
        }
        run.add(f);
    }
    run.run.registry.process_locations.set(kPartner, kPartnerLocation);

    for (const size_t block_bytes : {size_t{1}, size_t{64}, size_t{100}, size_t{4096}}) {
        for (const size_t threads : {size_t{1}, size_t{3}}) {
            SCOPED_TRACE(testing::Message() << "blocks of " << block_bytes << " bytes, " << threads << " threads");
            for (auto& process : run.run.processes) rewind_reader(*process->event_reader);
            std::vector<ProcessInput*> inputs;
            for (auto& process : run.run.processes) inputs.push_back(process.get());
            EventReaderState state(run.run.registry, true);
            state.probed = true;
            TaskPool pool(threads);
            EventStreams streams(pool, inputs, state, kLittleEndianFlag, block_bytes);
            streams.wait();
            streams.read_second_blocks();
            std::vector<std::vector<Written>> got(2);
            std::vector<std::string> errors(2);
            std::vector<bool> over(2, false);
            while (!over[0] || !over[1]) {
                streams.wait();
                for (size_t p = 0; p < 2; ++p) {
                    if (over[p]) continue;
                    EventStream& s = streams.stream(p);
                    const EventBlock& block = streams.current_block(s);
                    size_t used = 0;
                    for (uint32_t k = 0; k < block.count; ++k) {
                        const DecodedEvent& e = block.events[k];
                        EXPECT_EQ(e.offset, used);
                        used += e.size;
                        // The written bytes begin with the frame of what is written first.
                        EXPECT_EQ(block.bytes[e.offset], e.created ? 16 : e.size - 2);
                        got[p].push_back({e.type, e.time, e.size});
                    }
                    // No more than the block's bytes, unless one event alone is larger.
                    EXPECT_TRUE(used <= std::max<size_t>(block_bytes, 64) || block.count == 1) << used;
                    if (block.ends) {
                        over[p] = true;
                        errors[p] = block.error ? *block.error : std::string();
                        EXPECT_EQ(block.failed, p == 1);
                    } else {
                        EXPECT_GT(block.count, 0u);
                        streams.hand_back(s);
                    }
                }
                streams.read();
            }
            for (size_t p = 0; p < 2; ++p) {
                ASSERT_EQ(got[p].size(), expected[p].size()) << "process " << p;
                for (size_t k = 0; k < got[p].size(); ++k) {
                    EXPECT_EQ(got[p][k].type, expected[p][k].type) << p << "/" << k;
                    EXPECT_EQ(got[p][k].time, expected[p][k].time) << p << "/" << k;
                    EXPECT_EQ(got[p][k].size, expected[p][k].size) << p << "/" << k;
                }
            }
            EXPECT_NE(errors[1].find("the transfer value at offset 20 is missing"), std::string::npos) << errors[1];
        }
    }
}

TEST(ReadAhead, BlocksOfManyStreamsTakeLessMemoryInAllAsTheStreamsGrow) {
    // The written bytes of all blocks together, from a few thousand streams
    // to a million: within the budget, and falling once the streams are many,
    // until the blocks are as small as they get.
    for (const size_t threads : {size_t{1}, size_t{15}}) {
        size_t before = SIZE_MAX;
        for (const size_t streams : {size_t{4096}, size_t{24576}, size_t{50000}, size_t{100000}, size_t{1000000}}) {
            const size_t bytes = EventStreams::block_bytes_for(streams, threads);
            const size_t total = streams * bytes;
            SCOPED_TRACE(testing::Message() << streams << " streams, " << threads << " threads");
            EXPECT_GE(bytes, 64u);
            if (bytes > 64) {
                EXPECT_LE(total, size_t{12} << 20);
                if (streams > 24576) {
                    EXPECT_LT(total, before);
                }
            }
            before = total;
        }
    }
    EXPECT_GT(EventStreams::block_bytes_for(50000, 15), 64u);
    // Few streams keep blocks of many events.
    EXPECT_EQ(EventStreams::block_bytes_for(64, 15), size_t{64} << 10);
}

}  // namespace

namespace {

// One-sided communication across many processes: random region enters,
// transfers, window exits and synchronisations. Whatever the window handling
// makes of them (holding, releasing, or ending the run with transfers left),
// a merge on workers writes the same bytes and ends the same way as a merge
// with every task inline. Half of the locations are beyond the slices' table
// of regions.
// With `damaged`, event 1500 of process 40 lacks a field, which ends the run
// where the merge meets it. Of `events` per process, 2000 fit in one round;
// more make several.
// With `nan`, event 9000 of process 20 has a NaN timestamp; with `messages`,
// the run is verbose and its messages go there.
std::pair<std::vector<uint8_t>, bool> merge_window_run(size_t threads, size_t parts, bool damaged = false,
                                                       int events = 2000, bool nan = false,
                                                       std::string* messages = nullptr) {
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
        for (int k = 0; k < events; ++k) {
            t += static_cast<double>(next() % 5);
            const double time = nan && p == 20 && k == 9000 ? std::numeric_limits<double>::quiet_NaN() : t;
            const uint32_t partner = next() % kProcesses;
            const uint32_t window = next() % 3;
            if (damaged && p == 40 && k == 1500) {
                f.event(122, 0, t, {partner, window});
                continue;
            }
            switch (next() % 8) {
                case 0: f.event(101, 0, time, {regions[next() % 8]}); break;
                case 1: f.event(115, 0, time, {partner, window, 8}); break;
                case 2: f.event(121, 0, time, {partner, window, 8}); break;
                case 3: f.event(117, 0, time, {window, next() % 2, (next() % 2) << 24}); break;
                case 4: f.event(118, 0, time, {window}); break;
                case 5: f.event(120, 0, time, {partner, window}); break;
                case 6: f.event(122, 0, time, {partner, window, 5}); break;
                default: f.event(102, 0, time); break;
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
    TaskPool pool(threads);
    run.run.pool = &pool;
    run.run.window_parts = parts;
    run.open_output();
    bool completed = true;
    {
        Verbosity verbosity(messages ? "1" : "0");
        StderrCapture quiet;
        ThrowingErrors throwing;
        try {
            merge_events(run.run);
        } catch (const ErrorExit&) {
            completed = false;
        }
        if (messages) *messages = quiet.text();
    }
    close_writer(std::move(run.run.output));
    std::ifstream in(run.output_path(), std::ios::binary);
    return {std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), completed};
}

// Handled in one part or in several (sharing the locations out), inline or
// on workers: the same bytes, the same end.
TEST(ReadAhead, WindowHandlingIsTheSameInAnyNumberOfPartsAndWorkers) {
    const auto sequential = merge_window_run(1, 1);
    ASSERT_GT(sequential.first.size(), 70u * 2000u * 10u);
    const struct {
        size_t threads;
        size_t parts;
    } cases[] = {{2, 1}, {3, 1}, {5, 1}, {1, 3}, {2, 2}, {3, 3}, {5, 4}};
    for (const auto& c : cases) {
        const auto other = merge_window_run(c.threads, c.parts);
        EXPECT_EQ(other.second, sequential.second) << c.threads << " threads, " << c.parts << " parts";
        EXPECT_TRUE(other.first == sequential.first)
            << c.threads << " threads, " << c.parts << " parts: the merged bytes differ";
    }
    // A damaged event deep in a stream: the rounds after it are merged, and
    // the parts are ahead of the writing, when it meets the failure; the run
    // ends as in the sequential handling.
    const auto damaged_sequential = merge_window_run(1, 1, true);
    EXPECT_FALSE(damaged_sequential.second);
    EXPECT_GT(damaged_sequential.first.size(), sequential.first.size() / 4);
    EXPECT_LT(damaged_sequential.first.size(), sequential.first.size() * 9 / 10);
    for (const size_t parts : {1u, 3u}) {
        const auto damaged = merge_window_run(5, parts, true);
        EXPECT_FALSE(damaged.second);
        EXPECT_TRUE(damaged.first == damaged_sequential.first) << parts << " parts, damaged: the merged bytes differ";
    }
}

// Over many rounds the parts do a round's own steps while the round before
// is still having its owners' steps done and being written: the same bytes,
// the same end, with the run's end (held transfers left or not) decided by
// state carried across the rounds.
TEST(ReadAhead, WindowHandlingAcrossRoundsIsTheSameInAnyNumberOfParts) {
    constexpr int kEvents = 12000;
    const auto sequential = merge_window_run(1, 1, false, kEvents);
    ASSERT_GT(sequential.first.size(), 70u * 2000u * 10u * 3u);
    const struct {
        size_t threads;
        size_t parts;
    } cases[] = {{1, 2}, {2, 2}, {3, 3}, {5, 4}};
    for (const auto& c : cases) {
        const auto other = merge_window_run(c.threads, c.parts, false, kEvents);
        EXPECT_EQ(other.second, sequential.second) << c.threads << " threads, " << c.parts << " parts";
        EXPECT_TRUE(other.first == sequential.first)
            << c.threads << " threads, " << c.parts << " parts: the merged bytes differ";
    }
}

// A NaN timestamp deep in a stream, after rounds of window events: a verbose
// run gives each window message once (a start over in scanned rounds must
// not repeat those of the rounds before it), and writes what a quiet run
// writes.
TEST(ReadAhead, AVerboseRunWithANaNGivesEachWindowMessageOnce) {
    constexpr int kEvents = 12000;
    const auto quiet = merge_window_run(3, 1, false, kEvents, true);
    std::string messages;
    const auto verbose = merge_window_run(1, 1, false, kEvents, true, &messages);
    EXPECT_EQ(verbose.second, quiet.second);
    EXPECT_TRUE(verbose.first == quiet.first) << "the merged bytes differ";
    size_t queued_lines = 0;
    for (size_t at = messages.find("Queued message"); at != std::string::npos;
         at = messages.find("Queued message", at + 1))
        ++queued_lines;
    const size_t counts = messages.find("Queued: ");
    ASSERT_NE(counts, std::string::npos) << messages.substr(0, 500);
    EXPECT_GT(queued_lines, 1000u);
    EXPECT_EQ(std::to_string(queued_lines), messages.substr(counts + 8, messages.find(' ', counts + 8) - counts - 8));
}

}  // namespace

namespace {

// A round put together by hand, as the round thread gives it to the slices:
// every process in one or two segments, in process order. Keys take few
// values, so that many events of different processes tie; some events carry
// a created event; region enters and synchronisations give window entries,
// at locations inside and beyond the slices' table of regions.
struct HandRound {
    std::vector<std::vector<DecodedEvent>> events;  // per segment
    std::vector<std::vector<uint8_t>> bytes;        // per segment, with room for fixed-size copies
    std::vector<SliceSegment> segments;
    uint64_t count = 0;
    std::vector<uint32_t> order;       // the events' ids in the merge's order: by key, then process, then stream
    std::map<uint32_t, double> times;  // by id
};

constexpr uint32_t kHandProcesses = 40;
constexpr uint32_t kHandLocations = 20;  // tracked: half of the processes' locations
constexpr double kHandTimeBase = 0.5;

HandRound hand_round(uint8_t byte_order) {
    HandRound round;
    uint64_t seed = 7;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(seed >> 33);
    };
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> keyed;  // (key, process, id)
    std::vector<uint32_t> processes;                              // of each segment
    for (uint32_t p = 0; p < kHandProcesses; ++p) {
        const uint32_t count = 300 + next() % 500;
        const uint32_t second = next() % 3 == 0 ? count : 1 + next() % (count - 1);  // a second segment from here
        uint64_t key = next() % 4;
        for (uint32_t i = 0; i < count; ++i) {
            if (i == 0 || i == second) {
                round.events.emplace_back();
                round.bytes.emplace_back();
                processes.push_back(p);
            }
            key += next() % 3 == 0;
            const uint32_t id = p << 16 | i;
            const bool created = next() % 9 == 0;
            const uint32_t kind = next() % 4;
            DecodedEvent e{};
            e.time = static_cast<double>(key) - 0.25 * (next() % 3);  // now and then behind its key
            e.key = EventChoice::key_of(static_cast<double>(key));
            e.type = kind == 0 ? kRegionEnter : kind == 1 ? kWindowSync : 102;
            e.created = created;
            uint8_t frame[kCreatedFrame + 22] = {};
            uint8_t* at = frame;
            if (created) {
                at[0] = 16;
                at[1] = kRmaCreated;
                store_u32(at + 2, p, kLittleEndianFlag);
                store_u32(at + 14, id, kLittleEndianFlag);
                at += kCreatedFrame;
            }
            at[0] = 20;
            at[1] = e.type;
            store_u32(at + 2, p, byte_order);                  // location
            store_u32(at + 14, 130 + next() % 5, byte_order);  // the region of an enter
            store_u32(at + 18, id, byte_order);
            std::vector<uint8_t>& bytes = round.bytes.back();
            e.offset = static_cast<uint32_t>(bytes.size());
            e.size = static_cast<uint16_t>(at + 22 - frame);
            bytes.insert(bytes.end(), frame, frame + e.size);
            round.events.back().push_back(e);
            keyed.emplace_back(e.key, p, id);
            round.times[id] = e.time;
        }
    }
    for (size_t k = 0; k < round.events.size(); ++k) {
        round.bytes[k].resize(round.bytes[k].size() + 32);
        const uint32_t count = static_cast<uint32_t>(round.events[k].size());
        round.segments.push_back({round.events[k].data(), round.bytes[k].data(), count, processes[k], byte_order});
        round.count += count;
    }
    std::sort(keyed.begin(), keyed.end());  // ids follow the stream order within a process
    for (const auto& k : keyed) round.order.push_back(std::get<2>(k));
    return round;
}

// Everything the slices of a merge give the writing thread, slice after slice.
using WindowFields = std::tuple<uint64_t, double, uint32_t, uint32_t, uint32_t, int, int, int, int, int>;
struct MergedRound {
    size_t slices = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> records;
    std::vector<std::vector<WindowFields>> windows;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> regions;
};

// Merges a hand-made round. Once the merge says it reads the segments no
// more, their blocks are overwritten, as a refill would.
MergedRound merge_hand_round(uint8_t byte_order, size_t threads, size_t most_ungrouped, size_t group_segments) {
    HandRound round = hand_round(byte_order);
    TaskPool pool(threads);
    TaskGroup merging(pool);
    RoundSlices slices(threads, kLittleEndianFlag, true, kHandLocations, most_ungrouped, group_segments);
    std::vector<SliceOutput> outputs;
    MergedRound merged;
    bool released = false;
    const auto release = [&] {
        EXPECT_FALSE(released);
        released = true;
        for (auto& events : round.events) {
            for (DecodedEvent& e : events) e = {1e9, 0, e.offset, e.size, 0, 0};
        }
        for (auto& bytes : round.bytes) std::fill(bytes.begin(), bytes.end(), 0xee);
    };
    merged.slices = slices.start(round.segments, round.count, kHandTimeBase, outputs, merging, release);
    slices.finish(merging, release);
    EXPECT_TRUE(released);
    for (size_t k = 0; k < merged.slices; ++k) {
        const SliceOutput& out = outputs[k];
        merged.bytes.insert(merged.bytes.end(), out.bytes.get(), out.bytes.get() + out.used);
        merged.records.push_back(out.records);
        merged.windows.emplace_back();
        for (const WindowEntry& w : out.windows) {
            merged.windows.back().emplace_back(w.records_before, w.rebased, w.offset, w.location, w.region, w.size,
                                               w.type, w.created, w.byte_order, w.region_known);
        }
        merged.regions.push_back(out.regions);
    }
    return merged;
}

TEST(ReadAhead, SlicesOfManySegmentsMergedInGroupsFirstAreTheSame) {
    for (const uint8_t byte_order : {kLittleEndianFlag, kBigEndianFlag}) {
        const HandRound round = hand_round(byte_order);
        ASSERT_GT(round.segments.size(), 50u);
        for (const size_t threads : {1u, 2u, 4u}) {
            SCOPED_TRACE(testing::Message() << "byte order " << int{byte_order} << ", " << threads << " threads");
            // Merged directly: the merge's order, every time rebased (a created
            // event's in the merged file's byte order, here little-endian).
            const MergedRound direct = merge_hand_round(byte_order, threads, SIZE_MAX, 0);
            if (threads > 1) {
                EXPECT_GT(direct.slices, 2u);
            }
            size_t windows = 0;
            size_t regions = 0;
            for (size_t k = 0; k < direct.slices; ++k) {
                windows += direct.windows[k].size();
                regions += direct.regions[k].size();
            }
            EXPECT_GT(windows, 1000u);
            EXPECT_GT(regions, 10u);
            std::vector<uint32_t> ids;
            const std::vector<uint8_t>& bytes = direct.bytes;
            for (size_t at = 0; at < bytes.size(); at += 2 + bytes[at]) {
                if (bytes[at + 1] == kRmaCreated) {
                    const uint32_t id = load_u32(&bytes[at + 14], kLittleEndianFlag);
                    ASSERT_EQ(load_f64(&bytes[at + 6], kLittleEndianFlag), round.times.at(id) - kHandTimeBase);
                    at += kCreatedFrame;
                }
                ids.push_back(load_u32(&bytes[at + 18], byte_order));
                ASSERT_EQ(load_f64(&bytes[at + 6], byte_order), round.times.at(ids.back()) - kHandTimeBase);
            }
            ASSERT_EQ(ids, round.order);
            // Merged in groups first (of one segment, so that a process's two
            // segments fall into different groups; of a few; of as many as the
            // threads leave): the same slices, byte for byte, with the same
            // window entries and regions.
            for (const size_t group_segments : {1u, 5u, 1000u}) {
                SCOPED_TRACE(testing::Message() << "groups of " << group_segments << " segments");
                const MergedRound grouped = merge_hand_round(byte_order, threads, 0, group_segments);
                EXPECT_EQ(grouped.slices, direct.slices);
                EXPECT_TRUE(grouped.bytes == direct.bytes) << "the merged bytes differ";
                EXPECT_EQ(grouped.records, direct.records);
                EXPECT_EQ(grouped.windows, direct.windows);
                EXPECT_EQ(grouped.regions, direct.regions);
            }
        }
    }
}

}  // namespace
