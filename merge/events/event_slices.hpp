// Merging a round of events in slices, side by side in tasks on the pool.
//
// Taking the smallest head again and again, from streams that need not be
// sorted, orders the events by (greatest key taken from their process so far,
// process number), an event waiting behind an earlier, later-stamped event of
// its own process and then going right after it. That key, carried by every
// read event, never falls within a process: so the events of a round (a part
// of every stream, all of them before a common bound in that order) can be cut
// at any keys into slices, each merged on its own, and the slices written one
// after the other give the order of the whole. Only a NaN timestamp breaks
// this (a NaN head is taken as soon as every process before its own is over);
// the caller starts over then, with every round one slice merged by the scan's
// own rule (merge_scanned).
//
// A round of many segments is merged in two steps. Groups of consecutive
// segments are merged first, side by side, each over the whole round into a
// run of its own, the bytes copied and rebased; then every slice merges its
// part of each group's run. Ties between groups go to the earlier group,
// which holds the earlier processes, so the order is the same. From then on
// the round's blocks are read no more: they are refilled while the slices
// are merged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "environment/task_pool.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/events/event_streams.hpp"

// (key, process) as one number: the order of the merge.
using SliceKey = unsigned __int128;
inline SliceKey slice_key(uint64_t key, uint64_t process) { return SliceKey{key} << 64 | process; }

// How many of a process's events (consecutive, so their keys never fall) come
// before `bound` in the merge's order.
inline uint32_t events_before(const DecodedEvent* events, uint32_t count, uint64_t process, SliceKey bound) {
    const DecodedEvent* end = std::partition_point(
        events, events + count, [&](const DecodedEvent& e) { return slice_key(e.key, process) < bound; });
    return static_cast<uint32_t>(end - events);
}

// A run of one process's events within one of its blocks, all of it in the round.
struct SliceSegment {
    const DecodedEvent* events;
    const uint8_t* bytes;
    uint32_t count;
    uint32_t process;
    uint8_t byte_order;  // of the process's records
};

// An event of a group's merged run. Its bytes, rebased, follow those of the
// event before it in the group's bytes. Twelve bytes, as a round keeps one
// for each of its events.
struct GroupedEvent {
    uint32_t key_low;
    uint32_t key_high;
    uint16_t size : 15;
    uint16_t created : 1;
    uint8_t type;
    uint8_t byte_order;

    uint64_t key() const { return uint64_t{key_high} << 32 | key_low; }
};
static_assert(sizeof(GroupedEvent) == 12);

// An event as a merge copies it.
struct SliceEvent {
    const uint8_t* frame;  // its written bytes
    double time;           // its corrected time, if the bytes are not rebased yet
    uint16_t size;
    uint8_t type;
    uint8_t created;
    uint8_t byte_order;
};

// An event of a slice that the window handling looks at.
struct WindowEntry {
    uint64_t records_before;  // records of the slice before it
    double rebased;           // its rebased time
    uint32_t offset;          // of its written bytes within the slice
    uint32_t location;        // its recording location
    uint32_t region;          // for region enters, and where known for the others: the current region
    uint16_t size;            // written bytes (the created event, if any, and the event)
    uint8_t type;             // the type as read
    uint8_t created;          // 1: the bytes begin with the created event
    uint8_t byte_order;       // of the event's record
    uint8_t region_known;     // 1: the slice entered `region` at the location before this event
};

// A merged slice: its events' written bytes, rebased, the events of it the
// window handling looks at, and the current region of every location that
// entered one in the slice, as the slice leaves it. Region enters are entries
// of their own only at locations beyond the slices' table.
struct alignas(64) SliceOutput {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
    uint64_t records = 0;
    std::vector<WindowEntry> windows;
    std::vector<std::pair<uint32_t, uint32_t>> regions;  // (location, region)
    // With the window handling in parts: the indices of the windows at each
    // part's locations (location % parts), in order.
    std::vector<std::vector<uint32_t>> part_windows;
};

// A merge reads each run's entries and bytes in order, but too many runs at
// a time for the hardware to see it: each run fetches ahead (of its head, so
// possibly beyond its end: the address is only computed, never read).
inline void fetch_ahead(const void* at, size_t bytes) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + bytes));
}
inline constexpr size_t kEntriesAhead = 8;
inline constexpr size_t kBytesAhead = 256;

// Events at .. end - 1 of a segment, as one run of a merge.
struct SegmentRun {
    static constexpr bool kRebased = false;
    const DecodedEvent* events;
    const uint8_t* bytes;
    uint32_t at;
    uint32_t end;
    uint32_t process;
    uint8_t byte_order;

    uint64_t key() const { return events[at].key; }
    bool advance() {
        fetch_ahead(events + at, kEntriesAhead * sizeof(DecodedEvent));
        if (++at == end) return false;
        fetch_ahead(bytes + events[at].offset, 64);
        return true;
    }
    SliceEvent event() const {
        const DecodedEvent& e = events[at];
        return {bytes + e.offset, e.time, e.size, e.type, e.created, byte_order};
    }
};

// Events at .. end - 1 of a group's merged run, and their bytes from `bytes`
// on, as one run of a slice.
struct GroupRun {
    static constexpr bool kRebased = true;
    const GroupedEvent* at;
    const GroupedEvent* end;
    const uint8_t* bytes;

    uint64_t key() const { return at->key(); }
    bool advance() {
        bytes += at->size;
        fetch_ahead(at, kEntriesAhead * sizeof(GroupedEvent));
        fetch_ahead(bytes, kBytesAhead);
        return ++at < end;
    }
    SliceEvent event() const {
        return {bytes, 0.0, at->size, at->type, static_cast<uint8_t>(at->created), at->byte_order};
    }
};

