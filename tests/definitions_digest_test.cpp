// The digest of a definitions file's image: string texts and communicator
// memberships found across their continuation records, and the digest
// stopping short of the first record the pass would refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge/definitions/definitions_digest.hpp"
#include "merge/definitions/hashing.hpp"
#include "merge/definitions/membership.hpp"
#include "record_io/trace_reader.hpp"
#include "tests/trace_builder.hpp"

namespace {

// Hands over the image without its header, so offsets in the digest count from the first record,
// and the header length goes in as the base. The 7 is an arbitrary process number that the first
// test expects back.
DefinitionsDigest digest_of(const TraceFile& file, bool comm_flag_byte = true) {
    const std::vector<uint8_t>& bytes = file.bytes();
    DefinitionsDigest digest;
    digest_definitions(bytes.data() + kHeaderLength, bytes.size() - kHeaderLength, kHeaderLength,
                       file.flag(), comm_flag_byte, 7, digest);
    return digest;
}

// A communicator record of local id `id` with the vector `bits`, its
// continuations after it.
void add_communicator(TraceFile& file, uint32_t id, const std::vector<uint8_t>& bits, bool flag_byte = true) {
    Body first = file.body();
    first.u32(id);
    if (flag_byte) first.u8(0);
    first.u32(static_cast<uint32_t>(bits.size()));
    // 246 is what a 255-byte body leaves after id, flag byte and length. It stays 246 without the
    // flag byte, when the body is one byte shorter.
    const size_t lead = std::min<size_t>(bits.size(), 246);
    std::vector<uint8_t> body = first.bytes();
    body.insert(body.end(), bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(lead));
    file.record(11, body);
    // Does not run for vectors of up to 246 bytes, so an empty one is a single record of length 0.
    for (size_t at = lead; at < bits.size(); at += 255) {
        const size_t end = std::min(bits.size(), at + 255);
        file.record(19, std::vector<uint8_t>(bits.begin() + static_cast<std::ptrdiff_t>(at),
                                             bits.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

// Uses the library's own encoder, so the tests check that the bytes were gathered correctly, not
// how a key is formed.
std::string key_of(const std::vector<uint8_t>& bits) {
    std::string key;
    encode_membership(bits.data(), bits.size(), key);
    return key;
}

}  // namespace

TEST(DefinitionsDigest, TextsAndMembershipsAcrossContinuations) {
    TraceFile file;
    const std::string long_text = std::string(250, 'x') + "the rest";
    // Id 2 and a count of one continuation. These 5 bytes and the first 250 characters fill the
    // 255-byte body; "the rest" is not written to the file.
    std::vector<uint8_t> lead = file.body().u32(2).u8(1).bytes();
    lead.insert(lead.end(), long_text.begin(), long_text.begin() + 250);
    std::vector<uint8_t> world(700, 0xFF);
    // Breaks the run of equal bytes, so the expected key depends on a byte's position as well as
    // on the length.
    world[3] = 0x5A;
    // The continuation: a region record, whose body is read as a piece.
    const std::vector<uint8_t> region = file.body().u32(0).u32(1).bytes();
    file.string_def(1, "main");
    // Taken before the record is added, so it is where the record will start, counted from the end
    // of the header.
    const size_t long_offset = file.bytes().size() - kHeaderLength;
    file.record(1, lead)
        .event(101, 0, 1.0)  // an event between a string and its continuation is passed over
        .record(9, region);
    const size_t comm_offset = file.bytes().size() - kHeaderLength;
    add_communicator(file, 0, world);
    file.string_def(3, "after");
    add_communicator(file, 1, {0x03});

    const DefinitionsDigest digest = digest_of(file);
    EXPECT_EQ(digest.process, 7u);
    EXPECT_EQ(digest.base, kHeaderLength);
    ASSERT_EQ(digest.strings.size(), 3u);
    EXPECT_EQ(digest.strings[0].offset, 0u);
    EXPECT_EQ(digest.strings[0].lead_length, 4u);
    EXPECT_EQ(digest.strings[0].hash, hash_text("main"));
    // The continuation's piece ends at its first NUL: the region id's low
    // byte.
    EXPECT_EQ(digest.strings[1].offset, long_offset);
    EXPECT_EQ(digest.strings[1].lead_length, 250u);
    // The region body starts with a zero byte, so its piece is empty and the text is just the 250
    // characters of the first record.
    EXPECT_EQ(digest.strings[1].hash, hash_text(std::string(250, 'x')));
    EXPECT_EQ(digest.strings[2].hash, hash_text("after"));

    ASSERT_EQ(digest.comms.size(), 2u);
    EXPECT_EQ(digest.comms[0].offset, comm_offset);
    EXPECT_EQ(digest.key(digest.comms[0]), key_of(world));
    // 700 bytes: 246 in the record, 255 + 199 in two continuations.
    EXPECT_EQ(digest.comms[0].span, (2u + 255) + (2u + 199));
    EXPECT_EQ(digest.key(digest.comms[1]), key_of({0x03}));
    EXPECT_EQ(digest.comms[1].span, 0u);
}

TEST(DefinitionsDigest, WithoutTheFlagByteTheLengthFollowsTheId) {
    TraceFile file(1, 2);
    // The 300 bytes need a continuation of 54, so a length read one byte off would also spoil the
    // joining.
    add_communicator(file, 4, std::vector<uint8_t>(300, 0x0F), false);
    const DefinitionsDigest digest = digest_of(file, false);
    ASSERT_EQ(digest.comms.size(), 1u);
    EXPECT_EQ(digest.key(digest.comms[0]), key_of(std::vector<uint8_t>(300, 0x0F)));
}

TEST(DefinitionsDigest, StopsBeforeARecordThePassWouldRefuse) {
    struct Case {
        const char* what;
        void (*damage)(TraceFile&);
    };
    // The sizes miss by little: 4 bytes hold a string id but no count, 8 are one short of the
    // length field's end, 9 zeros stand where 10 bytes are announced, and 53 where 300 - 246 = 54
    // are due. The string with count 2 is followed by "beyond" and then a communicator record,
    // which cannot continue a string.
    const Case cases[] = {
        {"string body without its continuation count", [](TraceFile& f) { f.record(1, {0, 0, 0, 0}); }},
        {"string continuation missing at the end",
         [](TraceFile& f) { f.record(1, f.body().u32(5).u8(2).text("cut")); }},
        {"string continued by a communicator record",
         [](TraceFile& f) { f.record(1, f.body().u32(5).u8(1).text("cut")).record(11, f.body().zeros(9)); }},
        {"communicator record without its length", [](TraceFile& f) { f.record(11, f.body().zeros(8)); }},
        {"communicator record shorter than its first bytes",
         [](TraceFile& f) { f.record(11, f.body().u32(0).u8(0).u32(10).zeros(9)); }},
        {"continuation of another kind",
         [](TraceFile& f) { f.record(11, f.body().u32(0).u8(0).u32(300).zeros(246)).string_def(9, "x"); }},
        {"continuation shorter than its due",
         [](TraceFile& f) { f.record(11, f.body().u32(0).u8(0).u32(300).zeros(246)).record(19, f.body().zeros(53)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceFile file;
        file.string_def(0, "before");
        add_communicator(file, 0, {0x01});
        // Intact records stand on both sides of the damage. Those before it must be in the digest,
        // and those after it must not, even though they are well formed.
        c.damage(file);
        file.string_def(1, "beyond");
        add_communicator(file, 1, {0x02});
        const DefinitionsDigest digest = digest_of(file);
        ASSERT_EQ(digest.strings.size(), 1u);
        EXPECT_EQ(digest.strings[0].hash, hash_text("before"));
        ASSERT_EQ(digest.comms.size(), 1u);
        EXPECT_EQ(digest.key(digest.comms[0]), key_of({0x01}));
    }
}
