// tvx_dump run as a program on small composed files: the listing in both byte
// orders, record selection, the summary, the soundness check of a merged
// trace with each fault it names, and its errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record_io/byte_order.hpp"
#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"

namespace {

// Runs tvx_dump inside the scratch directory, so files can be named without a path and the
// expected messages hold just those short names.
ToolResult dump(const ScratchDir& dir, const std::vector<std::string>& args) {
    return run_tool(tool_path("tvx_dump"), args, dir.path());
}

// What to spoil in the merged trace below.
enum class Fault {
    None,
    NumEventCount,
    SecondNumEvent,
    NoEndOfDefinitions,
    DefinitionAfterEnd,
    SecondEndOfDefinitions,
    UndefinedRegion,
    UndefinedLocation,
    UndefinedPartner,
    UndefinedComm,
    UndefinedWindow,
    UndefinedCallSite,
    EarlierTime,
    CutShort,
    MissingCommContinuation,
    ShortEvent,
};

// A 64-bit metric value in the file's byte order.
Body& metric_value(Body& body, uint8_t flag, uint32_t value) {
    // Written as two 32-bit halves, the high one zero. For 11 a big-endian file gets the words 0,
    // 11 and a little-endian one 11, 0.
    return flag_is_big_endian(flag) ? body.u32(0).u32(value) : body.u32(value).u32(0);
}

// A small merged trace: one metric, two locations, a communicator of both,
// a window, then six events.
TraceFile merged_trace(uint8_t flag, Fault fault = Fault::None) {
    // With Fault::None this gives 16 records, numbered from 0: ten definition records at offsets
    // 10 to 157, then six events from 158 to 302. The tests below quote these numbers, so a change
    // to any record here moves the indices and offsets they expect. Each fault changes one spot
    // and leaves the rest as it was.
    TraceFile f(flag);
    f.string_def(0, "main");
    // A metric count of 1 adds 8 bytes to the region enter, collective and window exit events
    // below.
    f.record(10, f.body().u32(0).u32(0).u32(0));  // metric 0: m = 1
    f.location_def(0, 0, 0, 0, 0);
    f.location_def(1, 0, 0, 1, 0);
    f.record(9, f.body().u32(0).u32(0).i32(-1).u32(1).u32(9).i32(-1));  // region 0
    f.record(15, f.body().u32(0).i32(-1).u32(5).u32(0).i32(-1));        // call site 0
    if (fault == Fault::MissingCommContinuation) {
        // Announces 250 member bytes but holds 246, which fills the body to 4 + 1 + 4 + 246 = 255,
        // the most a one-byte length can express. The missing 4 bytes would need a continuation,
        // but the window record comes next.
        f.record(11, f.body().u32(0).u8(0).u32(250).zeros(246));
    } else {
        // Bits 0 and 1 of the single member byte stand for locations 0 and 1.
        f.record(11, f.body().u32(0).u8(0).u32(1).u8(0x03));  // communicator 0 = {0, 1}
    }
    f.record(18, f.body().u32(0).u32(0));  // window 0 on communicator 0
    // Six events follow in either case, so 5 is the wrong count.
    f.record(14, f.body().u32(fault == Fault::NumEventCount ? 5 : 6));
    // Lands at offset 156, right behind the first one at 150.
    if (fault == Fault::SecondNumEvent) f.record(14, f.body().u32(6));
    // Without this record the first event moves up to index 9 and offset 156, which is what the
    // check must name.
    if (fault != Fault::NoEndOfDefinitions) f.record(13, f.body());
    // The id is new and the record well formed, so only its place after the end of definitions is
    // wrong.
    if (fault == Fault::DefinitionAfterEnd) f.string_def(1, "late");
    if (fault == Fault::SecondEndOfDefinitions) f.record(13, f.body());

    const uint32_t region = fault == Fault::UndefinedRegion ? 7 : 0;
    Body enter = f.body();
    // In a region enter the metric value follows the region; in the collective and the window exit
    // below it comes directly after the time, ahead of the other fields.
    enter.u32(0).f64(0.0).u32(region);
    f.record(101, metric_value(enter, flag, 11));
    // Valid ids here are locations 0 and 1 and communicator 0; the faults use 4, 9 and 3, each
    // different so that a message shows which field it is about.
    f.event(103, fault == Fault::UndefinedLocation ? 4 : 1, 0.25,
            {fault == Fault::UndefinedPartner ? 9u : 0u, fault == Fault::UndefinedComm ? 3u : 0u});
    Body collective = f.body();
    collective.u32(0).f64(0.5);
    f.record(105, metric_value(collective, flag, 12).i32(-1).u32(0));
    // The sound trace repeats the time 0.5 of the event before, so equal timestamps have to pass;
    // 0.125 goes back behind it.
    f.event(113, 1, fault == Fault::EarlierTime ? 0.125 : 0.5, {0, fault == Fault::UndefinedWindow ? 2u : 0u});
    Body window_exit = f.body();
    window_exit.u32(0).f64(0.75);
    f.record(117, metric_value(window_exit, flag, 13).u32(0).u32(0).u8(1));
    if (fault == Fault::UndefinedCallSite) {
        f.event(111, 1, 1.0, {5});
    } else if (fault == Fault::ShortEvent) {
        // Leaves out the last field: 4 + 8 + 4 = 16 bytes where the full record above has 20.
        f.event(113, 1, 1.0, {0});
    } else {
        f.event(102, 1, 1.0);
    }
    // The length byte says 12, but after the type only 2 bytes follow, so 4 of 14 bytes are
    // present at the very end, offset 303.
    if (fault == Fault::CutShort) f.raw({12, 102, 0, 0});
    return f;
}

// Splits at newlines and drops them. A final newline adds no empty line, while empty lines in
// between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Writes bytes without the TraceFile class, for headers that its constructor would not produce.
void save_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The whole line must match, so extra text at its end counts as a difference.
bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

TEST(TvxDump, ListsHeaderAndDecodedRecordsAlikeInBothByteOrders) {
    ScratchDir dir("tvx_dump");
    // The same content in both byte orders, so whatever differs between the listings comes from
    // the decoding.
    merged_trace(kLittleEndianFlag).save(dir.file("le.tvx"));
    merged_trace(kBigEndianFlag).save(dir.file("be.tvx"));
    ToolResult le = dump(dir, {"le.tvx"});
    ToolResult be = dump(dir, {"be.tvx"});
    ASSERT_EQ(le.status, 0) << le.err;
    ASSERT_EQ(be.status, 0) << be.err;
    EXPECT_EQ(le.err, "");

    EXPECT_TRUE(has_line(le.out, "magic: \"TRAVEX\\0\"")) << le.out;
    EXPECT_TRUE(has_line(le.out, "version: 1.4")) << le.out;
    EXPECT_TRUE(has_line(le.out, "byte order: 1 (little-endian)")) << le.out;
    EXPECT_TRUE(has_line(be.out, "byte order: 2 (big-endian)")) << be.out;
    EXPECT_TRUE(has_line(le.out, "metrics: 1")) << le.out;

    EXPECT_TRUE(has_line(le.out, "kind: merged trace")) << le.out;
    EXPECT_TRUE(has_line(le.out, "definitions: this file")) << le.out;

    // Ids are shown with what the file's definitions give them.
    const char* expected[] = {
        "#0 @10 type 1 STRING len 10: id=0 continuations=0 text=\"main\"",
        "#2 @36 type 7 LOCATION len 20: id=0 machine=0 (not defined) node=0 (not defined) process=0 (not defined) "
        "thread=0",
        "#4 @80 type 9 REGION len 24: id=0 name=0 \"main\" file=-1 begin=1 end=9 description=-1",
        "#5 @106 type 15 CALL_SITE len 20: id=0 file=-1 line=5 region=0 \"main\" region2=-1",
        "#6 @128 type 11 COMMUNICATOR len 10: id=0 flag=0 bytes=1 members={0-1}",
        "#7 @140 type 18 TVX_MPI_WIN len 8: id=0 comm=0 (2 members)",
        "#8 @150 type 14 NUM_EVENT len 4: events=6",
        "#9 @156 type 13 END_OF_DEFINITIONS len 0:",
        "#10 @158 type 101 REGION_ENTER len 24: location=0 (process 0/thread 0) time=0.000000000 region=0 \"main\" "
        "metrics=[11]",
        "#11 @184 type 103 MESSAGE_SEND len 20: location=1 (process 1/thread 0) time=0.250000000 partner=0 (process "
        "0/thread 0) comm=0 (2 members)",
        // With m = 1 the fields behind the metric values move by 8 bytes.
        "#12 @206 type 105 COLLECTIVE len 28: location=0 (process 0/thread 0) time=0.500000000 metrics=[12] "
        "partner=-1 comm=0 (2 members)",
        "#14 @258 type 117 TVX_MPI_WINEXIT len 29: location=0 (process 0/thread 0) time=0.750000000 metrics=[13] "
        "window=0 (communicator 0) comm=0 (2 members) sync=1",
    };
    // The whole listing is added to each failure, since a single shifted field usually spoils
    // several lines at once.
    for (const char* line : expected) EXPECT_TRUE(has_line(le.out, line)) << "missing: " << line << "\n" << le.out;

    // Apart from the byte order the two listings are the same.
    std::vector<std::string> le_lines = lines_of(le.out), be_lines = lines_of(be.out);
    // Must stop the test on a difference, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(le_lines.size(), be_lines.size());
    // The file name and the byte order are the two lines that have to differ; they are skipped.
    for (size_t i = 0; i < le_lines.size(); ++i)
        if (le_lines[i].rfind("file:", 0) != 0 && le_lines[i].rfind("byte order:", 0) != 0) {
            EXPECT_EQ(le_lines[i], be_lines[i]);
        }
}

TEST(TvxDump, DecodesContinuationsAndLocationLessEventFiles) {
    ScratchDir dir("tvx_dump");
    // A string with one continuation, and a communicator of 2000 processes
    // whose bit vector needs an MPI_COMM_CNT record.
    TraceFile f(kBigEndianFlag);
    // The body is full at 4 + 1 + 250 = 255 bytes, so the text carries no terminating zero here;
    // it comes after "bc" in the continuation, which makes that 3 bytes long.
    f.record(1, f.body().u32(4).u8(1).text(std::string(250, 'a'), false));
    f.record(2, f.body().text("bc"));
    // 2000 processes need 2000 / 8 = 250 member bytes. The 246 that fit here cover ranks 0 to 1967
    // and are all zero, so this record lists no members.
    Body members = f.body().u32(2).u8(1).u32(250);
    members.zeros(246);
    f.record(11, members);
    Body rest = f.body();
    // The continuation goes on at rank 1968: two zero bytes reach up to 1983, 0xff sets 1984 to
    // 1991, and the lowest bit of the last byte is 1992.
    rest.u8(0).u8(0).u8(0xff).u8(0x01);  // ranks 1984 to 1991 and 1992
    f.record(19, rest);
    f.save(dir.file("defs.dfx"));
    ToolResult result = dump(dir, {"defs.dfx"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("type 2 STRING_CONTINUATION len 3: continuation 1/1 of string 4 text=\"bc\""), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("type 11 COMMUNICATOR len 255: id=2 flag=1 bytes=250 members={}"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("type 19 MPI_COMM_CNT len 4: continuation of communicator 2 members={1984-1992}"),
              std::string::npos)
        << result.out;

    // Events without location field: the first record is a region enter of
    // 12 + 8m bytes (m = 0 here).
    TraceFile events;
    // 8 bytes of time and 4 of region make 12. With a location the length would be 16 + 8m, which
    // no metric count makes equal to 12 + 8m, so the length alone tells the layouts apart.
    events.record(101, events.body().f64(1.5).u32(3));
    // Also lacks the location: 8 + 4 + 4 = 16 bytes. It starts at offset 24, after the header (10)
    // and the first record (14).
    events.record(103, events.body().f64(2.0).i32(-1).u32(1));
    events.save(dir.file("run.0.tvx"));
    result = dump(dir, {"run.0.tvx"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(has_line(result.out, "event location fields: absent")) << result.out;
    EXPECT_TRUE(has_line(result.out, "#0 @10 type 101 REGION_ENTER len 12: time=1.500000000 region=3 (not defined)"))
        << result.out;
    EXPECT_TRUE(has_line(result.out,
                         "#1 @24 type 103 MESSAGE_SEND len 16: time=2.000000000 partner=-1 comm=1 (not defined)"))
        << result.out;
    // A metric count given on the command line places the fields of an event
    // file whose metrics are defined elsewhere.
    TraceFile with_metrics;
    with_metrics.record(102, with_metrics.body().u32(0).f64(1.0));
    Body collective = with_metrics.body();
    // The words 7, 0 are one 64-bit metric value, low half first because TraceFile defaults to
    // little-endian. With a count of 0 the partner field would lie where the 7 is.
    collective.u32(0).f64(1.5).u32(7).u32(0).i32(-1).u32(2);
    with_metrics.record(105, collective);
    with_metrics.save(dir.file("run.1.tvx"));
    result = dump(dir, {"--metrics", "1", "run.1.tvx"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(has_line(result.out, "metrics: 1")) << result.out;
    EXPECT_TRUE(has_line(result.out,
                         "#1 @24 type 105 COLLECTIVE len 28: location=0 (not defined) time=1.500000000 metrics=[7] "
                         "partner=-1 comm=2 (not defined)"))
        << result.out;

    // Such events name no location to select by.
    result = dump(dir, {"--location", "0", "run.0.tvx"});
    // The selection is refused before anything is printed, rather than giving an empty listing
    // that looks like "no such events".
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "tvx_dump: 'run.0.tvx' holds events without location fields; --location cannot select among them\n");
}

TEST(TvxDump, SelectsEventsByLocationAndTimeWindow) {
    ScratchDir dir("tvx_dump");
    merged_trace(kLittleEndianFlag).save(dir.file("m.tvx"));
    // The events are records 10 to 15 at times 0, 0.25, 0.5, 0.5, 0.75 and 1, on locations 0, 1,
    // 0, 1, 0 and 1. Both ends of the time window are inclusive: 0.5 to 0.75 takes in 12, 13 and
    // 14. Options are given both as "--to=X" and as two words, and a negative time is valid and
    // selects nothing.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> indices;  // records listed, by their "#index" word
    } cases[] = {
        {{"--location", "1", "m.tvx"}, {"#11", "#13", "#15"}},
        {{"--from", "0.5", "--to=0.75", "m.tvx"}, {"#12", "#13", "#14"}},
        {{"--location=0", "--from", "0.25", "m.tvx"}, {"#12", "#14"}},
        {{"--to", "-1", "m.tvx"}, {}},
    };
    for (const auto& c : cases) {
        ToolResult result = dump(dir, c.args);
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> listed;
        // Takes the word up to the first blank of each line that begins with "#". The lists hold
        // no index below 10, so a selection must leave out the definition records too.
        for (const auto& line : lines_of(result.out))
            if (line.rfind("#", 0) == 0) listed.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(listed, c.indices) << result.out;
    }
}

TEST(TvxDump, SummaryCountsTypesAndComparesNumEvent) {
    ScratchDir dir("tvx_dump");
    merged_trace(kBigEndianFlag).save(dir.file("good.tvx"));
    merged_trace(kBigEndianFlag, Fault::NumEventCount).save(dir.file("bad.tvx"));
    ToolResult good = dump(dir, {"--summary", "good.tvx"});
    ASSERT_EQ(good.status, 0) << good.err;
    // The ten definition records include NUM_EVENT and the end-of-definitions record.
    EXPECT_TRUE(has_line(good.out, "records: 16 (10 definition records, 6 events)")) << good.out;
    EXPECT_TRUE(has_line(good.out, "     7  LOCATION                        2")) << good.out;
    EXPECT_TRUE(has_line(good.out, "   101  REGION_ENTER                    1")) << good.out;
    EXPECT_TRUE(has_line(good.out, "   117  TVX_MPI_WINEXIT                 1")) << good.out;
    EXPECT_TRUE(has_line(good.out, "NUM_EVENT: 6 (events present: 6, equal)")) << good.out;
    EXPECT_TRUE(has_line(good.out, "timestamps: 0.000000000 .. 1.000000000")) << good.out;

    ToolResult bad = dump(dir, {"--summary", "bad.tvx"});
    // The summary only reports a differing count and still exits with 0; turning it into a failure
    // is left to --check.
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_TRUE(has_line(bad.out, "NUM_EVENT: 5 (events present: 6, DIFFERENT)")) << bad.out;
}

TEST(TvxDump, CheckPassesASoundTraceAndNamesTheFirstFault) {
    ScratchDir dir("tvx_dump");
    for (uint8_t flag : {kLittleEndianFlag, kBigEndianFlag}) {
        merged_trace(flag).save(dir.file("sound.tvx"));
        ToolResult result = dump(dir, {"--check", "sound.tvx"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        // Compared as a whole, so a sound merged trace must give this single line and nothing
        // more, in either byte order.
        EXPECT_EQ(result.out, "sound.tvx: OK: 16 records, 6 events, timestamps 0.000000000 .. 1.000000000\n");
    }

    // Each text is a part of the expected line, with offsets that follow from the sizes in
    // merged_trace. For example, the definitions up to NUM_EVENT end at 156, where a second
    // NUM_EVENT, the first event or the end record comes to lie, depending on the fault.
    const struct {
        Fault fault;
        const char* named;
    } cases[] = {
        {Fault::NumEventCount, "FAULT: NUM_EVENT holds 5 but the file holds 6 events"},
        {Fault::SecondNumEvent, "(offset 156, type 14 NUM_EVENT): a second NUM_EVENT record (the first is at offset 150)"},
        {Fault::NoEndOfDefinitions, "FAULT at record 9 (offset 156, type 101 REGION_ENTER): event before the "
                                    "end-of-definitions record"},
        {Fault::DefinitionAfterEnd, "type 1 STRING): definition record after the end-of-definitions record at offset 156"},
        {Fault::SecondEndOfDefinitions,
         "type 13 END_OF_DEFINITIONS): a second end-of-definitions record (the first is at offset 156)"},
        {Fault::UndefinedRegion, "type 101 REGION_ENTER): region 7 is not defined"},
        {Fault::UndefinedLocation, "type 103 MESSAGE_SEND): location 4 is not defined"},
        {Fault::UndefinedPartner, "type 103 MESSAGE_SEND): partner location 9 is not defined"},
        {Fault::UndefinedComm, "type 103 MESSAGE_SEND): communicator 3 is not defined"},
        {Fault::UndefinedWindow, "type 113 RMA_PUT_AT_TARGET): window 2 is not defined"},
        {Fault::UndefinedCallSite, "type 111 CALL_SITE_ENTER): call site 5 is not defined"},
        {Fault::EarlierTime, "type 113 RMA_PUT_AT_TARGET): timestamp 0.125000000 is earlier than the previous "
                             "event's 0.500000000"},
        {Fault::CutShort, "FAULT: the file ends inside a record: 4 bytes at offset 303"},
        {Fault::MissingCommContinuation, "type 18 TVX_MPI_WIN): communicator 0 (record 6 at offset 128) still lacks "
                                         "member bytes, but this record is no MPI_COMM_CNT record"},
        {Fault::ShortEvent, "type 113 RMA_PUT_AT_TARGET): body of 16 bytes is too short for the layout of its type"},
    };
    for (const auto& c : cases) {
        // Every pass overwrites the same file, so the name in the report stays the same while the
        // fault changes.
        merged_trace(kBigEndianFlag, c.fault).save(dir.file("faulty.tvx"));
        ToolResult result = dump(dir, {"--check", "faulty.tvx"});
        EXPECT_EQ(result.status, 1) << c.named;
        EXPECT_NE(result.out.find(c.named), std::string::npos) << "expected: " << c.named << "\ngot: " << result.out;
        // One line means the check of a merged trace ends at its first fault, unlike the check of
        // per-process files, which goes on and counts them.
        EXPECT_EQ(lines_of(result.out).size(), 1u) << result.out;
    }
}

TEST(TvxDump, UnreadableFilesAndBadHeadersAreErrors) {
    ScratchDir dir("tvx_dump");
    std::vector<uint8_t> header = TraceFile().bytes();
    // Changes the X of the magic and keeps the length at 10, so the magic is the only thing wrong
    // with this file.
    header[5] = 'Y';
    save_bytes(dir.file("magic.tvx"), header);
    // These 6 bytes still contain the changed letter, yet the message expected below is about the
    // length: a file too short for a header must be reported as such.
    header.resize(6);
    save_bytes(dir.file("short.tvx"), header);
    TraceFile().save(dir.file("empty_ok.tvx"));
    // On POSIX systems a directory can be opened for reading and fails at the first read, hence
    // "cannot read" here and "cannot open" for the absent file.
    std::filesystem::create_directory(dir.file("folder"));
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"absent.tvx", "tvx_dump: cannot open 'absent.tvx': No such file or directory\n"},
        {"folder", "tvx_dump: cannot read 'folder': Is a directory\n"},
        {"magic.tvx",
         "tvx_dump: 'magic.tvx' is not a TRAVEX trace file: its header does not begin with the magic \"TRAVEX\\0\"\n"},
        {"short.tvx", "tvx_dump: 'short.tvx' is not a TRAVEX trace file: 6 bytes, shorter than the 10-byte header\n"},
    };
    for (const auto& c : cases) {
        // The empty string stands for the plain listing and is not passed on as an argument. All
        // three modes must give the same message and print nothing on standard output.
        for (const char* mode : {"", "--summary", "--check"}) {
            std::vector<std::string> args;
            if (*mode) args.push_back(mode);
            args.push_back(c.file);
            ToolResult result = dump(dir, args);
            EXPECT_EQ(result.status, 1) << c.file << " " << mode;
            EXPECT_EQ(result.err, c.message) << c.file << " " << mode;
            EXPECT_EQ(result.out, "") << c.file << " " << mode;
        }
    }
    // A header alone is a valid, empty trace; without a NUM_EVENT record it
    // is not a merged trace, and its check says what it was taken for.
    ToolResult empty = dump(dir, {"--summary", "empty_ok.tvx"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(has_line(empty.out, "records: 0 (0 definition records, 0 events)")) << empty.out;
    ToolResult check = dump(dir, {"--check", "empty_ok.tvx"});
    // Having neither events nor definitions is no fault, so the check passes with all its counts
    // at zero.
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out,
              "empty_ok.tvx (per-process definitions file): OK: 1 files, 0 records, 0 events, 0 faults, 0 warnings\n");
}

TEST(TvxDump, HelpVersionAndUsageErrors) {
    ScratchDir dir("tvx_dump");
    ToolResult help = dump(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 looks only at the very start, so the usage line must come first; the
    // rest of the help may change freely.
    EXPECT_EQ(help.out.rfind("Usage: tvx_dump [OPTION]... FILE\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    ToolResult version = dump(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tvx_dump (tvx_merge) 1.0.0\n");

    // Covers a missing file, an unknown option, two files, values that are no number or out of
    // range, an empty time window, modes that exclude each other, a value for an option that takes
    // none, and an option without its value. A location of -1 is refused, although -1 is accepted
    // as a time.
    const std::vector<std::string> bad[] = {
        {},
        {"--frobnicate", "x.tvx"},
        {"a.tvx", "b.tvx"},
        {"--location", "x", "a.tvx"},
        {"--location", "-1", "a.tvx"},
        {"--from", "later", "a.tvx"},
        {"--from", "2", "--to", "1", "a.tvx"},
        {"--summary", "--check", "a.tvx"},
        {"--summary", "--location", "1", "a.tvx"},
        {"--check=yes", "a.tvx"},
        {"--metrics", "256", "a.tvx"},
        {"a.tvx", "--to"},
    };
    for (const auto& args : bad) {
        ToolResult result = dump(dir, args);
        std::string shown;
        // Joins the arguments for the failure messages, as the rows have no names of their own.
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(result.status, 1) << shown;
        // The directory holds none of the files named in the table, so the hint shows that the
        // arguments are judged first; a missing file would give a "cannot open" message instead.
        EXPECT_NE(result.err.find("Try 'tvx_dump --help' for more information.\n"), std::string::npos)
            << shown << result.err;
        EXPECT_EQ(result.out, "") << shown;
    }
}

}  // namespace
