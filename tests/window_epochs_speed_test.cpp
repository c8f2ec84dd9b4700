// The window-epoch bookkeeping keeps its counts and queues in forms chosen
// for speed (openings on large communicators kept per communicator, held lists
// found by walking or through an index, releases matched from either side).
// Here long random event sequences go through handle_window_event and through
// a plain model of the rules with ordered maps; the written records, their
// times, the routes and the messages must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "environment/messages.hpp"
#include "merge/definitions/registry.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/window_epochs.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_runner.hpp"

namespace {

constexpr uint32_t kIdOffset = 24;  // every test event carries its number here

struct Event {
    uint8_t type;
    uint32_t location;
    uint32_t a = 0;  // 101: region; 115/121: partner; 117/118/120: window
    uint32_t b = 0;  // 115/121/120: window, 117: communicator; 120: partner in a
    uint8_t flag = 0;
};

TraceRecord make_record(const Event& e, uint32_t id, double time) {
    TraceRecord r;
    r.type = e.type == kRmaRemoteTransfer ? 113 : e.type;
    r.byte_order = kLittleEndianFlag;
    r.length = kIdOffset + 4;
    std::memset(r.body, 0, r.length);
    record_put_u32(r, 0, e.type == kRmaRemoteTransfer ? e.a : e.location);
    record_put_time(r, time);
    switch (e.type) {
        case kRegionEnter: record_put_u32(r, 12, e.a); break;
        case kRmaLocalTransfer:
        case kRmaRemoteTransfer:
            record_put_u32(r, 12, e.type == kRmaRemoteTransfer ? e.location : e.a);
            record_put_u32(r, 16, e.b);
            break;
        case kWindowExit:
            record_put_u32(r, 12, e.a);
            record_put_u32(r, 16, e.b);
            r.body[20] = e.flag;
            break;
        case kWindowSync: record_put_u32(r, 12, e.a); break;
        case kWindowPartnerSync:
            record_put_u32(r, 12, e.a);
            record_put_u32(r, 16, e.b);
            break;
        default: break;
    }
    record_put_u32(r, kIdOffset, id);
    return r;
}

// The rules as plainly as they can be written.
struct Model {
    explicit Model(const std::vector<std::vector<uint32_t>>& members) : members(members) {}
    const std::vector<std::vector<uint32_t>>& members;
    std::map<uint32_t, uint32_t> region;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> access, exposure;  // (a, owner, window)
    using Lists = std::map<std::pair<uint32_t, uint32_t>, std::vector<std::pair<uint32_t, double>>>;
    std::map<std::pair<uint32_t, uint32_t>, Lists> remote, local;  // window key -> (issuer, epoch) -> (id, time)
    std::vector<std::pair<uint32_t, double>> written;            // (id, time)
    std::string messages;

