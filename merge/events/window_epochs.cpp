#include "merge/events/window_epochs.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <tuple>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "merge/definitions/registry.hpp"
#include "merge/events/event_catalogue.hpp"
#include "record_io/trace_writer.hpp"

using namespace window_epochs_detail;

namespace {

// Regions whose synchronising events close epochs.
enum class ReleaseKind { none, access, exposure, both };

// Openings on communicators up to this size are counted member by member at
// once; on larger ones they are kept per communicator (see OpenedComms).
constexpr size_t kCountedMembers = 8;

ReleaseKind release_kind(uint32_t region) {
    switch (region) {
        case epoch_region::kAccessClose:
        case epoch_region::kAccessClose2: return ReleaseKind::access;
        case epoch_region::kExposureClose:
        case epoch_region::kExposureClose2: return ReleaseKind::exposure;
        case epoch_region::kFence: return ReleaseKind::both;
        default: return ReleaseKind::none;
    }
}

int as_int(uint32_t v) { return static_cast<int>(v); }

// A communicator the definitions did not introduce has no members.
std::span<const uint32_t> members_of(const Registry& registry, uint32_t comm) {
    if (comm >= registry.comm_members.size()) return {};
    return registry.comm_members[comm];
}

// Communicators up to this size have their member places found by scanning
// the member list.
constexpr size_t kScannedMembers = 16;
// A communicator listing at least one location in this many gets an array of
// places over all locations, while the arrays take at most kDensePlaces
// entries in all.
constexpr size_t kDenseShare = 16;
constexpr size_t kDensePlaces = size_t{1} << 21;

// Keeps a communicator's member places in the form its size calls for.
[[gnu::noinline]] void enter_places(WindowEpochs& state, uint32_t comm) {
    if (comm >= state.places.size()) return;
    CommPlaces& places = state.places[comm];
    std::span<const uint32_t> members = members_of(state.registry, comm);
    if (members.size() <= kScannedMembers) {
        places.form = PlaceForm::scanned;
        return;
    }
    const size_t locations = size_t{state.registry.num_locations} + 1;
    size_t dense_entries = 0;
    for (const auto& array : state.dense_places) dense_entries += array.size();
    const bool dense = members.size() * kDenseShare >= locations && dense_entries + locations <= kDensePlaces;
    std::vector<MemberPlace>* array = nullptr;
    if (dense) {
        places.form = PlaceForm::dense;
        places.dense = static_cast<uint32_t>(state.dense_places.size());
        array = &state.dense_places.emplace_back(locations);
    } else {
        places.form = PlaceForm::hashed;
    }
    // Members beyond the locations are hashed either way.
    for (uint32_t i = 0; i < members.size(); ++i) {
        MemberPlace* place;
        bool created;
        if (array && members[i] < array->size()) {
            place = &(*array)[members[i]];
            created = place->occurrences == 0;
        } else {
            std::tie(place, created) = state.member_places.insert(pair_key(comm, members[i]));
        }
        if (created) place->position = i;
        ++place->occurrences;
    }
}

inline void know_places(WindowEpochs& state, uint32_t comm) {
    if (comm < state.places.size() && state.places[comm].form == PlaceForm::unknown) enter_places(state, comm);
}

// The place of `member` in `comm`, whose places are known; not listed: no
// occurrences.
MemberPlace place_of(const WindowEpochs& state, uint32_t comm, uint32_t member) {
    if (comm >= state.places.size()) return {};
    const CommPlaces& places = state.places[comm];
    if (places.form == PlaceForm::scanned) {
        MemberPlace place;
        std::span<const uint32_t> members = members_of(state.registry, comm);
        for (uint32_t i = 0; i < members.size(); ++i) {
            if (members[i] != member) continue;
            if (place.occurrences++ == 0) place.position = i;
        }
        return place;
    }
    if (places.form == PlaceForm::dense) {
        const std::vector<MemberPlace>& array = state.dense_places[places.dense];
        if (member < array.size()) return array[member];
    }
    const MemberPlace* place = state.member_places.find(pair_key(comm, member));
    return place ? *place : MemberPlace{};
}

// What was ever kept for a window (everything, for windows beyond the
// flags).
inline uint8_t window_flags(const WindowEpochs& state, uint32_t window) {
    return window < state.window_flags.size() ? state.window_flags[window] : 0xff;
}
inline void flag_window(WindowEpochs& state, uint32_t window, uint8_t flag) {
    if (window < state.window_flags.size()) state.window_flags[window] |= flag;
}

// The part of a count that the openings kept per communicator contribute.
uint32_t opened_part(const WindowEpochs& state, const FlatTable<uint64_t, OpenedComms, PairHash>& opened,
                     uint64_t at, uint32_t member) {
    if (opened.size() == 0) return 0;
    const OpenedComms* comms = opened.find(at);
    if (!comms) return 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < comms->used; ++i) sum += comms->times[i] * place_of(state, comms->comm[i], member).occurrences;
    return sum;
}

