/*
 * Walks a definitions image twice through ImageFrames: first to count string and communicator
 * records, then to digest them. In the second walk a helper starts on the leading record and pulls
 * its continuations from the same frames, so the main loop resumes after the last one. Each helper
 * appends its entry only once its checks have passed, so a refusal ends the walk with the earlier
 * entries intact.
 */
#include "merge/definitions/definitions_digest.hpp"

#include <algorithm>

#include "merge/definitions/definition_frames.hpp"
#include "merge/definitions/hashing.hpp"
#include "merge/definitions/membership.hpp"
#include "record_io/byte_order.hpp"

namespace {

// The string record the frames stand on, with its continuations (taken from
// the frames); false when the pass would refuse it.
bool digest_string(ImageFrames& frames, std::string& assembled, DefinitionsDigest& digest) {
    // This also covers the read of body[4] below; a length of exactly 5 passes and gives an empty
    // text.
    if (frames.length < kLeadingPieceOffset) return false;
    // Kept now, since frames.next() overwrites the frame's fields.
    const size_t offset = frames.offset;
    const uint8_t* lead = frames.body + kLeadingPieceOffset;
    const size_t lead_length =
        piece_length(lead, std::min<size_t>(frames.length - kLeadingPieceOffset, kLeadingPieceMax));
    const uint32_t continuations = frames.body[4];
    std::string_view text(reinterpret_cast<const char*>(lead), lead_length);
    if (continuations > 0) {
        assembled.assign(text);
        // A leading piece under 250 bytes ends the text, but its continuations are still consumed
        // and checked, so the frames end up on the string's last record.
        bool open = lead_length == kLeadingPieceMax;
        for (uint32_t k = 0; k < continuations; ++k) {
            if (!frames.next() || !can_continue_string(frames.type)) return false;
            if (open) {
                const size_t length = piece_length(frames.body, std::min<size_t>(frames.length, kContinuationPieceMax));
                assembled.append(reinterpret_cast<const char*>(frames.body), length);
                open = length == kContinuationPieceMax;
            }
        }
        text = assembled;
    }
    digest.strings.push_back(
        DefinitionsDigest::Text{offset, hash_text(text), static_cast<uint32_t>(lead_length)});
    return true;
}

// The communicator record the frames stand on, with its continuations;
// false when the pass would refuse it.
bool digest_communicator(ImageFrames& frames, uint8_t byte_order, bool comm_flag_byte, std::vector<uint8_t>& bits,
                         std::string& key, DefinitionsDigest& digest) {
    const uint32_t n_offset = comm_flag_byte ? 5 : 4;
    if (frames.length < n_offset + 4) return false;
    const size_t offset = frames.offset;
    const uint32_t n = load_u32(frames.body + n_offset, byte_order);
    const uint32_t first = std::min(n, kFirstRecordPayloadMax);
    // With the flag byte the sum is at most 5 + 4 + 246 = 255, the largest length a record can
    // state.
    if (frames.length < n_offset + 4 + first) return false;
    const uint8_t* payload = frames.body + n_offset + 4;
    bits.assign(payload, payload + first);
    const size_t record_end = frames.end();
    // For n = 600 the pieces are 246, 255 and 99 bytes; for n up to 246 the loop does not run and
    // the span is 0.
    while (bits.size() < n) {
        if (!frames.next() || frames.type != kCommContinuation) return false;
        const uint32_t take = std::min(n - static_cast<uint32_t>(bits.size()), kContinuationPayloadMax);
        if (frames.length < take) return false;
        bits.insert(bits.end(), frames.body, frames.body + take);
    }
    encode_membership(bits.data(), bits.size(), key);
    // key_begin is the size of keys before this encoding is appended, so the append must come
    // after.
    digest.comms.push_back(DefinitionsDigest::Membership{offset, frames.end() - record_end,
                                                         static_cast<uint32_t>(digest.keys.size()),
                                                         static_cast<uint32_t>(key.size())});
    digest.keys += key;
    return true;
}

}  // namespace

void digest_definitions(const uint8_t* image, size_t size, uint64_t base, uint8_t byte_order, bool comm_flag_byte,
                        uint32_t process, DefinitionsDigest& digest, DigestScratch& scratch) {
    digest.clear();
    digest.process = process;
    digest.base = base;
    // Sized once, for as many entries as the image has records of the two
    // kinds.
    size_t strings = 0, comms = 0;
    // The counts are upper bounds, as the digest may stop early.
    for (ImageFrames count(image, size); count.next();) {
        strings += count.type == 1;
        comms += count.type == kCommRecord;
    }
    digest.strings.reserve(strings);
    digest.comms.reserve(comms);
    ImageFrames frames(image, size);
    while (frames.next()) {
        if (frames.type == 1) {
            if (!digest_string(frames, scratch.assembled, digest)) return;
        } else if (frames.type == kCommRecord) {
            if (!digest_communicator(frames, byte_order, comm_flag_byte, scratch.bits, scratch.encoded, digest)) return;
        }
    }
}