    void say(const char* format, int x, int y, int z, int n = 0) {
        char line[200];
        std::snprintf(line, sizeof line, format, x, y, z, n);
        messages += "TRAVEX: ";
        messages += line;
        messages += "\n";
    }
    std::vector<uint32_t> members_of(uint32_t comm) const {
        return comm < members.size() ? members[comm] : std::vector<uint32_t>{};
    }
    void release(Lists& lists, std::pair<uint32_t, uint32_t> issuer, uint32_t from, uint32_t owner, uint32_t window,
                 double time) {
        auto it = lists.find(issuer);
        if (it == lists.end()) return;
        for (const auto& held : it->second) {
            say("Dequeued message from %i for window (%i,%i)", static_cast<int>(from), static_cast<int>(owner),
                static_cast<int>(window));
            written.emplace_back(held.first, time);
        }
        lists.erase(it);
    }
    void release_members(std::map<std::pair<uint32_t, uint32_t>, Lists>& queue, uint32_t comm, uint32_t l,
                         uint32_t w, double time) {
        for (uint32_t a : members_of(comm)) {
            release(queue[{l, w}], {a, exposure[{a, l, w}]}, l, l, w, time);
        }
    }
    // Returns whether the event is held; writes it otherwise.
    bool handle(const Event& e, uint32_t id, double time) {
        const uint32_t l = e.location;
        uint32_t w = 0, comm = 0, p = 0;
        bool sync = false, partner = false;
        switch (e.type) {
            case kRegionEnter: region[l] = e.a; break;
            case kRmaLocalTransfer:
            case kRmaRemoteTransfer: {
                const uint32_t x = e.type == kRmaRemoteTransfer ? e.a : l;
                auto& queue = e.type == kRmaRemoteTransfer ? remote : local;
                queue[{x, e.b}][{l, access[{l, x, e.b}]}].emplace_back(id, time);
                say("Queued message from location %i for window (%i,%i)", static_cast<int>(l), static_cast<int>(x),
                    static_cast<int>(e.b));
                return true;
            }
            case kWindowExit:
                w = e.a;
                comm = e.b;
                sync = e.flag != 0;
                if (region[l] == 138) {
                    for (uint32_t a : members_of(comm)) {
                        say("Exposure epoch for location %i on window (%i,%i) incremented to %i", static_cast<int>(a),
                            static_cast<int>(l), static_cast<int>(w), static_cast<int>(++exposure[{a, l, w}]));
                    }
                } else if (region[l] == 139) {
                    for (uint32_t a : members_of(comm)) {
                        say("Access epoch for location %i on window (%i,%i) incremented to %i", static_cast<int>(l),
                            static_cast<int>(a), static_cast<int>(w), static_cast<int>(++access[{l, a, w}]));
                    }
                }
                break;
            case kWindowSync:
                w = e.a;
                sync = true;
                break;
            case kWindowPartnerSync:
                p = e.a;
                w = e.b;
                sync = partner = true;
                break;
        }
        if (sync) {
            const uint32_t r = region[l];
            const bool closes_access = r == 132 || r == 141 || r == 134;
            const bool closes_exposure = r == 140 || r == 142 || r == 134;
            if (closes_access) {
                if (partner) release(remote[{p, w}], {l, access[{l, p, w}]}, l, p, w, time);
                release_members(local, comm, l, w, time);
            }
            if (closes_exposure) release_members(remote, comm, l, w, time);
        }
        written.emplace_back(id, time);
        return false;
    }
};

// A random run over `locations` locations and a few windows: mostly
// transfers and window events, region changes in between.
std::vector<Event> random_events(std::mt19937& random, uint32_t locations, uint32_t comms, size_t count,
                                 uint32_t hot_owner) {
    static const uint32_t regions[] = {138, 139, 132, 141, 140, 142, 134, 133, 0};
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    std::vector<Event> events;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t l = pick(locations);
        // Transfers aim at one owner half of the time, so that its window
        // keys collect many lists.
        const uint32_t owner = pick(2) ? hot_owner : pick(locations);
        const uint32_t w = pick(2);
        switch (pick(10)) {
            case 0:
            case 1: events.push_back({kRegionEnter, l, regions[pick(9)]}); break;
            case 2:
            case 3: events.push_back({kRmaRemoteTransfer, l, owner, w}); break;
            case 4: events.push_back({kRmaLocalTransfer, l, 0, w}); break;
            case 5:
            case 6: events.push_back({kWindowExit, l, w, pick(comms + 1), static_cast<uint8_t>(pick(3) != 0)}); break;
            case 7: events.push_back({kWindowSync, l, w}); break;
            case 8: events.push_back({kWindowPartnerSync, l, owner, w}); break;
            default: events.push_back({kRegionEnter, l, regions[pick(3)]}); break;
        }
    }
    return events;
}

struct Outcome {
    std::vector<std::pair<uint32_t, double>> written;
    std::vector<bool> held;
    std::string messages;
};

// With `windows`, window 0 lies on communicator 4 (every location) and
// window 1 on communicator 3, so that their window keys are kept in the
// state's array as far as the communicators reach, and hashed beyond.
Outcome run_pass(const std::vector<Event>& events, const std::vector<std::vector<uint32_t>>& members, bool verbose,
                 bool windows) {
    ScratchDir dir("window_epochs_speed");
    const std::string path = dir.file("out.tvx");
    Registry registry;
    registry.comm_members = members;
    if (windows) {
        registry.comm_windows = {{4, {0}}, {3, {1}}};
        registry.num_windows = 2;
        registry.num_locations = static_cast<uint32_t>(members[4].size());
    }
    Outcome outcome;
    {
        Verbosity verbosity(verbose ? "1" : "0");
        StderrCapture capture;
        auto output = open_writer(path, kLittleEndianFlag);
        WindowEpochs state(registry, *output);
        for (size_t i = 0; i < events.size(); ++i) {
            const double time = static_cast<double>(i);
            TraceRecord record = make_record(events[i], static_cast<uint32_t>(i), time);
            const bool held = handle_window_event(state, record, events[i].type, events[i].location, time) ==
                              WindowRoute::held;
            outcome.held.push_back(held);
            if (!held) write_record(*output, record);
        }
        close_writer(std::move(output));
        outcome.messages = capture.text();
    }
    for (const TraceRecord& r : read_all_records(path)) {
        if (r.type >= kFirstEventType) outcome.written.emplace_back(record_u32_at(r, kIdOffset), record_time(r));
    }
    // The writer's own lines are not the bookkeeping's.
    std::string kept;
    size_t start = 0;
    while (start < outcome.messages.size()) {
        size_t end = outcome.messages.find('\n', start);
        if (end == std::string::npos) end = outcome.messages.size() - 1;
        const std::string line = outcome.messages.substr(start, end + 1 - start);
        if (line.find("trace file") == std::string::npos) kept += line;
        start = end + 1;
    }
    outcome.messages = kept;
    return outcome;
}