// access_epochs[location][(owner, window)]
uint32_t access_count(const WindowEpochs& state, uint32_t location, uint32_t owner, uint32_t window) {
    const uint8_t flags = window_flags(state, window);
    uint32_t count = 0;
    if (flags & kCountedOnWindow) {
        const EpochCounts* counts = state.epochs.find(EpochKey{location, owner, window});
        if (counts) count = counts->access;
    }
    if (flags & kAccessesOpenedOnWindow) count += opened_part(state, state.opened_accesses, pair_key(location, window), owner);
    return count;
}

// exposure_epochs[location][(owner, window)]
uint32_t exposure_count(const WindowEpochs& state, uint32_t location, uint32_t owner, uint32_t window) {
    const uint8_t flags = window_flags(state, window);
    uint32_t count = 0;
    if (flags & kCountedOnWindow) {
        const EpochCounts* counts = state.epochs.find(EpochKey{location, owner, window});
        if (counts) count = counts->exposure;
    }
    if (flags & kExposuresOpenedOnWindow) {
        count += opened_part(state, state.opened_exposures, pair_key(owner, window), location);
    }
    return count;
}

// An epoch opened at `location` on `window` for (exposure) or towards
// (access) every member of `comm`: the member's count goes up by one for
// each time it is listed.
void open_epochs(WindowEpochs& state, bool exposure, uint32_t location, uint32_t window, uint32_t comm) {
    std::span<const uint32_t> members = members_of(state.registry, comm);
    const bool verbose = !members.empty() && state.verbose;
    if (members.size() <= kCountedMembers || verbose) {
        flag_window(state, window, kCountedOnWindow);
        // One by one, in list order, with the message of each new count.
        for (uint32_t a : members) {
            if (exposure) {
                const uint32_t n = ++state.epochs.insert(EpochKey{a, location, window}).first->exposure;
                if (verbose) {
                    info_message("Exposure epoch for location %i on window (%i,%i) incremented to %i", as_int(a),
                                 as_int(location), as_int(window),
                                 as_int(n + opened_part(state, state.opened_exposures, pair_key(location, window), a)));
                }
            } else {
                const uint32_t n = ++state.epochs.insert(EpochKey{location, a, window}).first->access;
                if (verbose) {
                    info_message("Access epoch for location %i on window (%i,%i) incremented to %i", as_int(location),
                                 as_int(a), as_int(window),
                                 as_int(n + opened_part(state, state.opened_accesses, pair_key(location, window), a)));
                }
            }
        }
        return;
    }
    know_places(state, comm);
    flag_window(state, window, exposure ? kExposuresOpenedOnWindow : kAccessesOpenedOnWindow);
    OpenedComms& comms = *(exposure ? state.opened_exposures : state.opened_accesses).insert(pair_key(location, window)).first;
    for (uint32_t i = 0; i < comms.used; ++i) {
        if (comms.comm[i] == comm) {
            ++comms.times[i];
            return;
        }
    }
    if (comms.used == kOpenedCommSlots) {
        // No slot left: the oldest communicator's openings are counted into
        // its members, which costs no more than counting them at once did.
        const uint32_t old_comm = comms.comm[0];
        const uint32_t times = comms.times[0];
        std::copy(comms.comm + 1, comms.comm + kOpenedCommSlots, comms.comm);
        std::copy(comms.times + 1, comms.times + kOpenedCommSlots, comms.times);
        --comms.used;
        flag_window(state, window, kCountedOnWindow);
        for (uint32_t a : members_of(state.registry, old_comm)) {
            if (exposure) {
                state.epochs.insert(EpochKey{a, location, window}).first->exposure += times;
            } else {
                state.epochs.insert(EpochKey{location, a, window}).first->access += times;
            }
        }
    }
    comms.comm[comms.used] = comm;
    comms.times[comms.used] = 1;
    ++comms.used;
}

