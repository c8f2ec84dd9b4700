// The work on one process's definitions that needs nothing but the bytes of
// its definitions file: the records framed, the texts of string records and
// the member bit vectors of communicator records located (across their
// continuation records) and hashed, each membership put in its compact
// encoding. Digests are made side by side, off the pass's thread, from the
// image of a definitions file in memory; the pass then unifies the process
// in process order with look-ups alone.
//
// A digest covers the records from the start of the image up to the first
// string or communicator record it cannot vouch for (one the pass would
// refuse, or cut short by the end of the image); the pass handles the
// records beyond as it does without a digest, and so meets every fault
// where it lies, with its own message.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/trace_record.hpp"

// String records: the text's leading piece starts at body offset 5 (after
// the local id and the number of continuation records) and holds at most
// 250 bytes; each continuation record holds a piece of at most 255 bytes.
// Only a piece of full length is continued by the next one.
inline constexpr uint32_t kLeadingPieceOffset = 5;
inline constexpr size_t kLeadingPieceMax = 250;
inline constexpr size_t kContinuationPieceMax = 255;

// The length of a piece: up to its first NUL, at most `limit` bytes. Eight
// bytes are tested at a time: (v - 0x01..01) & ~v & 0x80..80 has its lowest
// set bit in the first zero byte of v (read in little-endian order).
inline size_t piece_length(const uint8_t* bytes, size_t limit) {
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHighs = 0x8080808080808080ULL;
        for (; i + 8 <= limit; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            const uint64_t zeros = (word - kOnes) & ~word & kHighs;
            if (zeros != 0) return i + static_cast<size_t>(std::countr_zero(zeros)) / 8;
        }
    }
    for (; i < limit; ++i)
        if (bytes[i] == 0) return i;
    return limit;
}

// Continuation records are written unchanged after a new string. Records of
// the kinds the merged file's own structure is made of (communicator records
// and their continuations, NUM_EVENT, end of definitions, events) would break
// that structure there, so they cannot continue a string.
inline bool can_continue_string(uint8_t type) {
    return type != kCommRecord && type != kCommContinuation && type != kEndOfDefinitions &&
           type != kNumEventRecord && type < kFirstEventType;
}

// Communicator records: the first record carries at most 246 bit-vector
// bytes, each MPI_COMM_CNT continuation at most 255.
inline constexpr uint32_t kFirstRecordPayloadMax = 246;
inline constexpr uint32_t kContinuationPayloadMax = 255;

// Records of the definitions pass: definitions and TVX_MPI_WINEXIT events.
inline constexpr uint8_t kWindowExitEvent = 117;
constexpr bool is_definition_pass_record(uint8_t type) { return type < kFirstEventType || type == kWindowExitEvent; }

struct DefinitionsDigest {
    // A string record: its text (the leading piece's length, the whole
    // text's hash).
    struct Text {
        uint64_t offset;       // of the record's length byte in the image
        uint64_t hash;         // hash_text of the whole text, continuations included
        uint32_t lead_length;  // bytes of the text within the string record itself
    };
    // A communicator record: its membership, encoded (see membership.hpp).
    struct Membership {
        uint64_t offset;     // of the record's length byte in the image
        uint64_t span;       // bytes after the record up to the end of its last continuation
        uint32_t key_begin;  // the encoding, in keys
        uint32_t key_length;
    };
    // String, file, region or call-site records whose definitions had been
    // unified already when the image was digested (see
    // definitions_resolution.hpp): the translations the pass's handlers
    // would enter for them. Consecutive records of one type whose local ids
    // follow each other and whose global ids rise or fall by one from
    // record to record (as the processes of a run mostly number the same
    // definitions) share one entry: local + k translates to global + k *
    // step for k below count.
    struct Resolved {
        uint32_t local;   // the first record's local id
        uint32_t global;  // the global id it translates to
        uint16_t count;   // records
        uint8_t type;     // the records' type: which table takes the translations
        int8_t step;      // 1 or -1
    };
    // Consecutive resolved records: the pass enters their translations and
    // steps over their bytes without reading them.
    struct ResolvedRun {
        uint64_t begin;        // image offset where the run starts (after the pass's record before it)
        uint64_t end;          // image offset after its last record
        uint64_t last_record;  // image offset of its last record
        uint32_t first;        // its first entry of `resolved`
        uint32_t count;        // its entries
        uint32_t strings;      // string records in it
        uint32_t records;      // records in it
    };

    uint32_t process = 0;
    // The file offset of the image's first byte: a record at image offset o
    // lies at file offset base + o.
    uint64_t base = 0;
    std::vector<Text> strings;      // in the order of their records
    std::vector<Membership> comms;  // in the order of their records
    std::string keys;
    // Made where the image is read ahead of the pass, never sent elsewhere.
    std::vector<Resolved> resolved;  // in the order of their records
    std::vector<ResolvedRun> runs;   // in image order

    std::string_view key(const Membership& comm) const {
        return std::string_view(keys).substr(comm.key_begin, comm.key_length);
    }
    // Empties the digest, keeping its memory for the next one.
    void clear() {
        strings.clear();
        comms.clear();
        keys.clear();
        resolved.clear();
        runs.clear();
    }

};

// Room a digest is made in, kept from one digest to the next by a caller
// that makes many.
struct DigestScratch {
    std::string assembled;      // a string's text, from its pieces
    std::vector<uint8_t> bits;  // a communicator's bit vector
    std::string encoded;        // its encoding
};

// Digests the records of a definitions file from file offset `base` on (the
// records after the header: kHeaderLength), given as `image` (`size` bytes,
// in the byte order `byte_order`). `comm_flag_byte`:
// communicator records carry the flag byte (format 1.3 on). `process` is the
// process the file belongs to (it is kept for the caller: the digest itself
// depends on the bytes alone).
void digest_definitions(const uint8_t* image, size_t size, uint64_t base, uint8_t byte_order, bool comm_flag_byte,
                        uint32_t process, DefinitionsDigest& digest, DigestScratch& scratch);
inline void digest_definitions(const uint8_t* image, size_t size, uint64_t base, uint8_t byte_order,
                               bool comm_flag_byte, uint32_t process, DefinitionsDigest& digest) {
    DigestScratch scratch;
    digest_definitions(image, size, base, byte_order, comm_flag_byte, process, digest, scratch);
}
