// Reading one process's events: ids of every event type translated, the
// location inserted or translated, the clock corrected, bad bodies refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "merge/events/event_reader.hpp"
#include "tests/events_harness_test.hpp"
#include "tests/stderr_capture.hpp"

using namespace events_test;

namespace {

// The bit pattern of -1 in an unsigned 32-bit field. An own_location_id of -1 reads back from an
// event as this value.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Every local id in the bodies below is 7; each table maps it to its own value.
constexpr uint32_t kRegion = 107, kCallSite = 207, kComm = 307, kWindow = 407, kPartner = 507;

// The target values differ per map, so a field sent through the wrong map shows up as a wrong
// number. Location 3 and id 7 are mapped, and of the maps filled here only process_locations has
// an entry for kNone.
void fill_maps(ProcessInput& p, Registry& registry) {
    p.location_map.set(3, 33);
    p.region_map.set(7, kRegion);
    p.call_site_map.set(7, kCallSite);
    p.comm_map.set(7, kComm);
    p.window_map.set(7, kWindow);
    registry.process_locations.set(7, kPartner);
    // Gives -1 a visible translation. A field that yields 42 went through the map, while one that
    // still holds kNone bypassed it.
    registry.process_locations.set(kNone, 42);
}

TEST(EventReader, EveryTypeTranslatesItsCatalogueFields) {
    // With two metrics the fields after the metric values lie 16 bytes on.
    const std::map<int, std::map<uint32_t, uint32_t>> translated = {
        {101, {{12, kRegion}}},
        {103, {{12, kPartner}, {16, kComm}}},
        {104, {{12, kPartner}, {16, kComm}}},
        {105, {{28, kPartner}, {32, kComm}}},
        {129, {{28, kPartner}, {32, kComm}}},
        {111, {{12, kCallSite}}},
        {112, {{12, kPartner}, {16, kWindow}}},
        {113, {{12, kPartner}, {16, kWindow}}},
        {114, {{12, kPartner}, {16, kWindow}}},
        {115, {{12, kPartner}, {16, kWindow}}},
        {120, {{12, kPartner}, {16, kWindow}}},
        {121, {{12, kPartner}, {16, kWindow}}},
        {122, {{12, kPartner}, {16, kWindow}}},
        {117, {{28, kWindow}, {32, kComm}}},
        {118, {{28, kWindow}}},
        {119, {{16, kWindow}}},
        {123, {{12, kPartner}}},
        {124, {{12, kPartner}}},
        {125, {{12, kPartner}}},
        {126, {{12, kPartner}}},
        {127, {{12, kPartner}}},
        {128, {{12, kPartner}}},
    };
    // Types without a row in the table, such as 100, 102 or 200, are read too and must come back
    // with all their words unchanged.
    std::vector<int> types;
    for (int t = 100; t <= 135; ++t) types.push_back(t);
    types.insert(types.end(), {200, 255});

    EventRun run("events_catalogue");
    TraceFile f = run.file();
    // With a definition record at the front, the probe reports that locations are not inserted, so
    // the location is taken from each body and translated.
    f.record(5, f.body().u32(1).u32(2));  // definition records in between are skipped
    for (int type : types) {
        Body b = f.body();
        b.u32(3).f64(1.5);
        // Twelve words after the 4-byte location and 8-byte time make a body of 60 bytes, enough
        // for the largest translated offset, 32, and for words behind it that must stay untouched.
        for (int w = 0; w < 12; ++w) b.u32(7);
        f.record(static_cast<uint8_t>(type), b);
    }
    ProcessInput& p = run.add(f);
    // Two metrics take 16 bytes, which moves the partner of type 105 from offset 12 to 28. Type
    // 119 has its window at 16 regardless, since no metric values precede it.
    run.run.registry.num_metrics = 2;
    fill_maps(p, run.run.registry);

    EventReaderState state(run.run.registry, false);
    for (int type : types) {
        TraceRecord event;
        ASSERT_TRUE(read_next_event(state, p, event)) << type;
        ASSERT_EQ(event.type, type);
        // The length counts the body only, without the length and type bytes: 4 + 8 + 12 * 4 = 60.
        ASSERT_EQ(event.length, 60);
        EXPECT_EQ(record_u32_at(event, 0), 33u) << type;
        EXPECT_EQ(record_time(event), 1.5) << type;
        auto row = translated.find(type);
        // Every word is checked, not just the translated ones, so translating one field too many
        // fails as surely as missing one.
        for (uint32_t offset = 12; offset < 60; offset += 4) {
            uint32_t expected = 7;
            if (row != translated.end() && row->second.count(offset)) expected = row->second.at(offset);
            EXPECT_EQ(record_u32_at(event, offset), expected) << "type " << type << " offset " << offset;
        }
    }
    TraceRecord event;
    EXPECT_FALSE(read_next_event(state, p, event));
}

// Message types 103, 104, 105 and 129 keep a partner of -1, while 112 and 127 look it up and get
// 42. The other maps have no entry for -1, so there it becomes 0 like any unknown id.
TEST(EventReader, NoneAndAbsentIds) {
    const struct {
        uint8_t type;
        std::vector<uint32_t> fields;  // from offset 12, no metrics
        uint32_t location_in;
        std::vector<uint32_t> expected;
        uint32_t location_out;
    } cases[] = {
        {103, {kNone, 7}, 3, {kNone, kComm}, 33},   // -1 kept without consulting the map
        {104, {kNone, 9}, 3, {kNone, 0}, 33},       // an id without entry becomes 0
        {105, {kNone, 7}, 3, {kNone, kComm}, 33},
        {129, {7, kNone}, 3, {kPartner, 0}, 33},
        {112, {kNone, 7}, 3, {42, kWindow}, 33},    // -1 goes through the map here
        {127, {kNone}, 3, {42}, 33},
        {123, {8}, 3, {0}, 33},
        {101, {kNone}, 9, {0}, 0},                  // unknown location -> 0
        {117, {kNone, kNone, 1}, 3, {0, 0, 1}, 33},  // the flag word is left alone
    };
    EventRun run("events_none");
    TraceFile f = run.file();
    for (const auto& c : cases) {
        Body b = f.body();
        b.u32(c.location_in).f64(0.0);
        for (uint32_t v : c.fields) b.u32(v);
        f.record(c.type, b);
    }
    ProcessInput& p = run.add(f);
    fill_maps(p, run.run.registry);
    EventReaderState state(run.run.registry, false);
    // Events come back in file order, so the same walk over the cases pairs each event with its
    // expectation.
    for (const auto& c : cases) {
        TraceRecord event;
        ASSERT_TRUE(read_next_event(state, p, event));
        EXPECT_EQ(record_u32_at(event, 0), c.location_out) << int{c.type};
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // Field i starts at 12 + 4 * i because no metrics are set: the second field of type
            // 103 lies at offset 16.
            EXPECT_EQ(record_u32_at(event, static_cast<uint32_t>(12 + 4 * i)), c.expected[i])
                << "type " << int{c.type} << " field " << i;
        }
    }
}

