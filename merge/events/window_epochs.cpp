#include "merge/events/window_epochs.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "merge/definitions/registry.hpp"
#include "merge/events/event_catalogue.hpp"
#include "record_io/trace_writer.hpp"

using namespace window_epochs_detail;

namespace {

// Regions whose synchronising events close epochs.
enum class ReleaseKind { none, access, exposure, both };

constexpr uint32_t kExposureOpeningRegion = 138;
constexpr uint32_t kAccessOpeningRegion = 139;

// Openings on communicators up to this size are counted member by member at
// once; on larger ones they are kept per communicator (see OpenedComms).
constexpr size_t kCountedMembers = 8;

ReleaseKind release_kind(uint32_t region) {
    switch (region) {
        case 132:
        case 141: return ReleaseKind::access;
        case 140:
        case 142: return ReleaseKind::exposure;
        case 134: return ReleaseKind::both;
        default: return ReleaseKind::none;
    }
}

int as_int(uint32_t v) { return static_cast<int>(v); }

// A communicator the definitions did not introduce has no members.
std::span<const uint32_t> members_of(const Registry& registry, uint32_t comm) {
    if (comm >= registry.comm_members.size()) return {};
    return registry.comm_members[comm];
}

// Fills member_places for a communicator.
[[gnu::noinline]] void enter_places(WindowEpochs& state, uint32_t comm) {
    if (comm >= state.registry.comm_members.size()) return;
    if (comm >= state.places_known.size()) state.places_known.resize(state.registry.comm_members.size(), 0);
    std::span<const uint32_t> members = members_of(state.registry, comm);
    for (uint32_t i = 0; i < members.size(); ++i) {
        auto [place, created] = state.member_places.insert(pair_key(comm, members[i]));
        if (created) place->position = i;
        ++place->occurrences;
    }
    state.places_known[comm] = 1;
}

inline void know_places(WindowEpochs& state, uint32_t comm) {
    if (comm >= state.places_known.size() || !state.places_known[comm]) enter_places(state, comm);
}

// The part of a count that the openings kept per communicator contribute.
uint32_t opened_part(const WindowEpochs& state, const FlatTable<uint64_t, OpenedComms, PairHash>& opened,
                     uint64_t at, uint32_t member) {
    if (opened.size() == 0) return 0;
    const OpenedComms* comms = opened.find(at);
    if (!comms) return 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < comms->used; ++i) {
        if (const MemberPlace* place = state.member_places.find(pair_key(comms->comm[i], member))) {
            sum += comms->times[i] * place->occurrences;
        }
    }
    return sum;
}

// access_epochs[location][(owner, window)]
uint32_t access_count(const WindowEpochs& state, uint32_t location, uint32_t owner, uint32_t window) {
    const EpochCounts* counts = state.epochs.find(EpochKey{location, owner, window});
    return (counts ? counts->access : 0) + opened_part(state, state.opened_accesses, pair_key(location, window), owner);
}

// exposure_epochs[location][(owner, window)]
uint32_t exposure_count(const WindowEpochs& state, uint32_t location, uint32_t owner, uint32_t window) {
    const EpochCounts* counts = state.epochs.find(EpochKey{location, owner, window});
    return (counts ? counts->exposure : 0) +
           opened_part(state, state.opened_exposures, pair_key(owner, window), location);
}

