/*
 * Cuts a round of events at chosen keys into slices that tasks merge side by side, and writes each
 * slice as finished bytes with rebased times and entries for the window handling. start() picks
 * the splitters first, then the groups, whose table of cuts is sized by the number of slices. With
 * few segments a slice finds its part of them by binary search; with many, groups are merged first
 * and the slices take their parts of the groups' runs. Both ways, and the scanned merge for NaN
 * timestamps, end in fill_slice(). Tasks write to storage of their own slice or group, so they
 * take no locks.
 */
#include "merge/events/event_slices.hpp"

#include <algorithm>
#include <cstring>

#include "environment/messages.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/events/window_epochs.hpp"
#include "record_io/byte_order.hpp"

namespace {

// Slices of fewer events than this are not worth handing to a thread.
constexpr uint64_t kSmallestSlice = 4096;
// Slices per thread: more than one, so that uneven slices even out.
constexpr size_t kSlicesPerThread = 2;
// Groups per thread, at least: enough for all threads, and more than one, so
// that uneven groups even out.
constexpr size_t kGroupsPerThread = 2;
// About this many sampled keys place the cuts between the slices.
constexpr size_t kSamples = 2048;
// Written bytes are copied with fixed-size copies of up to this many bytes
// (blocks, group runs and slices have that much to spare).
constexpr size_t kSlack = 32;

// Needs begin < end, since it reads the event at end - 1. Bytes lying between the events count
// too, so the result is room enough for them rather than an exact sum. Offsets 100 and 140 with
// sizes 40 and 30 give 140 + 30 - 100 = 70.
uint32_t span_bytes(const SliceSegment& s, uint32_t begin, uint32_t end) {
    return s.events[end - 1].offset + s.events[end - 1].size - s.events[begin].offset;
}

// Merges non-empty runs in the order (key, run), which is the merge's order
// when the runs are in process order; `take` is given each run at the event
// taken from it.
template <class Run, class Take>
void merge_runs(EventChoice& choice, std::vector<Run>& runs, Take&& take) {
    choice.reset(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) choice.load_key(i, true, runs[i].key());
    choice.build();
    // `take` has to see the run before advance() moves it on. The other runs' heads have not
    // changed, so one key is updated per event.
    for (size_t i; (i = choice.choose()) != EventChoice::kNone;) {
        Run& run = runs[i];
        take(run);
        if (run.advance()) {
            choice.update_key(i, true, run.key());
        } else {
            choice.update_key(i, false, 0);
        }
    }
}

// Copies an event's written bytes, a short event with one fixed-size copy.
inline void copy_event(uint8_t* to, const uint8_t* from, uint16_t size) {
    // A 20-byte event still writes 32 bytes: the 12 surplus ones are overwritten by the next event
    // or land in the spare room at the end.
    if (size <= kSlack) std::memcpy(to, from, kSlack);
    else std::memcpy(to, from, size);
}

// Stores the rebased time into an event's copied bytes: into the created
// event's (in the merged file's byte order) and into the event's own.
inline void store_rebased(uint8_t* written, const SliceEvent& e, double time_base, uint8_t output_order) {
    // With a time base of 10.0, an event at 12.5 gets 2.5, stored twice if a created event
    // precedes it, as both frames hold their time at byte 6.
    const double rebased = e.time - time_base;
    if (e.created) {
        store_f64(written + 6, rebased, output_order);
        written += kCreatedFrame;
    }
    store_f64(written + 6, rebased, e.byte_order);
}

}  // namespace

// No threads count as one, and one thread gets a single slice; four get up to eight. The
// initializers of most_slices_ and scratch_ read members set before them, so the declaration order
// in the class matters.
RoundSlices::RoundSlices(size_t threads, uint8_t output_byte_order, bool window_handling, uint32_t locations,
                         size_t most_ungrouped, size_t group_segments)
    : output_byte_order_(output_byte_order),
      window_handling_(window_handling),
      locations_(locations),
      threads_(std::max<size_t>(threads, 1)),
      most_slices_(threads_ > 1 ? threads_ * kSlicesPerThread : 1),
      most_ungrouped_(most_ungrouped),
      group_segments_(std::max<size_t>(group_segments, 1)),
      scratch_(most_slices_) {}

