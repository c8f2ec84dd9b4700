// A hash table with open addressing (linear probing, backward-shift erase) in
// one array of slots: a look-up hashes once and usually reads one cache line.
// The array grows by doubling while at most half full, so inserting allocates
// only while the table grows. Pointers to values stay valid until the next
// insert or erase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Spreads a 64-bit key over the low bits: one multiplication, whose high
// half (which every input bit reaches) is folded onto the low half.
inline uint64_t flat_mix(uint64_t h) {
    h *= 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 32);
}

// Key must be equality-comparable; Hash maps it to a 64-bit value whose low
// bits are well mixed. Value must be default-constructible and copyable.
template <class Key, class Value, class Hash>
class FlatTable {
public:
    size_t size() const { return size_; }

    Value* find(const Key& key) {
        if (size_ == 0) return nullptr;
        for (size_t i = Hash{}(key) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.used) return nullptr;
            if (slot.key == key) return &slot.value;
        }
    }

    const Value* find(const Key& key) const { return const_cast<FlatTable*>(this)->find(key); }

    // The value of the key, value-initialised and marked created when new.
    std::pair<Value*, bool> insert(const Key& key) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        size_t i = Hash{}(key) & mask_;
        for (;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.used) break;
            if (slot.key == key) return {&slot.value, false};
        }
        Slot& slot = slots_[i];
        slot.used = true;
        slot.key = key;
        slot.value = Value{};
        ++size_;
        return {&slot.value, true};
    }

    // Removes the key if present. Later keys of the probe run move back into
    // the gap, so that no run is broken and no tombstones are left.
    void erase(const Key& key) {
        if (size_ == 0) return;
        size_t i = Hash{}(key) & mask_;
        for (;; i = (i + 1) & mask_) {
            if (!slots_[i].used) return;
            if (slots_[i].key == key) break;
        }
        for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
            const size_t home = Hash{}(slots_[j].key) & mask_;
            // The slot at j may fill the gap at i unless its home lies
            // cyclically in (i, j].
            if (((j - home) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i].used = false;
        --size_;
    }

    // Calls f(key, value) for every entry, in slot order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& slot : slots_) {
            if (slot.used) f(slot.key, slot.value);
        }
    }

private:
    struct Slot {
        Key key{};
        Value value{};
        bool used = false;
    };

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (!slot.used) continue;
            size_t i = Hash{}(slot.key) & mask_;
            while (slots_[i].used) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
};