// A place in a group's run: events and bytes before it.
struct GroupCut {
    size_t events;
    size_t bytes;
};

// A group's merged run: its events and their bytes, and the runs and choice
// that merge it, kept from round to round. Groups are merged side by side:
// each on cache lines of its own.
struct alignas(64) GroupStorage {
    std::unique_ptr<GroupedEvent[]> events;
    size_t event_capacity = 0;
    std::unique_ptr<uint8_t[]> bytes;
    size_t byte_capacity = 0;
    std::vector<SegmentRun> runs;
    EventChoice choice;
};

// What a slice keeps from one round to the next: the runs and the choice
// among them, and the table of the regions entered within the slice.
struct alignas(64) SliceScratch {
    std::vector<SegmentRun> segment_runs;
    std::vector<GroupRun> group_runs;
    EventChoice choice;
    // Location -> 1 + the index of its entry in the slice's regions, 0 while
    // it entered none in the slice (all 0 between slices).
    std::vector<uint32_t> entered;
};

// A process's events still to merge in a round merged by the scan's rule: the
// rest of its current block and the block after it, if any.
struct ScannedStream {
    const DecodedEvent* events[2];
    const uint8_t* bytes[2];
    uint32_t count[2];
    uint32_t process;
    uint8_t byte_order;
    bool more_after;  // events follow these: the last one waits for them (or for a failure)
};

class RoundSlices {
public:
    // Slices go to `threads` threads (the caller's among them); `window_handling`
    // says whether the window entries are wanted; locations below `locations`
    // have their regions tracked within a slice. Rounds of more than
    // `most_ungrouped` segments are merged in groups of about `group_segments`
    // segments first.
    RoundSlices(size_t threads, uint8_t output_byte_order, bool window_handling, uint32_t locations,
                size_t most_ungrouped = kMostUngrouped, size_t group_segments = kGroupSegments);

    // Starts merging the segments (in process order, a process's segments in
    // stream order) into slices of `outputs`, with times rebased on
    // `time_base`, in tasks of `merging`; returns the number of slices. In a
    // merge in groups, the groups are merged first and `segments_read` is
    // called once they are (the segments' events and bytes are read no more).
    // The slices are merged once finish() returns.
    size_t start(const std::vector<SliceSegment>& segments, uint64_t events, double time_base,
                 std::vector<SliceOutput>& outputs, TaskGroup& merging, const std::function<void()>& segments_read);
    // Waits for the slices; calls `segments_read` if start() did not.
    void finish(TaskGroup& merging, const std::function<void()>& segments_read);

    // Merges the streams' events by the scan's own rule (NaN included) into
    // one slice, up to the first event that is the last one of its stream
    // with more to follow; `taken[i]` is set to the events of stream i merged.
    // Returns the stream of that event, EventChoice::kNone when every event
    // was merged.
    // `first` says whether this is the first round: the time base is then
    // set from the first event taken.
    size_t merge_scanned(const std::vector<ScannedStream>& streams, double& time_base, bool first, SliceOutput& out,
                       std::vector<uint32_t>& taken);

    // The most slices a round is cut into.
    size_t most_slices() const { return most_slices_; }
    // Sorts the window entries out for a window handling in `parts` parts.
    void set_window_parts(size_t parts) { window_parts_ = parts; }

    // Up to this many segments a slice merges the segments' parts directly:
    // with more, finding every segment's part and choosing among them all
    // costs a slice about as much as merging its events, and every event
    // taken is read from another segment's block. Groups of this many
    // segments (or fewer, for enough groups) keep both levels' choices
    // small; smaller groups would leave a slice of a round of a hundred
    // thousand short streams a few events in each of thousands of group
    // runs, every event it takes a miss in the caches.
    static constexpr size_t kMostUngrouped = 256;
    static constexpr size_t kGroupSegments = 512;

private:
    void choose_splitters(uint64_t events);
    void choose_groups();
    void merge_group(size_t group);
    void merge_slice(size_t slice);
    void merge_grouped_slice(size_t slice);
    template <class Run>
    void write_slice(size_t slice, std::vector<Run>& runs, size_t bytes, uint64_t count);
    template <bool kRebased, class Merge>
    void fill_slice(SliceOutput& out, SliceScratch& scratch, size_t bytes, uint64_t count, const double& time_base,
                    Merge&& merge);

    uint8_t output_byte_order_;
    bool window_handling_;
    uint32_t locations_;
    size_t window_parts_ = 1;
    size_t threads_;
    size_t most_slices_;
    size_t most_ungrouped_;
    size_t group_segments_;
    std::vector<SliceScratch> scratch_;  // per slice

    // The round being merged.
    const std::vector<SliceSegment>* segments_ = nullptr;
    double time_base_ = 0.0;
    size_t slices_ = 0;
    bool segments_released_ = false;
    std::vector<SliceKey> splitters_;  // slice k holds keys from splitters_[k - 1] up to splitters_[k]
    std::vector<std::pair<SliceKey, uint64_t>> samples_;
    std::vector<SliceOutput>* outputs_ = nullptr;
    // In groups: group g merges the segments from g * group_size_ on into
    // group_runs_[g], cut between the slices at cuts_[g * (slices_ + 1) + k]
    // (k = 0 .. slices_).
    size_t groups_ = 0;
    size_t group_size_ = 0;
    std::vector<GroupStorage> group_runs_;
    std::vector<GroupCut> cuts_;
};

