// A 32-bit to 32-bit translation table with the translation rule of the merge:
// an id without an entry translates to 0. Small ids (the usual, dense case)
// live in an array, so a look-up is one bounds check and one load; others
// (-1, huge or scattered ids) in a hash table beside it. A table whose ids
// are all below kInlineIds (most processes define a location or a few
// communicators) keeps its entries in the table object itself.
//
// Tables that are no longer changed can be shared: IdMapSharing gives equal
// tables one copy of their entries (the processes of one run mostly define
// the same regions in the same order, so their tables are equal). A shared
// table reads as before; a store into it first makes the table a copy of
// its own.
//
// A table being filled can also follow an earlier one: it reads the earlier
// table's entries, up to the last id stored into it, for as long as every
// store gives an id the earlier table's value, in id order; the first other
// store makes it a table of its own, holding the entries it had been given.
// A table whose stores were the earlier table's entries, all of them, thus
// ends up sharing that table's copy without ever having had one of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

class IdMapSharing;

class IdMap {
public:
    IdMap() = default;
    IdMap(const IdMap&) = delete;
    IdMap& operator=(const IdMap&) = delete;
    IdMap(IdMap&& other) noexcept { take(other); }
    IdMap& operator=(IdMap&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }

    // The stored value, or 0 for an id without an entry. (Adding the absent id
    // with value 0, as the rule says, is indistinguishable from not adding it:
    // the map is only ever read through this function.)
    uint32_t translate(uint32_t id) const {
        if (id < dense_size_) return dense_data_[id];
        return translate_sparse(id);
    }

    void set(uint32_t id, uint32_t value) {
        // The usual cases: an entry set again (in the events pass), or set
        // within the array of a table of its own.
        if (id < dense_size_ && !shared_) [[likely]] {
            if (dense_data_[id] == 0 && !inline_) ++entries_->count;
            dense_data_[id] = value;
            return;
        }
        // The usual case in the definitions pass: a following table given
        // the followed table's next entry (see follows).
        if (following_ && id == dense_size_ && id < entries_->dense.size() && dense_data_[id] == value &&
            value != 0) {
            dense_size_ = id + 1;
            return;
        }
        set_new(id, value);
    }

    size_t dense_size() const { return dense_size_; }

    // Ids below this fit in the table object itself.
    static constexpr uint32_t kInlineIds = 4;

    // The id -1 (no definition) translates to -1 unless a store gives it
    // another value, without an entry of its own: a table that every
    // process has from its opening on holds no memory until it is used.
    void keep_none() { none_to_none_ = true; }

    // Starts fetching the first `bytes` of the array into the caches, ahead
    // of a run of look-ups.
    void fetch(size_t bytes) const {
        const char* const begin = reinterpret_cast<const char*>(dense_data_);
        const size_t size = std::min(bytes, dense_size_ * sizeof(uint32_t));
        for (size_t at = 0; at < size; at += 64) __builtin_prefetch(begin + at);
    }

    // Whether the entries are another table's too (see IdMapSharing).
    bool is_shared() const { return shared_; }
    // The same for every table that shares one copy of entries (a table
    // holding its entries itself shares them with none); nullptr for a table
    // without entries.
    const void* entries_identity() const {
        if (inline_) return small_;
        return entries_.get();
    }
    // Calls visit(id, value) for every entry with a value other than 0 (an
    // entry of 0 reads as no entry): those of the array in id order, then the
    // others in no particular order.
    template <typename Visit>
    void for_each_entry(Visit visit) const {
        if (inline_) {
            for (uint32_t id = 0; id < kInlineIds; ++id)
                if (small_[id] != 0) visit(id, small_[id]);
            return;
        }
        if (!entries_) return;
        const size_t dense_end = following_ ? dense_size_ : entries_->dense.size();
        for (size_t id = 0; id < dense_end; ++id)
            if (entries_->dense[id] != 0) visit(static_cast<uint32_t>(id), entries_->dense[id]);
        if (following_) return;
        for (const auto& [id, value] : entries_->sparse)
            if (value != 0) visit(id, value);
    }
    // Drops every entry and the memory that held them.
    void clear() { *this = IdMap(); }

    // Makes this table, which has no entries yet, follow `earlier` (see
    // above). `earlier` is read-only from now on: a store into it first
    // makes it a copy of its own.
    void follow(IdMap& earlier) {
        if (entries_ || inline_ || !earlier.entries_ || earlier.following_) return;
        // (Usually set already: the earlier table may be read beside the
        // pass, so it is not written again.)
        if (!earlier.shared_) earlier.shared_ = true;
        entries_ = earlier.entries_;
        shared_ = true;
        following_ = true;
        dense_data_ = entries_->dense.data();
        dense_size_ = 0;
    }
    // Ends following: the table shares the earlier table's entries when it
    // was given all of them, and has a copy of its own of those it was given
    // otherwise. True in the first case.
    bool stop_following() {
        if (!following_) return false;
        const Entries& e = *entries_;
        const bool whole = e.sparse.empty() && zeros(e.dense, dense_size_, e.dense.size());
        if (!whole) {
            take_followed();
            return false;
        }
        following_ = false;
        view();
        return true;
    }

private:
    friend class IdMapSharing;

