// Resolving definitions ahead of the pass: which records of an image are
// given their global ids (and in which runs), and a pass that steps over
// resolved records writes what the pass alone writes and stops where it
// stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "merge/definitions/definitions_digest.hpp"
#include "merge/definitions/definitions_resolution.hpp"
#include "record_io/trace_reader.hpp"
#include "tests/definitions_harness_test.hpp"
#include "tests/test_support.hpp"

using namespace defs_test;

namespace {

// The image of a file's records after its header, digested and resolved.
DefinitionsDigest resolve(const TraceFile& file, const PublishedDefinitions& published) {
    const std::vector<uint8_t>& bytes = file.bytes();
    const uint8_t* image = bytes.data() + kHeaderLength;
    const size_t size = bytes.size() - kHeaderLength;
    DefinitionsDigest digest;
    digest_definitions(image, size, kHeaderLength, file.flag(), true, 0, digest);
    ResolutionScratch scratch;
    resolve_definitions(image, size, file.flag(), published, digest, scratch);
    return digest;
}

// Image offsets of the records' starts, and of the end.
std::vector<uint64_t> record_starts(const TraceFile& file) {
    std::vector<uint64_t> starts;
    const std::vector<uint8_t>& bytes = file.bytes();
    for (size_t at = kHeaderLength; at < bytes.size(); at += 2 + bytes[at]) starts.push_back(at - kHeaderLength);
    starts.push_back(bytes.size() - kHeaderLength);
    return starts;
}

// A string of 250 + `rest` bytes: its leading piece and one continuation.
TraceFile& long_string(TraceFile& f, uint32_t id, char letter, size_t rest) {
    f.record(1, f.body().u32(id).u8(1).text(std::string(250, letter), false));
    return f.record(2, f.body().text(std::string(rest, letter)));
}

struct Entry {
    uint32_t local, global;
    uint8_t type;
    bool operator==(const Entry&) const = default;
};

}  // namespace

TEST(DefinitionsResolution, ResolvesWhatThePassWouldFindAsItWouldTranslateIt) {
    PublishedDefinitions published;
    published.add_string("a", hash_text("a"), 10);
    published.add_string("b", hash_text("b"), 11);
    published.add_string("c", hash_text("c"), 12);
    published.add_file(10, 20);
    published.add_region(IdQuad{10, 20, 1, 2}, 30);
    published.add_region(IdQuad{12, kNone, 0, 0}, 31);
    published.add_region(IdQuad{0, kNone, 0, 0}, 32);  // named by a string not defined yet: global string 0
    published.add_call_site(IdQuad{20, 5, 30, kNone}, 40);
    published.add_call_site(IdQuad{20, 6, 30, 30}, 41);

    constexpr uint32_t kHuge = 0x7FFFFFF0u;
    TraceFile f;
    f.string_def(0, "a");                     // #0 resolved
    f.string_def(1, "z");                     // #1 not published
    f.event(101, 0, 1.0, {1});                //    an event between: part of the next run
    file_def(f, 0, 0);                        // #3 resolved
    region(f, 0, 0, 0, 1, 2, 1);              // #4 resolved (its description is no part of the key)
    region(f, 1, 1, 0, 1, 2, 0);              // #5 names the string the pass gives its id to
    region(f, 2, 2, kNone, 0, 0, 0);          // #6 string 2 comes later: it reads as 0 here
    call_site(f, 0, 0, 5, 0, kNone);          // #7
    call_site(f, 1, 0, 6, 0, 0);              // #8 with a second region
    f.string_def(0, "b");                     // #9 string 0 defined again
    region(f, 4, 0, 0, 1, 2, 0);              // #10 (11, 20, 1, 2): not published
    f.string_def(2, "c");                     // #11
    region(f, 3, 2, kNone, 0, 0, 0);          // #12 now (12, -1, 0, 0)
    f.record(1, f.body().u32(5).u8(1).text(std::string(250, 'x'), false));  // #13 a string with a continuation
    f.record(9, f.body().zeros(24));          // #14 its continuation, whatever its type
    f.string_def(kHuge, "a");                 // #15 resolved, but its id is beyond the states kept
    region(f, 5, kHuge, 0, 1, 2, 0);          // #16 so this one is the pass's
    region(f, 6, 0, 0, 1, 2, 0);              // #17 (11, 20, 1, 2) again: not published
    f.string_def(6, "a");                     // #18 resolved
    f.record(9, f.body().zeros(20));          // #19 too short for a region: nothing from here on
    f.string_def(7, "a");                     // #20

    const DefinitionsDigest digest = resolve(f, published);
    const std::vector<Entry> expected = {{0, 10, 1},  {0, 20, 8},  {0, 30, 9}, {2, 32, 9}, {0, 40, 15},
                                         {1, 41, 15}, {0, 11, 1},  {2, 12, 1}, {3, 31, 9}, {kHuge, 10, 1},
                                         {6, 10, 1}};
    std::vector<Entry> got;
    for (const auto& r : digest.resolved)
        for (uint32_t k = 0; k < r.count; ++k)
            got.push_back(Entry{r.local + k, r.global + static_cast<uint32_t>(r.step * static_cast<int32_t>(k)), r.type});
    EXPECT_EQ(got, expected);

    // Runs: [#0], [event, #3, #4], [#6 .. #9], [#11, #12], [#15], [#18].
    const std::vector<uint64_t> at = record_starts(f);
    struct Run {
        uint64_t begin, end, last;
        uint32_t records, strings;
        bool operator==(const Run&) const = default;
    };
    const std::vector<Run> expected_runs = {{at[0], at[1], at[0], 1, 1},    {at[2], at[5], at[4], 2, 0},
                                            {at[6], at[10], at[9], 4, 1},   {at[11], at[13], at[12], 2, 1},
                                            {at[15], at[16], at[15], 1, 1}, {at[18], at[19], at[18], 1, 1}};
    std::vector<Run> runs;
    uint32_t entries = 0;
    for (const auto& r : digest.runs) {
        runs.push_back(Run{r.begin, r.end, r.last_record, r.records, r.strings});
        EXPECT_EQ(r.first, entries);
        entries += r.count;
    }
    EXPECT_EQ(runs, expected_runs);
    EXPECT_EQ(entries, digest.resolved.size());
}

