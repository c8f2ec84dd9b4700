// The window handling of merged rounds, shared out among threads by location.
// Every part of the handling reads and changes the state of one location only
// (see WindowStep): so each thread keeps the state of its share of the
// locations and goes through the round's one-sided events in order, doing the
// parts that fall to its locations. In three steps, each begun once every
// thread is done with the one before: the threads sort the entries of the
// slices out by partition (each thread some of the slices); each does the own
// parts of the events at its locations; each does the owners' parts that fall
// to it, with the steps the own parts found, slice after slice. Released
// records are kept per slice and thread, each run under the event it goes
// before; the writing thread writes a slice as soon as every thread is done
// with it.
#pragma once

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "merge/events/event_slices.hpp"
#include "merge/events/window_epochs.hpp"
#include "record_io/trace_record.hpp"

// Where in an event the window handling's output goes: before anything of it
// (a failure in its own part, its hold or its opening), the partner's records
// released, the location's own records released.
enum class EventPart : uint8_t { start = 0, partner = 1, own = 2 };

// A position in the round: (window entry, counted over the round's slices,
// and part of it) as one number, ordered as the output.
inline uint64_t round_position(uint64_t entry, EventPart part) { return entry << 2 | static_cast<uint8_t>(part); }

// Records released before one event, by one partition.
struct ReleasedRun {
    uint64_t position;  // round_position of the event and part
    size_t begin;       // of its frames in the released bytes of its slice
    size_t end;
    uint32_t records;
};

// What one partition released within one slice. The bytes have spare ones
// after the last run, since the writer copies short runs in steps that read
// past them.
struct ReleasedInSlice {
    std::vector<uint8_t> bytes;
    std::vector<ReleasedRun> runs;  // in position order
};

struct WindowPartition {
    WindowPartition(const Registry& registry, TraceWriter& output) : state(registry, output) {}
    WindowEpochs state;
    TraceRecord scratch;
    // The first failure: its position (nothing of the partition counts from
    // there on, in this round or later) and its message.
    std::atomic<uint64_t> failed_at{UINT64_MAX};
    std::string error;
    // Slices of the round whose owners' parts are done (and all before them).
    alignas(64) std::atomic<uint32_t> slices_done{0};
};

class WindowPartitions {
public:
    // `count` partitions (at least 2), each with a thread of its own.
    WindowPartitions(size_t count, const Registry& registry, TraceWriter& output);
    // Finishes the round begun, if any, and stops and joins the threads.
    ~WindowPartitions();
    WindowPartitions(const WindowPartitions&) = delete;
    WindowPartitions& operator=(const WindowPartitions&) = delete;

    // Begins the window handling of the round's first `slice_count` slices,
    // which stay as they are until finish().
    void start(const std::vector<SliceOutput>& slices, size_t slice_count);
    // Waits until every partition is done with slice k.
    void wait_for_slice(size_t k);
    // Waits until the threads are done with the round.
    void finish();

    size_t part_of(uint32_t location) const { return location % partitions_.size(); }
    const WindowStep& step(uint64_t entry) const { return steps_[entry]; }
    const ReleasedInSlice& released(size_t slice, size_t p) const { return bin(slice, p).released; }
    // The first failure over all partitions known so far (UINT64_MAX: none);
    // all failures within the slices waited for are known.
    uint64_t first_failure() const;
    // The message of the failure at `position`, one first_failure() gave.
    const std::string& failure_text(uint64_t position) const;
    uint32_t queued() const;
    uint32_t dequeued() const;

private:
    // The entries of one slice that fall to one partition, by their place
    // in the slice: for its own parts (every entry at its locations), for
    // owners' parts (with kAtLocation and kAtOwner for which of them), and
    // the regions its locations entered last in the slice; and what the
    // partition released in the slice.
    static constexpr uint32_t kAtLocation = 1;
    static constexpr uint32_t kAtOwner = 2;
    struct alignas(64) Bin {
        std::vector<uint32_t> own;
        std::vector<uint32_t> owners;  // place << 2 | kAt*
        std::vector<std::pair<uint32_t, uint32_t>> regions;
        ReleasedInSlice released;
    };

    void thread_loop(size_t p);
    void work(size_t p);
    void sort_out(size_t slice, TraceRecord& scratch);
    void own_parts(WindowPartition& partition, size_t p);
    void owner_parts(WindowPartition& partition, size_t p);
    void fail(WindowPartition& partition, uint64_t position, std::string text);
    Bin& bin(size_t slice, size_t p) { return bins_[slice * partitions_.size() + p]; }
    const Bin& bin(size_t slice, size_t p) const { return bins_[slice * partitions_.size() + p]; }

    std::vector<std::unique_ptr<WindowPartition>> partitions_;
    std::vector<WindowStep> steps_;      // per window entry of the round
    std::vector<uint64_t> first_entry_;  // per slice: its first entry's number in the round
    std::vector<Bin> bins_;              // per (slice, partition)
    const std::vector<SliceOutput>* slices_ = nullptr;
    size_t slice_count_ = 0;
    bool round_open_ = false;
    bool stopping_ = false;
    std::barrier<> start_;   // the threads and the writer
    std::barrier<> sorted_;  // the threads
    std::barrier<> middle_;  // the threads
    std::barrier<> end_;     // the threads and the writer
    std::vector<std::thread> threads_;
};

// How many partitions the window handling of a merge in rounds with
// `threads` slice threads over `locations` locations uses: 0 for none (the
// writing thread handles the windows).
size_t window_partition_count(size_t threads, size_t locations);