    struct Entries {
        std::vector<uint32_t> dense;
        std::unordered_map<uint32_t, uint32_t> sparse;
        size_t count = 0;
        const IdMapSharing* kept_by = nullptr;  // the sharing that keeps this copy, if any
    };

    void set_new(uint32_t id, uint32_t value) {
        if (following_) {
            if (follows(id, value)) return;
            take_followed();
        }
        if (shared_) make_own();
        if (!entries_) {
            if (id < kInlineIds) {
                small_[id] = value;
                if (!inline_) {
                    inline_ = true;
                    dense_data_ = small_;
                    dense_size_ = kInlineIds;
                }
                return;
            }
            entries_ = std::make_shared<Entries>();
            if (inline_) take_inline();
        }
        Entries& e = *entries_;
        if (id < e.dense.size()) {
            // A slot still holding 0 counts as a new entry (a repeated store
            // of 0 may count twice: the count only bounds the array's growth).
            if (e.dense[id] == 0) ++e.count;
            e.dense[id] = value;
            return;
        }
        // The array grows only while it stays proportional to the entries, so
        // a few huge ids cannot make it large.
        // (Nor beyond the largest size the view's 32-bit size can hold.)
        size_t limit = std::max<size_t>(kDenseFloor, 2 * (e.count + 1) + kDenseFloor);
        limit = std::min<size_t>(limit, kLargestDense);
        if (id < limit) {
            size_t new_size = std::min(limit, std::max<size_t>(size_t{id} + 1, e.dense.size() * 2));
            grow_dense(e, new_size);
            e.dense[id] = value;
            ++e.count;
            return;
        }
        if (e.sparse.insert_or_assign(id, value).second) ++e.count;
    }

    static constexpr uint32_t kDenseFloor = 4096;
    static constexpr size_t kLargestDense = 0xFFFFFFFFu;

    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    uint32_t translate_sparse(uint32_t id) const {
        if (entries_ && !following_ && !entries_->sparse.empty()) {
            auto it = entries_->sparse.find(id);
            if (it != entries_->sparse.end()) return it->second;
        }
        return id == kNone && none_to_none_ ? kNone : 0;
    }

    void grow_dense(Entries& e, size_t new_size) {
        e.dense.resize(new_size, 0);
        // Entries the array now covers move into it.
        for (auto it = e.sparse.begin(); it != e.sparse.end();) {
            if (it->first < new_size) {
                e.dense[it->first] = it->second;
                it = e.sparse.erase(it);
            } else {
                ++it;
            }
        }
        view();
    }

    static bool zeros(const std::vector<uint32_t>& dense, size_t from, size_t to) {
        for (size_t id = from; id < to; ++id)
            if (dense[id] != 0) return false;
        return true;
    }

    // Whether the table, following, still reads as the earlier table's
    // first entries after this store; if so, the store is done.
    // (While following, the entries given are the array's first
    // dense_size_.)
    bool follows(uint32_t id, uint32_t value) {
        const std::vector<uint32_t>& dense = entries_->dense;
        if (id < dense_size_) return dense[id] == value;
        // A store of 0 beyond the entries given reads as no entry, as before.
        if (value == 0) return true;
        if (id >= dense.size() || dense[id] != value || !zeros(dense, dense_size_, id)) return false;
        dense_size_ = id + 1;
        return true;
    }

    // Stops following with a table of its own holding the entries read so
    // far. Its array starts as large as the followed table's (the rest
    // empty): the stores to come are most likely of the same ids.
    void take_followed() {
        auto own = std::make_shared<Entries>();
        const std::vector<uint32_t>& dense = entries_->dense;
        own->dense.assign(dense.size(), 0);
        std::copy(dense.begin(), dense.begin() + static_cast<std::ptrdiff_t>(dense_size_), own->dense.begin());
        for (const uint32_t value : own->dense) own->count += value != 0;
        entries_ = std::move(own);
        shared_ = false;
        following_ = false;
        view();
    }

    // The entries held in the table object move into the array of the
    // entries just made for the table.
    void take_inline() {
        Entries& e = *entries_;
        e.dense.assign(small_, small_ + kInlineIds);
        for (uint32_t& value : small_) {
            e.count += value != 0;
            value = 0;
        }
        inline_ = false;
        view();
    }

    // A copy of the shared entries that this table alone changes.
    void make_own() {
        entries_ = std::make_shared<Entries>(*entries_);
        entries_->kept_by = nullptr;
        shared_ = false;
        view();
    }