// The list of (issuer, epoch) among the lists of a window key, or kNone.
uint32_t find_list(const WindowEpochs& state, const TransferQueue& queue, const WindowLists& siblings,
                   const ListKey& key) {
    if (siblings.indexed) {
        const uint32_t* list = queue.index.find(key);
        return list ? *list : kNone;
    }
    for (uint32_t list = first_list(siblings); list != kNone; list = state.lists[list].next) {
        if (state.lists[list].key == key) return list;
    }
    return kNone;
}

// An entry of a pool: the one freed last (its place is on top of the stack,
// which stays in the caches, unlike a chain through the freed entries), or a
// new one.
template <typename Entry>
uint32_t take_from_pool(std::vector<Entry>& pool, std::vector<uint32_t>& free) {
    if (!free.empty()) {
        const uint32_t taken = free.back();
        free.pop_back();
        return taken;
    }
    pool.emplace_back();
    return static_cast<uint32_t>(pool.size() - 1);
}

// A window key's lists in one queue, or null if it never had any.
inline WindowLists* lists_of(WindowEpochs& state, const TransferQueue& queue, uint32_t owner, uint32_t window) {
    KeyLists* lists = state.window_lists.find(owner, window);
    return lists ? &(lists->*queue.lists) : nullptr;
}

// The place of a long body in a node's first bytes.
inline uint32_t long_body_of(const HeldNode& node) {
    uint32_t place;
    std::memcpy(&place, node.body, sizeof place);
    return place;
}

// Holds the event in `queue` under (owner, window), in the list of `location`'s
// access epoch e.
void hold(WindowEpochs& state, TransferQueue& queue, const TraceRecord& event, uint32_t location, uint32_t owner,
          uint32_t window, uint32_t e) {
    const ListKey key{owner, window, location, e};
    WindowLists& siblings = state.window_lists.insert(owner, window).*queue.lists;
    uint32_t list = find_list(state, queue, siblings, key);
    if (list == kNone) {
        list = take_from_pool(state.lists, state.free_lists);
        HeldList& held = state.lists[list];
        held = HeldList{};
        held.key = key;
        held.next = first_list(siblings);
        if (held.next != kNone) state.lists[held.next].prev = list;
        siblings.first = list;
        ++siblings.count;
        if (siblings.indexed) {
            *queue.index.insert(key).first = list;
        } else if (siblings.count > kWalkedLists) {
            siblings.indexed = true;
            for (uint32_t l = siblings.first; l != kNone; l = state.lists[l].next) {
                *queue.index.insert(state.lists[l].key).first = l;
            }
        }
    }

    // Only the body's bytes are kept (short ones copied with one fixed-size
    // copy).
    const uint32_t node = take_from_pool(state.nodes, state.free_nodes);
    HeldNode& held_node = state.nodes[node];
    held_node.type = event.type;
    held_node.byte_order = event.byte_order;
    held_node.length = event.length;
    if (event.length <= kHeldInline) {
        std::memcpy(held_node.body, event.body, kHeldInline);
    } else {
        const uint32_t body = take_from_pool(state.long_bodies, state.free_bodies);
        std::memcpy(state.long_bodies[body].data(), event.body, event.length);
        std::memcpy(held_node.body, &body, sizeof body);
    }
    held_node.next = kNone;
    HeldList& held = state.lists[list];
    if (held.tail == kNone) {
        held.head = node;
    } else {
        state.nodes[held.tail].next = node;
    }
    held.tail = node;
}

