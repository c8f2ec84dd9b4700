// Hash functors for the unification tables: texts and byte strings (looked up
// by view, so a look-up creates no key), id pairs and 4-tuples of ids; the
// hash of the texts of string records, and the table of 4-tuples of ids.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A strong 64-bit mixer (splitmix64 finaliser): packed ids differ in few bits.
inline uint64_t mix_bits(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline uint64_t pack_ids(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }

struct IdHash {
    size_t operator()(uint64_t key) const { return static_cast<size_t>(mix_bits(key)); }
};

// Transparent: tables keyed by std::string are searched with a string_view.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    size_t operator()(const std::string& text) const { return std::hash<std::string_view>{}(text); }
};

using IdQuad = std::array<uint32_t, 4>;

// Whether two 4-tuples are equal, in two 8-byte comparisons (the array's own
// comparison may call memcmp for its 16 bytes).
inline bool same_quad(const IdQuad& a, const IdQuad& b) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&a1, a.data() + 2, 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&b1, b.data() + 2, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

struct IdQuadHash {
    size_t operator()(const IdQuad& key) const {
        uint64_t h = mix_bits(pack_ids(key[0], key[1]));
        h = mix_bits(h ^ pack_ids(key[2], key[3]));
        return static_cast<size_t>(h);
    }
};

// Bytes of a text read as one number, in the machine's own order.
inline uint64_t load_word8(const char* at) {
    uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
}
inline uint64_t load_word4(const char* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Whether two texts of n bytes are equal, comparing 8 bytes at a time (the
// last word overlaps the one before it).
inline bool same_bytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (load_word8(a + i) != load_word8(b + i)) return false;
        return load_word8(a + n - 8) == load_word8(b + n - 8);
    }
    if (n >= 4) return load_word4(a) == load_word4(b) && load_word4(a + n - 4) == load_word4(b + n - 4);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The hash of a text's bytes, read 8 at a time: folded 128-bit products of
// the bytes and fixed odd constants. Texts up to 16 bytes take one product
// of two (overlapping) loads that cover every byte; the length is mixed in
// last. The value is the same for the same bytes on one machine.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t hash_text(std::string_view text) {
    constexpr uint64_t k0 = 0xa0761d6478bd642fULL;
    constexpr uint64_t k1 = 0xe7037ed1a0b428dbULL;
    constexpr uint64_t k2 = 0x8ebc6af09c88c6e3ULL;
    const char* p = text.data();
    const size_t n = text.size();
    uint64_t seed = k0;
    uint64_t a = 0, b = 0;
    if (n <= 16) {
        if (n >= 8) {
            a = load_word8(p);
            b = load_word8(p + n - 8);
        } else if (n >= 4) {
            a = load_word4(p);
            b = load_word4(p + n - 4);
        } else if (n > 0) {
            a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
                static_cast<uint8_t>(p[n - 1]);
        }
    } else {
        for (size_t i = 0; i + 16 < n; i += 16)
            seed = fold_multiply(load_word8(p + i) ^ k1, load_word8(p + i + 8) ^ seed);
        a = load_word8(p + n - 16);
        b = load_word8(p + n - 8);
    }
    return fold_multiply(fold_multiply(a ^ k1, b ^ seed) ^ k2, uint64_t{n} ^ k1);
}

// A hash of long byte strings (communicator bit vectors of thousands of
// bytes): four independent chains of the products hash_text takes, 64 bytes
// a step, so that the multiplications overlap; the tail and the length go
// through hash_text. Not the same value as hash_text.
inline uint64_t hash_long_bytes(const uint8_t* bytes, size_t n) {
    constexpr uint64_t k1 = 0xe7037ed1a0b428dbULL;
    uint64_t lanes[4] = {0xa0761d6478bd642fULL, 0x8ebc6af09c88c6e3ULL, 0x589965cc75374cc3ULL, 0x1d8e4e27c47d124fULL};
    const char* p = reinterpret_cast<const char*>(bytes);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        for (size_t lane = 0; lane < 4; ++lane) {
            const char* at = p + i + 16 * lane;
            lanes[lane] = fold_multiply(load_word8(at) ^ k1, load_word8(at + 8) ^ lanes[lane]);
        }
    }
    const uint64_t tail = hash_text(std::string_view(p + i, n - i));
    return fold_multiply(fold_multiply(lanes[0] ^ lanes[2], lanes[1] ^ k1) ^ lanes[3], tail ^ uint64_t{n});
}

// 4-tuples of ids -> global id, in a flat open-addressing table: a search
// reads one or two neighbouring slots, each holding its key and value.
class IdQuadTable {
public:
    // The value of the key, or, for a key not yet entered, `next` (which is
    // then entered); the flag tells whether the key was new.
    std::pair<uint32_t, bool> find_or_add(const IdQuad& key, uint32_t next) {
        const size_t hash = IdQuadHash{}(key);
        size_t i = hash & mask_;
        if (!slots_.empty()) {
            for (; slots_[i].value_plus_one != 0; i = (i + 1) & mask_)
                if (same_quad(slots_[i].key, key)) return {slots_[i].value_plus_one - 1, false};
        }
        if (2 * (count_ + 1) > slots_.size()) {
            grow();
            for (i = hash & mask_; slots_[i].value_plus_one != 0;) i = (i + 1) & mask_;
        }
        slots_[i] = Slot{key, next + 1};
        ++count_;
        return {next, true};
    }

    size_t size() const { return count_; }

    // Calls visit(key, value) for every entry, in no particular order.
    template <typename Visit>
    void for_each(Visit visit) const {
        for (const Slot& slot : slots_)
            if (slot.value_plus_one != 0) visit(slot.key, slot.value_plus_one - 1);
    }

private:
    struct Slot {
        IdQuad key{};
        uint32_t value_plus_one = 0;  // 0 for a free slot
    };

    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.value_plus_one == 0) continue;
            size_t i = IdQuadHash{}(slot.key) & mask_;
            while (slots_[i].value_plus_one != 0) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

// A set of 64-bit keys (ids and packed id pairs) in a flat open-addressing
// table: adding a key allocates nothing but the table's growth.
class IdSet {
public:
    // Enters the key; true when it was not in the set before.
    bool insert(uint64_t key) {
        if (key == kFree) [[unlikely]] {
            const bool added = !has_free_key_;
            has_free_key_ = true;
            return added;
        }
        const size_t hash = IdHash{}(key);
        size_t i = hash & mask_;
        if (!slots_.empty()) {
            for (; slots_[i] != kFree; i = (i + 1) & mask_)
                if (slots_[i] == key) return false;
        }
        if (2 * (count_ + 1) > slots_.size()) {
            grow();
            for (i = hash & mask_; slots_[i] != kFree;) i = (i + 1) & mask_;
        }
        slots_[i] = key;
        ++count_;
        return true;
    }

private:
    // The key that marks a free slot; the set holds it as a flag of its own.
    static constexpr uint64_t kFree = ~uint64_t{0};

    void grow() {
        std::vector<uint64_t> old(std::max<size_t>(64, 2 * slots_.size()), kFree);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const uint64_t key : old) {
            if (key == kFree) continue;
            size_t i = IdHash{}(key) & mask_;
            while (slots_[i] != kFree) i = (i + 1) & mask_;
            slots_[i] = key;
        }
    }

    std::vector<uint64_t> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
    bool has_free_key_ = false;
};
