// The processes' event streams, read ahead by helper threads.
//
// Reading an event, translating its ids, correcting its clock and moving it
// into its written form depends on its own process only; helper threads do
// that for every process ahead of the merge, into two blocks per process, while
// the merging thread takes the events in timestamp order. Each block holds the
// events' written bytes and, per event, its corrected time (the key of the
// choice) and what the merge still has to do with it.
//
// A stream is read by one helper at a time, block after block, so the order of
// reading within a process, and hence every result and every error, is that of
// reading the process's events one by one. An error that a helper meets is
// kept at its place in the stream and reported by the merging thread when it
// reaches that place: where the one-by-one reading would have met it.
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

#include "merge/events/event_reader.hpp"

struct ProcessInput;

// One event as the merge takes it.
struct DecodedEvent {
    double time;      // corrected timestamp (rebased only when written)
    uint64_t key;     // the greatest choice key of its process's events so far, this one's included
    uint32_t offset;  // of its written bytes within the block
    uint16_t size;    // written bytes: the created event, if any, and the event
    uint8_t type;     // the type as read
    uint8_t created;  // 1: the bytes begin with the created 16-byte event
};

// Written bytes of a created event: length, type and its 16-byte body.
inline constexpr uint32_t kCreatedFrame = 18;

// Blocks and streams are written by a helper and read by the merging thread:
// each on cache lines of its own, so that neither side's writes evict what the
// other is reading.
struct alignas(64) EventBlock {
    std::atomic<uint32_t> ready{0};  // 1 while the merging thread may take it
    uint32_t count = 0;              // events in the block
    bool ends = false;               // the stream has no events after these
    bool failed = false;             // ... because reading the next one failed:
    std::string error;               // the message of that failure
    uint64_t input_bytes = 0;        // input bytes the block's events took
    DecodedEvent* events = nullptr;
    uint8_t* bytes = nullptr;
};

struct alignas(64) EventStream {
    EventBlock blocks[2];
    // The helper's side: the block it fills next, and whether the stream is
    // over (ended or failed).
    ProcessInput* input = nullptr;
    uint32_t filling = 0;
    bool over = false;
    uint64_t highest_key = 0;  // of the events read so far
    // Blocks handed back and not yet refilled; the stream is queued for a
    // helper while this is above zero.
    std::atomic<uint32_t> pending{0};
    // The merging thread's side: the block it takes from.
    alignas(64) uint32_t taking = 0;
    uint8_t byte_order = 0;  // of the process's records
};

class EventStreams {
public:
    // Starts the helpers; every stream begins to be read at once. `state` is
    // shared by the helpers and must already be probed. Long blocks suit a
    // merge that takes many events of a block at once.
    EventStreams(std::vector<ProcessInput*> inputs, EventReaderState& state, uint8_t output_byte_order,
                 bool long_blocks = false);
    // Stops and joins the helpers, also when the merge ends early.
    ~EventStreams();
    EventStreams(const EventStreams&) = delete;
    EventStreams& operator=(const EventStreams&) = delete;

    size_t size() const { return streams_.size(); }
    EventStream& stream(size_t i) { return streams_[i]; }

    // The block the merging thread takes from, once it is ready.
    EventBlock& current_block(EventStream& s) {
        EventBlock& block = s.blocks[s.taking];
        if (block.ready.load(std::memory_order_acquire) == 0) wait_ready(block);
        return block;
    }
    // The block after the current one, once it is ready.
    EventBlock& block_after(EventStream& s) {
        EventBlock& block = s.blocks[s.taking ^ 1];
        if (block.ready.load(std::memory_order_acquire) == 0) wait_ready(block);
        return block;
    }
    // Hands the current block back for refilling and moves on to the other one.
    void hand_back(EventStream& s);

    // Whether a NaN timestamp was read, in any block made ready so far.
    bool nan_seen() const { return nan_seen_.load(std::memory_order_relaxed); }

private:
    void wait_ready(EventBlock& block);
    void schedule(uint32_t stream);
    void helper_loop(size_t helpers);  // one of `helpers`
    void fill(EventStream& s, EventBlock& block);

    EventReaderState& state_;  // read only: probed before the helpers start
    uint8_t output_byte_order_;
    size_t block_bytes_ = 0;   // capacity of a block's written bytes
    size_t block_events_ = 0;  // capacity of a block's events
    std::unique_ptr<uint8_t[]> storage_;
    std::vector<EventStream> streams_;
    std::atomic<bool> nan_seen_{false};

    std::mutex lock_;
    std::condition_variable work_;
    std::vector<uint32_t> queue_;  // a ring of streams to read: each one is in it at most once
    size_t queue_head_ = 0;
    size_t queue_count_ = 0;
    size_t wake_threshold_ = 1;
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
};
