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

// Storage for released records kept per slice and partition from round to
// round, at most.
constexpr size_t kKeptReleased = size_t{64} << 10;

constexpr const char* kOutOfMemory = "Out of memory while handling one-sided communication events";

bool is_enter(uint8_t type) { return type == kRegionEnter || type == kCallSiteEnter; }

// The record of a window entry's event, as the slice wrote it (after the
// created event, if any).
void entry_record(const uint8_t* bytes, const WindowEntry& w, TraceRecord& record) {
    record_from_frame(bytes + w.offset + (w.created ? kCreatedFrame : 0), w.byte_order, record);
}

// A partition's entries are scattered over the slice, written by another
// thread: the loops over them fetch the entries some items ahead, and the
// records of those a little less far ahead.
constexpr size_t kItemsAhead = 16;
constexpr size_t kItemRecordsAhead = 8;

}  // namespace

size_t window_partition_count(size_t threads, size_t locations) {
    if (threads < kFewestSliceThreads || locations < kFewestLocations) return 0;
    return std::min(kMostPartitions, threads / 3);
}

WindowPartitions::WindowPartitions(size_t count, const Registry& registry, TraceWriter& output)
    : start_(static_cast<std::ptrdiff_t>(count + 1)),
      sorted_(static_cast<std::ptrdiff_t>(count)),
      middle_(static_cast<std::ptrdiff_t>(count)),
      end_(static_cast<std::ptrdiff_t>(count + 1)) {
    partitions_.reserve(count);
    for (size_t p = 0; p < count; ++p) partitions_.push_back(std::make_unique<WindowPartition>(registry, output));
    threads_.reserve(count);
    for (size_t p = 0; p < count; ++p) threads_.emplace_back([this, p] { thread_loop(p); });
}

WindowPartitions::~WindowPartitions() {
    // A round left by an error is finished first: its threads end it anyway.
    if (round_open_) finish();
    stopping_ = true;
    start_.arrive_and_wait();
    for (std::thread& thread : threads_) thread.join();
}

void WindowPartitions::start(const std::vector<SliceOutput>& slices, size_t slice_count) {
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
    for (auto& partition : partitions_) partition->slices_done.store(0, std::memory_order_relaxed);
    // Releases come in bursts (a closing fence releases what every process
    // issued): a slice's storage for them is not kept beyond a burst.
    for (Bin& b : bins_) {
        if (b.released.bytes.capacity() > kKeptReleased) std::vector<uint8_t>().swap(b.released.bytes);
        if (b.released.runs.capacity() > kKeptReleased / sizeof(ReleasedRun)) {
            std::vector<ReleasedRun>().swap(b.released.runs);
        }
    }
    round_open_ = true;
    start_.arrive_and_wait();
}

void WindowPartitions::wait_for_slice(size_t k) {
    const uint32_t needed = static_cast<uint32_t>(k + 1);
    for (auto& partition : partitions_) {
        std::atomic<uint32_t>& done = partition->slices_done;
        // A short spin first: the threads are usually a little ahead.
        for (int spin = 0; spin < 2000 && done.load(std::memory_order_acquire) < needed; ++spin) {
            __builtin_ia32_pause();
        }
        for (uint32_t seen; (seen = done.load(std::memory_order_acquire)) < needed;) done.wait(seen);
    }
}

void WindowPartitions::finish() {
    end_.arrive_and_wait();
    round_open_ = false;
}

void WindowPartitions::thread_loop(size_t p) {
    set_thread_defers_errors(true);
    name_this_thread("tvx-window");
    for (;;) {
        start_.arrive_and_wait();
        if (stopping_) return;
        work(p);
        end_.arrive_and_wait();
    }
}

void WindowPartitions::fail(WindowPartition& partition, uint64_t position, std::string text) {
    if (partition.failed_at.load(std::memory_order_relaxed) != UINT64_MAX) return;
    partition.error = std::move(text);
    partition.failed_at.store(position, std::memory_order_relaxed);
}

void WindowPartitions::work(size_t p) {
    WindowPartition& partition = *partitions_[p];
    for (size_t k = p; k < slice_count_; k += partitions_.size()) sort_out(k, partition.scratch);
    sorted_.arrive_and_wait();
    if (partition.failed_at.load(std::memory_order_relaxed) == UINT64_MAX) own_parts(partition, p);
    middle_.arrive_and_wait();
    owner_parts(partition, p);
}