TEST(DefinitionsResolution, ConsecutiveIdsShareOneEntry) {
    PublishedDefinitions published;
    const char* texts[] = {"a", "b", "c", "d"};
    for (uint32_t i = 0; i < 4; ++i) published.add_string(texts[i], hash_text(texts[i]), 20 + i);
    for (uint32_t i = 0; i < 3; ++i) published.add_region(IdQuad{20 + i, 0, 0, 0}, 9 - i);
    TraceFile f;
    for (uint32_t i = 0; i < 4; ++i) f.string_def(i, texts[i]);  // 0..3 -> 20..23
    region(f, 0, 0, 7, 0, 0, 0);                                  // 0..2 -> 9, 8, 7
    region(f, 1, 1, 7, 0, 0, 0);
    region(f, 2, 2, 7, 0, 0, 0);
    region(f, 4, 3, 7, 0, 0, 0);                                  // not published: ends the run
    f.string_def(5, "a");                                         // 5 -> 20, then 6 -> 20: no step of one
    f.string_def(6, "a");
    const DefinitionsDigest digest = resolve(f, published);
    ASSERT_EQ(digest.resolved.size(), 4u);
    EXPECT_EQ(digest.resolved[0].local, 0u);
    EXPECT_EQ(digest.resolved[0].global, 20u);
    EXPECT_EQ(digest.resolved[0].count, 4u);
    EXPECT_EQ(digest.resolved[0].step, 1);
    EXPECT_EQ(digest.resolved[1].global, 9u);
    EXPECT_EQ(digest.resolved[1].count, 3u);
    EXPECT_EQ(digest.resolved[1].step, -1);
    EXPECT_EQ(digest.resolved[2].count, 1u);
    EXPECT_EQ(digest.resolved[3].local, 6u);
    ASSERT_EQ(digest.runs.size(), 2u);
    EXPECT_EQ(digest.runs[0].records, 7u);
    EXPECT_EQ(digest.runs[1].records, 2u);
}

TEST(DefinitionsResolution, RegionsRememberedFromOneSetOfDefinitionsAreNotTakenForAnother) {
    TraceFile f;
    f.string_def(0, "a");
    region(f, 0, 0, kNone, 1, 2, 0);
    const std::vector<uint8_t>& bytes = f.bytes();
    ResolutionScratch scratch;  // kept from one resolution to the next, as a thread keeps it
    // (All kept: none of them may take another's place in memory.)
    std::vector<std::unique_ptr<PublishedDefinitions>> sets;
    for (uint32_t region_id : {7u, 7u, 9u}) {
        PublishedDefinitions& published = *sets.emplace_back(std::make_unique<PublishedDefinitions>());
        published.add_string("a", hash_text("a"), 4);
        published.add_region(IdQuad{4, kNone, 1, 2}, region_id);
        DefinitionsDigest digest;
        digest_definitions(bytes.data() + kHeaderLength, bytes.size() - kHeaderLength, kHeaderLength, f.flag(), true,
                           0, digest);
        resolve_definitions(bytes.data() + kHeaderLength, bytes.size() - kHeaderLength, f.flag(), published, digest,
                            scratch);
        ASSERT_EQ(digest.resolved.size(), 2u);
        EXPECT_EQ(digest.resolved[1].global, region_id);
    }
}

TEST(DefinitionsResolution, StopsWhereTheDigestStops) {
    PublishedDefinitions published;
    published.add_string("a", hash_text("a"), 3);
    TraceFile f;
    f.string_def(0, "a");
    f.record(1, string_body(f, 1, "two pieces announced", 2));  // the digest cannot vouch for it
    f.string_def(2, "a");
    const DefinitionsDigest digest = resolve(f, published);
    ASSERT_EQ(digest.resolved.size(), 1u);
    EXPECT_EQ(digest.resolved[0].local, 0u);
}

