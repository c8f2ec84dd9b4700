#include "merge/events/window_partitions.hpp"

#include <algorithm>
#include <new>

#include "environment/messages.hpp"
#include "environment/thread_names.hpp"
#include "merge/events/event_catalogue.hpp"

namespace {

// Below this many slice threads, or this many locations (whose window state
// then stays in one thread's caches), the window handling stays in one
// thread.
constexpr size_t kFewestSliceThreads = 6;
constexpr size_t kFewestLocations = 1024;
constexpr size_t kMostPartitions = 4;

// What the writer may read past a run of released records.
constexpr size_t kReleasedSlack = 32;

constexpr const char* kOutOfMemory = "Out of memory while handling one-sided communication events";

bool is_enter(uint8_t type) { return type == kRegionEnter || type == kCallSiteEnter; }

}  // namespace

size_t window_partition_count(size_t threads, size_t locations) {
    if (threads < kFewestSliceThreads || locations < kFewestLocations) return 0;
    return std::min(kMostPartitions, threads / 3);
}

WindowPartitions::WindowPartitions(size_t count, const Registry& registry, TraceWriter& output)
    : start_(static_cast<std::ptrdiff_t>(count)),
      sorted_(static_cast<std::ptrdiff_t>(count)),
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
    first_entry_.resize(slice_count);
    uint64_t entries = 0;
    for (size_t k = 0; k < slice_count; ++k) {
        first_entry_[k] = entries;
        entries += slices[k].windows.size();
    }
    if (steps_.size() < entries) steps_.resize(entries + entries / 4);
    if (bins_.size() < slice_count * partitions_.size()) bins_.resize(slice_count * partitions_.size());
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
    for (size_t k = p; k < slice_count_; k += partitions_.size()) sort_out(k, partition.scratch);
    sorted_.arrive_and_wait();
    if (partition.failed_at == UINT64_MAX) own_parts(partition, p);
    middle_.arrive_and_wait();
    if (partition.failed_at == UINT64_MAX) owner_parts(partition, p);
    // The writer copies short runs in steps that read past them.
    try {
        partition.released.resize(partition.released.size() + kReleasedSlack);
    } catch (const std::bad_alloc&) {
        partition.failed_at = 0;
        partition.error = kOutOfMemory;
    }
    end_.arrive_and_wait();
}

void WindowPartitions::sort_out(size_t slice, TraceRecord& scratch) {
    const size_t count = partitions_.size();
    for (size_t p = 0; p < count; ++p) {
        Bin& b = bin(slice, p);
        b.own.clear();
        b.owners.clear();
        b.regions.clear();
    }
    const SliceOutput& s = (*slices_)[slice];
    const uint8_t* bytes = s.bytes.get();
    for (uint32_t i = 0; i < s.windows.size(); ++i) {
        const WindowEntry& w = s.windows[i];
        const size_t p = part_of(w.location);
        bin(slice, p).own.push_back(i);
        if (is_enter(w.type)) continue;
        // Holds of remote transfers and partner releases fall to the owner
        // the event names (read as the own part reads it), the rest to the
        // location.
        uint32_t at_owner = count;
        if (w.type == kRmaRemoteTransfer || w.type == kWindowPartnerSync) {
            record_from_frame(bytes + w.offset + (w.created ? kCreatedFrame : 0), w.byte_order, scratch);
            at_owner = static_cast<uint32_t>(part_of(record_u32_at(scratch, w.type == kRmaRemoteTransfer ? 0 : 12)));
        }
        if (w.type == kRmaRemoteTransfer) {
            bin(slice, at_owner).owners.push_back(i << 2 | kAtOwner);
        } else if (at_owner == p) {
            bin(slice, p).owners.push_back(i << 2 | kAtLocation | kAtOwner);
        } else {
            bin(slice, p).owners.push_back(i << 2 | kAtLocation);
            if (at_owner < count) bin(slice, at_owner).owners.push_back(i << 2 | kAtOwner);
        }
    }
    for (const auto& region : s.regions) bin(slice, part_of(region.first)).regions.push_back(region);
}

void WindowPartitions::own_parts(WindowPartition& partition, size_t p) {
    WindowEpochs& state = partition.state;
    uint64_t entry = 0;
    try {
        for (size_t k = 0; k < slice_count_; ++k) {
            const SliceOutput& slice = (*slices_)[k];
            const uint8_t* bytes = slice.bytes.get();
            const Bin& b = bin(k, p);
            for (const uint32_t i : b.own) {
                const WindowEntry& w = slice.windows[i];
                entry = first_entry_[k] + i;
                if (w.region_known) state.current_region.set(w.location, w.region);
                if (is_enter(w.type)) continue;
                record_from_frame(bytes + w.offset + (w.created ? kCreatedFrame : 0), w.byte_order, partition.scratch);
                window_own_step(state, partition.scratch, w.type, w.location, steps_[entry]);
            }
            // A failure in the regions counts at the slice's last entry.
            entry = first_entry_[k] + (slice.windows.empty() ? 0 : slice.windows.size() - 1);
            for (const auto& [location, region] : b.regions) state.current_region.set(location, region);
        }
    } catch (DeferredError& error) {
        partition.failed_at = round_position(entry, EventPart::start);
        partition.error = std::move(error.text);
    } catch (const std::bad_alloc&) {
        partition.failed_at = round_position(entry, EventPart::start);
        partition.error = kOutOfMemory;
    }
}

void WindowPartitions::owner_parts(WindowPartition& partition, size_t p) {
    WindowEpochs& state = partition.state;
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
            partition.error = kOutOfMemory;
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
        for (const uint32_t item : bin(k, p).owners) {
            const WindowEntry& w = slice.windows[item >> 2];
            const uint64_t at = first_entry_[k] + (item >> 2);
            const WindowStep& step = steps_[at];
            if (w.type == kRmaLocalTransfer || w.type == kRmaRemoteTransfer) {
                const bool held = run(at, EventPart::start, [&] {
                    record_from_frame(bytes + w.offset + (w.created ? kCreatedFrame : 0), w.byte_order,
                                      partition.scratch);
                    window_hold(state, partition.scratch, w.type, w.location, step);
                });
                if (!held) return;
                continue;
            }
            const bool own = item & kAtLocation;
            if (step.opens_exposure && own) {
                if (!run(at, EventPart::start, [&] { window_open_exposures(state, w.location, step); })) return;
            }
            if (step.release == 0) continue;
            if (w.type == kWindowPartnerSync && (step.release & kReleasesAccess) && (item & kAtOwner)) {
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