// Appends the record as the writer would write it.
void append_frame(std::vector<uint8_t>& bytes, const TraceRecord& record) {
    const size_t length = std::min<size_t>(record.length, kMaxBodyLength);
    const size_t at = bytes.size();
    bytes.resize(at + 2 + length);
    bytes[at] = static_cast<uint8_t>(length);
    bytes[at + 1] = record.type;
    std::memcpy(bytes.data() + at + 2, record.body, length);
}

// Writes every record of `list`, stamped with `time`, and drops the list.
// `from`, `owner` and `window` are the values named in the messages.
void release(WindowEpochs& state, TransferQueue& queue, WindowLists& siblings, uint32_t list, uint32_t from,
             uint32_t owner, uint32_t window, double time) {
    for (uint32_t node = state.lists[list].head; node != kNone;) {
        HeldNode& held = state.nodes[node];
        if (state.verbose) {
            info_message("Dequeued message from %i for window (%i,%i)", as_int(from), as_int(owner), as_int(window));
        }
        ++state.dequeued_count;
        TraceRecord record;
        record.type = held.type;
        record.byte_order = held.byte_order;
        record.length = held.length;
        if (held.length <= kHeldInline) {
            std::memcpy(record.body, held.body, kHeldInline);
        } else {
            const uint32_t body = long_body_of(held);
            std::memcpy(record.body, state.long_bodies[body].data(), held.length);
            state.free_bodies.push_back(body);
        }
        record_put_time(record, time);
        if (state.released) {
            append_frame(*state.released, record);
        } else {
            write_record(state.output, record);
        }
        state.free_nodes.push_back(node);
        node = held.next;
    }
    HeldList& held = state.lists[list];
    if (siblings.indexed) queue.index.erase(held.key);
    if (held.prev != kNone) {
        state.lists[held.prev].next = held.next;
    } else {
        siblings.first = held.next;
    }
    if (held.next != kNone) state.lists[held.next].prev = held.prev;
    if (--siblings.count == 0) siblings.indexed = false;
    state.free_lists.push_back(list);
}

// Releases, for every member a of the communicator in member-list order, the
// list of `queue` under window (location, window) issued by a in a's current
// exposure epoch there.
//
// When the window key holds fewer lists than the communicator has members,
// the held lists are matched against the members instead and released in
// member-list order, which writes the same records in the same order. (A
// member listed twice is released at its first place; at the second its list
// is already gone.)
void release_members(WindowEpochs& state, TransferQueue& queue, uint32_t comm, uint32_t location, uint32_t window,
                     double time) {
    WindowLists* siblings = lists_of(state, queue, location, window);
    if (!siblings || siblings->count == 0) return;
    std::span<const uint32_t> members = members_of(state.registry, comm);
    if (siblings->count >= members.size()) {
        for (uint32_t a : members) {
            if (siblings->count == 0) break;
            const uint32_t e = exposure_count(state, a, location, window);
            const uint32_t list = find_list(state, queue, *siblings, ListKey{location, window, a, e});
            if (list != kNone) release(state, queue, *siblings, list, location, location, window, time);
        }
        return;
    }
    know_places(state, comm);
    auto& order = state.release_order;
    order.clear();
    for (uint32_t list = siblings->first; list != kNone; list = state.lists[list].next) {
        const ListKey& key = state.lists[list].key;
        const MemberPlace place = place_of(state, comm, key.issuer);
        if (place.occurrences == 0) continue;
        if (exposure_count(state, key.issuer, location, window) == key.epoch) order.emplace_back(place.position, list);
    }
    // Usually a few lists match: those are sorted by insertion.
    if (order.size() > 16) {
        std::sort(order.begin(), order.end());
    } else {
        for (size_t i = 1; i < order.size(); ++i) {
            const auto entry = order[i];
            size_t j = i;
            for (; j > 0 && order[j - 1].first > entry.first; --j) order[j] = order[j - 1];
            order[j] = entry;
        }
    }
    for (const auto& [position, list] : order) release(state, queue, *siblings, list, location, location, window, time);
}

