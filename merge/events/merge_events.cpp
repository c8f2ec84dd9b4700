#include "merge/events/merge_events.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"

#include "environment/progress_meter.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/events/event_reader.hpp"
#include "merge/events/event_rounds.hpp"
#include "merge/events/event_slices.hpp"
#include "merge/events/event_streams.hpp"
#include "merge/events/stream_heads.hpp"
#include "merge/events/window_epochs.hpp"
#include "merge/events/window_partitions.hpp"
#include "merge/merge_run.hpp"
#include "merge/process_input.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"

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

// Hands one taken event to the window handling (unless in VT mode) and writes
// it: the time is rebased in its written bytes first.
inline void handle_taken(WindowEpochs& windows, TraceWriter& output, TraceRecord& scratch, bool window_handling,
                         uint8_t* frame, uint8_t type, bool created, uint16_t size, uint8_t byte_order,
                         double rebased) {
    uint8_t* written = frame;
    if (created) {
        store_f64(frame + 6, rebased, output.byte_order);
        written = frame + kCreatedFrame;
    }
    store_f64(written + 6, rebased, byte_order);

    if (window_handling && kWindowTypes[type]) {
        const uint32_t location = written_location(type, written, byte_order);
        if (type == kRegionEnter || type == kCallSiteEnter) {
            windows.current_region.set(location, entered_region(written, byte_order));
            write_frames(output, frame, size, 1);
        } else {
            handle_transfer(windows, output, scratch, frame, type, created, location, byte_order, rebased);
        }
    } else {
        write_frames(output, frame, size, created ? 2 : 1);
    }
}

// Writes a merged slice: its bytes as they are, but for the one-sided
// communication events, which go through the window handling in their place.
void write_slice(WindowEpochs& windows, TraceWriter& output, TraceRecord& scratch, const SliceOutput& slice) {
    const uint8_t* bytes = slice.bytes.get();
    size_t written = 0;
    uint64_t records = 0;
    for (const WindowEntry& w : slice.windows) {
        if (w.region_known) windows.current_region.set(w.location, w.region);
        if (w.type == kRegionEnter || w.type == kCallSiteEnter) continue;
        write_bytes(output, bytes + written, w.offset - written, w.records_before - records);
        handle_transfer(windows, output, scratch, bytes + w.offset, w.type, w.created, w.location, w.byte_order,
                        w.rebased);
        written = w.offset + w.size;
        records = w.records_before + (w.created ? 2 : 1);
    }
    write_bytes(output, bytes + written, slice.used - written, slice.records - records);
    for (const auto& [location, region] : slice.regions) windows.current_region.set(location, region);
}

// Writes the released records of one part of an event, if any, from the
// partition whose they are; cursors[p] is the partition's next run in the
// slice.
void write_released(const WindowPartitions& partitions, size_t slice, std::vector<size_t>& cursors,
                    TraceWriter& output, size_t p, uint64_t position) {
    const ReleasedInSlice& released = partitions.released(slice, p);
    size_t& cursor = cursors[p];
    if (cursor < released.runs.size() && released.runs[cursor].position == position) {
        const ReleasedRun& run = released.runs[cursor++];
        write_bytes(output, released.bytes.data() + run.begin, run.end - run.begin, run.records);
    }
}

