// tvx_dump on the per-process files of a run, as a program: names from the
// definitions file beside an event file, the per-process --check, and
// --check-run on a table of damaged runs, each fault named with its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "record_io/byte_order.hpp"
#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"

namespace {

ToolResult dump(const ScratchDir& dir, const std::vector<std::string>& args, const std::vector<EnvSetting>& env = {}) {
    return run_tool(tool_path("tvx_dump"), args, dir.path(), env);
}

// Writes a run of three processes with two metrics into `dir`. The assertion returns from this
// function only, so after a failure the calling test still goes on.
void generate(const ScratchDir& dir, const std::string& prefix, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--processes", "3", "--events", "60", "--metrics", "2", "--prefix", prefix};
    args.insert(args.end(), extra.begin(), extra.end());
    ToolResult result = run_tool(tool_path("tvx_gen"), args, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
}

std::vector<uint8_t> load(const std::string& path) {
    std::string bytes = read_file(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Replaces the whole file, so a test can load, patch or shorten the bytes and store them under the
// same name.
void store(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// File offset of the n-th record (from 0) of the type, or 0.
size_t nth_record(const std::vector<uint8_t>& bytes, uint8_t type, int n) {
    // Records start after the 10-byte header, and each takes 2 bytes plus the body length in its
    // first byte. The count n goes down only on records of the wanted type, because && skips n--
    // for the others. No record can start at 0, which leaves 0 free to mean "not found".
    for (size_t at = 10; at + 2 <= bytes.size(); at += 2 + bytes[at])
        if (bytes[at + 1] == type && n-- == 0) return at;
    return 0;
}

// Compares only the beginning of each line, so a test can leave out the parts of a report that
// depend on the generated data.
bool has_line_starting(const std::string& text, const std::string& start) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, start.size(), start) == 0) return true;
        at = end + 1;
    }
    return false;
}

TEST(TvxDump, PerProcessEventFilesAreNamedFromTheDefinitionsBesideThem) {
    ScratchDir dir("tvx_dump_run");
    generate(dir, "run");
    generate(dir, "kivo_x");
    // Three ways to reach the definitions: beside the event file in the flat layout, in the DFX
    // folder next to TVX, and through an explicit --definitions that overrides the neighbour.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run.1.tvx"}, {"kivo_x/TVX/00001"}, {"--definitions", "run.1.dfx", "kivo_x/TVX/00001"}}) {
        ToolResult result = dump(dir, args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // Only the second case is a lone argument starting with 'k'; the third starts with 'k'
        // too, but in its last argument, and must report the file it was given.
        const std::string source = args.size() == 1 && args[0][0] == 'k' ? "kivo_x/DFX/00001" : "run.1.dfx";
        EXPECT_TRUE(has_line_starting(result.out, "definitions: " + source)) << result.out;
        // The metric count comes from the definitions: two values per enter.
        EXPECT_TRUE(has_line_starting(result.out, "metrics: 2")) << result.out;
        // 32 bytes are 4 for the location, 8 for the time, 4 for the region and 2 * 8 for the
        // metric values.
        EXPECT_NE(result.out.find("type 101 REGION_ENTER len 32: location=0 (process 1 \"rank 1\"/thread 0) time="),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find(" region=0 \"main\" metrics=["), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("(not defined)"), std::string::npos) << result.out;
    }
    // Without a definitions file the event file's own (here none) are used.
    std::filesystem::remove(dir.file("run.1.dfx"));
    // With the definitions gone the dump still succeeds; it prints the bare id and marks it as not
    // defined.
    ToolResult alone = dump(dir, {"run.1.tvx"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(has_line_starting(alone.out, "definitions: this file")) << alone.out;
    EXPECT_NE(alone.out.find("region=0 (not defined)"), std::string::npos) << alone.out;
    // A definitions file given that is not there is an error.
    ToolResult missing = dump(dir, {"--definitions", "none.dfx", "run.0.tvx"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "tvx_dump: cannot open 'none.dfx': No such file or directory\n");
}

TEST(TvxDump, ToStopsReadingAMergedTraceAtTheFirstEventPastIt) {
    ScratchDir dir("tvx_dump_run");
    TraceFile f;
    f.location_def(0, 0, 0, 0, 0);
    // NUM_EVENT counts the three complete events; the record cut short below is not among them.
    f.record(14, f.body().u32(3));
    f.record(13, f.body());
    f.event(102, 0, 0.5);
    f.event(102, 0, 1.0);
    f.event(102, 0, 2.0);
    f.raw({40, 102, 0, 0});  // cut short: only a reading to the end meets it
    f.save(dir.file("m.tvx"));
    // The event at 1.0 is listed and the one at 2.0 ends the reading, so the damaged record behind
    // it is not reached and the status stays 0.
    ToolResult early = dump(dir, {"--to", "1.5", "m.tvx"});
    EXPECT_EQ(early.status, 0) << early.err;
    EXPECT_NE(early.out.find("time=1.000000000"), std::string::npos) << early.out;
    EXPECT_EQ(early.out.find("time=2.0"), std::string::npos) << early.out;
    ToolResult whole = dump(dir, {"m.tvx"});
    EXPECT_EQ(whole.status, 1);
    // Offset 82 is the header (10), the location (22), NUM_EVENT (6), the end of definitions (2)
    // and three events of 14 bytes each. The cut record announces a body of 40, so 42 bytes with
    // its two leading ones, of which 4 were written.
    EXPECT_EQ(whole.err,
              "tvx_dump: 'm.tvx': the file ends inside the record at offset 82 (type 102 REGION_EXIT): 4 of its 42 "
              "bytes are present\n");
}

TEST(TvxDump, CheckTakesPerProcessFilesAndNamesEveryFault) {
    ScratchDir dir("tvx_dump_run");
    generate(dir, "run");
    // Two files are counted, because checking an event file also checks the definitions file
    // beside it; a definitions file checked by itself below counts as one.
    ToolResult events = dump(dir, {"--check", "run.0.tvx"});
    EXPECT_EQ(events.status, 0) << events.out;
    EXPECT_TRUE(has_line_starting(events.out, "run.0.tvx (per-process event file): OK: 2 files,")) << events.out;
    ToolResult definitions = dump(dir, {"--check", "run.0.dfx"});
    EXPECT_EQ(definitions.status, 0) << definitions.out;
    EXPECT_TRUE(has_line_starting(definitions.out, "run.0.dfx (per-process definitions file): OK: 1 files,"))
        << definitions.out;

    // A short region record in the definitions and an event of an undefined
    // call site: both named, with their offsets.
    TraceFile d;
    d.location_def(0, 0, 0, 0, 0);
    // Two fields make the 8-byte body of the message. The record follows the header (10) and the
    // location record (22), hence offset 32.
    d.record(9, d.body().u32(1).u32(2));
    d.save(dir.file("bad.0.dfx"));
    TraceFile e;
    e.event(102, 0, 1.0);
    // The first event takes 14 bytes from offset 10, which puts this one at 24. Its call site 5
    // appears nowhere in bad.0.dfx.
    e.event(111, 0, 2.0, {5});
    e.save(dir.file("bad.0.tvx"));
    ToolResult bad = dump(dir, {"--check", "bad.0.tvx"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out,
              "bad.0.dfx: FAULT at offset 32 (type 9 REGION): body of 8 bytes is too short for the layout of its type\n"
              "bad.0.tvx: FAULT at offset 24 (type 111 CALL_SITE_ENTER): call site 5 is not defined in the process's "
              "definitions\n"
              "bad.0.tvx (per-process event file): FAULTS: 2 files, 4 records, 2 events, 2 faults, 0 warnings\n");
}

// What to spoil in a generated run of three processes, and the lines
// --check-run must print for it.
struct DamagedRun {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; they
    // get all they need from the directory.
    void (*spoil)(const ScratchDir& dir);
    std::vector<std::string> lines;  // each the start of a line of the report
    int status;
};

// Overwrites one 32-bit field of the n-th record (from 0) of a type. `at` counts from the start of
// the body, so 2 is added for the length and type bytes. Byte 9 of the header is the file's byte
// order, which the new value must follow. In an event with a location field the region of a
// REGION_ENTER lies at 12, after location (4) and time (8).
void patch_u32(const ScratchDir& dir, const char* file, uint8_t type, int n, uint32_t at, uint32_t value) {
    std::vector<uint8_t> bytes = load(dir.file(file));
    size_t record = nth_record(bytes, type, n);
    ASSERT_NE(record, 0u);
    store_u32(bytes.data() + record + 2 + at, value, bytes[9]);
    store(dir.file(file), bytes);
}

TEST(TvxDump, CheckRunNamesEachFaultOfADamagedRun) {
    const DamagedRun runs[] = {
        {"sound", [](const ScratchDir&) {}, {"run (3 processes): OK: 6 files,"}, 0},
        {"missing event file", [](const ScratchDir& dir) { std::filesystem::remove(dir.file("run.1.tvx")); },
         {"run.1.tvx: FAULT: Cannot open event trace file \"run.1.tvx\" (No such file or directory): the merge ends "
          "here",
          "run (3 processes): FAULTS: 5 files,"},
         1},
        {"missing definitions file", [](const ScratchDir& dir) { std::filesystem::remove(dir.file("run.2.dfx")); },
         {"run.2.dfx: WARNING: Cannot open definitions file \"run.2.dfx\" (No such file or directory): the merge "
          "reads this process's definitions from its event trace file",
          // The event file holds no definitions, so its ids are undefined.
          "run.2.tvx: FAULT at offset 10 (type 101 REGION_ENTER): location 0 is not defined in the process's "
          "definitions"},
         1},
        {"truncation",
         [](const ScratchDir& dir) {
             std::vector<uint8_t> bytes = load(dir.file("run.0.tvx"));
             // Leaves a record at the end whose length byte promises more than the file still
             // holds.
             bytes.resize(bytes.size() - 3);
             store(dir.file("run.0.tvx"), bytes);
         },
         {"run.0.tvx: FAULT: the file ends inside a record:"}, 1},
        {"mixed byte order",
         [](const ScratchDir& dir) {
             // A second run in the other byte order supplies a file that is sound in itself, so
             // the mismatch with process 0 is what the check has to find.
             generate(dir, "big", {"--big-endian"});
             std::filesystem::copy_file(dir.file("big.1.dfx"), dir.file("run.1.dfx"),
                                        std::filesystem::copy_options::overwrite_existing);
         },
         {"run.1.dfx: FAULT: byte order 2 (big-endian) differs from that of process 0's event trace file (1, "
          "little-endian)"},
         1},
        {"undefined region", [](const ScratchDir& dir) { patch_u32(dir, "run.2.tvx", 101, 3, 12, 9999); },
         {"run.2.tvx: FAULT at offset ", "run (3 processes): FAULTS: 6 files,"}, 1},
        {"unordered timestamps",
         [](const ScratchDir& dir) {
             std::vector<uint8_t> bytes = load(dir.file("run.1.tvx"));
             size_t record = nth_record(bytes, 102, 4);
             ASSERT_NE(record, 0u);
             // The timestamp follows the 4-byte location in the body. The value 0.5 must be
             // earlier than the time of the event before the fifth exit for the fault to arise.
             store_f64(bytes.data() + record + 2 + 4, 0.5, bytes[9]);
             store(dir.file("run.1.tvx"), bytes);
         },
         {"run.1.tvx: FAULT at offset "}, 1},
    };
    for (const DamagedRun& run : runs) {
        SCOPED_TRACE(run.name);
        // Each row gets a new directory and a newly generated run, so the damage of one cannot
        // show up in the next.
        ScratchDir dir("tvx_dump_run_check");
        generate(dir, "run");
        run.spoil(dir);
        ToolResult result = dump(dir, {"--check-run", "3", "run"});
        EXPECT_EQ(result.status, run.status) << result.out << result.err;
        // Faults belong to the report on standard output; standard error stays empty even when the
        // status is 1.
        EXPECT_EQ(result.err, "");
        for (const std::string& line : run.lines) EXPECT_TRUE(has_line_starting(result.out, line)) << line << "\n" << result.out;
    }
    // The fault texts of the last two.
    ScratchDir dir("tvx_dump_run_check");
    generate(dir, "run");
    // The indices count rows of the table above: 5 is the undefined region and 6 the unordered
    // timestamps, so rows added before them shift these numbers. They damage different files,
    // run.2.tvx and run.1.tvx, and can share one run.
    runs[5].spoil(dir);
    runs[6].spoil(dir);
    ToolResult result = dump(dir, {"--check-run", "3", "run"});
    EXPECT_NE(result.out.find("(type 101 REGION_ENTER): region 9999 is not defined in the process's definitions\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("(type 102 REGION_EXIT): timestamp 0.500000000 is earlier than the previous event's "),
              std::string::npos)
        << result.out;
}

TEST(TvxDump, CheckRunReportsEveryFaultInProcessOrderOnAnyNumberOfThreads) {
    ScratchDir dir("tvx_dump_run_check");
    generate(dir, "kivo_r", {"--no-locations"});
    // One fault goes to each process: an undefined region in 0, a cut definitions file in 1, a
    // missing event file in 2. Their places in the report then show the process order.
    std::filesystem::remove(dir.file("kivo_r/TVX/00002"));
    patch_u32(dir, "kivo_r/TVX/00000", 101, 2, 8, 777);  // no location field: the region lies at 8
    std::vector<uint8_t> bytes = load(dir.file("kivo_r/DFX/00001"));
    bytes.resize(bytes.size() - 1);
    store(dir.file("kivo_r/DFX/00001"), bytes);
    std::string first;
    // The counts go from one thread to more threads than the run has processes; the report must
    // not change with them.
    for (const char* threads : {"1", "2", "3", "5"}) {
        SCOPED_TRACE(threads);
        ToolResult result = dump(dir, {"--check-run", "3", "kivo_r"}, {{"TVX_MERGE_THREADS", threads}});
        EXPECT_EQ(result.status, 1);
        const size_t region = result.out.find("kivo_r/TVX/00000: FAULT at offset");
        const size_t cut = result.out.find("kivo_r/DFX/00001: FAULT: the file ends inside a record");
        const size_t missing = result.out.find("kivo_r/TVX/00002: FAULT: Cannot open event trace file");
        EXPECT_NE(region, std::string::npos) << result.out;
        EXPECT_NE(cut, std::string::npos) << result.out;
        EXPECT_NE(missing, std::string::npos) << result.out;
        EXPECT_LT(region, cut);
        EXPECT_LT(cut, missing);
        // The report for one thread becomes the reference that those for 2, 3 and 5 threads must
        // equal byte for byte.
        if (first.empty()) first = result.out;
        EXPECT_EQ(result.out, first);
    }
    // A count of zero is refused as a usage error, not taken as an empty run that passes.
    ToolResult usage = dump(dir, {"--check-run", "0", "kivo_r"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.err.find("invalid process count '0'"), std::string::npos) << usage.err;
}

}  // namespace