// Holds the event and reports it ("Queued message ..." in verbose mode).
void hold_and_count(WindowEpochs& state, TransferQueue& queue, const TraceRecord& event, uint32_t location,
                    uint32_t owner, uint32_t window, uint32_t e) {
    hold(state, queue, event, location, owner, window, e);
    if (state.verbose) {
        info_message("Queued message from location %i for window (%i,%i)", as_int(location), as_int(owner),
                     as_int(window));
    }
    ++state.queued_count;
}

}  // namespace

void window_own_step(WindowEpochs& state, const TraceRecord& event, uint8_t type, uint32_t location,
                     WindowStep& step) {
    const uint8_t m = state.registry.num_metrics;
    step = WindowStep{};
    step.owner = location;
    bool synchronising = false;
    switch (type) {
        case kRmaLocalTransfer:
            step.window = record_u32_at(event, 16);
            step.epoch = access_count(state, location, location, step.window);
            return;
        case kRmaRemoteTransfer:
            // Already moved: the owner sits at offset 0 now.
            step.owner = record_u32_at(event, 0);
            step.window = record_u32_at(event, 16);
            step.epoch = access_count(state, location, step.owner, step.window);
            return;
        case kWindowExit: {
            step.window = record_u32_at(event, field_offset(12, true, m));
            step.comm = record_u32_at(event, field_offset(16, true, m));
            synchronising = record_u8_at(event, field_offset(20, true, m)) != 0;
            const uint32_t region = state.current_region.translate(location);
            if (region == kExposureOpeningRegion) {
                step.opens_exposure = 1;
            } else if (region == kAccessOpeningRegion) {
                open_epochs(state, false, location, step.window, step.comm);
            }
            break;
        }
        case kWindowSync:
            step.window = record_u32_at(event, field_offset(12, true, m));
            synchronising = true;
            break;
        case kWindowPartnerSync:
            step.owner = record_u32_at(event, 12);
            step.window = record_u32_at(event, 16);
            synchronising = true;
            break;
        default:
            return;
    }
    if (!synchronising) return;
    const ReleaseKind kind = release_kind(state.current_region.translate(location));
    step.release = static_cast<uint8_t>((kind == ReleaseKind::access || kind == ReleaseKind::both ? kReleasesAccess : 0) |
                                        (kind == ReleaseKind::exposure || kind == ReleaseKind::both ? kReleasesExposure : 0));
    if (type == kWindowPartnerSync && (step.release & kReleasesAccess)) {
        step.epoch = access_count(state, location, step.owner, step.window);
    }
}

void window_hold(WindowEpochs& state, const TraceRecord& event, uint8_t type, uint32_t location,
                 const WindowStep& step) {
    TransferQueue& queue = type == kRmaLocalTransfer ? state.local_transfer_queue : state.remote_transfer_queue;
    hold_and_count(state, queue, event, location, step.owner, step.window, step.epoch);
}

void window_open_exposures(WindowEpochs& state, uint32_t location, const WindowStep& step) {
    open_epochs(state, true, location, step.window, step.comm);
}

void window_release_partner(WindowEpochs& state, uint32_t location, const WindowStep& step, double time) {
    TransferQueue& queue = state.remote_transfer_queue;
    if (WindowLists* siblings = lists_of(state, queue, step.owner, step.window)) {
        const uint32_t list = find_list(state, queue, *siblings, ListKey{step.owner, step.window, location, step.epoch});
        if (list != kNone) release(state, queue, *siblings, list, location, step.owner, step.window, time);
    }
}

