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
#include "merge/events/window_parts.hpp"
#include "merge/merge_run.hpp"
#include "merge/process_input.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"

namespace {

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
bool merge_in_rounds(MergeRun& run, TaskPool& pool, EventReaderState& reader_state, WindowParts& windows,
                     bool scanned) {
    TraceWriter& output = *run.output;
    // Each of these outlives the tasks that use what it was given.
    EventStreams streams(pool, inputs_of(run), reader_state, output.byte_order);
    BackgroundWriting background(output, pool);
    EventRound rounds[2];
    EventRounds engine(streams, pool, output.byte_order, !run.vt_mode, run.registry.num_locations + 1,
                       windows.parts(), scanned);
    ProgressMeter progress = ProgressMeter::for_events(event_bytes_of(run), output.event_count);
    TaskGroup writing(pool);
    engine.start(rounds[0]);
    engine.finish(rounds[0]);
    windows.handle_own(rounds[0], pool);
    for (size_t r = 0;; ++r) {
        EventRound& round = rounds[r & 1];
        if (round.nan_seen) return false;
        // The round goes through the rest of the window handling and is
        // written while the next one is cut, merged and goes through its own
        // window steps.
        writing.run_next([&] { windows.write_round(round, pool); });
        if (!round.last) {
            EventRound& next = rounds[(r + 1) & 1];
            engine.start(next);
            engine.finish(next);
            // Its own window steps meanwhile, too.
            windows.handle_own(next, pool);
        }
        wait_reporting(writing);
        progress.advance(round.input_bytes, output.event_count);
        if (round.failed) error_exit_text(round.error);
        if (round.last) break;
    }
    background.finish();
    return true;
}

}  // namespace

void merge_events(MergeRun& run) {
    const size_t n = run.processes.size();
    const size_t share = reader_events_share(n);
    for (auto& process : run.processes) reader_start_events_pass(*process->event_reader, share);
    if (n == 0) {
        // Nothing to merge; the window handling still reports its counts.
        if (!run.vt_mode) WindowParts(1, run.registry, *run.output).check_transfer_queues();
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
    const bool verbose = verbose_enabled();
    TaskPool& pool = verbose ? one_thread : task_pool_of(run);

    // Everything so far goes out first, so that a start over can cut the
    // file back to here.
    TraceWriter& output = *run.output;
    writer_flush(output);
    const uint64_t start = output.flushed;
    const uint64_t count = output.event_count;
    // A verbose run is merged in scanned rounds from the start: a start over
    // would give the window messages of the rounds before it a second time.
    for (const bool scanned : {verbose, true}) {
        if (scanned && !verbose) {
            writer_rewind(output, start, count);
            for (auto& process : run.processes) rewind_reader(*process->event_reader);
        }
        // The counts are reported once every task has ended.
        bool merged;
        {
            const size_t parts = run.vt_mode            ? 1
                                 : run.window_parts != 0 ? run.window_parts
                                                         : window_part_count(pool.threads(), run.registry.num_locations);
            WindowParts windows(parts, run.registry, output);
            merged = merge_in_rounds(run, pool, reader_state, windows, scanned);
            if (merged && !run.vt_mode) windows.check_transfer_queues();
        }
        if (merged) return;
    }
}
