#include "merge/events/event_slices.hpp"

#include <algorithm>
#include <cstring>

#include "environment/messages.hpp"
#include "environment/thread_names.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/events/window_epochs.hpp"
#include "record_io/byte_order.hpp"

namespace {

// Slices of fewer events than this are not worth handing to a thread.
constexpr uint64_t kSmallestSlice = 4096;
// Slices per thread: more than one, so that uneven slices even out.
constexpr size_t kSlicesPerThread = 2;
// About this many sampled keys place the cuts between the slices.
constexpr size_t kSamples = 2048;
// Written bytes are copied with fixed-size copies of up to this many bytes
// (blocks and slices have that much to spare).
constexpr size_t kSlack = 32;
// Merges from this many processes on use slices.
constexpr size_t kFewestProcesses = 2;

uint32_t span_bytes(const SliceSegment& s, uint32_t begin, uint32_t end) {
    return s.events[end - 1].offset + s.events[end - 1].size - s.events[begin].offset;
}

}  // namespace

size_t slice_thread_count(size_t processes) {
    const size_t hardware = std::thread::hardware_concurrency();
    if (hardware < 4 || processes < kFewestProcesses) return 0;
    return std::min<size_t>(hardware - 1, 15);
}

SliceWorkers::SliceWorkers(size_t threads, uint8_t output_byte_order, bool window_handling, uint32_t locations)
    : output_byte_order_(output_byte_order),
      window_handling_(window_handling),
      locations_(locations),
      most_slices_((threads + 1) * kSlicesPerThread) {
    threads_.reserve(threads);
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { thread_loop(); });
}

SliceWorkers::~SliceWorkers() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

size_t SliceWorkers::merge(const std::vector<SliceSegment>& segments, uint64_t events, double time_base,
                           std::vector<SliceOutput>& outputs) {
    segments_ = &segments;
    time_base_ = time_base;
    outputs_ = &outputs;
    if (outputs.size() < most_slices_) outputs.resize(most_slices_);
    choose_splitters(events);
    next_slice_.store(0, std::memory_order_relaxed);
    if (slices_ > 1 && !threads_.empty()) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++round_;
            working_ = threads_.size();
        }
        changed_.notify_all();
        work(caller_scratch_);
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return working_ == 0; });
    } else {
        work(caller_scratch_);
    }
    return slices_;
}

void SliceWorkers::thread_loop() {
    set_thread_defers_errors(true);
    name_this_thread("tvx-slice");
    SliceScratch scratch;
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            changed_.wait(guard, [&] { return stopping_ || round_ != seen; });
            if (stopping_) return;
            seen = round_;
        }
        work(scratch);
        bool last;
        {
            std::lock_guard<std::mutex> guard(lock_);
            last = --working_ == 0;
        }
        if (last) changed_.notify_all();
    }
}

void SliceWorkers::work(SliceScratch& scratch) {
    for (size_t k; (k = next_slice_.fetch_add(1, std::memory_order_relaxed)) < slices_;) merge_slice(k, scratch);
}

void SliceWorkers::choose_splitters(uint64_t events) {
    const std::vector<SliceSegment>& segments = *segments_;
    const size_t slices = static_cast<size_t>(std::min<uint64_t>(most_slices_, std::max<uint64_t>(events / kSmallestSlice, 1)));
    splitters_.clear();
    if (slices > 1 && !segments.empty()) {
        // Events at random steps of `step` on average, each standing for as
        // many events (even steps could follow the streams' own period).
        samples_.clear();
        const uint64_t step = std::max<uint64_t>(events / kSamples, 1);
        uint64_t random = 0x9e3779b97f4a7c15ULL;
        auto next_step = [&] {
            random = random * 6364136223846793005ULL + 1442695040888963407ULL;
            return 1 + (random >> 33) % (2 * step - 1);
        };
        uint64_t next = next_step() - 1;
        uint64_t seen = 0;
        for (const SliceSegment& s : segments) {
            for (; next < seen + s.count; next += next_step()) {
                samples_.push_back({slice_key(s.events[next - seen].key, s.process), step});
            }
            seen += s.count;
        }
        std::sort(samples_.begin(), samples_.end());
        uint64_t total = 0;
        for (const auto& sample : samples_) total += sample.second;
        uint64_t before = 0;
        size_t cut = 1;
        for (const auto& [key, weight] : samples_) {
            for (; cut < slices && before >= total * cut / slices; ++cut) {
                if (splitters_.empty() || key > splitters_.back()) splitters_.push_back(key);
            }
            before += weight;
        }
    }
    slices_ = splitters_.size() + 1;
}