    void take(IdMap& other) {
        entries_ = std::move(other.entries_);
        shared_ = other.shared_;
        none_to_none_ = other.none_to_none_;
        following_ = other.following_;
        inline_ = other.inline_;
        std::copy(other.small_, other.small_ + kInlineIds, small_);
        dense_data_ = inline_ ? small_ : other.dense_data_;
        dense_size_ = other.dense_size_;
        other.shared_ = false;
        other.none_to_none_ = false;
        other.following_ = false;
        other.inline_ = false;
        std::fill(other.small_, other.small_ + kInlineIds, 0u);
        other.dense_data_ = nullptr;
        other.dense_size_ = 0;
    }

    void view() {
        dense_data_ = entries_ ? entries_->dense.data() : nullptr;
        dense_size_ = entries_ ? static_cast<uint32_t>(entries_->dense.size()) : 0;
    }

    uint32_t* dense_data_ = nullptr;
    // The ids below this read dense_data_: the array's size, or while
    // following the ids of the followed table's entries given so far.
    uint32_t dense_size_ = 0;
    bool shared_ = false;
    bool none_to_none_ = false;
    bool following_ = false;  // entries_ is the followed table's
    bool inline_ = false;     // the entries are small_ (and entries_ is null)
    std::shared_ptr<Entries> entries_;
    uint32_t small_[kInlineIds] = {};
};

// The tables handed to share() so far, each distinct content once: a table
// equal to one handed before gives up its entries and reads that one's.
// (Equal: the same entries. Slots of the array that hold 0 read as no entry,
// so an array's empty end is not part of its content.)
class IdMapSharing {
public:
    // Makes the table share the entries of an equal table handed before; a
    // table unlike every earlier one is kept as the copy later ones may
    // share. The table may still be changed afterwards (it then becomes a
    // copy of its own again). True when an earlier table's entries were taken.
    bool share(IdMap& map) {
        // A table that was given all of a kept table's entries reads that one's.
        if (map.stop_following() && map.entries_->kept_by == this) {
            ++shared_;
            return true;
        }
        if (!map.entries_) return false;
        const IdMap::Entries& entries = *map.entries_;
        if (entries.kept_by == this) return false;  // a kept copy itself
        const size_t used = used_size(entries.dense);
        const uint64_t key = hash_of(entries, used);
        if (2 * (kept_.size() + 1) > slots_.size()) grow();
        size_t i = key & mask_;
        for (; slots_[i].index_plus_one != 0; i = (i + 1) & mask_) {
            if (slots_[i].hash != key) continue;
            const std::shared_ptr<IdMap::Entries>& kept = kept_[slots_[i].index_plus_one - 1];
            if (used_size(kept->dense) == used &&
                std::equal(entries.dense.begin(), entries.dense.begin() + static_cast<std::ptrdiff_t>(used),
                           kept->dense.begin()) &&
                kept->sparse == entries.sparse) {
                map.entries_ = kept;
                map.shared_ = true;
                map.view();
                ++shared_;
                return true;
            }
        }
        // Kept as handed, and read-only from now on for every sharer.
        map.entries_->kept_by = this;
        kept_.push_back(map.entries_);
        slots_[i] = Slot{key, static_cast<uint32_t>(kept_.size())};
        map.shared_ = true;
        return false;
    }

    // Tables that took an earlier table's entries, and distinct contents kept.
    size_t shared_count() const { return shared_; }
    size_t distinct_count() const { return kept_.size(); }

private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t index_plus_one = 0;  // in kept_; 0 for a free slot
    };

    static size_t used_size(const std::vector<uint32_t>& dense) {
        size_t used = dense.size();
        while (used > 0 && dense[used - 1] == 0) --used;
        return used;
    }

    static uint64_t mix(uint64_t x) {
        x ^= x >> 31;
        x *= 0x7fb5d329728ea185ULL;
        x ^= x >> 27;
        x *= 0x81dadef4bc2dd44dULL;
        return x ^ (x >> 33);
    }
    // One multiply per two entries: tables are hashed once per process.
    static uint64_t hash_of(const IdMap::Entries& entries, size_t used) {
        constexpr uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
        const std::vector<uint32_t>& dense = entries.dense;
        uint64_t h = used * kOdd;
        size_t i = 0;
        for (; i + 2 <= used; i += 2) h = (h ^ ((uint64_t{dense[i + 1]} << 32) | dense[i])) * kOdd;
        if (i < used) h = (h ^ dense[i]) * kOdd;
        // The order of the hash table's entries is not part of the content.
        uint64_t scattered = 0;
        for (const auto& [id, value] : entries.sparse) scattered += mix((uint64_t{id} << 32) | value);
        return mix(h ^ scattered);
    }

    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.index_plus_one == 0) continue;
            size_t i = slot.hash & mask_;
            while (slots_[i].index_plus_one != 0) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    // The kept copies, and a flat open-addressing table of them by hash.
    std::vector<std::shared_ptr<IdMap::Entries>> kept_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t shared_ = 0;
};
