// One-sided communication: access and exposure epochs counted per location
// and window, and the transfer events held back until the epoch in which they
// were issued is closed. Held events are written, stamped with the closing
// event's time, directly before the event that closes the epoch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "environment/configuration.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/flat_table.hpp"
#include "merge/id_map.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_record.hpp"

struct Registry;
struct TraceWriter;

namespace window_epochs_detail {

inline constexpr uint32_t kNone = UINT32_MAX;

// Two 32-bit values as one key: a window key (owner location, window), an
// (issuer location, window) or a (communicator, member location).
inline uint64_t pair_key(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }

struct PairHash {
    uint64_t operator()(uint64_t key) const { return flat_mix(key); }
};

// A location's epochs on one location's part of a window.
struct EpochKey {
    uint32_t location;
    uint32_t owner;  // the window key: owner location and global window id
    uint32_t window;
    bool operator==(const EpochKey&) const = default;
};

struct EpochKeyHash {
    uint64_t operator()(const EpochKey& k) const {
        return flat_mix((uint64_t{k.location} << 32 | k.owner) ^ uint64_t{k.window} * 0xc2b2ae3d27d4eb4fULL);
    }
};

// The counted part of access_epochs[location][(owner, window)] and
// exposure_epochs[location][(owner, window)].
struct EpochCounts {
    uint32_t access = 0;
    uint32_t exposure = 0;
};

// Epoch openings on large communicators are not spread over the members at
// once: the location and window where they happen keep, for a few
// communicators, how often each was opened on, and a member's count is its
// counted part plus, for each of these, that number times the member's
// occurrences in the communicator.
inline constexpr uint32_t kOpenedCommSlots = 4;
struct OpenedComms {
    uint32_t used = 0;
    uint32_t comm[kOpenedCommSlots] = {};
    uint32_t times[kOpenedCommSlots] = {};
};

// A member location of a communicator: its first place in the member list and
// how often it is listed.
struct MemberPlace {
    uint32_t position = 0;
    uint32_t occurrences = 0;
};

// A held list: (window key) and (issuer, epoch) name it.
struct ListKey {
    uint32_t owner;
    uint32_t window;
    uint32_t issuer;
    uint32_t epoch;
    bool operator==(const ListKey&) const = default;
};

struct ListKeyHash {
    uint64_t operator()(const ListKey& k) const {
        return flat_mix((uint64_t{k.owner} << 32 | k.window) * 0xc2b2ae3d27d4eb4fULL ^
                        (uint64_t{k.issuer} << 32 | k.epoch));
    }
};

// One first-in first-out list of held records (a chain of record nodes),
// linked with the other lists of its window key.
struct HeldList {
    ListKey key{};
    uint32_t head = kNone;  // first record node
    uint32_t tail = kNone;
    uint32_t prev = kNone;  // neighbours among the lists of the window key
    uint32_t next = kNone;
};

struct HeldNode {
    TraceRecord record;
    uint32_t next = kNone;
};

// The lists of one window key. A few are found by walking them; from more
// than kWalkedLists on, until none is left, they are also entered in the
// queue's index.
inline constexpr uint32_t kWalkedLists = 8;
struct WindowLists {
    uint32_t first = kNone;
    uint32_t count = 0;
    bool indexed = false;
};

// One transfer queue: window key -> ((issuer, epoch) -> list). The lists and
// record nodes themselves live in pools shared by both queues.
struct TransferQueue {
    FlatTable<uint64_t, WindowLists, PairHash> window_lists;  // window key -> its lists
    FlatTable<ListKey, uint32_t, ListKeyHash> index;          // lists of indexed window keys
};

}  // namespace window_epochs_detail

// The state of one events pass.
struct WindowEpochs {
    WindowEpochs(const Registry& registry, TraceWriter& output)
        : registry(registry), output(output), verbose(verbose_enabled()) {}

    const Registry& registry;  // communicator members and the metric count
    TraceWriter& output;
    const bool verbose;  // whether the pass reports what it holds and releases

    IdMap current_region;  // location -> id of its latest region enter (0 before any)
    uint32_t queued_count = 0;
    uint32_t dequeued_count = 0;

    // access_epochs[a][(x, w)] and exposure_epochs[a][(x, w)], counted part,
    // both under key (a, x, w).
    FlatTable<window_epochs_detail::EpochKey, window_epochs_detail::EpochCounts, window_epochs_detail::EpochKeyHash>
        epochs;
    // Uncounted openings: (owner x, window w) -> communicators of exposure
    // epochs opened on (x, w); (origin a, window w) -> communicators of access
    // epochs a opened on w.
    FlatTable<uint64_t, window_epochs_detail::OpenedComms, window_epochs_detail::PairHash> opened_exposures;
    FlatTable<uint64_t, window_epochs_detail::OpenedComms, window_epochs_detail::PairHash> opened_accesses;

    window_epochs_detail::TransferQueue remote_transfer_queue;  // held type-121 events (written as type 113)
    window_epochs_detail::TransferQueue local_transfer_queue;   // held type-115 events
    std::vector<window_epochs_detail::HeldList> lists;  // pool of both queues' lists
    std::vector<window_epochs_detail::HeldNode> nodes;  // pool of held records
    uint32_t free_list = window_epochs_detail::kNone;   // unused pool entries, chained
    uint32_t free_node = window_epochs_detail::kNone;

    // (communicator, member location) -> its place, filled for a communicator
    // when first needed.
    FlatTable<uint64_t, window_epochs_detail::MemberPlace, window_epochs_detail::PairHash> member_places;
    std::vector<uint8_t> places_known;  // communicator -> 1 once its members are in member_places
    std::vector<std::pair<uint32_t, uint32_t>> release_order;  // reused: (position, list)
};

// Types the window handling looks at: region enters (the current region of
// their location) and the one-sided communication events.
constexpr std::array<uint8_t, 256> window_types() {
    std::array<uint8_t, 256> types{};
    for (uint8_t t : {kRegionEnter, kCallSiteEnter, kRmaLocalTransfer, kWindowExit, kWindowSync, kWindowPartnerSync,
                      kRmaRemoteTransfer}) {
        types[t] = 1;
    }
    return types;
}
inline constexpr std::array<uint8_t, 256> kWindowTypes = window_types();

// The recording location of an event as written (length, type, body; a moved
// event carries it at offset 12), and the region a region enter names.
inline uint32_t written_location(uint8_t type, const uint8_t* frame, uint8_t byte_order) {
    return load_u32(frame + 2 + (event_layout(type).moved_type != 0 ? 12 : 0), byte_order);
}
inline uint32_t entered_region(const uint8_t* frame, uint8_t byte_order) { return load_u32(frame + 2 + 12, byte_order); }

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
