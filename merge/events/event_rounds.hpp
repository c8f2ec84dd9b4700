// The merge in rounds: a thread of its own cuts the streams into rounds and
// has each merged in slices, while the merging thread writes the round before.
//
// A round takes every event that comes before a bound in the merge's order,
// where every stream holds the rest of its current block and the whole block
// after it (in the first round: its first block). A stream's last event read
// is merged only once what follows it is known: a NaN timestamp (then the
// merge starts over in one stage) or a failure to read on, which is reported
// where the one-by-one merge meets it, after the events before it are
// written. The first such event in the merge's order bounds the round.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merge/events/event_slices.hpp"
#include "merge/events/event_streams.hpp"

// A round as the merging thread writes it.
struct EventRound {
    std::vector<SliceOutput> slices;
    size_t slice_count = 0;
    uint64_t input_bytes = 0;  // of the blocks the round used up
    bool last = false;         // nothing comes after the round ...
    bool nan_seen = false;     // ... because a NaN timestamp was read: start over
    bool failed = false;       // ... because of a failure, to report after the round
    std::string error;
    bool ready = false;        // under the lock: written by the round thread, not yet by the merging one
};

class EventRounds {
public:
    // Starts the round thread and `threads` slice threads over the streams.
    EventRounds(EventStreams& streams, size_t threads, uint8_t output_byte_order, bool window_handling,
                uint32_t locations);
    // Stops and joins the threads, also when the merge ends early.
    ~EventRounds();
    EventRounds(const EventRounds&) = delete;
    EventRounds& operator=(const EventRounds&) = delete;

    // The next round, once it is merged; done() hands it back.
    const EventRound& next();
    void done();

private:
    struct Place {
        uint32_t at = 0;      // the first event of the current block not merged yet
        uint32_t first = 0;   // this round: events of the current block from there
        uint32_t second = 0;  // ... and of the block after it
        bool finished = false;
    };

    void run();
    bool start(EventRound& round);               // false when the round is the last
    bool make_round(EventRound& round);          // the same
    void release_blocks(EventRound& round);      // hands back the blocks the round used up
    EventRound* free_round();                    // nullptr when stopping
    void publish(EventRound& round);

    EventStreams& streams_;
    SliceWorkers workers_;
    std::vector<Place> places_;
    std::vector<SliceSegment> segments_;
    size_t unfinished_ = 0;
    double time_base_ = 0.0;
    bool first_round_ = true;

    EventRound rounds_[2];
    uint32_t making_ = 0;   // the round thread's round
    uint32_t writing_ = 0;  // the merging thread's round
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread thread_;
};
