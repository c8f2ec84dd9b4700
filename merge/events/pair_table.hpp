// A map from a pair of 32-bit ids, (high, low), to a small value: here a
// location and a window. Each low id may have a range of high ids (the
// locations its window lies on) whose pairs live in one array, a range after
// the other, so that a look-up is one load and the entries take no more room
// than the pairs; other pairs (ids outside the ranges, or ranges beyond the
// array's budget) live in a hash table beside it.
//
// The array comes zeroed from the system and only the pages a run touches are
// ever backed by memory. So a value's all-zero bytes must be its empty state,
// and a pair found in the array is never "absent": callers treat the empty
// value as they treat a missing one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "merge/events/flat_table.hpp"

template <class Value>
class PairTable {
    static_assert(std::is_trivially_copyable_v<Value>, "the array is zeroed, not constructed");

public:
    // At most this many array entries; pairs of ranges beyond it are hashed.
    static constexpr size_t kMaxDense = size_t{1} << 24;

    // Keeps the pairs (first + i, low), i < count, of ranges[low] = (first,
    // count) in the array from now on. Only for an empty table; if the memory
    // is refused, the table stays hashed.
    void make_dense(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
        std::vector<Range> kept(ranges.size());
        size_t total = 0;
        for (size_t low = 0; low < ranges.size(); ++low) {
            const auto [first, count] = ranges[low];
            if (count == 0 || total + count > kMaxDense) continue;
            kept[low] = {first, count, total};
            total += count;
        }
        if (total == 0) return;
        void* memory = std::calloc(total, sizeof(Value));
        if (!memory) return;
        dense_.reset(static_cast<Value*>(memory));
        ranges_ = std::move(kept);
    }

    Value* find(uint32_t high, uint32_t low) {
        if (Value* value = in_array(high, low)) return value;
        if (hashed_.size() == 0) return nullptr;
        return hashed_.find(key(high, low));
    }

    // The value of the pair, created empty if new.
    Value& insert(uint32_t high, uint32_t low) {
        if (Value* value = in_array(high, low)) return *value;
        return *hashed_.insert(key(high, low)).first;
    }

private:
    static uint64_t key(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }
    struct Hash {
        uint64_t operator()(uint64_t k) const { return flat_mix(k); }
    };
    struct Free {
        void operator()(Value* p) const { std::free(p); }
    };

    struct Range {
        uint32_t first = 0;
        uint32_t count = 0;
        size_t base = 0;  // of its first pair in the array
    };

    Value* in_array(uint32_t high, uint32_t low) {
        if (low >= ranges_.size()) return nullptr;
        const Range& range = ranges_[low];
        const uint32_t at = high - range.first;  // wraps below the range
        return at < range.count ? &dense_[range.base + at] : nullptr;
    }

    std::unique_ptr<Value[], Free> dense_;
    std::vector<Range> ranges_;  // per low id
    FlatTable<uint64_t, Value, Hash> hashed_;
};
