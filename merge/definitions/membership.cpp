#include "merge/definitions/membership.hpp"

#include <cstring>

// Encoding: a sequence of segments, each opened by a varint header h.
// h = 2c + 1: a run of c copies of the single byte that follows;
// h = 2c:     c literal bytes follow.
// The encoder is deterministic (runs of at least kMinRun equal bytes become
// run segments, everything between them one literal segment), and decoding
// gives the bytes back, so the encoding is injective.

namespace {

constexpr size_t kMinRun = 4;

void put_varint(std::string& key, uint64_t value) {
    while (value >= 0x80) {
        key.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    key.push_back(static_cast<char>(value));
}

uint64_t get_varint(const std::string& key, size_t& at) {
    uint64_t value = 0;
    for (unsigned shift = 0; at < key.size() && shift < 64; shift += 7) {
        uint8_t byte = static_cast<uint8_t>(key[at++]);
        value |= uint64_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80)) break;
    }
    return value;
}

void put_literal(std::string& key, const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    put_varint(key, uint64_t{count} << 1);
    key.append(reinterpret_cast<const char*>(bytes), count);
}

}  // namespace

void encode_membership(const uint8_t* bytes, size_t n, std::string& key) {
    key.clear();
    size_t literal_start = 0;
    size_t i = 0;
    while (i < n) {
        // The run of bytes equal to bytes[i]: the vectors of a large run are
        // mostly long runs, passed over eight bytes at a time.
        size_t run_end = i + 1;
        const uint64_t pattern = 0x0101010101010101ULL * bytes[i];
        for (uint64_t word; run_end + 8 <= n; run_end += 8) {
            std::memcpy(&word, bytes + run_end, 8);
            if (word != pattern) break;
        }
        while (run_end < n && bytes[run_end] == bytes[i]) ++run_end;
        size_t run = run_end - i;
        if (run >= kMinRun) {
            put_literal(key, bytes + literal_start, i - literal_start);
            put_varint(key, (uint64_t{run} << 1) | 1);
            key.push_back(static_cast<char>(bytes[i]));
            literal_start = run_end;
        }
        i = run_end;
    }
    put_literal(key, bytes + literal_start, n - literal_start);
}

bool membership_matches(const std::string& key, const uint8_t* bytes, size_t n) {
    if (n == 0) return key.empty();  // (an empty vector's bytes may be a null pointer)
    size_t at = 0;
    size_t done = 0;
    while (at < key.size()) {
        const uint64_t header = get_varint(key, at);
        const uint64_t count = header >> 1;
        if (count > n - done) return false;
        const uint8_t* part = bytes + done;
        if (header & 1) {
            const uint8_t value = at < key.size() ? static_cast<uint8_t>(key[at++]) : 0;
            const uint64_t pattern = 0x0101010101010101ULL * value;
            size_t i = 0;
            for (; i + 8 <= count; i += 8) {
                uint64_t word;
                std::memcpy(&word, part + i, 8);
                if (word != pattern) return false;
            }
            for (; i < count; ++i)
                if (part[i] != value) return false;
        } else {
            // A literal cut short by the end of the key decodes to fewer bytes.
            const size_t available = key.size() - at < count ? key.size() - at : static_cast<size_t>(count);
            if (available != count) return false;
            if (available > 0 && std::memcmp(key.data() + at, part, available) != 0) return false;
            at += available;
        }
        done += static_cast<size_t>(count);
    }
    return done == n;
}

void decode_membership(const std::string& key, std::vector<uint8_t>& bytes) {
    bytes.clear();
    size_t at = 0;
    while (at < key.size()) {
        uint64_t header = get_varint(key, at);
        size_t count = static_cast<size_t>(header >> 1);
        if (header & 1) {
            uint8_t value = at < key.size() ? static_cast<uint8_t>(key[at++]) : 0;
            bytes.insert(bytes.end(), count, value);
        } else {
            size_t available = key.size() - at < count ? key.size() - at : count;
            bytes.insert(bytes.end(), key.begin() + static_cast<std::ptrdiff_t>(at),
                         key.begin() + static_cast<std::ptrdiff_t>(at + available));
            at += available;
        }
    }
}

std::vector<uint32_t> membership_members(const uint8_t* bytes, size_t n) {
    std::vector<uint32_t> members;
    for (size_t i = 0; i < n; ++i) {
        // Runs of empty bytes (most of a small group's vector in a large run)
        // are passed over eight at a time.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            if (word != 0) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned byte = bytes[i];
        while (byte != 0) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(byte));
            members.push_back(static_cast<uint32_t>(i * 8 + bit));
            byte &= byte - 1;
        }
    }
    return members;
}
