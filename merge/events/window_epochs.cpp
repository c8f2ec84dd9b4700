#include "merge/events/window_epochs.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "environment/messages.hpp"
#include "merge/definitions/registry.hpp"
#include "merge/events/event_catalogue.hpp"
#include "record_io/trace_writer.hpp"

namespace {

size_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

// Regions whose synchronising events close epochs.
enum class ReleaseKind { none, access, exposure, both };

constexpr uint32_t kExposureOpeningRegion = 138;
constexpr uint32_t kAccessOpeningRegion = 139;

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

uint32_t count_of(const std::unordered_map<EpochKey, uint32_t, EpochKeyHash>& table, const EpochKey& key) {
    auto it = table.find(key);
    return it == table.end() ? 0 : it->second;
}

// A communicator the definitions did not introduce has no members.
std::span<const uint32_t> members_of(const Registry& registry, uint32_t comm) {
    if (comm >= registry.comm_members.size()) return {};
    return registry.comm_members[comm];
}

// Writes every record of the list of `issuer` in `lists`, stamped with
// `time`, and drops the list. `from`, `owner` and `window` are the values named
// in the messages.
void release(WindowEpochs& state, HeldLists& lists, uint64_t issuer, uint32_t from, uint32_t owner, uint32_t window,
             double time) {
    auto it = lists.find(issuer);
    if (it == lists.end()) return;
    for (TraceRecord& held : it->second) {
        info_message("Dequeued message from %i for window (%i,%i)", as_int(from), as_int(owner), as_int(window));
        ++state.dequeued_count;
        record_put_time(held, time);
        write_record(state.output, held);
        free_record(held);
    }
    it->second.clear();
    state.spare_lists.push_back(std::move(it->second));
    lists.erase(it);
}

const std::unordered_map<uint32_t, uint32_t>& positions_of(WindowEpochs& state, uint32_t comm) {
    auto [it, created] = state.member_positions.try_emplace(comm);
    if (created) {
        std::span<const uint32_t> members = members_of(state.registry, comm);
        for (uint32_t i = 0; i < members.size(); ++i) it->second.try_emplace(members[i], i);
    }
    return it->second;
}

// Releases, for every member a of the communicator in member-list order, the
// list of `queue` under window (location, window) issued by a in a's current
// exposure epoch there.
//
// Walking every member costs as much as the communicator is large, whatever
// is held; so when few lists are held, the held lists are matched against
// the members instead and released in member-list order, which writes the
// same records in the same order. (A member listed twice is released at its
// first place; at the second its list is already gone.)
void release_members(WindowEpochs& state, TransferQueue& queue, uint32_t comm, uint32_t location, uint32_t window,
                     double time) {
    auto outer = queue.find(pair_key(location, window));
    if (outer == queue.end()) return;
    HeldLists& lists = outer->second;
    std::span<const uint32_t> members = members_of(state.registry, comm);
    if (lists.size() * 8 >= members.size()) {
        for (uint32_t a : members) {
            if (lists.empty()) break;
            const uint32_t e = count_of(state.exposure_epochs, EpochKey{a, location, window});
            release(state, lists, pair_key(a, e), location, location, window, time);
        }
    } else if (!lists.empty()) {
        const auto& positions = positions_of(state, comm);
        auto& order = state.release_order;
        order.clear();
        for (const auto& [issuer, held] : lists) {
            const uint32_t a = static_cast<uint32_t>(issuer >> 32);
            auto position = positions.find(a);
            if (position == positions.end()) continue;
            const uint32_t e = count_of(state.exposure_epochs, EpochKey{a, location, window});
            if (pair_key(a, e) == issuer) order.emplace_back(position->second, issuer);
        }
        std::sort(order.begin(), order.end());
        for (const auto& [position, issuer] : order) release(state, lists, issuer, location, location, window, time);
    }
}

}  // namespace

size_t EpochKeyHash::operator()(const EpochKey& k) const {
    return mix((uint64_t{k.location} << 32 | k.owner) * 0x9e3779b97f4a7c15ULL ^ k.window);
}

