// Communicators matched by membership and order, their split records and
// member lists, the record form decided by the first event-trace file, and
// the communicator-scoped records.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "merge/definitions/membership.hpp"
#include "tests/definitions_harness_test.hpp"

using namespace defs_test;

namespace {

// The bit vector of a communicator record of the merged file, with its continuations.
std::vector<uint8_t> payload_at(const Merged& m, size_t index) {
    // The index must be that of a communicator record: a 4-byte id, a flag byte, the 4-byte length
    // of the whole vector, then its first bytes, at most 246. Joining stops at that length or at
    // the first record that is not of type 19. A vector of 600 bytes is put together from 246 +
    // 255 + 99.
    const TraceRecord& first = m.records[index];
    uint32_t n = u32(first, 5);
    std::vector<uint8_t> bits(first.body + 9, first.body + first.length);
    for (size_t i = index + 1; bits.size() < n && i < m.records.size() && m.records[i].type == 19; ++i)
        bits.insert(bits.end(), m.records[i].body, m.records[i].body + m.records[i].length);
    return bits;
}

std::vector<size_t> comm_record_indices(const Merged& m) {
    std::vector<size_t> result;
    for (size_t i = 0; i < m.records.size(); ++i)
        if (m.records[i].type == 11) result.push_back(i);
    return result;
}

}  // namespace

