// Which process's pending event the merge takes next.
//
// The choice is that of a scan over the heads in process order: the first
// non-empty head is the candidate, and a later head replaces it only when its
// timestamp is strictly smaller. So ties go to the lowest process number and a
// NaN timestamp never replaces a candidate, nor is a NaN candidate replaced.
// Put differently: when the first non-empty head holds NaN it is the choice;
// otherwise the choice is the smallest non-NaN timestamp, lowest process
// number first, and NaN heads elsewhere are passed over.
//
// That second rule is a minimum under the order (timestamp, process number)
// with NaN and empty heads last, kept in a tournament tree whose nodes hold the
// winner of their subtree; a change of one head replays its path in O(log n).
// The first non-empty head is tracked beside it (heads only ever become empty
// once, so it moves forward at most n times). While the process just taken
// would win again with its next event (it beats the best of the subtree
// winners along its path), the tree is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class EventChoice {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // `count` heads, all empty.
    explicit EventChoice(size_t count);

    // Sets head i without reordering; call build() after the last load.
    void load(size_t i, bool present, double time);
    void build();

    // Changes head i (any head, though the merge changes only the one it took).
    void update(size_t i, bool present, double time);

    // The process whose head the scan would choose, or kNone when every head
    // is empty.
    size_t choose() const;

private:
    struct Head {
        double time = 0.0;
        bool present = false;
        bool timed = false;  // present and not NaN
    };

    bool beats(uint32_t a, uint32_t b) const;
    void set_head(size_t i, bool present, double time);
    void advance_first_present();
    void find_runner_up();

    size_t count_;
    size_t leaves_;                 // power of two >= count_
    std::vector<Head> heads_;       // leaves_ entries; those past count_ stay empty
    std::vector<uint32_t> winner_;  // node p (1..2*leaves_-1): winner of its subtree
    size_t first_present_;
    // Best of the subtree winners met along the overall winner's path, or
    // kNoRival when there is none (a single head).
    uint32_t runner_up_ = kNoRival;
    static constexpr uint32_t kNoRival = static_cast<uint32_t>(-1);
};
