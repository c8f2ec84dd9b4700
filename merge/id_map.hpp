// A 32-bit to 32-bit translation table with the translation rule of the merge:
// an id without an entry translates to 0. Small ids (the usual, dense case)
// live in an array, so a look-up is one bounds check and one load; others
// (-1, huge or scattered ids) in a hash table beside it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class IdMap {
public:
    // The stored value, or 0 for an id without an entry. (Adding the absent id
    // with value 0, as the rule says, is indistinguishable from not adding it:
    // the map is only ever read through this function.)
    uint32_t translate(uint32_t id) const {
        if (id < dense_.size()) return dense_[id];
        return translate_sparse(id);
    }

    void set(uint32_t id, uint32_t value) {
        // The usual case in the events pass: an entry set again.
        if (id < dense_.size() && dense_[id] != 0) [[likely]] {
            dense_[id] = value;
            return;
        }
        set_new(id, value);
    }

    size_t dense_size() const { return dense_.size(); }

    // Starts fetching the first `bytes` of the array into the caches, ahead
    // of a run of look-ups.
    void fetch(size_t bytes) const {
        const char* const begin = reinterpret_cast<const char*>(dense_.data());
        const size_t size = std::min(bytes, dense_.size() * sizeof(uint32_t));
        for (size_t at = 0; at < size; at += 64) __builtin_prefetch(begin + at);
    }

private:
    void set_new(uint32_t id, uint32_t value) {
        if (id < dense_.size()) {
            // A slot still holding 0 counts as a new entry (a repeated store
            // of 0 may count twice: the count only bounds the array's growth).
            if (dense_[id] == 0) ++entries_;
            dense_[id] = value;
            return;
        }
        // The array grows only while it stays proportional to the entries, so
        // a few huge ids cannot make it large.
        size_t limit = std::max<size_t>(kDenseFloor, 2 * (entries_ + 1) + kDenseFloor);
        if (id < limit) {
            size_t new_size = std::min(limit, std::max<size_t>(size_t{id} + 1, dense_.size() * 2));
            grow_dense(new_size);
            dense_[id] = value;
            ++entries_;
            return;
        }
        if (!sparse_) sparse_ = std::make_unique<std::unordered_map<uint32_t, uint32_t>>();
        if (sparse_->insert_or_assign(id, value).second) ++entries_;
    }

    static constexpr uint32_t kDenseFloor = 4096;

    uint32_t translate_sparse(uint32_t id) const {
        if (!sparse_) return 0;
        auto it = sparse_->find(id);
        return it == sparse_->end() ? 0 : it->second;
    }

    void grow_dense(size_t new_size) {
        dense_.resize(new_size, 0);
        if (!sparse_) return;
        // Entries the array now covers move into it.
        for (auto it = sparse_->begin(); it != sparse_->end();) {
            if (it->first < new_size) {
                dense_[it->first] = it->second;
                it = sparse_->erase(it);
            } else {
                ++it;
            }
        }
    }

    std::vector<uint32_t> dense_;
    std::unique_ptr<std::unordered_map<uint32_t, uint32_t>> sparse_;
    size_t entries_ = 0;
};
