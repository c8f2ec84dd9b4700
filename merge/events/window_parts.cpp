#include "merge/events/window_parts.hpp"

#include <algorithm>
#include <new>

#include "environment/messages.hpp"
#include "record_io/trace_writer.hpp"

namespace {

// Below this many threads, or this many locations (whose window state then
// stays in one thread's caches), the window handling is one part.
constexpr size_t kFewestThreads = 6;
constexpr size_t kFewestLocations = 1024;
constexpr size_t kMostParts = 4;
// The loops over a part's entries, scattered over the slice, fetch the
// entries some items ahead, and the records of those a little less far.
constexpr size_t kItemsAhead = 16;
constexpr size_t kItemRecordsAhead = 8;

// What the writer may read past a run of released records.
constexpr size_t kReleasedSlack = 32;
// Storage for released records kept per part from round to round, at most.
constexpr size_t kKeptReleased = size_t{64} << 10;

constexpr const char* kOutOfMemory = "Out of memory while handling one-sided communication events";

// Where in an event the handling's output goes, as the low bits of a
// position: before anything of it (a failure in its own step, its hold or its
// opening), the partner's records released, the location's own records
// released.
constexpr uint64_t kAtStart = 0;
constexpr uint64_t kAtPartner = 1;
constexpr uint64_t kAtOwn = 2;

uint64_t position_of(uint64_t entry, uint64_t at) { return entry << 2 | at; }

uint64_t position_kind(WindowStage stage) {
    switch (stage) {
        case WindowStage::release_partner: return kAtPartner;
        case WindowStage::release_members: return kAtOwn;
        default: return kAtStart;
    }
}

bool is_enter(uint8_t type) { return type == kRegionEnter || type == kCallSiteEnter; }

// The record of a window entry's event, as the slice wrote it (after the
// created event, if any).
void entry_record(const uint8_t* bytes, const WindowEntry& w, TraceRecord& record) {
    record_from_frame(bytes + w.offset + (w.created ? kCreatedFrame : 0), w.byte_order, record);
}

constexpr std::array<uint8_t, 256> rule_index() {
    std::array<uint8_t, 256> index{};
    index.fill(0xff);
    for (size_t i = 0; i < std::size(kWindowTypeRules); ++i) index[kWindowTypeRules[i].type] = static_cast<uint8_t>(i);
    return index;
}
constexpr std::array<uint8_t, 256> kRuleIndex = rule_index();

// Every type the handling looks at has its rule, and its own step (or region)
// comes first, of the location: the owners' steps need what it finds.
constexpr bool rules_complete() {
    for (size_t t = 0; t < 256; ++t) {
        if (kWindowTypes[t] != (kRuleIndex[t] != 0xff)) return false;
    }
    for (const WindowTypeRule& rule : kWindowTypeRules) {
        if (rule.count == 0 || rule.count > 3 || rule.steps[0].state != StateOf::location) return false;
        if (rule.steps[0].stage != WindowStage::own_step && rule.steps[0].stage != WindowStage::region) return false;
        for (size_t s = 1; s < rule.count; ++s) {
            if (rule.steps[s].stage == WindowStage::own_step || rule.steps[s].stage == WindowStage::region) return false;
        }
    }
    return true;
}
static_assert(rules_complete());

}  // namespace

const WindowTypeRule& window_type_rule(uint8_t type) { return kWindowTypeRules[kRuleIndex[type]]; }

size_t window_part_count(size_t threads, size_t locations) {
    if (threads < kFewestThreads || locations < kFewestLocations) return 1;
    return std::min(kMostParts, threads / 3);
}

// A part's state: kept apart for its own steps (current regions, access
// epochs) and its owners' steps (held lists, exposure epochs), which touch
// nothing of each other's. With one part, the first holds all of the
// handling's state.
struct WindowParts::Part {
    Part(const Registry& registry, TraceWriter& output) : own(registry, output), owners(registry, output) {}
    WindowEpochs own;
    WindowEpochs owners;
    TraceRecord own_scratch;
    TraceRecord owner_scratch;
    // Per slice: the frames released in it, with slack after the last, and
    // their runs, in position order.
    std::vector<std::vector<uint8_t>> released;
    std::vector<std::vector<ReleasedRun>> runs;
    // Under the parts' lock: whether a thread has begun the owners' steps,
    // the slices they are done with, and their first failure: its position
    // (nothing of the part counts from there on, in this round or later)
    // and its message.
    bool begun = false;
    size_t slices_done = 0;
    uint64_t failed_at = UINT64_MAX;
    std::string error;
};