// Locations count as inserted when the first record is a 101 whose length equals 12 + 8m modulo
// 256. The 12 bytes hold only time and region, so a 101 of 16 bytes with m = 0 already carries its
// location. For m = 31 the sum is 260, which a length byte stores as 4.
TEST(EventReader, ProbeDecidesWhetherLocationsAreInserted) {
    const struct {
        const char* name;
        uint8_t num_metrics;
        // The resize calls pad the body with zeros to length + 2 bytes, the 2 being the length and
        // type bytes themselves.
        std::vector<uint8_t> first;  // the first record: length, type, body; empty for no record
        bool inserted;
    } cases[] = {
        {"101 of 12 bytes, m = 0", 0, [] { std::vector<uint8_t> r{12, 101}; r.resize(14); return r; }(), true},
        {"101 of 28 bytes, m = 2", 2, [] { std::vector<uint8_t> r{28, 101}; r.resize(30); return r; }(), true},
        {"101 of 16 bytes, m = 0", 0, [] { std::vector<uint8_t> r{16, 101}; r.resize(18); return r; }(), false},
        {"102 of 12 bytes", 0, [] { std::vector<uint8_t> r{12, 102}; r.resize(14); return r; }(), false},
        {"definition first", 0, {4, 7, 0, 0, 0, 0}, false},
        {"length taken modulo 256 (m = 31)", 31, {4, 101, 0, 0, 0, 0}, true},
        {"no record", 0, {}, false},
    };
    ScratchDir dir("events_probe");
    for (const auto& c : cases) {
        TraceFile f;
        for (uint8_t byte : c.first) f.raw({byte});
        // A second record of type 102 makes a missing rewind visible: after a first record of
        // another type, the read below would return 102 instead. The empty case gets none, so that
        // its file really has no record.
        if (!c.first.empty()) f.event(102, 1, 2.0);
        const std::string path = dir.file("probe.tvx");
        f.save(path);
        auto reader = open_reader(path);
        ASSERT_TRUE(reader);
        EXPECT_EQ(probe_event_file(*reader, c.num_metrics), c.inserted) << c.name;
        // The reader starts again at the first record.
        TraceRecord record;
        EXPECT_EQ(read_record(*reader, record), !c.first.empty()) << c.name;
        if (!c.first.empty()) {
            EXPECT_EQ(record.type, c.first[1]) << c.name;
        }
    }
}

