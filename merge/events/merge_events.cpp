#include "merge/events/merge_events.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"

#include "environment/progress_meter.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_groups.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/events/event_reader.hpp"
#include "merge/events/event_streams.hpp"
#include "merge/events/stream_heads.hpp"
#include "merge/events/window_epochs.hpp"
#include "merge/merge_run.hpp"
#include "merge/process_input.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"

namespace {

// Types the window-epoch handling looks at: region enters (the current region
// of their location) and the one-sided communication events.
constexpr std::array<uint8_t, 256> window_types() {
    std::array<uint8_t, 256> types{};
    for (uint8_t t : {kRegionEnter, kCallSiteEnter, kRmaLocalTransfer, kWindowExit, kWindowSync, kWindowPartnerSync,
                      kRmaRemoteTransfer}) {
        types[t] = 1;
    }
    return types;
}
constexpr std::array<uint8_t, 256> kWindowTypes = window_types();

// The body of an event of the block as a record of its own.
void record_from_frame(const uint8_t* frame, uint8_t byte_order, TraceRecord& record) {
    record.length = frame[0];
    record.type = frame[1];
    record.byte_order = byte_order;
    record.cursor = 0;
    std::memcpy(record.body, frame + 2, frame[0]);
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
        const bool moved = event_layout(type).moved_type != 0;
        const uint32_t location = load_u32(written + 2 + (moved ? 12 : 0), byte_order);
        if (type == kRegionEnter || type == kCallSiteEnter) {
            windows.current_region.set(location, load_u32(written + 2 + 12, byte_order));
            write_frames(output, frame, size, 1);
        } else {
            if (created) write_frames(output, frame, kCreatedFrame, 1);
            record_from_frame(written, byte_order, scratch);
            if (handle_window_event(windows, scratch, type, location, rebased) == WindowRoute::write) {
                write_record(output, scratch);
            }
        }
    } else {
        write_frames(output, frame, size, created ? 2 : 1);
    }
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

// The merging thread's place in a group's stream.
struct GroupHead {
    const GroupEvent* event = nullptr;
    const GroupEvent* last = nullptr;
    uint8_t* bytes = nullptr;
    bool failure = false;  // the head is the failure the group ended with
};

inline void take_group_block(GroupHead& head, GroupBlock& block) {
    head.event = block.events;
    head.last = block.events + block.count;
    head.bytes = block.bytes;
}

// The merge in two stages; false, with nothing reported, when a NaN timestamp
// became a head (the merge then starts over in one stage).
bool merge_in_groups(MergeRun& run, EventReaderState& reader_state, size_t group_count, WindowEpochs& windows) {
    TraceWriter& output = *run.output;
    std::atomic<bool> nan_seen{false};
    EventStreams streams(inputs_of(run), reader_state, output.byte_order);
    BackgroundWriting background(output);
    EventGroups groups(streams, group_count, nan_seen);

    // The first event of every group, in group (and so process) order.
    const size_t g_count = groups.size();
    std::vector<GroupHead> heads(g_count);
    EventChoice choice(g_count);
    for (size_t g = 0; g < g_count; ++g) {
        GroupBlock& block = groups.current_block(groups.group(g));
        if (block.failed_at_start) {
            if (nan_seen.load()) return false;
            error_exit_text(block.error);
        }
        take_group_block(heads[g], block);
        heads[g].failure = block.count == 0 && block.failed;
        const bool present = block.count > 0 || block.failed;
        choice.load_key(g, present, block.count > 0 ? block.events[0].key : block.failure_key);
    }
    choice.build();

    ProgressMeter progress(event_bytes_of(run));
    const bool window_handling = !run.vt_mode;
    bool time_base_set = false;
    double time_base = 0.0;
    TraceRecord scratch;
    for (size_t g; (g = choice.choose()) != EventChoice::kNone;) {
        if (nan_seen.load(std::memory_order_acquire)) return false;
        EventGroup& group = groups.group(g);
        GroupHead& head = heads[g];
        if (head.failure) error_exit_text(group.blocks[group.taking].error);
        const GroupEvent taken = *head.event;
        uint8_t* const frame = head.bytes + taken.offset;

        // The group's next event, or what ends it.
        bool block_done = false;
        if (++head.event < head.last) {
            // The group thread wrote the block on another core: fetch ahead.
            __builtin_prefetch(head.event + std::min<ptrdiff_t>(6, head.last - head.event - 1));
            __builtin_prefetch(head.bytes + head.event->offset + 192);
            choice.update_key(g, true, head.event->key);
        } else {
            const GroupBlock& block = group.blocks[group.taking];
            if (block.failed) {
                head.failure = true;
                choice.update_key(g, true, block.failure_key);
            } else if (block.ends) {
                choice.update_key(g, false, 0);
            } else {
                // The taken event's block stays until the event is handled.
                block_done = true;
                GroupBlock& other = groups.block_after(group);
                take_group_block(head, other);
                if (other.count > 0) {
                    choice.update_key(g, true, other.events[0].key);
                } else if (other.failed) {
                    head.failure = true;
                    choice.update_key(g, true, other.failure_key);
                } else {
                    choice.update_key(g, false, 0);
                }
            }
        }

        if (!time_base_set) {
            time_base = taken.time;
            time_base_set = true;
        }
        handle_taken(windows, output, scratch, window_handling, frame, taken.type, taken.created, taken.size,
                     taken.byte_order, taken.time - time_base);
        if (block_done) {
            progress.advance(group.blocks[group.taking].input_bytes);
            groups.hand_back(group);
        }
    }
    if (nan_seen.load()) return false;

    background.finish();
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

    ProgressMeter progress(event_bytes_of(run));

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
            progress.advance(s.blocks[s.taking].input_bytes);
            streams.hand_back(s);
        }
    }

    background.finish();
}

}  // namespace

void merge_events(MergeRun& run) {
    const size_t n = run.processes.size();
    for (auto& process : run.processes) rewind_reader(*process->event_reader);
    const size_t share = reader_buffer_share(n);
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

    const size_t groups = run.event_groups == MergeRun::kChosenByTheMachine ? event_group_count(n)
                                                                            : std::min(run.event_groups, n);
    if (groups > 0 && !verbose_enabled()) {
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
            merged = merge_in_groups(run, reader_state, groups, windows);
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