namespace {

// Records the part's first failure.
void fail(std::mutex& lock, uint64_t& failed_at, std::string& error, uint64_t position, std::string text) {
    std::lock_guard<std::mutex> guard(lock);
    if (failed_at != UINT64_MAX) return;
    failed_at = position;
    error = std::move(text);
}

}  // namespace

WindowParts::WindowParts(size_t parts, const Registry& registry, TraceWriter& output) : output_(output) {
    parts = std::clamp<size_t>(parts, 1, kMostParts);
    for (size_t p = 0; p < parts; ++p) parts_.push_back(std::make_unique<Part>(registry, output));
    cursors_.resize(parts);
}

WindowParts::~WindowParts() = default;

void WindowParts::check_transfer_queues() const {
    uint32_t queued = 0;
    uint32_t dequeued = 0;
    for (const auto& part : parts_) {
        queued += part->own.queued_count + part->owners.queued_count;
        dequeued += part->own.dequeued_count + part->owners.dequeued_count;
    }
    check_transfer_counts(queued, dequeued);
}

namespace {

// Hands a one-sided communication event, rebased, to the window handling,
// which writes it or holds it; a created event before it is written first.
inline void handle_transfer(WindowEpochs& windows, TraceWriter& output, TraceRecord& scratch, const uint8_t* frame,
                            uint8_t type, bool created, uint32_t location, uint8_t byte_order, double rebased) {
    const uint8_t* written = frame;
    if (created) {
        write_frames(output, frame, kCreatedFrame, 1);
        written += kCreatedFrame;
    }
    record_from_frame(written, byte_order, scratch);
    if (handle_window_event(windows, scratch, type, location, rebased) == WindowRoute::write) {
        write_record(output, scratch);
    }
}

// Writes a merged slice as the sequential handling does: its bytes as they
// are, but for the one-sided communication events, which go through the
// window handling in their place.
void write_slice(WindowEpochs& windows, TraceWriter& output, TraceRecord& scratch, const SliceOutput& slice) {
    const uint8_t* bytes = slice.bytes.get();
    size_t written = 0;
    uint64_t records = 0;
    for (const WindowEntry& w : slice.windows) {
        if (w.region_known) windows.current_region.set(w.location, w.region);
        if (is_enter(w.type)) continue;
        write_bytes(output, bytes + written, w.offset - written, w.records_before - records);
        handle_transfer(windows, output, scratch, bytes + w.offset, w.type, w.created, w.location, w.byte_order,
                        w.rebased);
        written = w.offset + w.size;
        records = w.records_before + (w.created ? 2 : 1);
    }
    write_bytes(output, bytes + written, slice.used - written, slice.records - records);
    for (const auto& [location, region] : slice.regions) windows.current_region.set(location, region);
}

}  // namespace

void WindowParts::handle_own(const EventRound& round, TaskPool& pool) {
    if (parts_.size() == 1) return;
    // Rounds come in turn to both: the one written next is the older of two.
    RoundWindows& rw = rounds_[next_own_];
    next_own_ ^= 1;
    rw.round = &round;
    // After a failure of its own steps a part's state counts no more: the
    // round it failed in ends the run once it is written.
    if (round.slice_count == 0 || own_failed_) return;
    rw.first_entry.resize(round.slice_count);
    uint64_t entries = 0;
    for (size_t k = 0; k < round.slice_count; ++k) {
        rw.first_entry[k] = entries;
        entries += round.slices[k].windows.size();
    }
    if (rw.steps.size() < entries) rw.steps.resize(entries + entries / 16);
    const size_t parts = parts_.size();
    rw.handoff.resize(parts);
    rw.own_failed_at.assign(parts, UINT64_MAX);
    rw.own_error.resize(parts);
    TaskGroup handling(pool);
    for (size_t p = 0; p < parts; ++p) handling.run_next([this, &rw, p] { own_steps(rw, p); });
    handling.wait();
    for (const uint64_t failure : rw.own_failed_at) own_failed_ |= failure != UINT64_MAX;
}

