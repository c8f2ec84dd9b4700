// Whole runs of tvx_merge checked for their definition section: three
// processes, one without a definitions file, with the number of nodes given;
// and a damaged definition record, which ends the run and removes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_io/trace_reader.hpp"
#include "tests/tool_runner.hpp"
#include "tests/test_support.hpp"
#include "tests/trace_builder.hpp"

namespace {

std::vector<TraceRecord> records_of(const std::string& path) { return read_all_records(path); }

std::vector<uint8_t> types_of(const std::vector<TraceRecord>& records) {
    std::vector<uint8_t> types;
    for (const TraceRecord& r : records) types.push_back(r.type);
    return types;
}

// Process p: strings "node", "main", a machine, node p / 2, process p and its
// location, region "main", communicator {0, 1, 2} and a window on it. Process
// 0 and 1 have definitions files; process 2's definitions are in its
// event-trace file. Process 1's events hold a window exit on the communicator.
void write_run(const ScratchDir& dir) {
    for (uint32_t p = 0; p < 3; ++p) {
        TraceFile d;
        d.string_def(10 + p, "node").string_def(20 + p, "main");
        d.record(3, d.body().u32(0).u32(2).u32(10 + p));
        d.record(4, d.body().u32(p / 2).u32(0).u32(0).u32(10 + p));
        d.record(5, d.body().u32(p).u32(20 + p));
        d.location_def(p, 0, p / 2, p, 0);
        d.record(9, d.body().u32(30 + p).u32(20 + p).i32(-1).u32(1).u32(9).i32(-1));
        d.record(11, d.body().u32(5 + p).u8(0).u32(1).u8(0x07));
        d.record(18, d.body().u32(p).u32(5 + p));
        TraceFile e;
        if (p == 2) e = d;
        e.event(101, p, 1.0 + p, {30 + p});
        if (p == 1) e.record(117, e.body().u32(p).f64(2.5).u32(p).u32(5 + p).u8(0));
        e.event(102, p, 3.0 + p, {30 + p});
        if (p < 2) d.save(dir.file("run." + std::to_string(p) + ".dfx"));
        e.save(dir.file("run." + std::to_string(p) + ".tvx"));
    }
}

}  // namespace

TEST(DefinitionsEndToEnd, DefinitionSectionOfAThreeProcessRun) {
    ScratchDir dir("definitions_e2e_run");
    write_run(dir);
    ToolResult result = run_tool(tool_path("tvx_merge"), {"3", "run", "8"}, dir.path(), {{"TVX_VERBOSE", "1"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("TRAVEX: Found 1 TVX_MPI_WIN records in definitions file 1\n"
                              "TRAVEX: Found 1 TVX_MPI_WINEXIT records in event trace file 1\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("definitions file 2\n"), std::string::npos) << result.err;

    const std::vector<TraceRecord> records = records_of(dir.file("a.tvx"));
    const std::vector<uint8_t> definitions = {
        1, 1, 3, 4, 5, 7, 9,  // process 0: everything new
        5, 7,                 // process 1: a new process and location only
        4, 5, 7,              // process 2: node 1 is new
        11, 18, 14, 13,
    };
    ASSERT_GE(records.size(), definitions.size());
    std::vector<uint8_t> types = types_of(records);
    types.resize(definitions.size());
    EXPECT_EQ(types, definitions);
    EXPECT_EQ(record_u32_at(records[2], 4), 8u);     // the number of nodes given
    EXPECT_EQ(record_u32_at(records[9], 0), 1u);     // process 2's node: global node 1
    EXPECT_EQ(record_u32_at(records[11], 0), 2u);    // its location: global location 2
    EXPECT_EQ(record_u32_at(records[11], 8), 1u);
    EXPECT_EQ(records[12].body[4], 1);               // marked by the window exit
    EXPECT_EQ(record_u32_at(records[14], 0), 7u);    // NUM_EVENT back-patched
    EXPECT_EQ(records[15].length, 0);
    EXPECT_EQ(records.size(), definitions.size() + 7);
}

TEST(DefinitionsEndToEnd, DamagedDefinitionEndsTheRunAndKeepsTheFiles) {
    ScratchDir dir("definitions_e2e_damaged");
    write_run(dir);
    TraceFile d;
    d.string_def(0, "x");
    d.record(12, d.body().f64(1.0));  // a clock offset record of 8 bytes
    d.save(dir.file("run.1.dfx"));
    ToolResult result = run_tool(tool_path("tvx_merge"), {"3", "run"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("TRAVEX: Damaged record in definitions file run.1.dfx: type 12 at offset 19: "),
              std::string::npos)
        << result.err;
    for (const char* name : {"run.0.dfx", "run.1.dfx", "run.0.tvx", "run.1.tvx", "run.2.tvx"})
        EXPECT_TRUE(file_exists(dir.file(name))) << name;
}