size_t RoundSlices::start(const std::vector<SliceSegment>& segments, uint64_t events, double time_base,
                          std::vector<SliceOutput>& outputs, TaskGroup& merging,
                          const std::function<void()>& segments_read) {
    // Pointers are kept, not copies: the segments and `outputs` must stay in place until finish()
    // returns.
    segments_ = &segments;
    time_base_ = time_base;
    outputs_ = &outputs;
    // Grown before any task runs, as tasks index into it, and never shrunk, so the slices' storage
    // is reused by later rounds.
    if (outputs.size() < most_slices_) outputs.resize(most_slices_);
    choose_splitters(events);
    choose_groups();
    segments_released_ = false;
    if (groups_ > 0) {
        for (size_t g = 0; g < groups_; ++g) merging.run([this, g] { merge_group(g); });
        // Slices read the groups' cuts and runs, so every group must be done before the first
        // slice starts. It is also the earliest point at which the blocks may be handed back.
        merging.wait();
        segments_read();
        segments_released_ = true;
        for (size_t k = 0; k < slices_; ++k) merging.run([this, k] { merge_grouped_slice(k); });
    } else {
        // These slices copy straight from the segments' blocks, so `segments_read` has to wait for
        // finish().
        for (size_t k = 0; k < slices_; ++k) merging.run([this, k] { merge_slice(k); });
    }
    return slices_;
}

void RoundSlices::finish(TaskGroup& merging, const std::function<void()>& segments_read) {
    merging.wait();
    // The flag keeps `segments_read` to one call per round, whichever of start() and finish()
    // makes it.
    if (!segments_released_) segments_read();
    segments_released_ = true;
}

void RoundSlices::choose_splitters(uint64_t events) {
    const std::vector<SliceSegment>& segments = *segments_;
    // 20000 events allow 20000 / 4096 = 4 slices at most; under 8192 events there is one slice and
    // no sampling.
    const size_t slices = static_cast<size_t>(std::min<uint64_t>(most_slices_, std::max<uint64_t>(events / kSmallestSlice, 1)));
    splitters_.clear();
    if (slices > 1 && !segments.empty()) {
        // Events at random steps of `step` on average, each standing for as
        // many events (even steps could follow the streams' own period).
        samples_.clear();
        // 100000 events give a step of 48, so the steps drawn below run from 1 to 95 and average
        // 48.
        const uint64_t step = std::max<uint64_t>(events / kSamples, 1);
        // The fixed seed cuts the same round the same way every time. The draw uses the high bits
        // because the low bits of such a generator repeat after short periods.
        uint64_t random = 0x9e3779b97f4a7c15ULL;
        auto next_step = [&] {
            random = random * 6364136223846793005ULL + 1442695040888963407ULL;
            return 1 + (random >> 33) % (2 * step - 1);
        };
        // `next` counts events across all segments, and `seen` those in the segments before this
        // one. Less one, so that the very first event can be sampled too.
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
            // With a total weight of 32 and 4 slices, cuts fall where the weight before a sample
            // reaches 8, 16 and 24. A key equal to the last splitter is dropped, so splitters
            // strictly rise and the round may get fewer slices than planned.
            for (; cut < slices && before >= total * cut / slices; ++cut) {
                if (splitters_.empty() || key > splitters_.back()) splitters_.push_back(key);
            }
            before += weight;
        }
    }
    slices_ = splitters_.size() + 1;
}

// Groups of consecutive segments, as even as may be.
void RoundSlices::choose_groups() {
    const size_t segments = segments_->size();
    groups_ = 0;
    // Zero groups is what tells start() to merge the segments directly.
    if (segments <= most_ungrouped_) return;
    const size_t fewest = threads_ * kGroupsPerThread;
    const size_t groups = std::min(segments, std::max((segments + group_segments_ - 1) / group_segments_, fewest));
    group_size_ = (segments + groups - 1) / groups;
    // Counted again because rounding the size up can need fewer groups: 257 segments in 32 groups
    // make a size of 9, which fills 29. Groups beyond those would start past the last segment.
    groups_ = (segments + group_size_ - 1) / group_size_;
    if (group_runs_.size() < groups_) group_runs_.resize(groups_);
    // One row per group, holding both ends of every slice's part, hence slices_ + 1 places.
    cuts_.resize(groups_ * (slices_ + 1));
}