void WindowParts::write_round(const EventRound& round, TaskPool& pool) {
    if (parts_.size() == 1) {
        Part& part = *parts_[0];
        for (size_t k = 0; k < round.slice_count; ++k) write_slice(part.own, output_, scratch_, round.slices[k]);
        return;
    }
    writing_ = &rounds_[next_written_];
    next_written_ ^= 1;
    if (round.slice_count == 0) return;
    for (auto& part : parts_) {
        part->released.resize(std::max(part->released.size(), round.slice_count));
        part->runs.resize(std::max(part->runs.size(), round.slice_count));
        for (size_t k = 0; k < round.slice_count; ++k) {
            // Releases come in bursts (a closing fence releases what every
            // process issued): storage for them is not kept beyond a burst.
            std::vector<uint8_t>& released = part->released[k];
            std::vector<ReleasedRun>& runs = part->runs[k];
            if (released.capacity() > kKeptReleased) std::vector<uint8_t>().swap(released);
            if (runs.capacity() > kKeptReleased / sizeof(ReleasedRun)) std::vector<ReleasedRun>().swap(runs);
            released.clear();
            runs.clear();
        }
        part->begun = false;
        part->slices_done = 0;
    }
    TaskGroup handling(pool);
    // The owners' steps go ahead of the writing, slice by slice.
    for (size_t p = 0; p < parts_.size(); ++p) handling.run_next([this, p] { claim_owner_steps(p); });
    uint64_t failure = UINT64_MAX;
    uint64_t entry = 0;
    for (size_t k = 0; k < round.slice_count; ++k) {
        failure = wait_for_slice(k);
        write_handled_slice(k, entry, failure);
    }
    handling.wait();
    // A failure at no event of the round ends the run after it.
    failure = wait_for_slice(round.slice_count - 1);
    if (failure != UINT64_MAX) fail_at(failure);
}

void WindowParts::fail_at(uint64_t failure) {
    const RoundWindows& rw = *writing_;
    for (size_t p = 0; p < parts_.size(); ++p) {
        if (rw.own_failed_at[p] == failure) error_exit_text(rw.own_error[p]);
    }
    std::string text;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& part : parts_) {
            if (part->failed_at == failure) text = part->error;
        }
    }
    error_exit_text(text);
}

void WindowParts::claim_owner_steps(size_t p) {
    Part& part = *parts_[p];
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (part.begun) return;
        part.begun = true;
    }
    owner_steps(*writing_, part, p);
}

void WindowParts::publish(Part& part, size_t slices) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        part.slices_done = slices;
    }
    progressed_.notify_all();
}

uint64_t WindowParts::wait_for_slice(size_t k) {
    const RoundWindows& rw = *writing_;
    std::unique_lock<std::mutex> guard(lock_);
    const size_t needed = std::min(k + 1, rw.round->slice_count);
    for (size_t p = 0; p < parts_.size(); ++p) {
        Part& part = *parts_[p];
        while (part.slices_done < needed) {
            if (!part.begun) {
                guard.unlock();
                claim_owner_steps(p);
                guard.lock();
            } else {
                progressed_.wait(guard);
            }
        }
    }
    uint64_t failure = UINT64_MAX;
    for (const auto& part : parts_) failure = std::min(failure, part->failed_at);
    for (const uint64_t own_failure : rw.own_failed_at) failure = std::min(failure, own_failure);
    return failure;
}