// The nth communicator with some membership in one process is the same as the nth with that
// membership in another. Process 0 defines a, b, a and gets 0, 1, 2. Process 1 defines a three
// times: the first two pair with 0 and 2, and the third has no partner, so it becomes the new
// communicator 3.
TEST(Communicators, MatchedByMembershipAndOrderWithinEachProcess) {
    const std::vector<uint8_t> a = members({0, 1}, 1), b = members({1, 5}, 1);
    TraceFile p0, p1;
    // Thread 1 is defined first, so process 0's thread-0 location is 1 and not 0. Confusing a rank
    // with a location would then show in the member lists below.
    p0.location_def(0, 0, 0, 0, 1).location_def(1, 0, 0, 0, 0);  // process 0's thread-0 location: 1
    communicator(p0, 10, a);
    communicator(p0, 11, b);
    communicator(p0, 12, a);
    p1.location_def(0, 0, 0, 1, 0);  // process 1: location 2
    communicator(p1, 20, a);
    communicator(p1, 21, a);
    communicator(p1, 22, a);

    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    EXPECT_EQ(m.process(0).comm_map.translate(10), 0u);
    EXPECT_EQ(m.process(0).comm_map.translate(11), 1u);
    EXPECT_EQ(m.process(0).comm_map.translate(12), 2u);
    EXPECT_EQ(m.process(1).comm_map.translate(20), 0u);
    EXPECT_EQ(m.process(1).comm_map.translate(21), 2u);
    EXPECT_EQ(m.process(1).comm_map.translate(22), 3u);

    // Written after every other definition, in global id order.
    EXPECT_EQ(m.types(), (std::vector<uint8_t>{7, 7, 7, 11, 11, 11, 11, 14, 13}));
    const std::vector<std::vector<uint8_t>> expected = {a, b, a, a};
    // The three location records come first, so communicator g is record 3 + g.
    for (uint32_t g = 0; g < 4; ++g) {
        const TraceRecord& r = m.records[3 + g];
        EXPECT_EQ(u32(r, 0), g);
        EXPECT_EQ(r.body[4], 0);  // no window exit names it
        EXPECT_EQ(payload_at(m, 3 + g), expected[g]);
    }
    // Members as locations; rank 5 has no location and becomes location 0.
    const auto& comm_members = m.registry().comm_members;
    ASSERT_EQ(comm_members.size(), 4u);
    EXPECT_EQ(comm_members[0], (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(comm_members[1], (std::vector<uint32_t>{2, 0}));
    EXPECT_EQ(comm_members[3], (std::vector<uint32_t>{1, 2}));
}

TEST(Communicators, EqualMembershipMeansEqualBytesAndLength) {
    TraceFile p0, p1;
    communicator(p0, 0, {0x03});
    communicator(p0, 1, {0x03, 0x00});  // trailing zero byte: another membership
    communicator(p0, 2, {});
    communicator(p1, 5, {});
    communicator(p1, 6, {0x03, 0x00});
    communicator(p1, 6, {0x03});  // a local id defined again: the later record counts
    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    EXPECT_EQ(m.of_type(11).size(), 3u);
    EXPECT_EQ(m.process(1).comm_map.translate(5), 2u);
    // Id 6 first stood for {0x03, 0x00}, global 1; its second definition moves it to {0x03},
    // global 0.
    EXPECT_EQ(m.process(1).comm_map.translate(6), 0u);
    EXPECT_TRUE(m.registry().comm_members[2].empty());
}

TEST(Communicators, BitVectorsSpanContinuationRecords) {
    // Record form decided by the first process's event-trace file alone.
    struct Case {
        uint8_t minor0, minor1;
        bool flag_byte;
    };
    // The minor versions of the two processes disagree on purpose. Both definitions files are
    // written in the form that the first one calls for: with the flag byte for minor 4 and 3,
    // without it for minor 2. Reading the second file by its own minor version would misplace the
    // length.
    for (const Case& c : {Case{4, 2, true}, Case{3, 2, true}, Case{2, 4, false}}) {
        // The sizes sit on the record limits: 246 bytes fill the first record, 247 need a
        // continuation, 501 = 246 + 255 fill that one exactly, and 502 need a second.
        for (uint32_t n : {0u, 1u, 246u, 247u, 501u, 502u, 600u}) {
            SCOPED_TRACE(testing::Message() << "minor " << int(c.minor0) << ", n " << n);
            std::vector<uint8_t> bits(n);
            // 37 is odd, so the byte values repeat only after 256 positions, and a lost or shifted
            // 255-byte piece changes the result.
            for (uint32_t i = 0; i < n; ++i) bits[i] = static_cast<uint8_t>(i * 37 + 1);
            TraceFile d0, d1;
            communicator(d0, 4, bits, c.flag_byte);
            d0.string_def(0, "after");
            communicator(d1, 9, bits, c.flag_byte);
            Merged m = merge({{TraceFile(kLittleEndianFlag, 1, c.minor0), d0},
                              {TraceFile(kLittleEndianFlag, 1, c.minor1), d1}});

            // The continuations were consumed by the handler: the string follows.
            EXPECT_EQ(m.records[0].type, 1);
            EXPECT_EQ(m.process(1).comm_map.translate(9), 0u);
            std::vector<size_t> comms = comm_record_indices(m);
            ASSERT_EQ(comms.size(), 1u);
            const TraceRecord& first = m.records[comms[0]];
            // The merged record has the flag byte even when the input had none, hence 9 leading
            // bytes in all three cases.
            EXPECT_EQ(first.length, 9 + std::min(n, 246u));
            EXPECT_EQ(u32(first, 5), n);
            EXPECT_EQ(payload_at(m, comms[0]), bits);
            size_t continuations = m.of_type(19).size();
            // Rounds up: 501 gives (255 + 254) / 255 = 1 and 502 gives 510 / 255 = 2. Small n is
            // handled apart because the unsigned subtraction would wrap around.
            EXPECT_EQ(continuations, n <= 246 ? 0u : (n - 246 + 254) / 255);
            size_t members = 0;
            for (uint8_t byte : bits) members += static_cast<size_t>(__builtin_popcount(byte));
            EXPECT_EQ(m.registry().comm_members[0].size(), members);
        }
    }
}

TEST(Communicators, MissingContinuationEndsTheRun) {
    const std::vector<uint8_t> bits(300, 0xFF);
    struct Case {
        const char* name;
        std::function<void(TraceFile&)> between;  // what comes where the continuation is due
    };
    // A window exit ends the run like a definition does, although the ordinary event at the end of
    // this test is passed over.
    const std::vector<Case> cases = {
        {"end of file", [](TraceFile&) {}},
        {"another definition", [](TraceFile& f) { f.string_def(0, "x"); }},
        {"window exit", [](TraceFile& f) { window_exit(f, 0, 1.0, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceFile p0;
        p0.record(11, p0.body().u32(1).u8(0).u32(300).zeros(246));
        c.between(p0);
        std::string err = merge_error({with_definitions(p0)});
        EXPECT_NE(err.find("TRAVEX: MPI_COMM_CNT record expected.\n"), std::string::npos) << err;
    }
    {
        // A continuation shorter than the bytes due names itself: the record
        // after the header and the 257-byte communicator record.
        TraceFile p0;
        // The record announces 300 bytes and holds 246, so 54 are due and the 40 below fall short.
        // It takes 2 + 9 + 246 = 257 bytes, which after a 10-byte header puts the next record at
        // offset 267.
        p0.record(11, p0.body().u32(1).u8(0).u32(300).zeros(246));
        p0.record(19, std::vector<uint8_t>(40, 0));
        std::string err = merge_error({with_definitions(p0)});
        EXPECT_NE(err.find(": type 19 at offset 267: MPI_COMM_CNT record shorter than the 54 bit-vector bytes due\n"),
                  std::string::npos)
            << err;
    }
    // Other events before the continuation are passed over.
    TraceFile p0;
    p0.record(11, p0.body().u32(1).u8(0).u32(300).zeros(246));
    p0.event(101, 0, 1.0, {5});
    p0.record(19, std::vector<uint8_t>(54, 0));
    Merged m = merge({with_definitions(p0)});
    EXPECT_EQ(m.of_type(11).size(), 1u);
}

TEST(Communicators, MembershipKeysStandForTheirBytes) {
    // A fixed seed gives the same vectors on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::set<std::string> vectors;  // the vectors' bytes
    std::set<std::string> keys;
    std::string key;
    std::vector<uint8_t> decoded;
    for (int i = 0; i < 3000; ++i) {
        size_t n = random() % 40;
        std::vector<uint8_t> bits(n);
        // Few byte values, so that runs of every length occur.
        for (uint8_t& byte : bits) byte = static_cast<uint8_t>(random() % 3 == 0 ? random() : (random() % 2) * 0xFF);
        encode_membership(bits.data(), bits.size(), key);
        decode_membership(key, decoded);
        ASSERT_EQ(decoded, bits);
        std::vector<uint32_t> set_bits;
        for (uint32_t bit = 0; bit < 8 * n; ++bit)
            if (bits[bit / 8] >> (bit % 8) & 1) set_bits.push_back(bit);
        ASSERT_EQ(membership_members(bits.data(), n), set_bits);
        // The key matches its own vector and no vector a byte apart from it.
        ASSERT_TRUE(membership_matches(key, bits.data(), bits.size()));
        std::vector<uint8_t> other = bits;
        // Repeating the last byte makes the final run one longer, so a comparison that ignored run
        // lengths would wrongly match.
        other.push_back(bits.empty() ? 0 : bits.back());
        ASSERT_FALSE(membership_matches(key, other.data(), other.size()));
        if (n > 0) {
            ASSERT_FALSE(membership_matches(key, bits.data(), n - 1));
            // Back to the original bytes; the next line then flips a single bit, leaving the
            // length equal.
            other.pop_back();
            other[random() % n] ^= static_cast<uint8_t>(1u << (random() % 8));
            ASSERT_FALSE(membership_matches(key, other.data(), other.size()));
        }
        // Short vectors can come up again and then rightly give the same key, so uniqueness is
        // checked just for vectors not seen before.
        if (vectors.insert(std::string(bits.begin(), bits.end())).second) {
            EXPECT_TRUE(keys.insert(key).second) << "two vectors, one key";
        }
    }
    // Long runs of empty bytes, passed over a word at a time, around members.
    std::vector<uint8_t> sparse(12500, 0);
    // Bits count from the lowest in each byte: 0x80 in byte 8 is member 8 * 8 + 7 = 71, 0x02 in
    // byte 9 is 73, and 0x40 in byte 12499 is 99992 + 6 = 99998.
    sparse[0] = 0x01;
    sparse[8] = 0x80;
    sparse[9] = 0x02;
    sparse[12499] = 0x40;
    EXPECT_EQ(membership_members(sparse.data(), sparse.size()), (std::vector<uint32_t>{0, 71, 73, 99998}));
    EXPECT_EQ(membership_members(sparse.data(), 16), (std::vector<uint32_t>{0, 71, 73}));
    // Covers bytes 10 to 12498, ending just before the last set byte, so reading past the given
    // length would find a member.
    EXPECT_TRUE(membership_members(sparse.data() + 10, 12489).empty());
    std::vector<uint8_t> world(12500, 0xFF);
    encode_membership(world.data(), world.size(), key);
    // 12500 equal bytes are stored as a run, so the key stays tiny however large the communicator
    // is.
    EXPECT_LT(key.size(), 8u);
}

// In the input a type 16 record starts with its local communicator. In the output it starts with a
// sequential id, followed by the global communicator, and the first record for a communicator
// wins. Process 1's id 8 has the membership of process 0's id 0, so its record is dropped; id 7 is
// new and gets 2.
TEST(ScopedRecords, OnePerGlobalCommunicatorWithSequentialIds) {
    const std::vector<uint8_t> a = members({0, 1}, 1), b = members({1}, 1);
    TraceFile p0, p1;
    communicator(p0, 0, a);
    p0.record(16, p0.body().u32(0).u32(0).u8(1))
        .record(16, p0.body().u32(kNone).u32(0).u8(2))
        .record(16, p0.body().u32(kNone).u32(0).u8(3));  // -1 again: dropped
    communicator(p1, 7, b);
    communicator(p1, 8, a);
    p1.record(16, p1.body().u32(8).u32(0).u8(4))  // communicator 0 again: dropped
        .record(16, p1.body().u32(7).u32(0).u8(5))
        .record(17, p1.body().u32(8).u32(3).u8(6))
        .record(17, p1.body().u32(kNone).u32(3).u8(7))
        .record(17, p1.body().u32(99).u32(3).u8(8))  // unknown communicator: 0
        .location_def(3, 0, 0, 1, 0);

    Merged m = merge({with_definitions(p0), with_definitions(p1)});
    std::vector<TraceRecord> scoped = m.of_type(16);
    ASSERT_EQ(scoped.size(), 3u);
    EXPECT_EQ(u32(scoped[0], 0), 0u);
    EXPECT_EQ(u32(scoped[0], 4), 0u);
    EXPECT_EQ(scoped[0].body[8], 1);
    EXPECT_EQ(u32(scoped[1], 0), 1u);
    EXPECT_EQ(u32(scoped[1], 4), kNone);
    EXPECT_EQ(u32(scoped[2], 0), 2u);
    EXPECT_EQ(u32(scoped[2], 4), 1u);  // communicator b
    EXPECT_EQ(scoped[2].body[8], 5);
    std::vector<TraceRecord> located = m.of_type(17);
    ASSERT_EQ(located.size(), 3u);
    // The first field is now the id of the type 16 record for the same communicator: 0 for
    // communicator 0, 1 for kNone, and 0 again for the unknown 99. Repeats are kept here, unlike
    // for type 16.
    EXPECT_EQ(u32(located[0], 0), 0u);
    EXPECT_EQ(u32(located[1], 0), 1u);
    EXPECT_EQ(u32(located[2], 0), 0u);
    for (const TraceRecord& r : located) EXPECT_EQ(u32(r, 4), 0u);
}
