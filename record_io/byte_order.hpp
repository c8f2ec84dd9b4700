// The one place where byte order is handled: a value is copied out of (or
// into) its bytes with memcpy and converted between the stored order and the
// host's. A byte-order flag of 2 means big-endian, any other value
// little-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

inline constexpr uint8_t kLittleEndianFlag = 1;
inline constexpr uint8_t kBigEndianFlag = 2;

inline bool flag_is_big_endian(uint8_t flag) { return flag == kBigEndianFlag; }
inline bool same_byte_order(uint8_t a, uint8_t b) { return flag_is_big_endian(a) == flag_is_big_endian(b); }
inline uint8_t host_byte_order_flag() {
    return std::endian::native == std::endian::big ? kBigEndianFlag : kLittleEndianFlag;
}

inline bool needs_swap(uint8_t flag) {
    return flag_is_big_endian(flag) != (std::endian::native == std::endian::big);
}

inline uint32_t load_u32(const uint8_t* bytes, uint8_t flag) {
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return needs_swap(flag) ? __builtin_bswap32(value) : value;
}

inline void store_u32(uint8_t* bytes, uint32_t value, uint8_t flag) {
    if (needs_swap(flag)) value = __builtin_bswap32(value);
    std::memcpy(bytes, &value, 4);
}

inline double load_f64(const uint8_t* bytes, uint8_t flag) {
    uint64_t raw;
    std::memcpy(&raw, bytes, 8);
    if (needs_swap(flag)) raw = __builtin_bswap64(raw);
    return std::bit_cast<double>(raw);
}

inline void store_f64(uint8_t* bytes, double value, uint8_t flag) {
    uint64_t raw = std::bit_cast<uint64_t>(value);
    if (needs_swap(flag)) raw = __builtin_bswap64(raw);
    std::memcpy(bytes, &raw, 8);
}