// A group's segments merged over the whole round, their bytes copied and
// rebased; the run is cut between the slices as it is made.
void RoundSlices::merge_group(size_t group) {
    const std::vector<SliceSegment>& segments = *segments_;
    GroupStorage& run = group_runs_[group];
    std::vector<SegmentRun>& runs = run.runs;
    runs.clear();
    size_t events = 0;
    size_t bytes = 0;
    const size_t end = std::min(segments.size(), (group + 1) * group_size_);
    for (size_t i = group * group_size_; i < end; ++i) {
        const SliceSegment& s = segments[i];
        // An empty segment has no head to merge and no last event for span_bytes() to read.
        if (s.count == 0) continue;
        runs.push_back({s.events, s.bytes, 0, s.count, s.process, s.byte_order});
        events += s.count;
        bytes += span_bytes(s, 0, s.count);
    }
    // Storage grows with the rounds, with a quarter to spare.
    if (run.event_capacity < events) {
        run.event_capacity = events + events / 4;
        run.events.reset(new GroupedEvent[run.event_capacity]);
    }
    // The contents of the last round are not needed, so nothing is copied over. The slack takes
    // the surplus of the last fixed-size copy.
    if (run.byte_capacity < bytes + kSlack) {
        run.byte_capacity = bytes + bytes / 4 + kSlack;
        run.bytes.reset(new uint8_t[run.byte_capacity]);
    }

    GroupedEvent* const grouped = run.events.get();
    uint8_t* const base = run.bytes.get();
    GroupCut* const cuts = cuts_.data() + group * (slices_ + 1);
    const SliceKey* const splitters = splitters_.data();
    const size_t splitter_count = splitters_.size();
    const double time_base = time_base_;
    const uint8_t output_order = output_byte_order_;
    size_t taken = 0;
    size_t used = 0;
    size_t cut = 0;  // splitters passed
    cuts[0] = {0, 0};
    merge_runs(run.choice, runs, [&](const SegmentRun& segment) {
        const uint64_t key = segment.key();
        // This order never falls along the run, so one pass over the splitters is enough. An event
        // equal to a splitter opens the later slice, as with events_before(). If splitters 10 and
        // 20 are both passed by an event at 25, they get the same cut and the slice between them
        // is empty here.
        const SliceKey order = slice_key(key, segment.process);
        while (cut < splitter_count && order >= splitters[cut]) cuts[++cut] = {taken, used};
        const SliceEvent e = segment.event();
        copy_event(base + used, e.frame, e.size);
        store_rebased(base + used, e, time_base, output_order);
        // The key goes along because the slices choose among the groups by it. The time does not:
        // it is already rebased in the bytes.
        grouped[taken++] = {static_cast<uint32_t>(key), static_cast<uint32_t>(key >> 32), e.size, e.created, e.type,
                            e.byte_order};
        used += e.size;
    });
    while (cut < slices_) cuts[++cut] = {taken, used};
}

void RoundSlices::merge_slice(size_t slice) {
    const std::vector<SliceSegment>& segments = *segments_;
    const bool first = slice == 0;
    const bool last = slice + 1 == slices_;
    // A slice holds orders from `low` up to but not including `high`, so neighbours share no event
    // and miss none. The zeros at the two ends are never compared with.
    const SliceKey low = first ? 0 : splitters_[slice - 1];
    const SliceKey high = last ? 0 : splitters_[slice];

    std::vector<SegmentRun>& runs = scratch_[slice].segment_runs;
    runs.clear();
    size_t bytes = 0;
    uint64_t count = 0;
    for (const SliceSegment& s : segments) {
        const uint32_t begin = first ? 0 : events_before(s.events, s.count, s.process, low);
        const uint32_t end = last ? s.count : events_before(s.events, s.count, s.process, high);
        if (begin >= end) continue;
        runs.push_back({s.events, s.bytes, begin, end, s.process, s.byte_order});
        bytes += span_bytes(s, begin, end);
        count += end - begin;
    }
    write_slice(slice, runs, bytes, count);
}