void SliceWorkers::merge_slice(size_t slice, SliceScratch& scratch) {
    const std::vector<SliceSegment>& segments = *segments_;
    const bool first = slice == 0;
    const bool last = slice + 1 == slices_;
    const SliceKey low = first ? 0 : splitters_[slice - 1];
    const SliceKey high = last ? 0 : splitters_[slice];

    SliceOutput& out = (*outputs_)[slice];
    std::vector<SliceLeaf>& leaves = scratch.leaves;
    leaves.clear();
    size_t bytes = 0;
    uint64_t count = 0;
    for (const SliceSegment& s : segments) {
        const uint32_t begin = first ? 0 : events_before(s.events, s.count, s.process, low);
        const uint32_t end = last ? s.count : events_before(s.events, s.count, s.process, high);
        if (begin >= end) continue;
        leaves.push_back({s.events, s.bytes, begin, end, s.byte_order});
        bytes += span_bytes(s, begin, end);
        count += end - begin;
    }
    // Storage grows once per slice at most, with a quarter to spare.
    if (out.capacity < bytes + kSlack) {
        out.capacity = bytes + bytes / 4 + kSlack;
        out.bytes.reset(new uint8_t[out.capacity]);
    }
    out.used = 0;
    out.records = 0;
    out.windows.clear();
    out.regions.clear();
    if (window_handling_) {
        if (out.windows.capacity() < count) out.windows.reserve(count + count / 4);
        const size_t most_regions = std::min<uint64_t>(count, locations_);
        if (out.regions.capacity() < most_regions) out.regions.reserve(most_regions);
    }
    if (window_handling_ && scratch.stamp.size() < locations_) {
        scratch.region.assign(locations_, 0);
        scratch.stamp.assign(locations_, 0);
    }
    if (++scratch.slice_stamp == 0) {
        std::fill(scratch.stamp.begin(), scratch.stamp.end(), 0);
        scratch.slice_stamp = 1;
    }
    const uint32_t stamp = scratch.slice_stamp;
    const uint32_t tracked = static_cast<uint32_t>(scratch.stamp.size());

    EventChoice& choice = scratch.choice;
    choice.reset(leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) choice.load_key(i, true, leaves[i].events[leaves[i].at].key);
    choice.build();

    uint8_t* const base = out.bytes.get();
    size_t used = 0;
    uint64_t records = 0;
    const double time_base = time_base_;
    const uint8_t output_order = output_byte_order_;
    const bool window_handling = window_handling_;
    for (size_t i; (i = choice.choose()) != EventChoice::kNone;) {
        SliceLeaf& leaf = leaves[i];
        const DecodedEvent& e = leaf.events[leaf.at];
        const uint8_t* frame = leaf.bytes + e.offset;
        uint8_t* written = base + used;
        if (e.size <= kSlack) std::memcpy(written, frame, kSlack);
        else std::memcpy(written, frame, e.size);
        const double rebased = e.time - time_base;
        if (e.created) {
            store_f64(written + 6, rebased, output_order);
            written += kCreatedFrame;
        }
        store_f64(written + 6, rebased, leaf.byte_order);
        if (window_handling && kWindowTypes[e.type]) {
            const uint32_t location = written_location(e.type, written, leaf.byte_order);
            const bool enter = e.type == kRegionEnter || e.type == kCallSiteEnter;
            if (enter && location < tracked) {
                const uint32_t region = entered_region(written, leaf.byte_order);
                if (scratch.stamp[location] != stamp) {
                    scratch.stamp[location] = stamp;
                    out.regions.push_back({location, 0});
                }
                scratch.region[location] = region;
            } else {
                WindowEntry& w = out.windows.emplace_back();
                w.records_before = records;
                w.rebased = rebased;
                w.offset = static_cast<uint32_t>(used);
                w.location = location;
                w.size = e.size;
                w.type = e.type;
                w.created = e.created;
                w.byte_order = leaf.byte_order;
                if (enter) {
                    w.region = entered_region(written, leaf.byte_order);
                    w.region_known = 1;
                } else {
                    w.region_known = location < tracked && scratch.stamp[location] == stamp;
                    w.region = w.region_known ? scratch.region[location] : 0;
                }
            }
        }
        records += e.created ? 2 : 1;
        used += e.size;
        if (++leaf.at < leaf.end) {
            __builtin_prefetch(leaf.bytes + leaf.events[leaf.at].offset + 64);
            choice.update_key(i, true, leaf.events[leaf.at].key);
        } else {
            choice.update_key(i, false, 0);
        }
    }
    out.used = used;
    out.records = records;
    for (auto& [location, region] : out.regions) region = scratch.region[location];
}
