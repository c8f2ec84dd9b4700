#include "merge/events/merge_events.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "environment/messages.hpp"

#include "environment/progress_meter.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/events/event_reader.hpp"
#include "merge/events/event_streams.hpp"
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

// Where the merging thread stands in a process's stream: its head event and
// the end of the head's block. Kept apart from the blocks, which the helpers
// write.
// With many processes, a process's head is taken long after it was set, when
// its block has left the caches: so the head holds a copy of the head event's
// entry, and a head is one cache line.
struct alignas(64) StreamHead {
    DecodedEvent current{};              // the head event
    uint8_t* frame = nullptr;            // its written bytes
    const DecodedEvent* event = nullptr;
    const DecodedEvent* last = nullptr;  // one past the block's events
    uint8_t* bytes = nullptr;            // the block's written bytes
    uint8_t byte_order = 0;              // of the process's records
};

inline void set_head(StreamHead& head) {
    head.current = *head.event;
    head.frame = head.bytes + head.current.offset;
    __builtin_prefetch(head.frame);
}

inline void prefetch_head(const StreamHead& head) {
    __builtin_prefetch(head.frame);
    __builtin_prefetch(head.event + 1);
}

inline void take_block(StreamHead& head, const EventBlock& block) {
    head.event = block.events;
    head.last = block.events + block.count;
    head.bytes = block.bytes;
    if (block.count > 0) set_head(head);
}

// The process's next event becomes its head, or the process has none left.
// A failure of reading it ends the run here, before the taken event is handled,
// as when the next event is read right after one is taken. True when the head
// moved on to the other block: the taken event's block stays untouched until
// it is handed back, after the event is handled.
inline bool advance(EventStreams& streams, EventStream& s, StreamHead& head, EventChoice& choice, size_t i) {
    if (++head.event < head.last) {
        set_head(head);
        // The helper wrote the block on another core: fetch ahead of the merge.
        __builtin_prefetch(head.event + std::min<ptrdiff_t>(8, head.last - head.event - 1));
        __builtin_prefetch(head.frame + 128);
        choice.update(i, true, head.current.time);
        return false;
    }
    const EventBlock& block = s.blocks[s.taking];
    if (!block.ends) {
        const EventBlock& other = streams.block_after(s);
        if (other.count > 0) {
            take_block(head, other);
            choice.update(i, true, head.current.time);
            return true;
        }
        if (other.failed) error_exit_text(other.error);
    } else if (block.failed) {
        error_exit_text(block.error);
    }
    choice.update(i, false, 0.0);
    return true;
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
    if (n == 0) return;

    // Whether the files carry location fields is decided by the first record
    // of the first process, before anything else is read.
    reader_state.locations_inserted = probe_event_file(*run.processes[0]->event_reader, run.registry.num_metrics);
    reader_state.probed = true;

    std::vector<ProcessInput*> inputs;
    inputs.reserve(n);
    for (auto& process : run.processes) inputs.push_back(process.get());
    EventStreams streams(std::move(inputs), reader_state, output.byte_order);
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

    uint64_t event_bytes = 0;
    for (const auto& process : run.processes) event_bytes += process->event_reader->file_size - kHeaderLength;
    ProgressMeter progress(event_bytes);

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
        const double rebased = taken.time - time_base;
        uint8_t* written = frame;
        if (taken.created) {
            store_f64(frame + 6, rebased, output.byte_order);
            written = frame + kCreatedFrame;
        }
        store_f64(written + 6, rebased, byte_order);

        if (window_handling && kWindowTypes[taken.type]) {
            const bool moved = event_layout(taken.type).moved_type != 0;
            const uint32_t location = load_u32(written + 2 + (moved ? 12 : 0), byte_order);
            if (taken.type == kRegionEnter || taken.type == kCallSiteEnter) {
                windows.current_region.set(location, load_u32(written + 2 + 12, byte_order));
                write_frames(output, frame, taken.size, 1);
            } else {
                if (taken.created) write_frames(output, frame, kCreatedFrame, 1);
                record_from_frame(written, byte_order, event);
                if (handle_window_event(windows, event, taken.type, location, rebased) == WindowRoute::write) {
                    write_record(output, event);
                }
            }
        } else {
            write_frames(output, frame, taken.size, taken.created ? 2 : 1);
        }
        if (block_done) {
            progress.advance(s.blocks[s.taking].input_bytes);
            streams.hand_back(s);
        }
    }

    background.finish();
    if (window_handling) check_transfer_queues(windows);
}