void RoundSlices::merge_grouped_slice(size_t slice) {
    std::vector<GroupRun>& runs = scratch_[slice].group_runs;
    runs.clear();
    size_t bytes = 0;
    uint64_t count = 0;
    for (size_t g = 0; g < groups_; ++g) {
        // Slices may read the same group's run at once; nothing writes to it by then.
        const GroupCut& from = cuts_[g * (slices_ + 1) + slice];
        const GroupCut& to = cuts_[g * (slices_ + 1) + slice + 1];
        if (from.events == to.events) continue;
        const GroupStorage& run = group_runs_[g];
        runs.push_back({run.events.get() + from.events, run.events.get() + to.events, run.bytes.get() + from.bytes});
        bytes += to.bytes - from.bytes;
        count += to.events - from.events;
    }
    write_slice(slice, runs, bytes, count);
}

template <class Run>
void RoundSlices::write_slice(size_t slice, std::vector<Run>& runs, size_t bytes, uint64_t count) {
    SliceScratch& scratch = scratch_[slice];
    // The run's type decides whether times are still to be rebased: segments hold the bytes as
    // read, groups hold them rebased.
    fill_slice<Run::kRebased>((*outputs_)[slice], scratch, bytes, count, time_base_, [&](auto&& take) {
        merge_runs(scratch.choice, runs, [&](const Run& run) { take(run.event()); });
    });
}

size_t RoundSlices::merge_scanned(const std::vector<ScannedStream>& streams, double& time_base, bool first,
                                SliceOutput& out, std::vector<uint32_t>& taken) {
    const size_t n = streams.size();
    size_t bytes = 0;
    uint64_t count = 0;
    // Sums up all that the streams hold, though the round may stop earlier: an upper bound that
    // fill_slice() uses for its storage.
    for (const ScannedStream& s : streams) {
        for (int h = 0; h < 2; ++h) {
            if (s.count[h] == 0) continue;
            const DecodedEvent& last = s.events[h][s.count[h] - 1];
            bytes += last.offset + last.size - s.events[h][0].offset;
            count += s.count[h];
        }
    }
    taken.assign(n, 0);
    SliceScratch& scratch = scratch_[0];
    // `at` counts through both blocks: with 3 events in the first, 4 means the second event of the
    // second.
    auto event_at = [&](size_t i, uint32_t at) -> const DecodedEvent& {
        const ScannedStream& s = streams[i];
        return at < s.count[0] ? s.events[0][at] : s.events[1][at - s.count[0]];
    };
    bool based = !first;
    size_t stopped = EventChoice::kNone;
    fill_slice<false>(out, scratch, bytes, count, time_base, [&](auto&& take) {
        EventChoice& choice = scratch.choice;
        choice.reset(n);
        for (size_t i = 0; i < n; ++i) {
            // A stream with no events must not reach event_at(), which would read past its blocks.
            const bool present = streams[i].count[0] + streams[i].count[1] > 0;
            choice.load(i, present, present ? event_at(i, 0).time : 0.0);
        }
        choice.build();
        for (size_t i; (i = choice.choose()) != EventChoice::kNone;) {
            const ScannedStream& s = streams[i];
            uint32_t& at = taken[i];
            // A stream holding 5 events with more to follow gives up at most 4; reaching its fifth
            // ends the round for all streams.
            const uint32_t total = s.count[0] + s.count[1];
            // What follows the stream's last event read decides whether it
            // may be taken: the round ends before it.
            if (at + 1 == total && s.more_after) {
                stopped = i;
                break;
            }
            const DecodedEvent& e = event_at(i, at);
            const uint8_t* block_bytes = at < s.count[0] ? s.bytes[0] : s.bytes[1];
            // fill_slice() holds time_base by reference and reads it at each event, so it has to
            // be set before the first `take`.
            if (!based) {
                time_base = e.time;
                based = true;
            }
            take(SliceEvent{block_bytes + e.offset, e.time, e.size, e.type, e.created, s.byte_order});
            // The choice goes by the event's own time here, not by the carried key, since NaN
            // times have to be met as the scan meets them.
            if (++at < total) choice.update(i, true, event_at(i, at).time);
            else choice.update(i, false, 0.0);
        }
    });
    return stopped;
}

