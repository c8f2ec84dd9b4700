// One-sided communication: access and exposure epochs counted per location
// and window, and the transfer events held back until the epoch in which they
// were issued is closed. Held events are written, stamped with the closing
// event's time, directly before the event that closes the epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "merge/id_map.hpp"
#include "record_io/trace_record.hpp"

struct Registry;
struct TraceWriter;

// A location's count of epochs on one location's part of a window.
struct EpochKey {
    uint32_t location;
    uint32_t owner;   // the window key: owner location and global window id
    uint32_t window;
    bool operator==(const EpochKey&) const = default;
};

struct EpochKeyHash {
    size_t operator()(const EpochKey& k) const;
};

// Two 32-bit values as one key: a window key (owner location, window) or an
// issuer (location, epoch).
inline uint64_t pair_key(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }

struct PairKeyHash {
    size_t operator()(uint64_t key) const;
};

// The held events of one window key: issuing location and the epoch it was
// issued in -> the events, in the order they were held.
using HeldLists = std::unordered_map<uint64_t, std::vector<TraceRecord>, PairKeyHash>;
// Window key -> its held events.
using TransferQueue = std::unordered_map<uint64_t, HeldLists, PairKeyHash>;

// The state of one events pass.
struct WindowEpochs {
    WindowEpochs(const Registry& registry, TraceWriter& output) : registry(registry), output(output) {}

    const Registry& registry;  // communicator members and the metric count
    TraceWriter& output;

    IdMap current_region;  // location -> id of its latest region enter (0 before any)
    std::unordered_map<EpochKey, uint32_t, EpochKeyHash> access_epochs;
    std::unordered_map<EpochKey, uint32_t, EpochKeyHash> exposure_epochs;
    TransferQueue remote_transfer_queue;  // held type-121 events (written as type 113)
    TransferQueue local_transfer_queue;   // held type-115 events
    uint32_t queued_count = 0;
    uint32_t dequeued_count = 0;

    // Communicator -> position of each member location in its member list
    // (first occurrence), built when first needed.
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, uint32_t>> member_positions;
    std::vector<std::pair<uint32_t, uint64_t>> release_order;  // reused: (position, issuer)
    // Emptied lists kept with their storage for the next list that is
    // opened, so that holding and releasing do not allocate each time.
    std::vector<std::vector<TraceRecord>> spare_lists;
};

enum class WindowRoute {
    write,  // the caller writes the event
    held,   // the event now sits in a transfer queue
};

// Looks at one event as the merge hands it over (rebased and, for moved
// events, already rewritten): `type` is the type as read, `location` the
// recording location, `time` the rebased time. May write released events to
// the output before returning write.
WindowRoute handle_window_event(WindowEpochs& state, TraceRecord& event, uint8_t type, uint32_t location,
                                double time);

// Reports the counts; events still held end the run.
void check_transfer_queues(const WindowEpochs& state);