namespace {

constexpr uint32_t kProcesses = 24;

// Bytes of events (which the pass passes over) in each definitions file:
// so large that the files read ahead at once are fewer than the processes,
// and the later ones are read (and resolved) only after the first processes
// have been unified.
constexpr uint32_t kPaddingEvents = 50000;

// Processes defining the same strings in orders of their own and a string of
// their own, files, regions and call sites naming them (one named before its
// string is defined, one by a string defined twice), with events between
// the definitions. The processes from `damaged` on end with a damaged string
// record.
std::vector<ProcessFiles> resolution_run(uint32_t damaged) {
    const std::vector<std::string> texts = {"main", "solver.c", "compute", "exchange", "io.c", "reduce"};
    std::vector<ProcessFiles> run;
    for (uint32_t p = 0; p < kProcesses; ++p) {
        TraceFile d;
        for (uint32_t i = 0; i < kPaddingEvents / 2; ++i) d.event(101, 0, 0.5, {1});
        const uint32_t shift = p % 3;
        for (uint32_t i = 0; i < texts.size(); ++i) d.string_def((i + shift) % texts.size(), texts[i]);
        auto id = [&](uint32_t text) { return (text + shift) % static_cast<uint32_t>(texts.size()); };
        d.string_def(100, "rank " + std::to_string(p));
        long_string(d, 101, 'n', 50);
        file_def(d, 0, id(1));
        file_def(d, 1, id(4));
        d.event(101, 0, 1.0, {1});
        region(d, 0, id(0), 0, 1, 10, id(2));
        region(d, 1, id(2), 0, 11, 20, kNone);
        region(d, 2, 100, 1, 1, 5, 0);    // named by the process's own string
        region(d, 3, 200, kNone, 0, 0, 0);  // string 200 comes later
        region(d, 4, 101, 0, 30, 40, 0);
        d.string_def(200, "late");
        region(d, 5, 200, kNone, 0, 0, 0);
        region(d, 7, id(5), 1, 50, 60, 0);
        d.string_def(id(5), "redefined");  // the same local id names another text
        region(d, 6, id(5), 1, 50, 60, 0);   // so not region 7
        call_site(d, 0, 0, 7, 0, kNone);
        call_site(d, 1, 1, 8, 2, 1);
        for (uint32_t i = 0; i < kPaddingEvents / 2; ++i) d.event(101, 0, 0.5, {1});
        d.location_def(0, 0, 0, p, 0);
        if (p >= damaged) d.record(1, d.body().u32(7));  // a string record without its text
        run.push_back(with_definitions(d));
    }
    return run;
}

}  // namespace

TEST(DefinitionsResolution, PassSteppingOverResolvedRecordsWritesWhatThePassAloneWrites) {
    const std::vector<ProcessFiles> run = resolution_run(kProcesses);
    TaskPool alone(1);
    Merged expected = merge(run, -1, kLittleEndianFlag, LocalTables::kept, &alone);
    EXPECT_EQ(expected.registry().resolved_records, 0u);
    TaskPool pool(4);
    Merged merged = merge(run, -1, kLittleEndianFlag, LocalTables::kept, &pool);
    EXPECT_GT(merged.registry().resolved_records, 0u);

    ASSERT_EQ(merged.records.size(), expected.records.size());
    for (size_t i = 0; i < merged.records.size(); ++i) {
        EXPECT_EQ(merged.records[i].type, expected.records[i].type) << "record " << i;
        EXPECT_EQ(body_of(merged.records[i]), body_of(expected.records[i])) << "record " << i;
    }
    for (uint32_t p = 0; p < kProcesses; ++p) {
        for (uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 100u, 101u, 200u})
            EXPECT_EQ(merged.process(p).string_map.translate(id), expected.process(p).string_map.translate(id));
        for (uint32_t id = 0; id < 8; ++id)
            EXPECT_EQ(merged.process(p).region_map.translate(id), expected.process(p).region_map.translate(id));
        for (uint32_t id = 0; id < 2; ++id) {
            EXPECT_EQ(merged.process(p).file_map.translate(id), expected.process(p).file_map.translate(id));
            EXPECT_EQ(merged.process(p).call_site_map.translate(id), expected.process(p).call_site_map.translate(id));
        }
    }
}

TEST(DefinitionsResolution, DamageAfterResolvedRecordsIsReportedAsByThePassAlone) {
    const std::vector<ProcessFiles> run = resolution_run(kProcesses - 2);
    std::vector<std::string> messages;
    for (size_t threads : {1, 4}) {
        const PassFailure failure = merge_failure_on_pool(run, threads);
        EXPECT_EQ(failure.status, 1) << threads << " threads";
        messages.push_back(failure.message);
    }
    EXPECT_NE(messages[0].find("run.22.dfx: type 1 at offset"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], messages[0]);
}