// Writes the events `merge` hands to its argument, `bytes` in all, into the
// slice: rebased on `time_base` unless `kRebased`, and with the window
// handling's entries.
template <bool kRebased, class Merge>
void RoundSlices::fill_slice(SliceOutput& out, SliceScratch& scratch, size_t bytes, uint64_t count,
                             const double& time_base, Merge&& merge) {
    // Storage grows once per slice at most, with half to spare: a slice's
    // size changes from round to round, and storage given back on growing
    // mostly stays with the process.
    if (out.capacity < bytes + kSlack) {
        // The old bytes are dropped unread, as every slice is written from the start.
        out.capacity = bytes + bytes / 2 + kSlack;
        out.bytes.reset(new uint8_t[out.capacity]);
    }
    out.used = 0;
    out.records = 0;
    out.windows.clear();
    out.regions.clear();
    const size_t parts = window_parts_;
    if (parts > 1) {
        out.part_windows.resize(parts);
        for (auto& windows : out.part_windows) windows.clear();
    }
    if (window_handling_) {
        // `count` bounds the entries, and regions hold at most one per tracked location, so
        // neither vector reallocates during the merge.
        if (out.windows.capacity() < count) out.windows.reserve(count + count / 2);
        const size_t most_regions = std::min<uint64_t>(count, locations_);
        if (out.regions.capacity() < most_regions) out.regions.reserve(most_regions);
    }
    // Filled with zeros once, on the slice's first use; later rounds rely on the clearing at the
    // end.
    if (window_handling_ && scratch.entered.size() < locations_) scratch.entered.assign(locations_, 0);
    uint32_t* const entered = scratch.entered.data();
    const uint32_t tracked = static_cast<uint32_t>(scratch.entered.size());
    std::vector<std::pair<uint32_t, uint32_t>>& regions = out.regions;

    uint8_t* const base = out.bytes.get();
    size_t used = 0;
    uint64_t records = 0;
    const uint8_t output_order = output_byte_order_;
    const bool window_handling = window_handling_;
    merge([&](const SliceEvent& e) {
        copy_event(base + used, e.frame, e.size);
        if constexpr (!kRebased) store_rebased(base + used, e, time_base, output_order);
        if (window_handling && kWindowTypes[e.type]) {
            const uint8_t* const written = base + used + (e.created ? kCreatedFrame : 0);
            const uint32_t location = written_location(e.type, written, e.byte_order);
            const bool enter = e.type == kRegionEnter || e.type == kCallSiteEnter;
            // Enters at tracked locations make no window entry: they just replace the location's
            // current region. Entering region 3 and then 5 at location 7 leaves the single pair
            // (7, 5).
            if (enter && location < tracked) {
                const uint32_t region = entered_region(written, e.byte_order);
                uint32_t& at = entered[location];
                if (at == 0) {
                    regions.push_back({location, region});
                    at = static_cast<uint32_t>(regions.size());
                } else {
                    regions[at - 1].second = region;
                }
            } else {
                // Taken before the entry is added, so the size is the new entry's index. With 4
                // parts, location 10 goes to part 2.
                if (parts > 1) out.part_windows[location % parts].push_back(static_cast<uint32_t>(out.windows.size()));
                WindowEntry& w = out.windows.emplace_back();
                w.records_before = records;
                // Read back from the written bytes because events from a group's run carry 0.0 as
                // their time.
                w.rebased = load_f64(written + 6, e.byte_order);
                w.offset = static_cast<uint32_t>(used);
                w.location = location;
                w.size = e.size;
                w.type = e.type;
                w.created = e.created;
                w.byte_order = e.byte_order;
                if (enter) {
                    w.region = entered_region(written, e.byte_order);
                    w.region_known = 1;
                } else {
                    // `region_known` tells an unknown region from region 0. It stays 0 when the
                    // slice entered none here before this event, whose region then depends on
                    // earlier slices.
                    const uint32_t at = location < tracked ? entered[location] : 0;
                    w.region_known = at != 0;
                    w.region = at != 0 ? regions[at - 1].second : 0;
                }
            }
        }
        // A created event is a record of its own, while `size` already covers both frames.
        records += e.created ? 2 : 1;
        used += e.size;
    });
    out.used = used;
    out.records = records;
    // Clears just the locations touched, which is cheaper than the whole table. A leftover index
    // would point into the next round's regions.
    for (const auto& entry : regions) entered[entry.first] = 0;
}