void WindowParts::own_steps(RoundWindows& rw, size_t p) {
    Part& part = *parts_[p];
    WindowEpochs& state = part.own;
    const EventRound& round = *rw.round;
    const size_t parts = parts_.size();
    std::vector<std::vector<uint64_t>>& handoff = rw.handoff[p];
    handoff.resize(parts);
    for (auto& items : handoff) items.clear();
    uint64_t entry = 0;
    try {
        for (size_t k = 0; k < round.slice_count; ++k) {
            const SliceOutput& slice = round.slices[k];
            const uint8_t* bytes = slice.bytes.get();
            const WindowEntry* const entries = slice.windows.data();
            const std::vector<uint32_t>& mine = slice.part_windows[p];
            const size_t count = mine.size();
            for (size_t j = 0; j < count; ++j) {
                // The entries and records ahead are fetched while this one is handled.
                if (j + kItemsAhead < count) __builtin_prefetch(entries + mine[j + kItemsAhead]);
                if (j + kItemRecordsAhead < count) __builtin_prefetch(bytes + entries[mine[j + kItemRecordsAhead]].offset);
                const uint32_t i = mine[j];
                const WindowEntry& w = entries[i];
                entry = rw.first_entry[k] + i;
                if (w.region_known) state.current_region.set(w.location, w.region);
                if (is_enter(w.type)) continue;
                entry_record(bytes, w, part.own_scratch);
                WindowStep& step = rw.steps[entry];
                window_own_step(state, part.own_scratch, w.type, w.location, step);
                // The owners' steps go to the parts of the locations whose
                // state they touch, one item per part and event.
                const WindowTypeRule& rule = window_type_rule(w.type);
                size_t target[2] = {parts, parts};
                for (size_t s = 1; s < rule.count; ++s) {
                    target[s - 1] = part_of(rule.steps[s].state == StateOf::owner ? step.owner : w.location);
                }
                if (target[0] == target[1]) {
                    handoff[target[0]].push_back(entry << 2 | 3);
                } else {
                    if (target[0] < parts) handoff[target[0]].push_back(entry << 2 | 1);
                    if (target[1] < parts) handoff[target[1]].push_back(entry << 2 | 2);
                }
            }
            // A failure in the regions counts at the slice's last entry.
            entry = rw.first_entry[k] + (slice.windows.empty() ? 0 : slice.windows.size() - 1);
            for (const auto& [location, region] : slice.regions) {
                if (part_of(location) == p) state.current_region.set(location, region);
            }
        }
    } catch (DeferredError& error) {
        rw.own_failed_at[p] = position_of(entry, kAtStart);
        rw.own_error[p] = std::move(error.text);
    } catch (const std::bad_alloc&) {
        rw.own_failed_at[p] = position_of(entry, kAtStart);
        rw.own_error[p] = kOutOfMemory;
    }
}

void WindowParts::owner_steps(const RoundWindows& rw, Part& part, size_t q) {
    WindowEpochs& state = part.owners;
    const EventRound& round = *rw.round;
    const size_t parts = parts_.size();
    size_t k = 0;  // the slice the part is in
    state.released = &part.released[0];
    // Runs one step of the event, keeping what it releases; false after a
    // failure, which ends the part's work.
    auto run = [&](uint64_t position, auto&& step) {
        std::vector<uint8_t>& released = part.released[k];
        const size_t begin = released.size();
        const uint32_t before = state.dequeued_count;
        std::string error;
        bool failed = false;
        try {
            step();
        } catch (DeferredError& deferred) {
            failed = true;
            error = std::move(deferred.text);
        } catch (const std::bad_alloc&) {
            failed = true;
            error = kOutOfMemory;
        }
        // A failed record was counted, not kept.
        const uint32_t records = state.dequeued_count - before - (failed && state.dequeued_count != before ? 1 : 0);
        if (released.size() > begin) part.runs[k].push_back({position, begin, released.size(), records});
        if (failed) fail(lock_, part.failed_at, part.error, position, std::move(error));
        return !failed;
    };
    // Ends the slices before `end`: the writer copies short runs in steps
    // that read past them.
    auto finish_slices = [&](size_t end) {
        for (; k < end; ++k) {
            try {
                part.released[k].resize(part.released[k].size() + kReleasedSlack);
            } catch (const std::bad_alloc&) {
                // Nothing of the slice is written then.
                part.runs[k].clear();
                fail(lock_, part.failed_at, part.error, position_of(rw.first_entry[k], kAtStart), kOutOfMemory);
            }
            publish(part, k + 1);
        }
        if (k < round.slice_count) state.released = &part.released[k];
    };
    bool working;
    {
        std::lock_guard<std::mutex> guard(lock_);
        working = part.failed_at == UINT64_MAX;
    }
    // The items every part handed over, merged in the order of the events.
    size_t at[kMostParts] = {};
    while (working) {
        size_t from = parts;
        uint64_t item = UINT64_MAX;
        for (size_t p = 0; p < parts; ++p) {
            const std::vector<uint64_t>& items = rw.handoff[p][q];
            if (at[p] < items.size() && items[at[p]] < item) {
                item = items[at[p]];
                from = p;
            }
        }
        if (from == parts) break;
        ++at[from];
        const uint64_t entry = item >> 2;
        size_t slice_of = k;
        while (slice_of + 1 < round.slice_count && entry >= rw.first_entry[slice_of + 1]) ++slice_of;
        finish_slices(slice_of);
        const SliceOutput& slice = round.slices[k];
        const WindowEntry& w = slice.windows[entry - rw.first_entry[k]];
        const WindowStep& step = rw.steps[entry];
        const WindowTypeRule& rule = window_type_rule(w.type);
        for (size_t s = 1; s < rule.count && working; ++s) {
            if (!(item >> (s - 1) & 1)) continue;
            const WindowStage stage = rule.steps[s].stage;
            const uint64_t position = position_of(entry, position_kind(stage));
            switch (stage) {
                case WindowStage::hold:
                    working = run(position, [&] {
                        entry_record(slice.bytes.get(), w, part.owner_scratch);
                        window_hold(state, part.owner_scratch, w.type, w.location, step);
                    });
                    break;
                case WindowStage::open_exposures:
                    if (step.opens_exposure) {
                        working = run(position, [&] { window_open_exposures(state, w.location, step); });
                    }
                    break;
                case WindowStage::release_partner:
                    if (step.release & kReleasesAccess) {
                        working = run(position, [&] { window_release_partner(state, w.location, step, w.rebased); });
                    }
                    break;
                case WindowStage::release_members:
                    if (step.release != 0) {
                        working = run(position, [&] { window_release_members(state, w.location, step, w.rebased); });
                    }
                    break;
                case WindowStage::region:
                case WindowStage::own_step:
                    break;
            }
        }
    }
    // Every slice is marked done, also after a failure: the writer stops at
    // the failure, never waiting beyond it.
    finish_slices(round.slice_count);
    state.released = nullptr;
}