TEST(EventReader, InsertedLocationsFollowProcessZero) {
    // Process 0's files lack location fields (first event: 101 of 12 + 8m
    // bytes with m = 1); process 1's carry them but are read the same way, and
    // process 2 has no location record (own location -1).
    EventRun run("events_insert", kBigEndianFlag);
    TraceFile f0 = run.file();
    // The body has 8 + 4 + 8 = 20 bytes, which matches 12 + 8 * 1, so the probe decides for
    // insertion.
    f0.record(101, f0.body().f64(1.0).u32(7).f64(9.0));
    f0.record(1, f0.body().u32(0).u8(0).text("skipped"));
    f0.record(123, f0.body().f64(2.0).u32(7));
    TraceFile f1 = run.file();
    // This body has 24 bytes and would not match on its own. The decision is held in the state
    // shared by the processes, so a location is inserted here all the same.
    f1.record(101, f1.body().u32(5).f64(3.0).u32(7).f64(9.0));
    TraceFile f2 = run.file();
    f2.record(102, f2.body().f64(4.0));
    ProcessInput& p0 = run.add(f0);
    ProcessInput& p1 = run.add(f1);
    ProcessInput& p2 = run.add(f2);
    run.run.registry.num_metrics = 1;
    p0.own_location_id = 20;
    p0.location_map.set(20, 99);  // an inserted location is not translated
    p0.region_map.set(7, 70);
    p1.own_location_id = 21;
    p1.location_map.set(5, 55);
    p2.own_location_id = -1;
    run.run.registry.process_locations.set(7, 77);

    EventReaderState state(run.run.registry, false);
    TraceRecord e;
    ASSERT_TRUE(read_next_event(state, p0, e));
    EXPECT_TRUE(state.locations_inserted);
    // The 20 bytes from the file plus the 4 of the inserted location. Later fields move up by 4,
    // which puts the region at offset 12, where events with their own location have it.
    EXPECT_EQ(e.length, 24);
    EXPECT_EQ(record_u32_at(e, 0), 20u);
    EXPECT_EQ(record_time(e), 1.0);
    EXPECT_EQ(record_u32_at(e, 12), 70u);
    ASSERT_TRUE(read_next_event(state, p0, e));
    EXPECT_EQ(e.type, 123);
    EXPECT_EQ(record_u32_at(e, 0), 20u);
    EXPECT_EQ(record_u32_at(e, 12), 77u);
    EXPECT_FALSE(read_next_event(state, p0, e));

    ASSERT_TRUE(read_next_event(state, p1, e));
    // 24 bytes from the file plus 4 inserted. The original location field thereby lands at offset
    // 4, where the time begins.
    EXPECT_EQ(e.length, 28);
    EXPECT_EQ(record_u32_at(e, 0), 21u);
    EXPECT_EQ(record_u32_at(e, 4), 5u);  // its own location field is now read as part of the time

    ASSERT_TRUE(read_next_event(state, p2, e));
    // An own location of -1 is stored as it is, not replaced by 0 as an unknown id would be.
    EXPECT_EQ(record_u32_at(e, 0), kNone);
    EXPECT_EQ(record_time(e), 4.0);
}

