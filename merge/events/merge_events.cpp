#include "merge/events/merge_events.hpp"

#include <cstdint>
#include <vector>

#include "environment/progress_meter.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/events/event_reader.hpp"
#include "merge/events/window_epochs.hpp"
#include "merge/merge_run.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"

namespace {

// The event created beside a moved type-122 event: its recording location,
// its written time and its value, in the merged file's byte order.
void write_created_event(TraceWriter& output, uint32_t location, double time, uint32_t value) {
    TraceRecord created;
    created.type = kRmaCreated;
    created.byte_order = output.byte_order;
    created.length = 16;
    record_put_u32(created, 0, location);
    record_put_time(created, time);
    record_put_u32(created, 12, value);
    write_record(output, created);
}

inline void prefetch_refill(const ProcessInput& process) {
    const TraceReader& reader = *process.event_reader;
    __builtin_prefetch(&reader);
    __builtin_prefetch(&process.own_location_id);
    if (reader.buffer) __builtin_prefetch(reader.buffer.get() + reader.begin);
}

}  // namespace

void merge_events(MergeRun& run) {
    const size_t n = run.processes.size();
    for (auto& process : run.processes) rewind_reader(*process->event_reader);
    const size_t share = reader_buffer_share(n);
    for (auto& process : run.processes) reader_set_buffer_size(*process->event_reader, share);

    TraceWriter& output = *run.output;
    EventReaderState reader_state(run.registry, run.vt_mode);
    WindowEpochs windows(run.registry, output);

    // Every process's pending event lives in one of n + 1 slots; the spare
    // slot receives a refill while the event it replaces is still handled.
    std::vector<TraceRecord> slots(n + 1);
    std::vector<uint32_t> head_slot(n);
    uint32_t spare = static_cast<uint32_t>(n);
    EventChoice choice(n);
    for (size_t i = 0; i < n; ++i) {
        head_slot[i] = static_cast<uint32_t>(i);
        const bool got = read_next_event(reader_state, *run.processes[i], slots[i]);
        choice.load(i, got, got ? record_time(slots[i]) : 0.0);
    }
    choice.build();

    uint64_t event_bytes = 0;
    for (const auto& process : run.processes) event_bytes += process->event_reader->file_size - kHeaderLength;
    ProgressMeter progress(event_bytes);

    // Below this many processes their readers stay in the caches anyway.
    const bool many_processes = n >= 256;

    bool time_base_set = false;
    double time_base = 0.0;
    for (size_t i; (i = choice.choose()) != EventChoice::kNone;) {
        // Refill before the taken event is handled.
        const uint32_t taken = head_slot[i];
        const bool got = read_next_event(reader_state, *run.processes[i], slots[spare]);
        if (got) {
            head_slot[i] = spare;
            spare = taken;
        }
        choice.update(i, got, got ? record_time(slots[head_slot[i]]) : 0.0);
        // The process that wins next is refilled at the start of the next
        // round; with many processes its reader and tables have long left the
        // caches, so start fetching them while this event is handled.
        if (many_processes) {
            if (const size_t next = choice.choose(); next != EventChoice::kNone) prefetch_refill(*run.processes[next]);
        }

        TraceRecord& event = slots[taken];
        progress.advance(event.length + 2u);
        const double t = record_time(event);
        if (!time_base_set) {
            time_base = t;
            time_base_set = true;
        }
        const double rebased = t - time_base;
        record_put_time(event, rebased);
        const uint32_t location = record_u32_at(event, 0);
        const uint8_t type = event.type;

        const uint8_t moved_type = event_layout(type).moved_type;
        if (moved_type != 0) {
            if (type == kRmaValueTransfer) write_created_event(output, location, rebased, record_u32_at(event, 20));
            event.type = moved_type;
            record_put_u32(event, 0, record_u32_at(event, 12));
            record_put_u32(event, 12, location);
        }

        if (!run.vt_mode && handle_window_event(windows, event, type, location, rebased) == WindowRoute::held) {
            continue;
        }
        write_record(output, event);
        free_record(event);
    }

    if (!run.vt_mode) check_transfer_queues(windows);
}
