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

struct WindowParts::Part {
    Part(const Registry& registry, TraceWriter& output) : state(registry, output) {}
    WindowEpochs state;
    TraceRecord scratch;
    std::vector<uint8_t> released;  // frames released in the round, with slack after the last
    std::vector<ReleasedRun> runs;  // in position order
    // The first failure: its position (nothing of the part counts from there
    // on, in this round or later) and its message.
    uint64_t failed_at = UINT64_MAX;
    std::string error;

    void fail(uint64_t position, std::string text) {
        if (failed_at != UINT64_MAX) return;
        failed_at = position;
        error = std::move(text);
    }
};

WindowParts::WindowParts(size_t parts, const Registry& registry, TraceWriter& output) : output_(output) {
    parts = std::max<size_t>(parts, 1);
    for (size_t p = 0; p < parts; ++p) parts_.push_back(std::make_unique<Part>(registry, output));
    cursors_.resize(parts);
}

WindowParts::~WindowParts() = default;

void WindowParts::check_transfer_queues() const {
    uint32_t queued = 0;
    uint32_t dequeued = 0;
    for (const auto& part : parts_) {
        queued += part->state.queued_count;
        dequeued += part->state.dequeued_count;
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

void WindowParts::write_round(const EventRound& round, TaskPool& pool) {
    if (parts_.size() == 1) {
        Part& part = *parts_[0];
        for (size_t k = 0; k < round.slice_count; ++k) write_slice(part.state, output_, scratch_, round.slices[k]);
        return;
    }
    round_ = &round;
    first_entry_.resize(round.slice_count);
    uint64_t entries = 0;
    for (size_t k = 0; k < round.slice_count; ++k) {
        first_entry_[k] = entries;
        entries += round.slices[k].windows.size();
    }
    if (steps_.size() < entries) steps_.resize(entries + entries / 4);
    for (auto& part : parts_) {
        // Releases come in bursts (a closing fence releases what every
        // process issued): storage for them is not kept beyond a burst.
        if (part->released.capacity() > kKeptReleased) std::vector<uint8_t>().swap(part->released);
        if (part->runs.capacity() > kKeptReleased / sizeof(ReleasedRun)) std::vector<ReleasedRun>().swap(part->runs);
        part->released.clear();
        part->runs.clear();
    }
    {
        TaskGroup handling(pool);
        for (size_t p = 0; p < parts_.size(); ++p) handling.run([this, p] { own_steps(*parts_[p], p); });
        handling.wait();
        for (size_t p = 0; p < parts_.size(); ++p) handling.run([this, p] { owner_steps(*parts_[p], p); });
        handling.wait();
    }
    uint64_t failure = UINT64_MAX;
    for (const auto& part : parts_) failure = std::min(failure, part->failed_at);
    std::fill(cursors_.begin(), cursors_.end(), 0);
    uint64_t entry = 0;
    for (size_t k = 0; k < round.slice_count; ++k) write_handled_slice(round.slices[k], entry, failure);
    // A failure at no event of the round ends the run after it.
    if (failure != UINT64_MAX) {
        for (const auto& part : parts_) {
            if (part->failed_at == failure) error_exit_text(part->error);
        }
    }
}

void WindowParts::own_steps(Part& part, size_t p) {
    WindowEpochs& state = part.state;
    const EventRound& round = *round_;
    uint64_t entry = 0;
    try {
        for (size_t k = 0; k < round.slice_count && part.failed_at == UINT64_MAX; ++k) {
            const SliceOutput& slice = round.slices[k];
            const uint8_t* bytes = slice.bytes.get();
            const size_t count = slice.windows.size();
            for (size_t i = 0; i < count; ++i) {
                const WindowEntry& w = slice.windows[i];
                if (part_of(w.location) != p) continue;
                entry = first_entry_[k] + i;
                if (w.region_known) state.current_region.set(w.location, w.region);
                if (is_enter(w.type)) continue;
                entry_record(bytes, w, part.scratch);
                window_own_step(state, part.scratch, w.type, w.location, steps_[entry]);
            }
            // A failure in the regions counts at the slice's last entry.
            entry = first_entry_[k] + (count == 0 ? 0 : count - 1);
            for (const auto& [location, region] : slice.regions) {
                if (part_of(location) == p) state.current_region.set(location, region);
            }
        }
    } catch (DeferredError& error) {
        part.fail(position_of(entry, kAtStart), std::move(error.text));
    } catch (const std::bad_alloc&) {
        part.fail(position_of(entry, kAtStart), kOutOfMemory);
    }
}

void WindowParts::owner_steps(Part& part, size_t p) {
    WindowEpochs& state = part.state;
    const EventRound& round = *round_;
    state.released = &part.released;
    // Runs one step of the event, keeping what it releases; false after a
    // failure, which ends the part's work.
    auto run = [&](uint64_t position, auto&& step) {
        const size_t begin = part.released.size();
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
        if (part.released.size() > begin) part.runs.push_back({position, begin, part.released.size(), records});
        if (failed) part.fail(position, std::move(error));
        return !failed;
    };
    bool working = part.failed_at == UINT64_MAX;
    for (size_t k = 0; k < round.slice_count && working; ++k) {
        const SliceOutput& slice = round.slices[k];
        const uint8_t* bytes = slice.bytes.get();
        const size_t count = slice.windows.size();
        for (size_t i = 0; i < count && working; ++i) {
            const WindowEntry& w = slice.windows[i];
            if (is_enter(w.type)) continue;
            const uint64_t entry = first_entry_[k] + i;
            const WindowStep& step = steps_[entry];
            const WindowTypeRule& rule = window_type_rule(w.type);
            for (size_t s = 1; s < rule.count && working; ++s) {
                const WindowStepRule& at = rule.steps[s];
                if (part_of(at.state == StateOf::owner ? step.owner : w.location) != p) continue;
                const uint64_t position = position_of(entry, position_kind(at.stage));
                switch (at.stage) {
                    case WindowStage::hold:
                        working = run(position, [&] {
                            entry_record(bytes, w, part.scratch);
                            window_hold(state, part.scratch, w.type, w.location, step);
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
                            working =
                                run(position, [&] { window_release_members(state, w.location, step, w.rebased); });
                        }
                        break;
                    case WindowStage::region:
                    case WindowStage::own_step:
                        break;
                }
            }
        }
    }
    state.released = nullptr;
    // The writer copies short runs in steps that read past them.
    try {
        part.released.resize(part.released.size() + kReleasedSlack);
    } catch (const std::bad_alloc&) {
        // Nothing of the round is written then.
        part.runs.clear();
        part.fail(0, kOutOfMemory);
    }
}

// Writes the released records of one step of an event, if any, from the part
// whose they are.
void WindowParts::write_released(size_t p, uint64_t position) {
    const Part& part = *parts_[p];
    size_t& cursor = cursors_[p];
    if (cursor < part.runs.size() && part.runs[cursor].position == position) {
        const ReleasedRun& run = part.runs[cursor++];
        write_bytes(output_, part.released.data() + run.begin, run.end - run.begin, run.records);
    }
}

// Writes a slice whose window handling the parts have done: its bytes as they
// are, the records released before their events, without the held events.
// `entry` counts the round's window entries so far; at `failure` the run ends.
void WindowParts::write_handled_slice(const SliceOutput& slice, uint64_t& entry, uint64_t failure) {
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
        const WindowStep& step = steps_[at];
        if (failure >> 2 == at) {
            // Whatever came before the failure goes out first.
            if (failure != position_of(at, kAtStart)) write_released(part_of(step.owner), position_of(at, kAtPartner));
            if (failure == position_of(at, kAtOwn)) write_released(part_of(w.location), failure);
            for (const auto& part : parts_) {
                if (part->failed_at == failure) error_exit_text(part->error);
            }
        }
        if (w.type == kRmaLocalTransfer || w.type == kRmaRemoteTransfer) continue;
        if (step.release != 0) {
            if (w.type == kWindowPartnerSync) write_released(part_of(step.owner), position_of(at, kAtPartner));
            write_released(part_of(w.location), position_of(at, kAtOwn));
        }
        write_frames(output_, frame, frame[0] + 2, 1);
    }
    write_bytes(output_, bytes + written, slice.used - written, slice.records - records);
}
