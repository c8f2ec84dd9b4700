#include "merge/events/window_partitions.hpp"

#include <algorithm>
#include <new>

#include "environment/messages.hpp"
#include "environment/thread_names.hpp"
#include "merge/events/event_catalogue.hpp"

namespace {

// Below this many slice threads the window handling stays in one thread.
constexpr size_t kFewestSliceThreads = 6;
constexpr size_t kMostPartitions = 4;

bool is_enter(uint8_t type) { return type == kRegionEnter || type == kCallSiteEnter; }

}  // namespace

size_t window_partition_count(size_t threads) {
    if (threads < kFewestSliceThreads) return 0;
    return std::min(kMostPartitions, threads / 3);
}

WindowPartitions::WindowPartitions(size_t count, const Registry& registry, TraceWriter& output)
    : start_(static_cast<std::ptrdiff_t>(count)),
      middle_(static_cast<std::ptrdiff_t>(count)),
      end_(static_cast<std::ptrdiff_t>(count)) {
    partitions_.reserve(count);
    for (size_t p = 0; p < count; ++p) {
        partitions_.push_back(std::make_unique<WindowPartition>(registry, output));
        partitions_.back()->state.released = &partitions_.back()->released;
    }
    threads_.reserve(count - 1);
    for (size_t p = 1; p < count; ++p) threads_.emplace_back([this, p] { thread_loop(p); });
}

WindowPartitions::~WindowPartitions() {
    stopping_ = true;
    start_.arrive_and_wait();
    for (std::thread& thread : threads_) thread.join();
}

void WindowPartitions::handle(const std::vector<SliceOutput>& slices, size_t slice_count) {
    slices_ = &slices;
    slice_count_ = slice_count;
    size_t entries = 0;
    for (size_t k = 0; k < slice_count; ++k) entries += slices[k].windows.size();
    if (steps_.size() < entries) steps_.resize(entries + entries / 4);
    for (auto& partition : partitions_) {
        partition->released.clear();
        partition->runs.clear();
    }
    // The calling thread takes the first partition; its errors, too, are
    // reported where they take effect.
    set_thread_defers_errors(true);
    start_.arrive_and_wait();
    work(0);
    set_thread_defers_errors(false);
}

void WindowPartitions::thread_loop(size_t p) {
    set_thread_defers_errors(true);
    name_this_thread("tvx-window");
    for (;;) {
        start_.arrive_and_wait();
        if (stopping_) return;
        work(p);
    }
}

void WindowPartitions::work(size_t p) {
    WindowPartition& partition = *partitions_[p];
    if (partition.failed_at == UINT64_MAX) own_parts(partition, p);
    middle_.arrive_and_wait();
    if (partition.failed_at == UINT64_MAX) owner_parts(partition, p);
    end_.arrive_and_wait();
}

void WindowPartitions::own_parts(WindowPartition& partition, size_t p) {
    WindowEpochs& state = partition.state;
    uint64_t entry = 0;
    try {
        for (size_t k = 0; k < slice_count_; ++k) {
            const SliceOutput& slice = (*slices_)[k];
            const uint8_t* bytes = slice.bytes.get();
            for (const WindowEntry& w : slice.windows) {
                const uint64_t at = entry++;
                if (part_of(w.location) != p) continue;
                if (w.region_known) state.current_region.set(w.location, w.region);
                if (is_enter(w.type)) continue;
                record_from_frame(bytes + w.offset + (w.created ? kCreatedFrame : 0), w.byte_order, partition.scratch);
                window_own_step(state, partition.scratch, w.type, w.location, steps_[at]);
            }
            for (const auto& [location, region] : slice.regions) {
                if (part_of(location) == p) state.current_region.set(location, region);
            }
        }
    } catch (DeferredError& error) {
        partition.failed_at = round_position(entry - 1, EventPart::start);
        partition.error = std::move(error.text);
    } catch (const std::bad_alloc&) {
        partition.failed_at = round_position(entry - 1, EventPart::start);
        partition.error = "Out of memory while handling one-sided communication events";
    }
}

void WindowPartitions::owner_parts(WindowPartition& partition, size_t p) {
    WindowEpochs& state = partition.state;
    uint64_t entry = 0;
    // Runs one part of the event at `at`, keeping what it releases; false
    // after a failure, which ends the partition's work.
    auto run = [&](uint64_t at, EventPart part, auto&& step) {
        const size_t begin = partition.released.size();
        const uint32_t before = state.dequeued_count;
        bool failed = false;
        try {
            step();
        } catch (DeferredError& error) {
            failed = true;
            partition.error = std::move(error.text);
        } catch (const std::bad_alloc&) {
            failed = true;
            partition.error = "Out of memory while handling one-sided communication events";
        }
        // A failed record was counted, not kept.
        const uint32_t records = state.dequeued_count - before - (failed && state.dequeued_count != before ? 1 : 0);
        if (partition.released.size() > begin) {
            partition.runs.push_back({round_position(at, part), begin, partition.released.size(), records});
        }
        if (failed) partition.failed_at = round_position(at, part);
        return !failed;
    };
    for (size_t k = 0; k < slice_count_; ++k) {
        const SliceOutput& slice = (*slices_)[k];
        const uint8_t* bytes = slice.bytes.get();
        for (const WindowEntry& w : slice.windows) {
            const uint64_t at = entry++;
            if (is_enter(w.type)) continue;
            const WindowStep& step = steps_[at];
            if (w.type == kRmaLocalTransfer || w.type == kRmaRemoteTransfer) {
                if (part_of(step.owner) != p) continue;
                const bool held = run(at, EventPart::start, [&] {
                    record_from_frame(bytes + w.offset + (w.created ? kCreatedFrame : 0), w.byte_order,
                                      partition.scratch);
                    window_hold(state, partition.scratch, w.type, w.location, step);
                });
                if (!held) return;
                continue;
            }
            const bool own = part_of(w.location) == p;
            if (step.opens_exposure && own) {
                if (!run(at, EventPart::start, [&] { window_open_exposures(state, w.location, step); })) return;
            }
            if (step.release == 0) continue;
            if (w.type == kWindowPartnerSync && (step.release & kReleasesAccess) && part_of(step.owner) == p) {
                if (!run(at, EventPart::partner,
                         [&] { window_release_partner(state, w.location, step, w.rebased); })) {
                    return;
                }
            }
            if (own && !run(at, EventPart::own, [&] { window_release_members(state, w.location, step, w.rebased); })) {
                return;
            }
        }
    }
}

uint64_t WindowPartitions::first_failure() const {
    uint64_t first = UINT64_MAX;
    for (const auto& partition : partitions_) first = std::min(first, partition->failed_at);
    return first;
}

uint32_t WindowPartitions::queued() const {
    uint32_t sum = 0;
    for (const auto& partition : partitions_) sum += partition->state.queued_count;
    return sum;
}

uint32_t WindowPartitions::dequeued() const {
    uint32_t sum = 0;
    for (const auto& partition : partitions_) sum += partition->state.dequeued_count;
    return sum;
}
