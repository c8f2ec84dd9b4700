// The unified strings: text -> global string id, in a flat open-addressing
// table. Texts live one after another in one arena; each slot holds part of
// its text's hash beside the id, so a search compares bytes only for a text
// that very likely matches, and growing the table hashes no text again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "merge/definitions/hashing.hpp"

class StringTable {
public:
    static constexpr uint32_t kAbsent = 0xFFFFFFFFu;

    uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }

    // The text of a global id.
    std::string_view text(uint32_t id) const {
        const Entry& entry = entries_[id];
        return std::string_view(arena_.data() + entry.offset, entry.length);
    }
    bool text_is(uint32_t id, std::string_view text) const {
        const Entry& entry = entries_[id];
        return entry.length == text.size() && same_bytes(arena_.data() + entry.offset, text.data(), text.size());
    }

    // The id of the text (whose hash_text is `hash`), or kAbsent.
    uint32_t find(std::string_view text, uint64_t hash) const {
        if (slots_.empty()) return kAbsent;
        const uint32_t tag = tag_of(hash);
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot slot = slots_[i];
            if (slot.id_plus_one == 0) return kAbsent;
            if (slot.tag == tag && text_is(slot.id_plus_one - 1, text)) return slot.id_plus_one - 1;
        }
    }

    // Enters a text that find did not find, under the next id, and returns it.
    uint32_t add(std::string_view text, uint64_t hash) {
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        const uint32_t id = size();
        entries_.push_back(Entry{arena_.size(), static_cast<uint32_t>(text.size()), hash});
        arena_.append(text);
        place(id, hash);
        return id;
    }

private:
    struct Entry {
        size_t offset;  // in arena_
        uint32_t length;
        uint64_t hash;
    };
    struct Slot {
        uint32_t tag = 0;          // high half of the text's hash
        uint32_t id_plus_one = 0;  // 0 for a free slot
    };

    static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

    void place(uint32_t id, uint64_t hash) {
        size_t i = hash & mask_;
        while (slots_[i].id_plus_one != 0) i = (i + 1) & mask_;
        slots_[i] = Slot{tag_of(hash), id + 1};
    }

    void grow() {
        const size_t capacity = slots_.empty() ? 1024 : 2 * slots_.size();
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (uint32_t id = 0; id < size(); ++id) place(id, entries_[id].hash);
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    std::vector<Entry> entries_;  // global id -> its text in arena_
    std::string arena_;
};