// The expected values follow from q = (offset1 - offset0) / (ltime1 - ltime0), r = q * (t -
// ltime0), s = r + t and result s + offset0. For two records at t = 12: q = 2 / 8 = 0.25, r = 1, s
// = 13, result 14. With one record, ltime1 = 1 and offset1 = 0 act as the second point: q = -2, r
// = -4, s = -1.5, result -0.5.
TEST(EventReader, ClockCorrection) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // From 2^53 on, neighbouring doubles are 2 apart, so 2^53 + 1 cannot be represented and the
    // order of the additions changes the result.
    const double big = 9007199254740992.0;  // 2^53
    const struct {
        const char* name;
        double ltime0, offset0, ltime1, offset1, t, expected;
    } cases[] = {
        {"no clock offset record", 0.0, 0.0, 1.0, 0.0, 12.25, 12.25},
        {"one record (0.5, 1.0)", 0.5, 1.0, 1.0, 0.0, 2.5, -0.5},
        {"two records", 8.0, 1.0, 16.0, 3.0, 12.0, 14.0},
        {"two records, extended past the second", 8.0, 1.0, 16.0, 3.0, 24.0, 29.0},
        // q = 1, r = 1, s = 2, then 2^53 + 2; adding the offset first would
        // round 2^53 + 1 down and give 2^53.
        {"rounding order", 0.0, big, 2.0, big + 2.0, 1.0, big + 2.0},
        {"equal local times", 4.0, 1.0, 4.0, 2.0, 5.0, inf},
        {"equal local times at that time", 4.0, 1.0, 4.0, 2.0, 4.0, nan},
    };
    // Equal local times make q infinite by division by zero. At t = 5 the product stays infinite,
    // but at t = 4 it is infinity times zero, which is NaN.
    for (const auto& c : cases) {
        ProcessInput p;
        p.ltime0 = c.ltime0;
        p.offset0 = c.offset0;
        p.ltime1 = c.ltime1;
        p.offset1 = c.offset1;
        const double got = correct_time(c.t, p);
        // NaN compares unequal even to itself, so EXPECT_EQ could never pass for it.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.name;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

TEST(EventReader, ClockCorrectionIsStoredInTheEvent) {
    EventRun run("events_clock");
    TraceFile f = run.file();
    f.event(102, 0, 2.5);
    ProcessInput& p = run.add(f);
    // ltime1 and offset1 keep their defaults. The expected -0.5 is what 1.0 and 0.0 give, as in
    // the one-record row of the test above.
    p.ltime0 = 0.5;
    p.offset0 = 1.0;
    p.offset_count = 1;
    EventReaderState state(run.run.registry, false);
    TraceRecord e;
    ASSERT_TRUE(read_next_event(state, p, e));
    EXPECT_EQ(record_time(e), -0.5);
}

// Required sizes without metrics: location and time need 12 bytes, 105 needs 20 to hold its
// communicator at offset 16, and the value of 122 and the flag of 117 start at offset 20. VT mode
// accepts a 117 that ends before the flag.
TEST(EventReader, BadBodies) {
    ThrowingErrors throwing;
    Verbosity quiet("0");
    const struct {
        const char* name;
        uint8_t type;
        std::vector<uint8_t> body;  // little-endian
        bool vt_mode;
        const char* message;  // nullptr: read without error
    } cases[] = {
        {"no room for the location", 102, {1, 0, 0}, false, "TRAVEX: Write beyond record boundaries.\n"},
        {"no room for the timestamp", 102, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false,
         "TRAVEX: Write beyond record boundaries.\n"},
        {"105 without its communicator", 105, std::vector<uint8_t>(18, 0), false,
         "TRAVEX: Write beyond record boundaries.\n"},
        {"122 without its value", 122, std::vector<uint8_t>(20, 0), false,
         "TRAVEX: Damaged record in event trace file %s: type 122 at offset 24: the transfer value at offset 20 is "
         "missing\n"},
        {"117 without its flag", 117, std::vector<uint8_t>(20, 0), false,
         "TRAVEX: Damaged record in event trace file %s: type 117 at offset 24: the synchronising flag byte is "
         "missing\n"},
        {"117 without its flag in VT mode", 117, std::vector<uint8_t>(20, 0), true, nullptr},
        {"117 with its flag", 117, std::vector<uint8_t>(21, 0), false, nullptr},
    };
    for (const auto& c : cases) {
        EventRun run("events_bad");
        TraceFile f = run.file();
        // A good event comes first, so the bad record starts at file offset 24, the position the
        // damage messages must name.
        f.event(102, 0, 1.0);  // file offsets 10 to 23
        f.record(c.type, c.body);
        ProcessInput& p = run.add(f);
        EventReaderState state(run.run.registry, c.vt_mode);
        TraceRecord e;
        ASSERT_TRUE(read_next_event(state, p, e)) << c.name;
        // Capturing starts only after the good event has been read, so the text compared below
        // comes from the bad record alone.
        StderrCapture capture;
        if (c.message == nullptr) {
            EXPECT_TRUE(read_next_event(state, p, e)) << c.name;
            EXPECT_EQ(capture.text(), "") << c.name;
            continue;
        }
        EXPECT_THROW(read_next_event(state, p, e), ErrorExit) << c.name;
        char expected[512];
        // The message serves as the format string. Those without %s ignore the path, since printf
        // functions skip surplus arguments, but a message added here must not contain any other
        // percent sign.
        std::snprintf(expected, sizeof expected, c.message, p.event_reader->path.c_str());
        EXPECT_EQ(capture.text(), expected) << c.name;
    }
}

TEST(EventReader, TruncatedLastRecordEndsTheStream) {
    EventRun run("events_truncated");
    TraceFile f = run.file();
    f.event(102, 0, 1.0);
    // The length byte promises 20 body bytes and only 3 follow.
    f.raw({20, 102, 1, 2, 3});
    ProcessInput& p = run.add(f);
    EventReaderState state(run.run.registry, false);
    TraceRecord e;
    EXPECT_TRUE(read_next_event(state, p, e));
    EXPECT_FALSE(read_next_event(state, p, e));
    // A further call after the end must report the end again, not fail or return a partial event.
    EXPECT_FALSE(read_next_event(state, p, e));
}

}  // namespace
