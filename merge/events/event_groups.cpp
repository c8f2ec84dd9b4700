/*
 * Runs one thread per contiguous range of processes, each merging its range into blocks that the
 * merging thread takes. A group's two blocks alternate: next_block waits until one is free, run
 * fills it, publish marks it ready, and hand_back frees it again. The ready flags change only
 * under the group's lock; a block's contents are touched without it, by whichever side holds the
 * block. A group's stream finishes with a block whose `ends` is set, possibly carrying a failure.
 */
#include "merge/events/event_groups.hpp"

#include <algorithm>
#include <cstring>

#include "environment/messages.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/events/stream_heads.hpp"

namespace {

constexpr size_t kGroupBlockBytes = size_t{64} << 10;
constexpr size_t kGroupBlockEvents = 2048;
// The most one event takes: a created event and the longest record.
constexpr size_t kLargestWritten = kCreatedFrame + 2 + kMaxBodyLength;
// Written bytes are read with fixed-size copies of up to this many bytes.
constexpr size_t kSlack = 32;
// Groups pay off from some 64 processes on (below, the one-stage merge is as
// fast, and faster for few processes): 16 processes or more each, at most 8.
constexpr size_t kProcessesPerGroup = 16;
constexpr size_t kFewestProcesses = 64;
constexpr size_t kMostGroups = 8;

}  // namespace

size_t event_group_count(size_t processes) {
    // hardware_concurrency may return 0 when the count is unknown, which also selects one stage.
    // Otherwise 64 processes give 4 groups, 100 give 6, and 128 or more give 8.
    const size_t hardware = std::thread::hardware_concurrency();
    if (hardware < 4 || processes < kFewestProcesses) return 0;
    return std::min(processes / kProcessesPerGroup, kMostGroups);
}

EventGroups::EventGroups(EventStreams& streams, size_t groups, std::atomic<bool>& nan_seen)
    : streams_(streams), nan_seen_(nan_seen) {
    const size_t n = streams.size();
    block_bytes_ = kGroupBlockBytes;
    block_events_ = kGroupBlockEvents;
    // Rounded up to a multiple of 64 (65536 + 32 becomes 65600), so that the event array placed
    // behind the bytes stays aligned.
    const size_t bytes_part = (block_bytes_ + kSlack + 63) / 64 * 64;
    const size_t per_block = bytes_part + block_events_ * sizeof(GroupEvent);
    storage_.reset(new uint8_t[per_block * 2 * groups]);
    uint8_t* at = storage_.get();
    for (size_t g = 0; g < groups; ++g) {
        auto group = std::make_unique<EventGroup>();
        // Contiguous ranges, as even as they come.
        group->first = n * g / groups;
        // Each range ends where the next begins: 100 processes in 6 groups split at 16, 33, 50, 66
        // and 83.
        group->last = n * (g + 1) / groups;
        for (GroupBlock& block : group->blocks) {
            block.bytes = at;
            block.events = reinterpret_cast<GroupEvent*>(at + bytes_part);
            at += per_block;
        }
        groups_.push_back(std::move(group));
    }
    // Threads start only once every group and its storage are in place.
    threads_.reserve(groups);
    for (auto& group : groups_) {
        EventGroup* g = group.get();
        threads_.emplace_back([this, g] { run(*g); });
    }
}

