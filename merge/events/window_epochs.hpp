// One-sided communication: access and exposure epochs counted per location
// and window, and the transfer events held back until the epoch in which they
// were issued is closed. Held events are written, stamped with the closing
// event's time, directly before the event that closes the epoch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "environment/configuration.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/flat_table.hpp"
#include "merge/events/pair_table.hpp"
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

// A held record. Bodies up to kHeldInline bytes (every transfer the
// definitions describe) sit in the node itself, so that thousands held at once
// stay within the caches; a longer body sits in a pool of full-size bodies and
// the node's first four bytes hold its place there.
inline constexpr size_t kHeldInline = 40;
struct HeldNode {
    uint32_t next = kNone;
    uint16_t length = 0;
    uint8_t type = 0;
    uint8_t byte_order = 0;
    uint8_t body[kHeldInline];
};
using HeldBody = std::array<uint8_t, kRecordStorage>;

// The lists of one window key in one queue. A few are found by walking
// them; from more than kWalkedLists on, until none is left, they are also
// entered in the queue's index. All zero is the empty state: `first` counts
// only while `count` is not 0.
inline constexpr uint32_t kWalkedLists = 8;
struct WindowLists {
    uint32_t first;
    uint32_t count;
    bool indexed;
};
inline uint32_t first_list(const WindowLists& lists) { return lists.count != 0 ? lists.first : kNone; }

// The lists of one window key in both queues, side by side, since a
// synchronisation often releases from both.
struct KeyLists {
    WindowLists remote;
    WindowLists local;
};

// One transfer queue: window key -> ((issuer, epoch) -> list). The window
// keys' lists sit in WindowEpochs::window_lists; the lists and record nodes
// themselves in pools shared by both queues.
struct TransferQueue {
    WindowLists KeyLists::*lists;                    // this queue's part of a window key's lists
    FlatTable<ListKey, uint32_t, ListKeyHash> index;  // lists of indexed window keys
};

// How a communicator's member places are kept (see WindowEpochs::places).
enum class PlaceForm : uint8_t { unknown, scanned, hashed, dense };
struct CommPlaces {
    PlaceForm form = PlaceForm::unknown;
    uint32_t dense = 0;  // its array in dense_places
};

// Window flags: whether any count or opening was ever kept for the window.
inline constexpr uint8_t kCountedOnWindow = 1;
inline constexpr uint8_t kExposuresOpenedOnWindow = 2;
inline constexpr uint8_t kAccessesOpenedOnWindow = 4;

}  // namespace window_epochs_detail

// The state of one events pass.
struct WindowEpochs {
    WindowEpochs(const Registry& registry, TraceWriter& output);

    const Registry& registry;  // communicator members and the metric count
    TraceWriter& output;
    const bool verbose;  // whether the pass reports what it holds and releases

    // Where released records go instead of the output, when set: the bytes
    // of their frames.
    std::vector<uint8_t>* released = nullptr;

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

    // window_flags[w]: what was ever kept for window w; windows beyond it may
    // have anything.
    std::vector<uint8_t> window_flags;

    // Window key (owner, window) -> its lists in both queues.
    PairTable<window_epochs_detail::KeyLists> window_lists;
    window_epochs_detail::TransferQueue remote_transfer_queue;  // held type-121 events (written as type 113)
    window_epochs_detail::TransferQueue local_transfer_queue;   // held type-115 events
    std::vector<window_epochs_detail::HeldList> lists;  // pool of both queues' lists
    std::vector<window_epochs_detail::HeldNode> nodes;  // pool of held records
    std::vector<window_epochs_detail::HeldBody> long_bodies;  // pool of bodies too long for a node
    std::vector<uint32_t> free_lists;  // unused pool entries, the last freed on top
    std::vector<uint32_t> free_nodes;
    std::vector<uint32_t> free_bodies;

    // A communicator's member places, found when first needed: by scanning
    // its member list (small ones), in an array over the locations (those
    // with a large share of them) or in member_places.
    std::vector<window_epochs_detail::CommPlaces> places;
    std::vector<std::vector<window_epochs_detail::MemberPlace>> dense_places;
    FlatTable<uint64_t, window_epochs_detail::MemberPlace, window_epochs_detail::PairHash> member_places;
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

// The record of a written frame (length, type, body).
inline void record_from_frame(const uint8_t* frame, uint8_t byte_order, TraceRecord& record) {
    record.length = frame[0];
    record.type = frame[1];
    record.byte_order = byte_order;
    record.cursor = 0;
    // Short bodies with one fixed-size copy: blocks and slices have bytes to spare.
    constexpr size_t kShortBody = 32;
    if (frame[0] <= kShortBody) std::memcpy(record.body, frame + 2, kShortBody);
    else std::memcpy(record.body, frame + 2, frame[0]);
}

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

// The handling split by whose state each part reads, so that threads can
// share the locations out: the recording location's own part (its current
// region and the access epochs it opened) and the owners' parts (the held
// lists of their window keys and the exposure epochs opened on them). For one
// event the own part comes first, and its step carries what the others need.
inline constexpr uint8_t kReleasesAccess = 1;
inline constexpr uint8_t kReleasesExposure = 2;
struct WindowStep {
    uint32_t owner = 0;   // of the window key: a transfer's target, the partner of 120, else the location
    uint32_t window = 0;
    uint32_t comm = 0;
    uint32_t epoch = 0;   // 115, 121: the access epoch issued in; 120: the access epoch towards the partner
    uint8_t release = 0;  // kReleases* of a synchronising event, by its location's region
    uint8_t opens_exposure = 0;  // a window exit opening exposure epochs
};

// The own part of a one-sided event (not of region enters, which only set
// the current region): reads its fields, counts access epochs it opens and
// finds the epochs its transfers and partner release name.
void window_own_step(WindowEpochs& state, const TraceRecord& event, uint8_t type, uint32_t location,
                     WindowStep& step);
// The owners' parts: holding a transfer (115, 121) under step.owner; opening
// exposure epochs at `location`; releasing the partner's list (120, access
// releases), at step.owner; releasing the lists of `location`'s window key,
// local transfers first (access releases), then remote (exposure releases).
void window_hold(WindowEpochs& state, const TraceRecord& event, uint8_t type, uint32_t location,
                 const WindowStep& step);
void window_open_exposures(WindowEpochs& state, uint32_t location, const WindowStep& step);
void window_release_partner(WindowEpochs& state, uint32_t location, const WindowStep& step, double time);
void window_release_members(WindowEpochs& state, uint32_t location, const WindowStep& step, double time);

// Reports the counts; events still held end the run.
void check_transfer_queues(const WindowEpochs& state);
void check_transfer_counts(uint32_t queued, uint32_t dequeued);
