// Hash functors for the unification tables: texts and byte strings (looked up
// by view, so a look-up creates no key), id pairs and 4-tuples of ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

struct IdQuadHash {
    size_t operator()(const IdQuad& key) const {
        uint64_t h = mix_bits(pack_ids(key[0], key[1]));
        h = mix_bits(h ^ pack_ids(key[2], key[3]));
        return static_cast<size_t>(h);
    }
};
