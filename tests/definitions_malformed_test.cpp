// Definition records too short for their fields: a field that is stored gives
// "Write beyond record boundaries.", one that is only read a damaged-record
// error naming the file, the type and the offset; bodies that just hold their
// fields are merged.
#include <gtest/gtest.h>

#include "tests/definitions_harness_test.hpp"

using namespace defs_test;

namespace {

constexpr const char* kWriteBeyond = "TRAVEX: Write beyond record boundaries.\n";
constexpr const char* kDamaged = "Damaged record in definitions file ";

struct ShortBody {
    uint8_t type;
    uint8_t length;
    const char* message;
};

}  // namespace

TEST(MalformedDefinitions, BodiesTooShortForTheirFields) {
    const std::vector<ShortBody> cases = {
        {1, 3, kWriteBeyond},   // string: the id is stored
        {1, 4, kDamaged},       // string: no continuation count
        {3, 7, kWriteBeyond},   // machine: short form without its name
        {3, 11, kWriteBeyond},  // machine: name at offset 8 cut
        {4, 11, kWriteBeyond},  // node: short form without its name
        {4, 15, kWriteBeyond},  // node: name at offset 12 cut
        {5, 7, kWriteBeyond},
        {5, 2, kWriteBeyond},
        {6, 11, kWriteBeyond},
        {7, 11, kWriteBeyond},  // location: node field cut
        {7, 19, kDamaged},      // location: thread id (only read) cut
        {8, 7, kWriteBeyond},
        {9, 23, kWriteBeyond},
        {10, 11, kWriteBeyond},
        {11, 8, kDamaged},      // communicator without its length
        {12, 15, kDamaged},     // clock offset
        {15, 19, kWriteBeyond},
        {16, 7, kWriteBeyond},
        {17, 7, kWriteBeyond},
        {18, 7, kDamaged},      // window
    };
    for (const ShortBody& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", length " << int(c.length));
        TraceFile p0;
        p0.record(c.type, p0.body().zeros(c.length));
        std::string err = merge_error({with_definitions(p0)});
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(MalformedDefinitions, KnownDefinitionIsCheckedLikeANewOne) {
    // The outcome does not depend on whether another process defined it first.
    TraceFile p0, p1;
    file_def(p0, 0, kNone);
    p1.record(8, p1.body().u32(0).zeros(3));
    EXPECT_NE(merge_error({with_definitions(p0), with_definitions(p1)}).find(kWriteBeyond), std::string::npos);
}

TEST(MalformedDefinitions, DamagedRecordNamesFileTypeAndOffset) {
    TraceFile p0;
    p0.string_def(0, "a");  // 9 bytes from offset 10
    p0.record(7, p0.body().zeros(16));
    std::string err = merge_error({with_definitions(p0)});
    EXPECT_NE(err.find("run.0.dfx: type 7 at offset 19: "), std::string::npos) << err;
}

TEST(MalformedDefinitions, CommunicatorPayloadShorterThanAnnounced) {
    TraceFile first, continuation;
    first.record(11, first.body().u32(0).u8(0).u32(10).zeros(9));  // 10 bytes announced, 9 given
    continuation.record(11, continuation.body().u32(0).u8(0).u32(300).zeros(246));
    continuation.record(19, std::vector<uint8_t>(53, 0));  // 54 due
    for (const TraceFile& f : {first, continuation}) {
        std::string err = merge_error({with_definitions(f)});
        EXPECT_NE(err.find(kDamaged), std::string::npos) << err;
    }
    // The older form: the length at offset 4, the vector from offset 8.
    TraceFile old_form;
    old_form.record(11, old_form.body().u32(0).u32(2).u8(1));
    std::string err = merge_error({{TraceFile(kLittleEndianFlag, 1, 2), old_form}});
    EXPECT_NE(err.find("type 11"), std::string::npos) << err;
}

TEST(MalformedDefinitions, BodiesThatJustHoldTheirFieldsAreMerged) {
    const std::vector<std::pair<uint8_t, uint8_t>> cases = {
        {1, 5}, {3, 8}, {3, 12}, {4, 12}, {4, 16}, {5, 8}, {6, 12}, {7, 20},
        {8, 8}, {9, 24}, {10, 12}, {15, 20}, {16, 8}, {18, 8},
    };
    for (const auto& [type, length] : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(type) << ", length " << int(length));
        TraceFile p0;
        p0.record(type, p0.body().zeros(length));
        Merged m = merge({with_definitions(p0)}, 16);
        ASSERT_EQ(m.records.size(), 3u);
        EXPECT_EQ(m.records[0].type, type);
        EXPECT_EQ(m.records[0].length, length);
    }
}

TEST(MalformedDefinitions, StringContinuedByARecordKindOfTheMergedFileItself) {
    // Written unchanged after the string, these would add communicator,
    // NUM_EVENT, end-of-definitions or event records to the definitions.
    for (uint8_t type : {11, 13, 14, 19, 117}) {
        SCOPED_TRACE(int(type));
        std::vector<uint8_t> string_body = {0, 0, 0, 0, 1};  // id 0, one continuation
        string_body.resize(255, 'a');
        TraceFile p0;
        p0.record(1, string_body).record(type, std::vector<uint8_t>(30, 0));
        std::string err = merge_error({with_definitions(p0)});
        EXPECT_NE(err.find("type " + std::to_string(type) + " at offset 267: a record of this type cannot continue"),
                  std::string::npos)
            << err;
    }
}

TEST(MalformedDefinitions, FirstDamagedFileInProcessOrderIsReportedWhateverReadsItFirst) {
    // Process 1's damage lies at the end of a large file; processes 3 and 4
    // are small and damaged at once, so reading side by side has them ready
    // long before process 1 is. Every pool size reports process 1's damage,
    // exactly as one thread does.
    std::vector<ProcessFiles> run;
    for (uint32_t p = 0; p < 6; ++p) {
        TraceFile f;
        if (p == 1)
            for (uint32_t s = 0; s < 60000; ++s) f.string_def(s, "string number " + std::to_string(s));
        if (p == 1 || p == 3 || p == 4) f.record(12, f.body().zeros(15 - p));  // a clock offset record cut short
        f.location_def(0, 0, 0, p, 0);
        run.push_back(with_definitions(f));
    }
    std::vector<std::string> messages;
    for (size_t threads : {1, 2, 3, 5}) {
        const PassFailure failure = merge_failure_on_pool(run, threads);
        EXPECT_EQ(failure.status, 1) << threads << " threads";
        messages.push_back(failure.message);
    }
    EXPECT_EQ(messages[0], "run.1.dfx: type 12 at offset 1608900: clock offset record shorter than 16 bytes\n");
    for (size_t i = 1; i < messages.size(); ++i) EXPECT_EQ(messages[i], messages[0]);
}