Outcome run_model(const std::vector<Event>& events, const std::vector<std::vector<uint32_t>>& members) {
    Model model(members);
    Outcome outcome;
    for (size_t i = 0; i < events.size(); ++i) {
        outcome.held.push_back(model.handle(events[i], static_cast<uint32_t>(i), static_cast<double>(i)));
    }
    outcome.written = model.written;
    outcome.messages = model.messages;
    return outcome;
}

void expect_same(const std::vector<Event>& events, const std::vector<std::vector<uint32_t>>& members,
                 const std::string& name) {
    const Outcome expected = run_model(events, members);
    for (bool windows : {false, true}) {
        for (bool verbose : {false, true}) {
            const Outcome got = run_pass(events, members, verbose, windows);
            const std::string how = name + (verbose ? " (verbose)" : "") + (windows ? " (windows defined)" : "");
            EXPECT_EQ(got.held, expected.held) << how;
            EXPECT_EQ(got.written, expected.written) << how;
            if (verbose) {
                EXPECT_EQ(got.messages, expected.messages) << how;
            }
        }
    }
}

// Communicators of every shape: empty, single, small, with a member listed
// twice, and more large ones than a location keeps openings for at once, so
// that their counts are also spread over the members later.
std::vector<std::vector<uint32_t>> communicators(uint32_t locations) {
    std::vector<std::vector<uint32_t>> members = {{}, {1}, {0, 2}, {3, 1, 3}};
    std::vector<uint32_t> all;
    for (uint32_t l = 0; l < locations; ++l) all.push_back(l);
    members.push_back(all);
    for (uint32_t k = 0; k < 6; ++k) {
        std::vector<uint32_t> large;
        for (uint32_t l = 0; l < locations; ++l) {
            if ((l + k) % 4 != 0) large.push_back(l);
        }
        large.push_back(k);  // listed twice
        members.push_back(large);
    }
    return members;
}

TEST(WindowEpochsSpeed, AgreesWithThePlainRulesOnRandomRuns) {
    const struct {
        uint32_t locations;
        size_t events;
        uint32_t seed;
    } cases[] = {{4, 3000, 1}, {12, 6000, 2}, {24, 8000, 3}, {40, 8000, 4}};
    for (const auto& c : cases) {
        std::mt19937 random(c.seed);
        const auto members = communicators(c.locations);
        const auto events = random_events(random, c.locations, static_cast<uint32_t>(members.size()), c.events, 1);
        expect_same(events, members, std::to_string(c.locations) + " locations, seed " + std::to_string(c.seed));
    }
}

// Every location of a large communicator opens exposure epochs for all of
// them, many times; transfers issued in matching access epochs are released
// by the exposure-closing window exits in member order.
TEST(WindowEpochsSpeed, ManyOpeningsOnALargeCommunicator) {
    const uint32_t n = 300;
    std::vector<uint32_t> all;
    for (uint32_t l = 0; l < n; ++l) all.push_back(l);
    const std::vector<std::vector<uint32_t>> members = {all, {0}};
    std::vector<Event> events;
    for (uint32_t round = 0; round < 3; ++round) {
        for (uint32_t l = 0; l < n; ++l) events.push_back({kRegionEnter, l, 138});
        for (uint32_t l = 0; l < n; ++l) events.push_back({kWindowExit, l, 0, 0, 0});  // exposure for all
        for (uint32_t l = 0; l < n; ++l) events.push_back({kRegionEnter, l, 139});
        for (uint32_t l = 0; l < n; ++l) events.push_back({kWindowExit, l, 0, 1, 0});  // access towards 0
        for (uint32_t l = n; l-- > 0;) events.push_back({kRmaRemoteTransfer, l, 0, 0});
        events.push_back({kRegionEnter, 0, 142});
        events.push_back({kWindowExit, 0, 0, 0, 1});
    }
    const Outcome expected = run_model(events, members);
    const Outcome got = run_pass(events, members, false, false);
    EXPECT_EQ(got.held, expected.held);
    EXPECT_EQ(got.written, expected.written);
    // Every transfer of a round is released by location 0's closing exit, in
    // member order, though they were issued the other way round.
    std::vector<uint32_t> released;
    for (const auto& [id, time] : got.written) {
        if (events[id].type == kRmaRemoteTransfer) released.push_back(events[id].location);
    }
    ASSERT_EQ(released.size(), 3 * n);
    for (size_t i = 0; i < released.size(); ++i) EXPECT_EQ(released[i], i % n);
}

}  // namespace