void WindowPartitions::sort_out(size_t slice, TraceRecord& scratch) {
    const size_t count = partitions_.size();
    for (size_t p = 0; p < count; ++p) {
        Bin& b = bin(slice, p);
        b.own.clear();
        b.owners.clear();
        b.regions.clear();
        b.released.bytes.clear();
        b.released.runs.clear();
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
            entry_record(bytes, w, scratch);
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
            const WindowEntry* const entries = slice.windows.data();
            const uint32_t* const own = b.own.data();
            const size_t own_count = b.own.size();
            for (size_t j = 0; j < own_count; ++j) {
                if (j + kItemsAhead < own_count) __builtin_prefetch(entries + own[j + kItemsAhead]);
                if (j + kItemRecordsAhead < own_count) {
                    __builtin_prefetch(bytes + entries[own[j + kItemRecordsAhead]].offset);
                }
                const uint32_t i = own[j];
                const WindowEntry& w = entries[i];
                entry = first_entry_[k] + i;
                if (w.region_known) state.current_region.set(w.location, w.region);
                if (is_enter(w.type)) continue;
                entry_record(bytes, w, partition.scratch);
                window_own_step(state, partition.scratch, w.type, w.location, steps_[entry]);
            }
            // A failure in the regions counts at the slice's last entry.
            entry = first_entry_[k] + (slice.windows.empty() ? 0 : slice.windows.size() - 1);
            for (const auto& [location, region] : b.regions) state.current_region.set(location, region);
        }
    } catch (DeferredError& error) {
        fail(partition, round_position(entry, EventPart::start), std::move(error.text));
    } catch (const std::bad_alloc&) {
        fail(partition, round_position(entry, EventPart::start), kOutOfMemory);
    }
}

void WindowPartitions::owner_parts(WindowPartition& partition, size_t p) {
    WindowEpochs& state = partition.state;
    ReleasedInSlice* released = nullptr;
    // Runs one part of the event at `at`, keeping what it releases; false
    // after a failure, which ends the partition's work.
    auto run = [&](uint64_t at, EventPart part, auto&& step) {
        const size_t begin = released->bytes.size();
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
        if (released->bytes.size() > begin) {
            released->runs.push_back({round_position(at, part), begin, released->bytes.size(), records});
        }
        if (failed) fail(partition, round_position(at, part), std::move(error));
        return !failed;
    };
    bool working = partition.failed_at.load(std::memory_order_relaxed) == UINT64_MAX;
    for (size_t k = 0; k < slice_count_; ++k) {
        const SliceOutput& slice = (*slices_)[k];
        const uint8_t* bytes = slice.bytes.get();
        released = &bin(k, p).released;
        state.released = &released->bytes;
        const WindowEntry* const entries = slice.windows.data();
        const uint32_t* const owners = bin(k, p).owners.data();
        const size_t owner_count = bin(k, p).owners.size();
        for (size_t j = 0; j < owner_count && working; ++j) {
            if (j + kItemsAhead < owner_count) __builtin_prefetch(entries + (owners[j + kItemsAhead] >> 2));
            if (j + kItemRecordsAhead < owner_count) {
                __builtin_prefetch(bytes + entries[owners[j + kItemRecordsAhead] >> 2].offset);
            }
            const uint32_t item = owners[j];
            const WindowEntry& w = entries[item >> 2];
            const uint64_t at = first_entry_[k] + (item >> 2);
            const WindowStep& step = steps_[at];
            if (w.type == kRmaLocalTransfer || w.type == kRmaRemoteTransfer) {
                working = run(at, EventPart::start, [&] {
                    entry_record(bytes, w, partition.scratch);
                    window_hold(state, partition.scratch, w.type, w.location, step);
                });
                continue;
            }
            const bool own = item & kAtLocation;
            if (step.opens_exposure && own) {
                working = run(at, EventPart::start, [&] { window_open_exposures(state, w.location, step); });
                if (!working) break;
            }
            if (step.release == 0) continue;
            if (w.type == kWindowPartnerSync && (step.release & kReleasesAccess) && (item & kAtOwner)) {
                working = run(at, EventPart::partner, [&] { window_release_partner(state, w.location, step, w.rebased); });
                if (!working) break;
            }
            if (own) working = run(at, EventPart::own, [&] { window_release_members(state, w.location, step, w.rebased); });
        }
        // The writer copies short runs in steps that read past them.
        try {
            released->bytes.resize(released->bytes.size() + kReleasedSlack);
        } catch (const std::bad_alloc&) {
            // Nothing of the slice is written then.
            released->runs.clear();
            fail(partition, round_position(first_entry_[k], EventPart::start), kOutOfMemory);
            working = false;
        }
        // Every slice is marked done, also after a failure: the writer stops
        // at the failure, never waiting beyond it.
        partition.slices_done.store(static_cast<uint32_t>(k + 1), std::memory_order_release);
        partition.slices_done.notify_all();
    }
    state.released = nullptr;
}

uint64_t WindowPartitions::first_failure() const {
    uint64_t first = UINT64_MAX;
    for (const auto& partition : partitions_) {
        first = std::min(first, partition->failed_at.load(std::memory_order_relaxed));
    }
    return first;
}

const std::string& WindowPartitions::failure_text(uint64_t position) const {
    for (const auto& partition : partitions_) {
        if (partition->failed_at.load(std::memory_order_relaxed) == position) return partition->error;
    }
    return partitions_[0]->error;  // not reached for a position first_failure() gave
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
