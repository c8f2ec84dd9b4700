// The one-sided communication handling of a merged round, in k parts.
//
// The state of the handling is kept by location, and every step of it reads
// and changes the state of one location only: the event's own location (its
// current region, the access epochs it opened) or the owner its window key
// names (the held lists of that key, the exposure epochs opened on it). The
// table below says, for every event type the handling looks at, its steps in
// order and whose state each one touches. So k parts, part p keeping the state
// of the locations l with l % k == p, can each go through the round's events
// in order and do the steps that fall to their locations: first every own
// step (which needs nothing of the owners' steps), then the owners' steps,
// with what the own steps found. Records a step releases are kept by position
// and written in their place afterwards, before the event that released them.
//
// With k = 1 this is the plain sequential handling, done as the round is
// written. A new event type, or a step that touches the state of two
// locations, goes into the table first (split into steps of one location
// each): nothing else lets the parts share the work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "environment/task_pool.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_rounds.hpp"
#include "merge/events/window_epochs.hpp"
#include "record_io/trace_record.hpp"

struct Registry;
struct TraceWriter;

// The steps of the handling of one event, in the order they run.
enum class WindowStage : uint8_t {
    region,           // a region enter: the location's current region
    own_step,         // window_own_step: reads the event, counts and opens access epochs
    hold,             // window_hold: the transfer goes into a held list
    open_exposures,   // window_open_exposures: a window exit opens exposure epochs
    release_partner,  // window_release_partner: the partner's list of a partner synchronisation
    release_members,  // window_release_members: the lists of the location's window key
};

// Whose state a step reads and changes.
enum class StateOf : uint8_t {
    location,  // the event's recording location
    owner,     // the owner the event's window key names (WindowStep::owner)
};

struct WindowStepRule {
    WindowStage stage;
    StateOf state;
};

struct WindowTypeRule {
    uint8_t type;
    uint8_t count;
    WindowStepRule steps[3];
};

inline constexpr WindowTypeRule kWindowTypeRules[] = {
    {kRegionEnter, 1, {{WindowStage::region, StateOf::location}}},
    {kCallSiteEnter, 1, {{WindowStage::region, StateOf::location}}},
    {kRmaLocalTransfer, 2, {{WindowStage::own_step, StateOf::location}, {WindowStage::hold, StateOf::owner}}},
    {kRmaRemoteTransfer, 2, {{WindowStage::own_step, StateOf::location}, {WindowStage::hold, StateOf::owner}}},
    {kWindowExit,
     3,
     {{WindowStage::own_step, StateOf::location},
      {WindowStage::open_exposures, StateOf::location},
      {WindowStage::release_members, StateOf::location}}},
    {kWindowSync, 2, {{WindowStage::own_step, StateOf::location}, {WindowStage::release_members, StateOf::location}}},
    {kWindowPartnerSync,
     3,
     {{WindowStage::own_step, StateOf::location},
      {WindowStage::release_partner, StateOf::owner},
      {WindowStage::release_members, StateOf::location}}},
};

// The rule of a type the handling looks at (every type of kWindowTypes has one).
const WindowTypeRule& window_type_rule(uint8_t type);

class WindowParts {
public:
    // `parts` parts (at least 1), each with the state of its locations.
    WindowParts(size_t parts, const Registry& registry, TraceWriter& output);
    ~WindowParts();
    WindowParts(const WindowParts&) = delete;
    WindowParts& operator=(const WindowParts&) = delete;

    // With more than one part: does the own steps of the round's events, the
    // parts side by side in tasks on `pool`, and returns once they are done.
    // Call it for every round in order, once the round is merged; it may run
    // while the round before is written (the own steps touch nothing the
    // owners' steps or the writing do), never before the round before it is
    // given to write_round. With one part it does nothing.
    void handle_own(const EventRound& round, TaskPool& pool);
    // Writes the round's slices, each event through the window handling: with
    // one part as it writes; with more, the parts do the owners' steps of the
    // round (whose own steps handle_own did) in tasks on `pool`, ahead of the
    // writing. A failure of the handling ends the run where the sequential
    // handling meets it, after everything before it is written.
    void write_round(const EventRound& round, TaskPool& pool);

    // Reports the counts of held and released events; events still held end the run.
    void check_transfer_queues() const;

    size_t parts() const { return parts_.size(); }

private:
    struct Part;
    struct ReleasedRun {
        uint64_t position;  // of the step in the round: its entry << 2 | step kind
        size_t begin;       // of its frames in the part's released bytes
        size_t end;
        uint32_t records;
    };

    // What the parts keep of one round between its own steps and its writing.
    struct RoundWindows {
        const EventRound* round = nullptr;
        std::vector<uint64_t> first_entry;  // per slice: its first entry's number in the round
        std::vector<WindowStep> steps;      // per entry of the round
        // [p][q]: the events of part p's locations whose owners' steps fall
        // to part q: entry << 2 | which of the rule's steps 1 and 2 (bits 0
        // and 1), in order.
        std::vector<std::vector<std::vector<uint64_t>>> handoff;
        std::vector<uint64_t> own_failed_at;  // per part: the first failure of its own steps
        std::vector<std::string> own_error;
    };

    size_t part_of(uint32_t location) const { return location % parts_.size(); }
    void own_steps(RoundWindows& rw, size_t p);
    // The owners' steps of part p, unless another thread has begun them.
    void claim_owner_steps(size_t p);
    void owner_steps(const RoundWindows& rw, Part& part, size_t q);
    // Ends the run with the message of the failure at `failure`.
    [[noreturn]] void fail_at(uint64_t failure);
    // Marks the part done with slices up to `slices` and wakes the writer.
    void publish(Part& part, size_t slices);
    // Waits until every part is done with slice k, doing the owners' steps
    // of a part that no thread has begun; returns the first failure known.
    uint64_t wait_for_slice(size_t k);
    void write_released(size_t p, size_t slice, uint64_t position);
    void write_handled_slice(size_t k, uint64_t& entry, uint64_t failure);

    TraceWriter& output_;
    std::vector<std::unique_ptr<Part>> parts_;
    TraceRecord scratch_;
    // Of two rounds: the one being written and the one after it, whose own
    // steps may be done meanwhile.
    RoundWindows rounds_[2];
    size_t next_own_ = 0;              // the one handle_own fills next
    size_t next_written_ = 0;          // the one write_round writes next
    bool own_failed_ = false;          // the own steps of a round failed
    RoundWindows* writing_ = nullptr;  // of the round being written
    std::vector<size_t> cursors_;        // per part: its next released run of the slice to write
    // The parts' progress with the owners' steps, and their failures.
    std::mutex lock_;
    std::condition_variable progressed_;
};

// How many parts the window handling of a merge on `threads` threads over
// `locations` locations uses.
size_t window_part_count(size_t threads, size_t locations);
