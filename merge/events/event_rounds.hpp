// The merge in rounds. A round takes every event that comes before a bound in
// the merge's order, where every stream holds the rest of its current block
// and the whole block after it (in the first round: its first block). A
// stream's last event read is merged only once what follows it is known: a NaN
// timestamp (then the merge starts over with scanned rounds) or a failure to
// read on, which is reported where the one-by-one merge meets it, after the
// events before it are written. The first such event in the merge's order
// bounds the round.
//
// A round is cut on the calling thread and merged in slices, in tasks; the
// caller writes the round before meanwhile. Once a round's blocks are read no
// more they go back to be refilled, in tasks too.
//
// Scanned rounds (after a NaN timestamp) are one slice each, merged by the
// one-by-one scan's own rule from everything the streams hold, up to the
// first event that is the last read of its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "environment/task_pool.hpp"
#include "merge/events/event_slices.hpp"
#include "merge/events/event_streams.hpp"

// After every other key of the merge's order.
inline constexpr SliceKey kAfterAll = ~SliceKey{0};

// Where the rounds stand in one stream.
struct RoundPlace {
    uint32_t at = 0;      // the first event of the current block not merged yet
    uint32_t first = 0;   // this round: events of the current block from there
    uint32_t second = 0;  // ... and of the block after it
    bool finished = false;
};

// The bound of a round: the first last-read event, in the merge's order, of
// the streams not finished; the first round looks no further than the first
// blocks.
struct RoundBound {
    SliceKey key = kAfterAll;              // kAfterAll: every stream ends within the round
    size_t limiting = SIZE_MAX;            // the stream of that event
    const std::string* failure = nullptr;  // why the limiting stream reads no further, if it failed
    bool nan = false;                      // a block the round looks at holds a NaN timestamp
};

// Looks at every unfinished stream's blocks (stream p is process
// first_process + p), sets each place's counts to all the stream holds but
// its last event read, and returns the bound.
RoundBound find_round_bound(EventStreams& streams, std::vector<RoundPlace>& places, bool first_round,
                            uint32_t first_process);
// Cuts every stream's counts back to its events before `bound` (the
// `limiting` stream keeps all it holds but its last read), puts the round's
// segments into `segments` and returns their events.
uint64_t take_round_segments(EventStreams& streams, std::vector<RoundPlace>& places, SliceKey bound,
                             size_t limiting, uint32_t first_process, std::vector<SliceSegment>& segments);

// A round as the caller writes it.
struct EventRound {
    std::vector<SliceOutput> slices;
    size_t slice_count = 0;
    uint64_t input_bytes = 0;  // of the blocks the round used up
    bool last = false;         // nothing comes after the round ...
    bool nan_seen = false;     // ... because a NaN timestamp was read: start over
    bool failed = false;       // ... because of a failure, to report after the round
    std::string error;
};

class EventRounds {
public:
    // `scanned`: every round one slice merged by the scan's rule.
    EventRounds(EventStreams& streams, TaskPool& pool, uint8_t output_byte_order, bool window_handling,
                uint32_t locations, size_t window_parts, bool scanned);
    EventRounds(const EventRounds&) = delete;
    EventRounds& operator=(const EventRounds&) = delete;

    // Cuts the next round and starts merging it; call once the round before
    // is finished and not last.
    void start(EventRound& round);
    // Returns once the round is merged; its blocks are being refilled then.
    void finish(EventRound& round);

private:
    using Place = RoundPlace;

    bool start_streams(EventRound& round);   // false when the first round is the last
    void cut_round(EventRound& round);
    void scan_round(EventRound& round);
    void release_blocks(EventRound& round);  // hands back the blocks the round used up

    EventStreams& streams_;
    RoundSlices slices_;
    bool scanned_;
    std::vector<Place> places_;
    std::vector<SliceSegment> segments_;
    std::vector<ScannedStream> scanned_streams_;
    std::vector<uint32_t> taken_;
    size_t unfinished_ = 0;
    double time_base_ = 0.0;
    bool started_ = false;
    bool first_round_ = true;
    EventRound* merging_round_ = nullptr;
    TaskGroup merging_;  // last: its destructor waits for the tasks before the rest goes
};