size_t PairKeyHash::operator()(uint64_t key) const { return mix(key); }

WindowRoute handle_window_event(WindowEpochs& state, TraceRecord& event, uint8_t type, uint32_t location,
                                double time) {
    const uint8_t m = state.registry.num_metrics;
    uint32_t window = 0;
    uint32_t comm = 0;
    uint32_t partner = 0;
    bool synchronising = false;
    bool partner_release = false;
    TransferQueue* hold_queue = nullptr;
    uint32_t hold_owner = 0;

    switch (type) {
        case kRegionEnter:
        case kCallSiteEnter:
            state.current_region.set(location, record_u32_at(event, 12));
            return WindowRoute::write;
        case kRmaLocalTransfer:
            hold_queue = &state.local_transfer_queue;
            hold_owner = location;
            window = record_u32_at(event, 16);
            break;
        case kRmaRemoteTransfer:
            // Already moved: the partner sits at offset 0 now.
            hold_queue = &state.remote_transfer_queue;
            hold_owner = record_u32_at(event, 0);
            window = record_u32_at(event, 16);
            break;
        case kWindowExit: {
            window = record_u32_at(event, field_offset(12, true, m));
            comm = record_u32_at(event, field_offset(16, true, m));
            synchronising = record_u8_at(event, field_offset(20, true, m)) != 0;
            const uint32_t region = state.current_region.translate(location);
            if (region == kExposureOpeningRegion) {
                for (uint32_t a : members_of(state.registry, comm)) {
                    const uint32_t n = ++state.exposure_epochs[EpochKey{a, location, window}];
                    info_message("Exposure epoch for location %i on window (%i,%i) incremented to %i", as_int(a),
                                 as_int(location), as_int(window), as_int(n));
                }
            } else if (region == kAccessOpeningRegion) {
                for (uint32_t a : members_of(state.registry, comm)) {
                    const uint32_t n = ++state.access_epochs[EpochKey{location, a, window}];
                    info_message("Access epoch for location %i on window (%i,%i) incremented to %i",
                                 as_int(location), as_int(a), as_int(window), as_int(n));
                }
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

    if (hold_queue) {
        const uint32_t e = count_of(state.access_epochs, EpochKey{location, hold_owner, window});
        auto [list, opened] = (*hold_queue)[pair_key(hold_owner, window)].try_emplace(pair_key(location, e));
        if (opened && !state.spare_lists.empty()) {
            list->second = std::move(state.spare_lists.back());
            state.spare_lists.pop_back();
        }
        list->second.push_back(std::move(event));
        info_message("Queued message from location %i for window (%i,%i)", as_int(location), as_int(hold_owner),
                     as_int(window));
        ++state.queued_count;
        return WindowRoute::held;
    }
    if (!synchronising) return WindowRoute::write;

    const ReleaseKind kind = release_kind(state.current_region.translate(location));
    if (kind == ReleaseKind::access || kind == ReleaseKind::both) {
        if (partner_release) {
            const uint32_t e = count_of(state.access_epochs, EpochKey{location, partner, window});
            auto outer = state.remote_transfer_queue.find(pair_key(partner, window));
            if (outer != state.remote_transfer_queue.end()) {
                release(state, outer->second, pair_key(location, e), location, partner, window, time);
            }
        }
        release_members(state, state.local_transfer_queue, comm, location, window, time);
    }
    if (kind == ReleaseKind::exposure || kind == ReleaseKind::both) {
        release_members(state, state.remote_transfer_queue, comm, location, window, time);
    }
    return WindowRoute::write;
}

void check_transfer_queues(const WindowEpochs& state) {
    info_message("Queued: %i Dequeued: %i", as_int(state.queued_count), as_int(state.dequeued_count));
    if (state.queued_count != state.dequeued_count) {
        error_exit("There are still transfer events left in the queue. Merged trace is broken!");
    }
}
