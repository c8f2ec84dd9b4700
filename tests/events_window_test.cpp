// One-sided communication in the events pass: epochs counted, transfers held
// and released before the event that closes their epoch, unreleased
// transfers reported.
#include <gtest/gtest.h>

#include "merge/events/merge_events.hpp"
#include "tests/events_harness_test.hpp"
#include "tests/stderr_capture.hpp"

using namespace events_test;

namespace {

// One input event before merging. The fields follow the location and time in the record, in file
// order, written as 32-bit values.
struct Ev {
    int process;
    uint8_t type;
    double time;
    std::vector<uint32_t> fields;
};

// Process i records at location i + 1; process number r is the partner
// location r + 1. Region, window and communicator ids are global already.
void build(EventRun& run, const std::vector<Ev>& events, std::vector<std::vector<uint32_t>> members) {
    // The highest process number plus one gives the file count, so a process that records nothing
    // but lies below another still gets an input.
    int processes = 0;
    for (const Ev& e : events) processes = std::max(processes, e.process + 1);
    std::vector<TraceFile> files(processes, run.file());
    for (const Ev& e : events) {
        Body b = files[e.process].body();
        // Events carry local location 0 in whichever process records them; the location map set
        // below turns it into i + 1, so process 1 shows up as location 2.
        b.u32(0).f64(e.time);
        for (uint32_t f : e.fields) b.u32(f);
        files[e.process].record(e.type, b);
    }
    for (int i = 0; i < processes; ++i) {
        ProcessInput& p = run.add(files[i]);
        p.location_map.set(0, static_cast<uint32_t>(i + 1));
        // Identity maps keep the ids in the cases readable after merging. The range must cover the
        // largest region, window and communicator id the cases use, such as region 142.
        for (uint32_t id = 0; id < 200; ++id) {
            p.region_map.set(id, id);
            p.window_map.set(id, id);
            p.comm_map.set(id, id);
        }
    }
    // Four ranks are registered however many files exist. A transfer from process 0 to process 1
    // therefore resolves to location 2 even when process 1 recorded nothing, which several release
    // cases rely on.
    for (uint32_t rank = 0; rank < 4; ++rank) run.run.registry.process_locations.set(rank, rank + 1);
    // The outer index is the communicator id and the inner values are global locations: {{2}, {1}}
    // makes communicator 0 hold location 2 and communicator 1 hold location 1.
    run.run.registry.comm_members = std::move(members);
}

// Origin 1 opens an access epoch towards {2} on window 5, issues a transfer to
// 2; location 2 opens an exposure epoch for {1} and closes it at time 7.0.
TEST(WindowEpochs, AccessAndExposureEpochsPair) {
    EventRun run("window_pair");
    build(run,
          {
              {0, 101, 1.0, {139}},
              {0, 117, 2.0, {5, 0, 0}},  // window 5, communicator 0 = {2}, flag 0
              {0, 121, 3.0, {1, 5}},     // partner process 1 = location 2
              {1, 101, 1.5, {138}},
              {1, 117, 4.0, {5, 1, 0}},  // communicator 1 = {1}
              {1, 101, 6.0, {142}},
              {1, 117, 8.0, {5, 1, 1}},
          },
          {{2}, {1}});
    run.open_output();
    std::string messages;
    {
        Verbosity verbose("1");
        StderrCapture capture;
        merge_events(run.run);
        messages = capture.text();
    }
    close_writer(std::move(run.run.output));
    // The lines follow merged time order: access opening at 2.0, transfer at 3.0, exposure opening
    // at 4.0, closing exit at 8.0. In (2,5) the first number is the target location and the second
    // the window, so both sides count under the same pair and the transfer held in access epoch 1
    // matches exposure epoch 1.
    EXPECT_EQ(messages,
              "TRAVEX: Access epoch for location 1 on window (2,5) incremented to 1\n"
              "TRAVEX: Queued message from location 1 for window (2,5)\n"
              "TRAVEX: Exposure epoch for location 1 on window (2,5) incremented to 1\n"
              "TRAVEX: Dequeued message from 2 for window (2,5)\n"
              "TRAVEX: Queued: 1 Dequeued: 1\n");
    // Times are relative to the earliest event, at 1.0. The transfer issued at 3.0 is not written
    // at 2.0: it appears on target location 2, naming origin 1, at 8.0 - 1.0 = 7.0, directly
    // before the exit that closes its epoch.
    const std::vector<Seen> expected = {
        {101, 1, 0.0, 139}, {101, 2, 0.5, 138}, {117, 1, 1.0, 5}, {117, 2, 3.0, 5},
        {101, 2, 5.0, 142}, {113, 2, 7.0, 1},   {117, 2, 7.0, 5},
    };
    EXPECT_EQ(seen_all(read_all(run.output_path())), expected);
}

// Without epoch openings every count stays 0: holds and releases use epoch 0.
// Locations 1 and 2 on window 5; communicator 0 = {1, 2}.
TEST(WindowEpochs, ReleasesWithoutEpochs) {
    // A released transfer takes the time of the closing event and precedes it. Type 115 stays on
    // its own location, while type 121 becomes type 113 on the partner's location. In the first
    // case, transfers from 1.0 and 1.5 both come out at 2.0, still in the order they were held. In
    // the third, the held transfer at 0.0 still sets the time origin, so the region entry stays at
    // 0.5.
    const struct {
        const char* name;
        std::vector<Ev> events;
        std::vector<Seen> expected;
    } cases[] = {
        {"local transfers, closed by an access-closing sync (in held order)",
         {{0, 101, 0.0, {141}}, {0, 115, 1.0, {1, 5}}, {0, 115, 1.5, {0, 5}}, {0, 118, 2.0, {5}}},
         {{101, 1, 0.0, 141}, {115, 1, 2.0, 2}, {115, 1, 2.0, 1}, {118, 1, 2.0, 5}}},
        {"remote transfer, closed by the origin's partner sync",
         {{0, 101, 0.0, {132}}, {0, 121, 1.0, {1, 5}}, {0, 120, 2.0, {1, 5}}},
         {{101, 1, 0.0, 132}, {113, 2, 2.0, 1}, {120, 1, 2.0, 2}}},
        {"remote transfer, closed by the target's exposure-closing sync",
         {{0, 121, 0.0, {1, 5}}, {1, 101, 0.5, {140}}, {1, 118, 2.0, {5}}},
         {{101, 2, 0.5, 140}, {113, 2, 2.0, 1}, {118, 2, 2.0, 5}}},
        {"both kinds: partner queue first, then the local one",
         {{0, 101, 0.0, {134}}, {0, 115, 1.0, {1, 5}}, {0, 121, 1.5, {1, 5}}, {0, 120, 2.0, {1, 5}}},
         {{101, 1, 0.0, 134}, {113, 2, 2.0, 1}, {115, 1, 2.0, 2}, {120, 1, 2.0, 2}}},
        {"a window exit with its flag set",
         {{0, 101, 0.0, {141}}, {0, 115, 1.0, {1, 5}}, {0, 117, 2.0, {5, 0, 1}}},
         {{101, 1, 0.0, 141}, {115, 1, 2.0, 2}, {117, 1, 2.0, 5}}},
    };
    for (const auto& c : cases) {
        EventRun run("window_fence");
        build(run, c.events, {{1, 2}});
        EXPECT_EQ(seen_all(run.merge()), c.expected) << c.name;
    }
}

// Each case holds one transfer that its last event fails to release, because of the region, flag,
// communicator, window or epoch. In the last case the opening raises the exposure count to 1 but
// leaves the access count at 0, so the transfer is held under 0 and the sync looks under 1.
TEST(WindowEpochs, UnreleasedTransfersEndTheRun) {
    const struct {
        const char* name;
        std::vector<Ev> events;
    } cases[] = {
        {"sync in an exposure-opening region", {{0, 101, 0.0, {138}}, {0, 115, 1.0, {1, 5}}, {0, 118, 2.0, {5}}}},
        {"sync in an access-opening region", {{0, 101, 0.0, {139}}, {0, 115, 1.0, {1, 5}}, {0, 118, 2.0, {5}}}},
        {"sync in region 133", {{0, 101, 0.0, {133}}, {0, 115, 1.0, {1, 5}}, {0, 118, 2.0, {5}}}},
        {"sync before any region", {{0, 115, 0.0, {1, 5}}, {0, 118, 2.0, {5}}}},
        {"window exit with flag 0", {{0, 101, 0.0, {142}}, {0, 115, 1.0, {1, 5}}, {0, 117, 2.0, {5, 0, 0}}}},
        {"exit on a communicator without members",
         {{0, 101, 0.0, {141}}, {0, 115, 1.0, {1, 5}}, {0, 117, 2.0, {5, 7, 1}}}},
        {"sync on another window", {{0, 101, 0.0, {141}}, {0, 115, 1.0, {1, 5}}, {0, 118, 2.0, {6}}}},
        {"held in epoch 0, released looking for epoch 1",
         {{0, 101, 0.0, {138}},
          {0, 117, 1.0, {5, 0, 0}},  // exposure epoch 1 for both members on (1, 5)
          {0, 115, 2.0, {1, 5}},
          {0, 101, 3.0, {141}},
          {0, 118, 4.0, {5}}}},
    };
    // Turns the fatal exit into an ErrorExit exception, so the loop can check the messages and the
    // partial output and go on to the next case.
    ThrowingErrors throwing;
    for (const auto& c : cases) {
        EventRun run("window_unreleased");
        build(run, c.events, {{1, 2}});
        run.open_output();
        std::string messages;
        {
            Verbosity verbose("1");
            StderrCapture capture;
            EXPECT_THROW(merge_events(run.run), ErrorExit) << c.name;
            messages = capture.text();
        }
        // Only the end of the text is compared, since queueing and epoch messages may come before
        // it and differ between cases.
        const std::string tail =
            "TRAVEX: Queued: 1 Dequeued: 0\n"
            "TRAVEX: There are still transfer events left in the queue. Merged trace is broken!\n";
        // Stops the test if the text is too short; the unsigned subtraction in the next check
        // would otherwise wrap.
        ASSERT_GE(messages.size(), tail.size()) << c.name;
        EXPECT_EQ(messages.substr(messages.size() - tail.size()), tail) << c.name;
        EXPECT_EQ(messages.find("Dequeued message"), std::string::npos) << c.name;
        // Everything but the held transfer was written.
        writer_flush(*run.run.output);
        const auto written = seen_all(read_all(run.output_path()));
        // Each case contains a single type 115 event, so one record fewer than the input is
        // expected: the last case has five events and must leave four.
        EXPECT_EQ(written.size(), c.events.size() - 1) << c.name;
        for (const Seen& s : written) EXPECT_NE(s.type, 115) << c.name;
    }
}

}  // namespace
