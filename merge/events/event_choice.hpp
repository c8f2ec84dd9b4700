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
// with NaN and empty heads last. Timestamps are kept as integers that sort as
// the doubles do (-0.0 made +0.0, NaN and empty heads above +infinity), in a
// tournament tree whose nodes hold the (key, process) of their subtree's
// winner: a change of one head replays its path in O(log n), one comparison
// and no indirection per level. The first non-empty head is tracked beside it
// (heads only ever become empty once, so it moves forward at most n times).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

class EventChoice {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // `count` heads, all empty.
    explicit EventChoice(size_t count = 0) { reset(count); }
    // The same again, keeping the storage for up to as many heads as before.
    void reset(size_t count);

    // Sets head i without reordering; call build() after the last load.
    void load(size_t i, bool present, double time) { set_head(i, present, time); }
    void build();

    // Changes head i (any head, though the merge changes only the one it took).
    void update(size_t i, bool present, double time) {
        const bool was_present = present_[i];
        set_head(i, present, time);
        head_changed(i, was_present, present);
    }

    // The same with the integer key of a head given directly (see key_of):
    // the slices of a round order their runs by such keys. No key stands for
    // NaN here.
    void load_key(size_t i, bool present, uint64_t key) { set_key(i, present, key); }
    void update_key(size_t i, bool present, uint64_t key) {
        const bool was_present = present_[i];
        set_key(i, present, key);
        head_changed(i, was_present, present);
    }

    // Timestamps as integers that sort as the doubles do (-0.0 made +0.0); NaN
    // sorts above everything else.
    static uint64_t key_of(double time) {
        if (time != time) return kLast;
        if (time == 0.0) time = 0.0;  // -0.0 ties with +0.0
        const uint64_t bits = std::bit_cast<uint64_t>(time);
        return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
    }

    // The process whose head the scan would choose, or kNone when every head
    // is empty.
    size_t choose() const {
        if (first_present_ >= count_) return kNone;
        if (nan_[first_present_]) return first_present_;  // a NaN first head stays the choice
        return process_of(nodes_[1]);
    }

private:
    // (key, process) as one 128-bit number, so that the order of the pair is
    // one integer comparison and the replay has no branch to mispredict
    // (comparing the key and breaking ties apart measured some 20% slower).
    using Node = unsigned __int128;
    static Node node(uint64_t key, uint64_t process) { return Node{key} << 64 | process; }
    static size_t process_of(Node n) { return static_cast<size_t>(static_cast<uint64_t>(n)); }

    static constexpr uint64_t kLast = ~uint64_t{0};  // NaN and empty heads

    void set_key(size_t i, bool present, uint64_t key) {
        present_[i] = present;
        nan_[i] = 0;
        nodes_[leaves_ + i] = node(present ? key : kLast, i);
    }

    void set_head(size_t i, bool present, double time) {
        present_[i] = present;
        nan_[i] = present && time != time;
        nodes_[leaves_ + i] = node(present ? key_of(time) : kLast, i);
    }

    void replay(size_t i) {
        size_t p = leaves_ + i;
        Node climbing = nodes_[p];
        while (p > 1) {
            const Node other = nodes_[p ^ 1];
            climbing = other < climbing ? other : climbing;
            p >>= 1;
            nodes_[p] = climbing;
        }
    }

    void head_changed(size_t i, bool was_present, bool present) {
        if (present && i < first_present_) first_present_ = i;
        if (!present && was_present && i == first_present_) advance_first_present();
        replay(i);
    }

    void advance_first_present() {
        while (first_present_ < count_ && !present_[first_present_]) ++first_present_;
    }

    size_t count_;
    size_t leaves_;             // power of two >= count_
    std::vector<Node> nodes_;   // node p (1..2*leaves_-1); leaves at leaves_ + i
    std::vector<uint8_t> present_;
    std::vector<uint8_t> nan_;  // present and NaN
    size_t first_present_;
};