// An epoch opened at `location` on `window` for (exposure) or towards
// (access) every member of `comm`: the member's count goes up by one for
// each time it is listed.
void open_epochs(WindowEpochs& state, bool exposure, uint32_t location, uint32_t window, uint32_t comm) {
    std::span<const uint32_t> members = members_of(state.registry, comm);
    const bool verbose = !members.empty() && state.verbose;
    if (members.size() <= kCountedMembers || verbose) {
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
    for (uint32_t list = siblings.first; list != kNone; list = state.lists[list].next) {
        if (state.lists[list].key == key) return list;
    }
    return kNone;
}

// An entry of a pool: one from its free list (linked through `next`), or a
// new one.
template <typename Entry>
uint32_t take_from_pool(std::vector<Entry>& pool, uint32_t& free_head) {
    if (free_head != kNone) {
        const uint32_t taken = free_head;
        free_head = pool[taken].next;
        return taken;
    }
    pool.emplace_back();
    return static_cast<uint32_t>(pool.size() - 1);
}

void hold(WindowEpochs& state, TransferQueue& queue, const TraceRecord& event, uint32_t location, uint32_t owner,
          uint32_t window) {
    const uint32_t e = access_count(state, location, owner, window);
    const ListKey key{owner, window, location, e};
    WindowLists& siblings = *queue.window_lists.insert(pair_key(owner, window)).first;
    uint32_t list = find_list(state, queue, siblings, key);
    if (list == kNone) {
        list = take_from_pool(state.lists, state.free_list);
        HeldList& held = state.lists[list];
        held = HeldList{};
        held.key = key;
        held.next = siblings.first;
        if (siblings.first != kNone) state.lists[siblings.first].prev = list;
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

    const uint32_t node = take_from_pool(state.nodes, state.free_node);
    // The record moves into the node; only its body's bytes are copied (short
    // ones with one fixed-size copy).
    HeldNode& held_node = state.nodes[node];
    TraceRecord& record = held_node.record;
    record.type = event.type;
    record.byte_order = event.byte_order;
    record.length = event.length;
    record.cursor = event.cursor;
    constexpr size_t kShortBody = 32;
    if (event.length <= kShortBody) std::memcpy(record.body, event.body, kShortBody);
    else std::memcpy(record.body, event.body, event.length);
    held_node.next = kNone;
    HeldList& held = state.lists[list];
    if (held.tail == kNone) {
        held.head = node;
    } else {
        state.nodes[held.tail].next = node;
    }
    held.tail = node;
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
        record_put_time(held.record, time);
        write_record(state.output, held.record);
        free_record(held.record);
        const uint32_t next = held.next;
        held.next = state.free_node;
        state.free_node = node;
        node = next;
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
    held.next = state.free_list;
    state.free_list = list;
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
    WindowLists* siblings = queue.window_lists.find(pair_key(location, window));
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
        const MemberPlace* place = state.member_places.find(pair_key(comm, key.issuer));
        if (!place) continue;
        if (exposure_count(state, key.issuer, location, window) == key.epoch) order.emplace_back(place->position, list);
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
                    uint32_t owner, uint32_t window) {
    hold(state, queue, event, location, owner, window);
    if (state.verbose) {
        info_message("Queued message from location %i for window (%i,%i)", as_int(location), as_int(owner),
                     as_int(window));
    }
    ++state.queued_count;
}

// The window events proper: transfers, window exits and synchronisations.
// Kept out of line, so that the many other events pass through a short
// function.
[[gnu::noinline]] WindowRoute handle_rma_event(WindowEpochs& state, TraceRecord& event, uint8_t type, uint32_t location, double time) {
    const uint8_t m = state.registry.num_metrics;
    uint32_t window = 0;
    uint32_t comm = 0;
    uint32_t partner = 0;
    bool synchronising = false;
    bool partner_release = false;

    switch (type) {
        case kRmaLocalTransfer:
            window = record_u32_at(event, 16);
            hold_and_count(state, state.local_transfer_queue, event, location, location, window);
            return WindowRoute::held;
        case kRmaRemoteTransfer: {
            // Already moved: the partner sits at offset 0 now.
            const uint32_t owner = record_u32_at(event, 0);
            window = record_u32_at(event, 16);
            hold_and_count(state, state.remote_transfer_queue, event, location, owner, window);
            return WindowRoute::held;
        }
        case kWindowExit: {
            window = record_u32_at(event, field_offset(12, true, m));
            comm = record_u32_at(event, field_offset(16, true, m));
            synchronising = record_u8_at(event, field_offset(20, true, m)) != 0;
            const uint32_t region = state.current_region.translate(location);
            if (region == kExposureOpeningRegion) {
                open_epochs(state, true, location, window, comm);
            } else if (region == kAccessOpeningRegion) {
                open_epochs(state, false, location, window, comm);
            }
            break;
        }
        case kWindowSync:
            window = record_u32_at(event, field_offset(12, true, m));
            synchronising = true;
            break;
        case kWindowPartnerSync:
            partner = record_u32_at(event, 12);
            window = record_u32_at(event, 16);
            synchronising = true;
            partner_release = true;
            break;
        default:
            return WindowRoute::write;
    }
    if (!synchronising) return WindowRoute::write;

    const ReleaseKind kind = release_kind(state.current_region.translate(location));
    if (kind == ReleaseKind::access || kind == ReleaseKind::both) {
        if (partner_release) {
            const uint32_t e = access_count(state, location, partner, window);
            TransferQueue& queue = state.remote_transfer_queue;
            if (WindowLists* siblings = queue.window_lists.find(pair_key(partner, window))) {
                const uint32_t list = find_list(state, queue, *siblings, ListKey{partner, window, location, e});
                if (list != kNone) release(state, queue, *siblings, list, location, partner, window, time);
            }
        }
        release_members(state, state.local_transfer_queue, comm, location, window, time);
    }
    if (kind == ReleaseKind::exposure || kind == ReleaseKind::both) {
        release_members(state, state.remote_transfer_queue, comm, location, window, time);
    }
    return WindowRoute::write;
}

// Out of line as well: the table's growth would otherwise make every call
// save registers.
[[gnu::noinline]] void note_region(WindowEpochs& state, uint32_t location, uint32_t region) {
    state.current_region.set(location, region);
}

}  // namespace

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

void check_transfer_queues(const WindowEpochs& state) {
    info_message("Queued: %i Dequeued: %i", as_int(state.queued_count), as_int(state.dequeued_count));
    if (state.queued_count != state.dequeued_count) {
        error_exit("There are still transfer events left in the queue. Merged trace is broken!");
    }
}