// Writes slice k of a round whose window handling the partitions do, once
// they are done with it: its bytes as they are, the records released before
// their events, without the held events. `entry` counts the round's window
// entries so far.
void write_handled_slice(WindowPartitions& partitions, std::vector<size_t>& cursors, TraceWriter& output,
                         const SliceOutput& slice, size_t k, uint64_t& entry) {
    partitions.wait_for_slice(k);
    const uint64_t failure = partitions.first_failure();
    std::fill(cursors.begin(), cursors.end(), 0);
    const uint8_t* bytes = slice.bytes.get();
    size_t written = 0;
    uint64_t records = 0;
    for (const WindowEntry& w : slice.windows) {
        const uint64_t at = entry++;
        if (w.type == kRegionEnter || w.type == kCallSiteEnter) continue;
        write_bytes(output, bytes + written, w.offset - written, w.records_before - records);
        written = w.offset + w.size;
        records = w.records_before + (w.created ? 2 : 1);
        const uint8_t* frame = bytes + w.offset;
        if (w.created) {
            write_frames(output, frame, kCreatedFrame, 1);
            frame += kCreatedFrame;
        }
        const WindowStep& step = partitions.step(at);
        if (failure >> 2 == at) {
            // Whatever came before the failure goes out first.
            if (failure != round_position(at, EventPart::start)) {
                write_released(partitions, k, cursors, output, partitions.part_of(step.owner),
                               round_position(at, EventPart::partner));
            }
            if (failure == round_position(at, EventPart::own)) {
                write_released(partitions, k, cursors, output, partitions.part_of(w.location), failure);
            }
            error_exit_text(partitions.failure_text(failure));
        }
        if (w.type == kRmaLocalTransfer || w.type == kRmaRemoteTransfer) continue;
        if (step.release != 0) {
            if (w.type == kWindowPartnerSync) {
                write_released(partitions, k, cursors, output, partitions.part_of(step.owner),
                               round_position(at, EventPart::partner));
            }
            write_released(partitions, k, cursors, output, partitions.part_of(w.location),
                           round_position(at, EventPart::own));
        }
        write_frames(output, frame, frame[0] + 2, 1);
    }
    write_bytes(output, bytes + written, slice.used - written, slice.records - records);
}

std::vector<ProcessInput*> inputs_of(MergeRun& run) {
    std::vector<ProcessInput*> inputs;
    inputs.reserve(run.processes.size());
    for (auto& process : run.processes) inputs.push_back(process.get());
    return inputs;
}

uint64_t event_bytes_of(const MergeRun& run) {
    uint64_t bytes = 0;
    for (const auto& process : run.processes) bytes += process->event_reader->file_size - kHeaderLength;
    return bytes;
}

// The merge in rounds, each merged in slices side by side, written in order.
// False, with nothing reported, when a NaN timestamp was read (the merge then
// starts over in one stage).
bool merge_in_rounds(MergeRun& run, EventReaderState& reader_state, size_t threads, WindowEpochs& windows) {
    TraceWriter& output = *run.output;
    EventStreams streams(inputs_of(run), reader_state, output.byte_order, true);
    BackgroundWriting background(output);
    EventRounds rounds(streams, threads, output.byte_order, !run.vt_mode, run.registry.num_locations + 1);
    // The window handling, in threads of its own when the machine has enough.
    const size_t partition_count = run.vt_mode ? 0
                                   : run.window_partitions == MergeRun::kChosenByTheMachine ? window_partition_count(threads, run.registry.num_locations)
                                                                                             : run.window_partitions;
    std::unique_ptr<WindowPartitions> partitions;
    if (partition_count >= 2) partitions = std::make_unique<WindowPartitions>(partition_count, run.registry, output);
    std::vector<size_t> cursors(partitions ? partition_count : 0);
    ProgressMeter progress = ProgressMeter::for_events(event_bytes_of(run), output.event_count);
    TraceRecord scratch;
    for (;;) {
        const EventRound& round = rounds.next();
        if (round.nan_seen) return false;
        if (partitions) {
            partitions->start(round.slices, round.slice_count);
            uint64_t entry = 0;
            for (size_t k = 0; k < round.slice_count; ++k) {
                write_handled_slice(*partitions, cursors, output, round.slices[k], k, entry);
            }
            partitions->finish();
            // A failure at no event of the round ends the run after it.
            if (const uint64_t failure = partitions->first_failure(); failure != UINT64_MAX) {
                error_exit_text(partitions->failure_text(failure));
            }
        } else {
            for (size_t k = 0; k < round.slice_count; ++k) write_slice(windows, output, scratch, round.slices[k]);
        }
        progress.advance(round.input_bytes, output.event_count);
        if (round.failed) error_exit_text(round.error);
        if (round.last) break;
        rounds.done();
    }
    background.finish();
    if (partitions) {
        windows.queued_count = partitions->queued();
        windows.dequeued_count = partitions->dequeued();
    }
    return true;
}

