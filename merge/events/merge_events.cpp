#include "merge/events/merge_events.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"

#include "environment/progress_meter.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_reader.hpp"
#include "merge/events/event_rounds.hpp"
#include "merge/events/event_slices.hpp"
#include "merge/events/event_streams.hpp"
#include "merge/events/window_epochs.hpp"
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

// Writes a round, slice after slice; a failure of the window handling ends
// the run (from whichever thread writes, through the task's group).
void write_round(WindowEpochs& windows, TraceWriter& output, TraceRecord& scratch, const EventRound& round) {
    for (size_t k = 0; k < round.slice_count; ++k) write_slice(windows, output, scratch, round.slices[k]);
}

// Rethrows a failure of the group's tasks as the error exit it stands for.
void wait_reporting(TaskGroup& group) {
    try {
        group.wait();
    } catch (DeferredError& error) {
        error_exit_text(error.text);
    }
}

// The merge in rounds: each round is merged in tasks while the round before
// is written (in a task as well). False, with nothing reported, when a NaN
// timestamp was read and the rounds are not `scanned` (the merge then starts
// over in scanned rounds).
bool merge_in_rounds(MergeRun& run, TaskPool& pool, EventReaderState& reader_state, WindowEpochs& windows,
                     bool scanned) {
    TraceWriter& output = *run.output;
    // Each of these outlives the tasks that use what it was given.
    EventStreams streams(pool, inputs_of(run), reader_state, output.byte_order);
    BackgroundWriting background(output, pool);
    EventRound rounds[2];
    EventRounds engine(streams, pool, output.byte_order, !run.vt_mode, run.registry.num_locations + 1, scanned);
    ProgressMeter progress(event_bytes_of(run));
    TraceRecord scratch;
    TaskGroup writing(pool);
    engine.start(rounds[0]);
    engine.finish(rounds[0]);
    for (size_t r = 0;; ++r) {
        EventRound& round = rounds[r & 1];
        if (round.nan_seen) return false;
        writing.run([&] { write_round(windows, output, scratch, round); });
        EventRound& next = rounds[(r + 1) & 1];
        if (!round.last) engine.start(next);
        wait_reporting(writing);
        progress.advance(round.input_bytes);
        if (round.failed) error_exit_text(round.error);
        if (round.last) break;
        engine.finish(next);
    }
    background.finish();
    return true;
}

}  // namespace

void merge_events(MergeRun& run) {
    const size_t n = run.processes.size();
    for (auto& process : run.processes) rewind_reader(*process->event_reader);
    // The blocks read ahead hold what the readers' buffers would: smaller
    // buffers suffice.
    constexpr size_t kRoundsReaderBuffer = size_t{128} << 10;
    const size_t share = std::min(reader_buffer_share(n), kRoundsReaderBuffer);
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

    // A verbose run's messages come in the order of the merge on one thread:
    // its tasks run inline, in order.
    TaskPool one_thread(1);
    TaskPool& pool = verbose_enabled() ? one_thread : task_pool_of(run);

    // Everything so far goes out first, so that a start over can cut the
    // file back to here.
    TraceWriter& output = *run.output;
    writer_flush(output);
    const uint64_t start = output.flushed;
    const uint64_t count = output.event_count;
    for (const bool scanned : {false, true}) {
        if (scanned) {
            writer_rewind(output, start, count);
            for (auto& process : run.processes) rewind_reader(*process->event_reader);
        }
        // The counts are reported once every task has ended.
        bool merged;
        {
            WindowEpochs windows(run.registry, output);
            merged = merge_in_rounds(run, pool, reader_state, windows, scanned);
            if (merged && !run.vt_mode) check_transfer_queues(windows);
        }
        if (merged) return;
    }
}
