// The processes' event streams, read ahead in tasks on the run's pool.
//
// Reading an event, translating its ids, correcting its clock and moving it
// into its written form depends on its own process only; tasks do that for
// every process ahead of the merge, into two blocks per process, while the
// merge takes events from the blocks filled before. Each block holds the
// events' written bytes and, per event, its corrected time (the key of the
// choice) and what the merge still has to do with it.
//
// The merge hands blocks back once it reads them no more and then calls
// read(): the handed-back blocks are refilled in tasks, a stream by one task
// at a time, block after block, so the order of reading within a process, and
// hence every result and every error, is that of reading the process's events
// one by one. wait() returns once they are filled; the merge reads no block
// between read() and wait() but those it did not hand back. An error met in
// reading is kept at its place in the stream and reported by the merge when it
// reaches that place: where the one-by-one reading would have met it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "environment/task_pool.hpp"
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

// Two blocks and the rest of a stream fill two cache lines: with a hundred
// thousand streams, every byte of them is a tenth of a megabyte.
struct EventBlock {
    uint32_t count = 0;        // events in the block
    bool ends = false;         // the stream has no events after these
    bool failed = false;       // ... because reading the next one failed (`error` says why)
    bool nan = false;          // one of the events has a NaN timestamp
    uint64_t input_bytes = 0;  // input bytes the block's events took
    DecodedEvent* events = nullptr;
    uint8_t* bytes = nullptr;  // the block's own, or `large` for an event too large for them
    std::unique_ptr<uint8_t[]> large;  // allocated the first time an event needs it
    std::unique_ptr<std::string> error;  // the message of the failure, when `failed`
};

// Streams are filled by tasks side by side: each on cache lines of its own.
struct alignas(64) EventStream {
    EventBlock blocks[2];
    ProcessInput* input = nullptr;
    uint32_t filling = 0;      // the block filled next
    uint32_t to_fill = 0;      // blocks handed back and not yet refilled
    uint32_t taking = 0;       // the block the merge takes from
    bool over = false;         // the stream ended or failed
    uint8_t byte_order = 0;    // of the process's records
    uint64_t highest_key = 0;  // of the events read so far
};
static_assert(sizeof(EventStream) == 128);

class EventStreams {
public:
    // Starts reading the first block of every stream. `state` is shared by
    // the reading tasks and must already be probed. `block_bytes`, when not
    // 0, sets the written bytes a block holds (within the limits of every
    // block) instead of the share of the memory budget.
    EventStreams(TaskPool& pool, std::vector<ProcessInput*> inputs, EventReaderState& state,
                 uint8_t output_byte_order, size_t block_bytes = 0);
    // Waits for the reading in flight, also when the merge ends early.
    ~EventStreams() = default;
    EventStreams(const EventStreams&) = delete;
    EventStreams& operator=(const EventStreams&) = delete;

    // The written bytes of a block when `streams` streams are read on a pool
    // of `threads` threads.
    static size_t block_bytes_for(size_t streams, size_t threads);

    size_t size() const { return streams_.size(); }
    EventStream& stream(size_t i) { return streams_[i]; }

    // The block the merge takes from, and the one after it.
    EventBlock& current_block(EventStream& s) { return s.blocks[s.taking]; }
    EventBlock& block_after(EventStream& s) { return s.blocks[s.taking ^ 1]; }
    // Hands the current block back for refilling and moves on to the other one.
    void hand_back(EventStream& s);

    // Refills the blocks handed back, in tasks.
    void read();
    // Once the first blocks are read: starts reading every stream's second.
    void read_second_blocks();
    // Returns once every block handed back before read() is filled.
    void wait() { reading_.wait(); }

private:
    void fill_streams(size_t begin, size_t end);
    void fill(EventStream& s, EventBlock& block);

    EventReaderState& state_;  // read only: probed before reading starts
    uint8_t output_byte_order_;
    size_t threads_;
    size_t block_bytes_ = 0;   // capacity of a block's written bytes
    size_t block_events_ = 0;  // capacity of a block's events
    size_t block_storage_ = 0;  // of a block in storage_: its bytes, their slack and its events
    std::unique_ptr<uint8_t[]> storage_;
    std::vector<EventStream> streams_;
    std::vector<uint32_t> handed_back_;  // streams with blocks to refill, in the order handed back
    std::vector<uint32_t> reading_now_;  // those being read by the tasks in flight
    TaskGroup reading_;  // last: its destructor waits for the tasks before the rest goes
};
