// The definitions index of the companion tools: names and references by id
// from a file's definition records, in both byte orders and both
// communicator forms, and the faults of damaged records.
#include <gtest/gtest.h>

#include <string>

#include "record_io/trace_reader.hpp"
#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"
#include "tools/common/definitions_index.hpp"

namespace {

// The reader is closed before the index is returned, so the callers' lookups of names and
// communicators work on what the index holds after reading. The flag passed to the read tells
// whether communicator records carry a flag byte: true from format 1.3 on and for major versions
// above 1, false for 1.2.
DefinitionsIndex index_of(const ScratchDir& dir, const TraceFile& file, bool stop_at_end = false) {
    const std::string path = dir.file("defs.dfx");
    file.save(path);
    std::unique_ptr<TraceReader> reader = open_reader(path);
    EXPECT_TRUE(reader);
    DefinitionsIndex index;
    if (reader) index.read(*reader, reader->minor_version >= 3 || reader->major_version > 1, stop_at_end);
    close_reader(std::move(reader));
    return index;
}

// Turns a missing string into a printable word, so that an absent id fails a comparison with both
// values shown instead of dereferencing null.
std::string text_or_none(const DefinitionsIndex& index, uint32_t id) {
    const std::string* text = index.text(id);
    return text ? *text : "(none)";
}

// The parameter is the byte order flag the trace file is written with.
class DefinitionsIndexByteOrder : public testing::TestWithParam<uint8_t> {};

TEST_P(DefinitionsIndexByteOrder, KeepsWhatNamesAndReferencesNeed) {
    ScratchDir dir("definitions_index");
    TraceFile f(GetParam());
    // 509 characters, split where records fill up: id, count and 250 characters make a body of 255
    // bytes, the first continuation holds 255 more, and the second holds "tail".
    const std::string long_text = std::string(250, 'a') + std::string(255, 'b') + "tail";
    f.string_def(3, "solver_step");
    f.record(1, f.body().u32(4).u8(2).text(long_text.substr(0, 250), false));
    f.record(2, f.body().text(long_text.substr(250, 255), false));
    f.record(2, f.body().text("tail"));
    f.string_def(5, "solver.c");
    f.record(5, f.body().u32(1).u32(3));                            // process 1 "solver_step"
    f.record(6, f.body().u32(2).u32(1).u32(5));                     // thread 2 of process 1
    f.location_def(9, 0, 0, 1, 2);
    f.record(8, f.body().u32(7).u32(5));                            // file 7 "solver.c"
    f.record(9, f.body().u32(12).u32(3).u32(7).u32(10).u32(20).i32(-1));
    f.record(15, f.body().u32(2).u32(7).u32(11).u32(12).i32(-1));
    f.record(10, f.body().u32(0).u32(5).i32(-1));
    f.record(10, f.body().u32(4).u32(5).i32(-1));
    f.record(10, f.body().u32(4).u32(3).i32(-1));                   // same id again: still two metrics
    // The vector is 300 bytes long, of which 246 fit here after the 9 bytes of id, flag and
    // length. 0x05 sets members 0 and 2.
    f.record(11, f.body().u32(6).u8(1).u32(300).u8(0x05).zeros(245));
    f.record(102, f.body().u32(0).f64(1.0));                         // events are passed over
    // The remaining 54 bytes, joined to the communicator although an event lies between them. 0x80
    // in the last byte, number 299, sets member 299 * 8 + 7 = 2399.
    f.record(19, f.body().zeros(53).u8(0x80));
    f.record(18, f.body().u32(8).u32(6));
    f.record(12, f.body().f64(2.5).f64(-0.5));
    f.record(13, f.body());
    f.string_def(99, "after the end");
    f.record(101, f.body().u32(9).f64(0.0).u32(12));

    for (bool stop : {false, true}) {
        DefinitionsIndex index = index_of(dir, f, stop);
        EXPECT_EQ(index.fault_count(), 0u);
        EXPECT_EQ(text_or_none(index, 3), "solver_step");
        EXPECT_EQ(text_or_none(index, 4), long_text);
        // This string lies behind the end-of-definitions record, so it is found only when reading
        // goes on past that record.
        EXPECT_EQ(index.text(99) != nullptr, !stop);
        ASSERT_TRUE(index.region(12));
        EXPECT_EQ(*index.name(index.region(12)->name), "solver_step");
        EXPECT_EQ(index.region(12)->file, 7u);
        EXPECT_EQ(*index.name(index.file(7)->name), "solver.c");
        // The -1 written as the description reads back as kNoId, and looking up that id gives null
        // rather than a name.
        EXPECT_EQ(index.region(12)->description, kNoId);
        EXPECT_EQ(index.name(kNoId), nullptr);
        ASSERT_TRUE(index.location(9));
        EXPECT_EQ(index.location(9)->process, 1u);
        EXPECT_EQ(index.location(9)->thread, 2u);
        // The thread id comes first, then the process. Swapping them finds nothing, which shows
        // that a thread is keyed by the pair.
        ASSERT_TRUE(index.thread(2, 1));
        EXPECT_EQ(index.thread(1, 2), nullptr);
        EXPECT_EQ(index.process(1)->name, 3u);
        EXPECT_EQ(index.call_site(2)->region, 12u);
        EXPECT_EQ(index.call_site(2)->second_region, kNoId);
        EXPECT_EQ(index.metric_count(), 2u);
        EXPECT_EQ(index.metric(4)->name, 5u);  // the first definition of an id holds
        const DefinitionsIndex::Communicator* comm = index.communicator(6);
        ASSERT_TRUE(comm);
        EXPECT_EQ(comm->flag, 1);
        EXPECT_EQ(comm->members.size(), 300u);
        EXPECT_TRUE(comm->has_member(0));
        EXPECT_TRUE(comm->has_member(2));
        EXPECT_FALSE(comm->has_member(1));
        EXPECT_TRUE(comm->has_member(299 * 8 + 7));
        // Member 2400 is the first one past the 300 bytes; asking for it gives false.
        EXPECT_FALSE(comm->has_member(300 * 8));
        EXPECT_EQ(comm->member_count(), 3u);
        EXPECT_EQ(index.window(8)->comm, 6u);
        ASSERT_EQ(index.clock_offsets().size(), 1u);
        EXPECT_EQ(index.clock_offsets()[0].local_time, 2.5);
        EXPECT_EQ(index.clock_offsets()[0].offset, -0.5);
        EXPECT_GT(index.end_of_definitions_offset(), 0);
        EXPECT_EQ(index.region(13), nullptr);
        EXPECT_EQ(index.location(0), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, DefinitionsIndexByteOrder, testing::Values(kLittleEndianFlag, kBigEndianFlag));

TEST(DefinitionsIndex, ReadsTheCommunicatorOfFilesBeforeVersion1_3WithoutFlagByte) {
    ScratchDir dir("definitions_index_old");
    TraceFile f(kLittleEndianFlag, 1, 2);
    // Id, length 1, then 0x06 for members 1 and 2. Were a flag byte expected, the length would be
    // read one byte late, as 0x06000000.
    f.record(11, f.body().u32(0).u32(1).u8(0x06));
    DefinitionsIndex index = index_of(dir, f);
    ASSERT_TRUE(index.communicator(0));
    EXPECT_EQ(index.communicator(0)->member_count(), 2u);
    EXPECT_TRUE(index.communicator(0)->has_member(1));
}

struct DamageCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*spoil)(TraceFile&);
    uint64_t offset;  // of the faulty record, counted from the end of the header
    // A record cut by the end of the file is noted with type 0; the other cases expect the type of
    // the record that is short or lacks its continuations.
    uint8_t type;
    const char* words;  // part of the fault text
};

TEST(DefinitionsIndex, NotesEachDamagedRecordWithItsOffsetAndType) {
    const DamageCase cases[] = {
        {"short region", [](TraceFile& f) { f.record(9, f.body().u32(1).u32(2)); }, 0, 9, "too short"},
        {"string continuations missing",
         [](TraceFile& f) { f.record(1, f.body().u32(1).u8(2).text(std::string(250, 'x'), false)); }, 0, 1,
         "announces 2 continuation records, but the file ends after 0"},
        {"communicator continuation missing",
         [](TraceFile& f) {
             // 250 bytes are announced and 246 given, so 4 are due from a continuation. The
             // location that follows instead must not take the blame: the fault keeps the
             // communicator's offset and type.
             f.record(11, f.body().u32(0).u8(0).u32(250).zeros(246));
             f.record(7, f.body().u32(0).u32(0).u32(0).u32(0).u32(0));
         },
         0, 11, "no MPI_COMM_CNT record"},
        {"record cut short", [](TraceFile& f) { f.raw({20, 9, 1, 2}); }, 0, 0, "ends inside a record"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("definitions_index_damage");
        TraceFile f;
        f.string_def(0, "ok");
        // Taken after the "ok" string is added, so offset 0 in a case means the first record that
        // its function appends.
        const uint64_t start = f.bytes().size();
        c.spoil(f);
        DefinitionsIndex index = index_of(dir, f);
        // One damage gives exactly one fault, and the string read before it stays available.
        ASSERT_EQ(index.fault_count(), 1u);
        EXPECT_EQ(index.faults()[0].offset, start + c.offset);
        EXPECT_EQ(index.faults()[0].type, c.type);
        EXPECT_NE(index.faults()[0].what.find(c.words), std::string::npos) << index.faults()[0].what;
        EXPECT_EQ(text_or_none(index, 0), "ok");
    }
    // The record after a missing communicator continuation is still taken.
    ScratchDir dir("definitions_index_after");
    TraceFile f;
    // Picks the communicator case by its position, so reordering the table would change what is
    // tested here.
    cases[2].spoil(f);
    EXPECT_TRUE(index_of(dir, f).location(0));
}

}  // namespace