// The merge in one stage.
void merge_in_one_stage(MergeRun& run, EventReaderState& reader_state, WindowEpochs& windows) {
    const size_t n = run.processes.size();
    TraceWriter& output = *run.output;
    EventStreams streams(inputs_of(run), reader_state, output.byte_order);
    BackgroundWriting background(output);

    // The first event of every process, in process order.
    std::vector<StreamHead> heads(n);
    EventChoice choice(n);
    for (size_t i = 0; i < n; ++i) {
        EventStream& s = streams.stream(i);
        const EventBlock& block = streams.current_block(s);
        if (block.count == 0 && block.failed) error_exit_text(block.error);
        heads[i].byte_order = s.byte_order;
        take_block(heads[i], block);
        choice.load(i, block.count > 0, block.count > 0 ? block.events[0].time : 0.0);
    }
    choice.build();

    ProgressMeter progress = ProgressMeter::for_events(event_bytes_of(run), output.event_count);

    // Below this many processes their heads stay in the caches anyway.
    const bool many_processes = n >= 256;
    const bool window_handling = !run.vt_mode;

    bool time_base_set = false;
    double time_base = 0.0;
    TraceRecord event;
    for (size_t i; (i = choice.choose()) != EventChoice::kNone;) {
        EventStream& s = streams.stream(i);
        StreamHead& head = heads[i];
        const DecodedEvent taken = head.current;
        const uint8_t byte_order = head.byte_order;
        uint8_t* frame = head.frame;
        const bool block_done = advance(streams, s, head, choice, i);
        // The process that wins next has long left the caches when many are
        // merged: start fetching its head event while this event is handled.
        if (many_processes) {
            if (const size_t next = choice.choose(); next != EventChoice::kNone) prefetch_head(heads[next]);
        }

        if (!time_base_set) {
            time_base = taken.time;
            time_base_set = true;
        }
        handle_taken(windows, output, event, window_handling, frame, taken.type, taken.created, taken.size,
                     byte_order, taken.time - time_base);
        if (block_done) {
            progress.advance(s.blocks[s.taking].input_bytes, output.event_count);
            streams.hand_back(s);
        }
    }

    background.finish();
}

}  // namespace

void merge_events(MergeRun& run) {
    const size_t n = run.processes.size();
    for (auto& process : run.processes) rewind_reader(*process->event_reader);
    const size_t threads = run.merge_threads == MergeRun::kChosenByTheMachine ? slice_thread_count(n)
                                                                              : run.merge_threads;
    // Merged in rounds, the blocks read ahead hold what the readers' buffers
    // would: smaller buffers suffice.
    constexpr size_t kRoundsReaderBuffer = size_t{128} << 10;
    const size_t share = threads > 0 ? std::min(reader_buffer_share(n), kRoundsReaderBuffer) : reader_buffer_share(n);
    for (auto& process : run.processes) reader_set_buffer_size(*process->event_reader, share);
    if (n == 0) {
        // Nothing to merge; the window handling still reports its counts.
        WindowEpochs windows(run.registry, *run.output);
        if (!run.vt_mode) check_transfer_queues(windows);
        return;
    }

    // Whether the files carry location fields is decided by the first record
    // of the first process, before anything else is read.
    EventReaderState reader_state(run.registry, run.vt_mode);
    reader_state.locations_inserted = probe_event_file(*run.processes[0]->event_reader, run.registry.num_metrics);
    reader_state.probed = true;

    if (threads > 0 && !verbose_enabled()) {
        // Everything so far goes out first, so that a start over can cut the
        // file back to here.
        TraceWriter& output = *run.output;
        writer_flush(output);
        const uint64_t start = output.flushed;
        const uint64_t count = output.event_count;
        // The counts are reported once every helper thread has ended.
        bool merged;
        {
            WindowEpochs windows(run.registry, output);
            merged = merge_in_rounds(run, reader_state, threads, windows);
            if (merged && !run.vt_mode) check_transfer_queues(windows);
        }
        if (merged) return;
        writer_rewind(output, start, count);
        for (auto& process : run.processes) rewind_reader(*process->event_reader);
    }
    WindowEpochs windows(run.registry, *run.output);
    merge_in_one_stage(run, reader_state, windows);
    if (!run.vt_mode) check_transfer_queues(windows);
}