EventGroups::~EventGroups() {
    stopping_.store(true);
    for (auto& group : groups_) {
        {
            // Taking the lock, though nothing is changed under it, closes the gap between a
            // thread's check of stopping_ and its wait; otherwise the notification could be lost
            // and join would hang.
            std::lock_guard<std::mutex> guard(group->lock);
        }
        group->changed.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
}

// Waits for as long as the block is not ready, so it must not be asked for a block beyond the one
// that ends the group: no thread would fill it.
GroupBlock& EventGroups::ready_block(EventGroup& group, uint32_t index) {
    GroupBlock& block = group.blocks[index];
    std::unique_lock<std::mutex> guard(group.lock);
    group.changed.wait(guard, [&] { return block.ready; });
    return block;
}

void EventGroups::hand_back(EventGroup& group) {
    {
        std::lock_guard<std::mutex> guard(group.lock);
        // From here the group thread may overwrite the block, so no pointer into it may be used
        // afterwards.
        group.blocks[group.taking].ready = false;
        group.taking ^= 1;
    }
    group.changed.notify_all();
}

bool EventGroups::next_block(EventGroup& group, GroupBlock*& block) {
    std::unique_lock<std::mutex> guard(group.lock);
    GroupBlock& next = group.blocks[group.filling];
    group.changed.wait(guard, [&] { return stopping_.load() || !next.ready; });
    if (stopping_.load()) return false;
    group.filling ^= 1;
    // The block is not ready, so the merging thread leaves it alone and it can be cleared without
    // the lock.
    guard.unlock();
    next.count = 0;
    next.ends = next.failed = next.failed_at_start = false;
    next.failure_key = 0;
    next.error.clear();
    next.input_bytes = 0;
    block = &next;
    return true;
}

void EventGroups::publish(EventGroup& group, GroupBlock& block) {
    {
        std::lock_guard<std::mutex> guard(group.lock);
        block.ready = true;
    }
    group.changed.notify_all();
}

void EventGroups::run(EventGroup& group) {
    set_thread_defers_errors(true);
    const size_t m = group.last - group.first;
    std::vector<StreamHead> heads(m);
    EventChoice choice(m);
    GroupBlock* block = nullptr;
    if (!next_block(group, block)) return;

    // The first event of every process of the group, in process order.
    for (size_t k = 0; k < m; ++k) {
        EventStream& s = streams_.stream(group.first + k);
        const EventBlock& first = streams_.current_block(s);
        // No event of this process has been taken, so there is no key to place the failure by; the
        // flag marks it instead.
        if (first.count == 0 && first.failed) {
            block->ends = block->failed = block->failed_at_start = true;
            block->error = first.error;
            publish(group, *block);
            return;
        }
        heads[k].byte_order = s.byte_order;
        take_block(heads[k], first);
        const bool present = first.count > 0;
        if (present && first.events[0].time != first.events[0].time) nan_seen_.store(true);
        choice.load(k, present, present ? first.events[0].time : 0.0);
    }
    choice.build();

    size_t used = 0;
    for (;;) {
        if (stopping_.load(std::memory_order_relaxed)) return;
        const size_t k = choice.choose();
        if (k == EventChoice::kNone) {
            block->ends = true;
            publish(group, *block);
            return;
        }
        // Checked before the event is taken, so that even the longest one fits in what is left of
        // the block.
        if (block->count == block_events_ || used + kLargestWritten > block_bytes_) {
            publish(group, *block);
            if (!next_block(group, block)) return;
            used = 0;
        }
        StreamHead& head = heads[k];
        // Copied because advance replaces the head; the frame pointer still leads into the input
        // block, which is kept until the event has been written.
        const DecodedEvent taken = head.current;
        const uint8_t* frame = head.frame;
        // The key never falls within a process: times 5, 3, 7 get the keys of 5, 5, 7, so the
        // event at 3 stays right behind the one at 5.
        const uint64_t key = std::max(head.highest_key, EventChoice::key_of(taken.time));
        head.highest_key = key;
        EventStream& s = streams_.stream(group.first + k);
        bool block_done;
        try {
            block_done = advance(streams_, s, head, choice, k);
        } catch (DeferredError& error) {
            block->ends = block->failed = true;
            block->failure_key = key;
            block->error = std::move(error.text);
            publish(group, *block);
            return;
        }
        // The new head (or, when the process is over, the taken event).
        if (head.current.time != head.current.time) nan_seen_.store(true);

        GroupEvent& e = block->events[block->count++];
        e.time = taken.time;
        e.key = key;
        e.offset = static_cast<uint32_t>(used);
        e.size = taken.size;
        e.type = taken.type;
        e.created = taken.created;
        e.byte_order = head.byte_order;
        uint8_t* out = block->bytes + used;
        // Short events are copied at a fixed size; the next event starts at taken.size and
        // overwrites the surplus.
        if (taken.size <= kSlack) std::memcpy(out, frame, kSlack);
        else std::memcpy(out, frame, taken.size);
        used += taken.size;
        // Only now, after the copy, may the input block be refilled, since the frame lies in it.
        if (block_done) {
            block->input_bytes += s.blocks[s.taking].input_bytes;
            streams_.hand_back(s);
        }
    }
}
