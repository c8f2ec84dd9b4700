// Merging in two stages: threads that each merge a contiguous range of
// processes into one stream, and the merging thread, which merges those.
//
// Why the result is the same as the one-stage merge: taking the smallest head
// again and again from streams that need not be sorted gives the order of the
// events by (greatest key taken from their process so far, process number)
// — an event waits behind an earlier, later-stamped event of its own process
// and then goes right after it. That order can be merged in stages, the group
// ranges being contiguous so that ties between groups go to the lower
// processes. A NaN timestamp breaks it (a NaN head is taken as soon as every
// process before its own is over): a group thread that meets one as a head
// says so before it hands on anything after it, and the merge starts over in
// one stage.
//
// Failures of reading keep their place: a group thread hands on, in place of
// the event whose taking met the failure, a failure with that event's key; the
// merging thread reports it when it comes to take it, as one stage would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merge/events/event_streams.hpp"

// One event of a group stream.
struct GroupEvent {
    double time;       // corrected timestamp
    uint64_t key;      // the greatest choice key of its process so far
    uint32_t offset;   // of its written bytes within the block
    uint16_t size;     // written bytes (the created event, if any, and the event)
    uint8_t type;      // the type as read
    uint8_t created;   // 1: the bytes begin with the created event
    uint8_t byte_order;  // of its process's records
};

struct GroupBlock {
    bool ready = false;  // under the group's lock: the merging thread may take it
    uint32_t count = 0;
    bool ends = false;              // the group has nothing after these events
    bool failed = false;            // ... but a failure, at `failure_key`:
    bool failed_at_start = false;   // ... or before the group's first event
    uint64_t failure_key = 0;
    std::string error;
    uint64_t input_bytes = 0;       // input bytes of the process blocks finished meanwhile
    GroupEvent* events = nullptr;
    uint8_t* bytes = nullptr;
};

struct alignas(64) EventGroup {
    size_t first = 0;  // processes first .. last - 1
    size_t last = 0;
    GroupBlock blocks[2];
    uint32_t taking = 0;   // the merging thread's block
    uint32_t filling = 0;  // the group thread's block
    std::mutex lock;
    std::condition_variable changed;
};

class EventGroups {
public:
    // Starts one thread per group over the streams; `nan_seen` is set when a
    // NaN timestamp becomes a head.
    EventGroups(EventStreams& streams, size_t groups, std::atomic<bool>& nan_seen);
    // Stops and joins the group threads.
    ~EventGroups();
    EventGroups(const EventGroups&) = delete;
    EventGroups& operator=(const EventGroups&) = delete;

    size_t size() const { return groups_.size(); }
    EventGroup& group(size_t g) { return *groups_[g]; }

    // The block the merging thread takes from, and the one after it, once
    // they are ready.
    GroupBlock& current_block(EventGroup& group) { return ready_block(group, group.taking); }
    GroupBlock& block_after(EventGroup& group) { return ready_block(group, group.taking ^ 1); }
    // Hands the current block back and moves on to the other one.
    void hand_back(EventGroup& group);

private:
    GroupBlock& ready_block(EventGroup& group, uint32_t index);
    void run(EventGroup& group);
    bool next_block(EventGroup& group, GroupBlock*& block);  // false when stopping
    void publish(EventGroup& group, GroupBlock& block);

    EventStreams& streams_;
    std::atomic<bool>& nan_seen_;
    size_t block_bytes_ = 0;
    size_t block_events_ = 0;
    std::unique_ptr<uint8_t[]> storage_;
    std::vector<std::unique_ptr<EventGroup>> groups_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

// How many groups pay off for a merge of `processes` processes on this
// machine: 0 for a merge in one stage. (Verbose runs always merge in one stage:
// the window handling reports as it goes, and a merge in groups may start
// over.)
size_t event_group_count(size_t processes);