// Writes the released records of one step of an event, if any, from the part
// whose they are.
void WindowParts::write_released(size_t p, size_t slice, uint64_t position) {
    const std::vector<ReleasedRun>& runs = parts_[p]->runs[slice];
    size_t& cursor = cursors_[p];
    if (cursor < runs.size() && runs[cursor].position == position) {
        const ReleasedRun& run = runs[cursor++];
        write_bytes(output_, parts_[p]->released[slice].data() + run.begin, run.end - run.begin, run.records);
    }
}

// Writes a slice whose window handling the parts have done: its bytes as they
// are, the records released before their events, without the held events.
// `entry` counts the round's window entries so far; at `failure` the run ends.
void WindowParts::write_handled_slice(size_t k, uint64_t& entry, uint64_t failure) {
    const RoundWindows& rw = *writing_;
    const SliceOutput& slice = rw.round->slices[k];
    std::fill(cursors_.begin(), cursors_.end(), 0);
    const uint8_t* bytes = slice.bytes.get();
    size_t written = 0;
    uint64_t records = 0;
    for (const WindowEntry& w : slice.windows) {
        const uint64_t at = entry++;
        if (is_enter(w.type)) continue;
        write_bytes(output_, bytes + written, w.offset - written, w.records_before - records);
        written = w.offset + w.size;
        records = w.records_before + (w.created ? 2 : 1);
        const uint8_t* frame = bytes + w.offset;
        if (w.created) {
            write_frames(output_, frame, kCreatedFrame, 1);
            frame += kCreatedFrame;
        }
        const WindowStep& step = rw.steps[at];
        if (failure >> 2 == at) {
            // Whatever came before the failure goes out first.
            if (failure != position_of(at, kAtStart)) {
                write_released(part_of(step.owner), k, position_of(at, kAtPartner));
            }
            if (failure == position_of(at, kAtOwn)) write_released(part_of(w.location), k, failure);
            fail_at(failure);
        }
        if (w.type == kRmaLocalTransfer || w.type == kRmaRemoteTransfer) continue;
        if (step.release != 0) {
            if (w.type == kWindowPartnerSync) write_released(part_of(step.owner), k, position_of(at, kAtPartner));
            write_released(part_of(w.location), k, position_of(at, kAtOwn));
        }
        write_frames(output_, frame, frame[0] + 2, 1);
    }
    write_bytes(output_, bytes + written, slice.used - written, slice.records - records);
}
