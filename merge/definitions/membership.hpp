// Communicator memberships: member bit vectors (bit i of the vector, bit i mod 8
// of byte i / 8, stands for process i) and their compact table keys.
//
// A run of many processes gives vectors of many bytes that are mostly runs of
// 0x00 or 0xFF, and every communicator's vector is kept until the end of the
// definitions. The key is a run-length encoding of the exact bytes: equal
// vectors (same bytes, same length) give equal keys and different vectors
// different ones, so the key stands for the vector in every comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Replaces `key` with the encoding of the n bytes.
void encode_membership(const uint8_t* bytes, size_t n, std::string& key);
// Whether `key` encodes exactly these n bytes (as decode_membership would
// give them back), compared without decoding: a run is checked 8 bytes at a
// time, a literal with one memcmp.
bool membership_matches(const std::string& key, const uint8_t* bytes, size_t n);
// Replaces `bytes` with the vector that `key` encodes.
void decode_membership(const std::string& key, std::vector<uint8_t>& bytes);
// The process numbers whose bits are set, in ascending order.
std::vector<uint32_t> membership_members(const uint8_t* bytes, size_t n);
