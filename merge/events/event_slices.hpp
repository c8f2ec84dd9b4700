// Merging a round of events in slices, side by side in worker threads.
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
// the caller starts over in one stage then.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
struct SliceOutput {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
    uint64_t records = 0;
    std::vector<WindowEntry> windows;
    std::vector<std::pair<uint32_t, uint32_t>> regions;  // (location, region)
};

// One event run of a slice: events at .. end - 1 of a segment.
struct SliceLeaf {
    const DecodedEvent* events;
    const uint8_t* bytes;
    uint32_t at;
    uint32_t end;
    uint8_t byte_order;
};

// What a thread keeps from one slice to the next: the runs and the choice
// among them, and the table of the regions entered within the slice.
struct SliceScratch {
    std::vector<SliceLeaf> leaves;
    EventChoice choice;
    std::vector<uint32_t> region;  // location -> region, where `stamp` is the slice's
    std::vector<uint32_t> stamp;
    uint32_t slice_stamp = 0;
};

class SliceWorkers {
public:
    // `threads` threads besides the caller's; `window_handling` says whether
    // the window entries are wanted; locations below `locations` have their
    // regions tracked within a slice.
    SliceWorkers(size_t threads, uint8_t output_byte_order, bool window_handling, uint32_t locations);
    // Stops and joins the threads.
    ~SliceWorkers();
    SliceWorkers(const SliceWorkers&) = delete;
    SliceWorkers& operator=(const SliceWorkers&) = delete;

    // Merges the segments (in process order, a process's segments in stream
    // order) into slices of `outputs`, with times rebased on `time_base`;
    // the calling thread takes part. Returns the number of slices, in order.
    size_t merge(const std::vector<SliceSegment>& segments, uint64_t events, double time_base,
                 std::vector<SliceOutput>& outputs);
    // The most slices a round is cut into.
    size_t most_slices() const { return most_slices_; }

private:
    void choose_splitters(uint64_t events);
    void work(SliceScratch& scratch);
    void merge_slice(size_t slice, SliceScratch& scratch);
    void thread_loop();

    uint8_t output_byte_order_;
    bool window_handling_;
    uint32_t locations_;
    size_t most_slices_;
    SliceScratch caller_scratch_;

    // The round being merged.
    const std::vector<SliceSegment>* segments_ = nullptr;
    double time_base_ = 0.0;
    size_t slices_ = 0;
    std::vector<SliceKey> splitters_;  // slice k holds keys from splitters_[k - 1] up to splitters_[k]
    std::vector<std::pair<SliceKey, uint64_t>> samples_;
    std::vector<SliceOutput>* outputs_ = nullptr;
    std::atomic<size_t> next_slice_{0};

    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t round_ = 0;      // counts the rounds handed to the threads
    size_t working_ = 0;      // threads still in the current round
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// How many threads besides the merging one merge slices on this machine: 0
// for a merge in one stage.
size_t slice_thread_count(size_t processes);
