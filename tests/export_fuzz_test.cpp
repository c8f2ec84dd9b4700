// The export's reader against damaged traces, through the fuzz harness: every
// cut of a small merged trace and every byte of it overwritten, in each
// output format. None may crash, read out of bounds (under the sanitizers) or
// break the harness's checks; the JSON checker itself is checked first.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/export_fuzz_run.hpp"
#include "tests/trace_builder.hpp"

namespace {

TEST(ExportFuzz, JsonCheckerTellsStrictJsonApart) {
    for (const char* good : {"{}", "[1,-0.5,2e-3,\"a\\u00e9\\n\",true,null]", "{\"a\":{\"b\":[]}}", "\"\xc3\xa9\""})
        EXPECT_EQ(json_fault(good), "") << good;
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1,}", "[01]", "[1.]", "[NaN]", "[\"\x01\"]", "[\"\\x\"]",
                            "{} x", "[\"\xff\"]", "{a:1}"})
        EXPECT_NE(json_fault(bad), "") << bad;
}

// A merged trace with a bit of everything the export reads: names, two
// locations, a metric, a call site, a communicator, nested regions, a
// message, a collective and a one-sided transfer.
std::vector<uint8_t> seed_records() {
    TraceFile f;
    f.string_def(0, "main").string_def(1, "MPI_Send").string_def(2, "rank 0").string_def(3, "flops");
    f.record(5, f.body().u32(0).u32(2));
    f.record(6, f.body().u32(0).u32(0).u32(2));
    f.record(10, f.body().u32(0).u32(3).u32(3));
    f.location_def(0, 0, 0, 0, 0).location_def(1, 0, 0, 1, 0);
    f.record(9, f.body().u32(0).u32(0).i32(-1).u32(1).u32(9).i32(-1));
    f.record(9, f.body().u32(1).u32(1).i32(-1).u32(0).u32(0).i32(-1));
    f.record(15, f.body().u32(0).i32(-1).u32(5).u32(1).i32(-1));
    f.record(11, f.body().u32(0).u8(0).u32(1).u8(0x03));
    f.record(14, f.body().u32(12));
    f.record(13, f.body());
    auto enter = [&](uint32_t loc, double t, uint32_t region) {
        f.record(101, f.body().u32(loc).f64(t).u32(region).u32(7).u32(0));
    };
    enter(0, 1e-6, 0);
    enter(1, 1.1e-6, 0);
    f.event(111, 0, 1.5e-6, {0});
    f.event(103, 0, 1.6e-6, {1, 0, 3, 8});
    f.event(102, 0, 1.7e-6);
    f.event(104, 1, 1.8e-6, {0, 0, 3, 8});
    f.record(105, f.body().u32(1).f64(2e-6).u32(9).u32(0).i32(-1).u32(0));
    f.event(113, 1, 2.2e-6, {0, 0, 16});
    f.event(102, 1, 2.5e-6);
    f.event(102, 0, 3.5e-6);
    const std::vector<uint8_t>& bytes = f.bytes();
    return std::vector<uint8_t>(bytes.begin() + 10, bytes.end());
}

void expect_sound(const std::vector<uint8_t>& input, const std::string& what) {
    const ExportFuzzOutcome outcome = run_export_fuzz_input(input.data(), input.size());
    EXPECT_EQ(outcome.problem, "") << what;
}

TEST(ExportFuzz, CutAndOverwrittenTracesAreReadSafely) {
    const std::vector<uint8_t> records = seed_records();
    // Each format, with and without a window and a selected location, and
    // big-endian reading of little-endian bytes.
    for (uint8_t control : {0x00, 0x01, 0x02, 0x04, 0x0a, 0x10}) {
        std::vector<uint8_t> whole(records.size() + 1);
        whole[0] = control;
        std::copy(records.begin(), records.end(), whole.begin() + 1);
        const ExportFuzzOutcome outcome = run_export_fuzz_input(whole.data(), whole.size());
        EXPECT_EQ(outcome.problem, "");
        if (control != 0x10) {
            EXPECT_TRUE(outcome.exported) << int{control};
        }
        for (size_t cut = 1; cut < whole.size(); ++cut) {
            std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            expect_sound(part, "cut at " + std::to_string(cut) + ", control " + std::to_string(control));
        }
        if (control > 0x02) continue;
        for (size_t at = 1; at < whole.size(); ++at)
            for (uint8_t value : {0x00, 0x07, 0x80, 0xff}) {
                std::vector<uint8_t> spoiled = whole;
                spoiled[at] = value;
                expect_sound(spoiled, "byte " + std::to_string(at) + " = " + std::to_string(value));
            }
    }
}

}  // namespace