void window_release_members(WindowEpochs& state, uint32_t location, const WindowStep& step, double time) {
    if (step.release & kReleasesAccess) {
        release_members(state, state.local_transfer_queue, step.comm, location, step.window, time);
    }
    if (step.release & kReleasesExposure) {
        release_members(state, state.remote_transfer_queue, step.comm, location, step.window, time);
    }
}

namespace {

// The window events proper: transfers, window exits and synchronisations,
// both parts of each in turn. Kept out of line, so that the many other events
// pass through a short function.
[[gnu::noinline]] WindowRoute handle_rma_event(WindowEpochs& state, TraceRecord& event, uint8_t type,
                                               uint32_t location, double time) {
    WindowStep step;
    window_own_step(state, event, type, location, step);
    if (type == kRmaLocalTransfer || type == kRmaRemoteTransfer) {
        window_hold(state, event, type, location, step);
        return WindowRoute::held;
    }
    if (step.opens_exposure) window_open_exposures(state, location, step);
    if (step.release) {
        if (type == kWindowPartnerSync && (step.release & kReleasesAccess)) {
            window_release_partner(state, location, step, time);
        }
        window_release_members(state, location, step, time);
    }
    return WindowRoute::write;
}

// Out of line as well: the table's growth would otherwise make every call
// save registers.
[[gnu::noinline]] void note_region(WindowEpochs& state, uint32_t location, uint32_t region) {
    state.current_region.set(location, region);
}

// For every window: the range of locations of its communicator, where its
// window keys lie (none for windows whose members are spread too thinly).
std::vector<std::pair<uint32_t, uint32_t>> window_owner_ranges(const Registry& registry) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges(size_t{registry.num_windows} + 1, {0, 0});
    for (const auto& [comm, windows] : registry.comm_windows) {
        std::span<const uint32_t> members = members_of(registry, comm);
        if (members.empty()) continue;
        const auto [low, high] = std::minmax_element(members.begin(), members.end());
        const uint64_t count = uint64_t{*high} - *low + 1;
        if (count > 4 * uint64_t{members.size()} + 64) continue;
        for (uint32_t window : windows) {
            if (window < ranges.size()) ranges[window] = {*low, static_cast<uint32_t>(count)};
        }
    }
    return ranges;
}

}  // namespace

WindowEpochs::WindowEpochs(const Registry& registry, TraceWriter& output)
    : registry(registry), output(output), verbose(verbose_enabled()) {
    // Locations and windows the definitions introduced have their window keys
    // in an array, and their windows their flags.
    window_flags.assign(size_t{registry.num_windows} + 1, 0);
    window_lists.make_dense(window_owner_ranges(registry));
    remote_transfer_queue.lists = &KeyLists::remote;
    local_transfer_queue.lists = &KeyLists::local;
    places.resize(registry.comm_members.size());
}

WindowRoute handle_window_event(WindowEpochs& state, TraceRecord& event, uint8_t type, uint32_t location,
                                double time) {
    if (type == kRegionEnter || type == kCallSiteEnter) {
        note_region(state, location, record_u32_at(event, 12));
        return WindowRoute::write;
    }
    constexpr uint32_t kRmaTypes = 1u << (kRmaLocalTransfer - kRegionEnter) | 1u << (kWindowExit - kRegionEnter) |
                                      1u << (kWindowSync - kRegionEnter) |
                                      1u << (kWindowPartnerSync - kRegionEnter) |
                                      1u << (kRmaRemoteTransfer - kRegionEnter);
    const uint32_t bit = static_cast<uint32_t>(type) - kRegionEnter;
    if (bit >= 32 || !(kRmaTypes >> bit & 1)) return WindowRoute::write;
    return handle_rma_event(state, event, type, location, time);
}

void check_transfer_queues(const WindowEpochs& state) { check_transfer_counts(state.queued_count, state.dequeued_count); }

void check_transfer_counts(uint32_t queued, uint32_t dequeued) {
    info_message("Queued: %i Dequeued: %i", as_int(queued), as_int(dequeued));
    if (queued != dequeued) {
        error_exit("There are still transfer events left in the queue. Merged trace is broken!");
    }
}
