#include "merge/events/event_streams.hpp"

#include <algorithm>
#include <new>

#include "environment/messages.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/process_input.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"

namespace {

// All blocks together (two per stream, each half written bytes, half
// per-event entries) take 64 KiB per stream, 16 to 48 MiB in all, up to 256
// KiB of written bytes a block (a merge in rounds keeps two rounds of merged
// slices besides, which take about half as much). Blocks much smaller than a
// few hundred events would make the hand-overs to the tasks dominate; with so
// many streams that the budget gives each less, the blocks shrink further,
// down to a few events each (below), and the memory in all falls as the
// streams grow in number.
constexpr size_t kBlockBudgetPerStream = size_t{64} << 10;
constexpr size_t kSmallestBudget = size_t{16} << 20;
constexpr size_t kLargestBudget = size_t{48} << 20;
constexpr size_t kLargestBlock = size_t{256} << 10;
constexpr size_t kSmallestBlock = 64;
constexpr size_t kManyStreams = 24576;
// The most one event can take: a created event and the longest record. An
// event that does not fit in an empty block goes alone into storage of the
// block's own, allocated the first time the block needs it.
constexpr size_t kLargestWritten = kCreatedFrame + 2 + kMaxBodyLength;
// Blocks of at least this many bytes keep room for the largest event: a
// waste of a few per cent at most.
constexpr size_t kRoomyBlock = 8 * kLargestWritten;
// A block has an entry for every 16 of its written bytes, and at least this many.
constexpr size_t kSmallestEntries = 2;
// Written bytes are read with fixed-size copies of up to this many bytes.
constexpr size_t kBlockSlack = 32;
// Reading tasks per thread of the pool: more than one, so that uneven
// streams even out, few enough that handing them over costs little.
constexpr size_t kReadingTasksPerThread = 4;

size_t round_up(size_t v, size_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

size_t EventStreams::block_bytes_for(size_t streams, size_t threads) {
    const size_t n = std::max<size_t>(streams, 1);
    size_t budget = std::clamp(kBlockBudgetPerStream * n, kSmallestBudget, kLargestBudget);
    // With one thread nothing is read while a round is merged or written:
    // blocks of half the size do as well.
    if (threads == 1) budget /= 2;
    // A block's entries take about as much as its bytes (an event is some 16
    // to 24 bytes, its entry 24).
    size_t bytes = budget / (4 * n);
    // A round holds about a block of every stream, and its merged slices and
    // runs several times the block's bytes again: beyond kManyStreams the
    // blocks shrink with the square of the streams' count, so that twice the
    // streams take half the memory in all.
    if (n > kManyStreams) bytes = bytes * kManyStreams / n;
    return std::clamp(bytes, kSmallestBlock, kLargestBlock);
}

EventStreams::EventStreams(TaskPool& pool, std::vector<ProcessInput*> inputs, EventReaderState& state,
                           uint8_t output_byte_order, size_t block_bytes)
    : state_(state),
      output_byte_order_(output_byte_order),
      threads_(pool.threads()),
      streams_(inputs.size()),
      reading_(pool) {
    const size_t n = inputs.size();
    if (n == 0) return;
    block_bytes_ = std::clamp(block_bytes != 0 ? block_bytes : block_bytes_for(n, threads_), kSmallestBlock, kLargestBlock);
    block_events_ = std::max<size_t>(block_bytes_ / 16, kSmallestEntries);
    const size_t bytes_part = round_up(block_bytes_ + kBlockSlack, alignof(DecodedEvent));
    block_storage_ = bytes_part + block_events_ * sizeof(DecodedEvent);
    storage_.reset(new uint8_t[block_storage_ * 2 * n]);
    uint8_t* at = storage_.get();
    handed_back_.reserve(n);
    reading_now_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        EventStream& s = streams_[i];
        s.input = inputs[i];
        s.byte_order = inputs[i]->event_reader->byte_order;
        for (EventBlock& block : s.blocks) {
            block.bytes = at;
            block.events = reinterpret_cast<DecodedEvent*>(at + bytes_part);
            at += block_storage_;
        }
        s.to_fill = 1;
        handed_back_.push_back(static_cast<uint32_t>(i));
    }
    read();
}

void EventStreams::hand_back(EventStream& s) {
    s.taking ^= 1;
    if (s.to_fill++ == 0) handed_back_.push_back(static_cast<uint32_t>(&s - streams_.data()));
}

void EventStreams::read() {
    wait();
    reading_now_.swap(handed_back_);
    handed_back_.clear();
    const size_t count = reading_now_.size();
    if (count == 0) return;
    // Each task reads a run of the streams one after the other; no more of
    // them read at once than half the descriptors the readers may hold.
    const size_t most_at_once = std::max<size_t>(reader_pool_limit() / 2, 1);
    const size_t tasks = std::min({count, threads_ * kReadingTasksPerThread, most_at_once});
    for (size_t t = 0; t < tasks; ++t) {
        const size_t begin = count * t / tasks;
        const size_t end = count * (t + 1) / tasks;
        reading_.run([this, begin, end] { fill_streams(begin, end); });
    }
}

void EventStreams::read_second_blocks() {
    wait();
    for (size_t i = 0; i < streams_.size(); ++i) {
        streams_[i].to_fill = 1;
        handed_back_.push_back(static_cast<uint32_t>(i));
    }
    read();
}

void EventStreams::fill_streams(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        EventStream& s = streams_[reading_now_[i]];
        for (; s.to_fill > 0; --s.to_fill) {
            fill(s, s.blocks[s.filling]);
            s.filling ^= 1;
        }
    }
}

void EventStreams::fill(EventStream& s, EventBlock& block) {
    block.count = 0;
    block.ends = false;
    block.failed = false;
    block.error.reset();
    block.input_bytes = 0;
    block.nan = false;
    // Its own bytes lie before its events.
    block.bytes = reinterpret_cast<uint8_t*>(block.events) - (block_storage_ - block_events_ * sizeof(DecodedEvent));

    if (s.over) {
        block.ends = true;
    } else {
        TraceReader& reader = *s.input->event_reader;
        const uint64_t start = reader.file_offset - (reader.end - reader.begin);
        TraceRecord event;
        size_t used = 0;
        // The loop reads the streams' settings from locals: stores through
        // byte pointers would otherwise reload them for every event, from a
        // cache line that other threads' writes may keep taking away.
        const size_t most_events = block_events_;
        const size_t most_bytes = block_bytes_;
        // A block with room for many of the largest events stops taking
        // events once the next one might not fit, without reading it, so
        // that its rounds are no larger than its budget says; a smaller one
        // takes them while they fit.
        const size_t headroom = most_bytes >= kRoomyBlock ? kLargestWritten : 0;
        const uint8_t output_byte_order = output_byte_order_;
        EventReaderState& state = state_;
        ProcessInput& input = *s.input;
        // With many processes the process's tables have left the caches
        // since its last block: they are fetched at once, not miss by miss.
        constexpr size_t kTableBytesFetched = 2048;
        input.region_map.fetch(kTableBytesFetched);
        input.call_site_map.fetch(kTableBytesFetched);
        input.comm_map.fetch(kTableBytesFetched);
        input.window_map.fetch(kTableBytesFetched);
        if (!state.locations_inserted) input.location_map.fetch(kTableBytesFetched);
        try {
            while (block.count < most_events && used + headroom <= most_bytes) {
                if (!read_next_event(state, input, event)) {
                    block.ends = true;
                    break;
                }
                const uint8_t moved_type = event_layout(event.type).moved_type;
                const bool creates = moved_type != 0 && event.type == kRmaValueTransfer;
                const size_t size = (creates ? kCreatedFrame : 0) + 2 + event.length;
                if (used + size > most_bytes) {
                    // The event waits for the next block, unless it is too
                    // large for any: it then goes alone into a larger one.
                    if (block.count > 0) {
                        reader_unread_last(reader);
                        break;
                    }
                    if (!block.large) block.large.reset(new uint8_t[kLargestWritten + kBlockSlack]);
                    block.bytes = block.large.get();
                }
                DecodedEvent& decoded = block.events[block.count++];
                decoded.time = record_time(event);
                if (decoded.time != decoded.time) block.nan = true;
                s.highest_key = std::max(s.highest_key, EventChoice::key_of(decoded.time));
                decoded.key = s.highest_key;
                decoded.offset = static_cast<uint32_t>(used);
                decoded.type = event.type;
                decoded.created = 0;
                uint8_t* out = block.bytes + used;

                if (moved_type != 0) {
                    const uint32_t location = record_u32_at(event, 0);
                    if (creates) {
                        // Its recording location, its time and its value, in
                        // the merged file's byte order.
                        out[0] = 16;
                        out[1] = kRmaCreated;
                        store_u32(out + 2, location, output_byte_order);
                        store_f64(out + 6, decoded.time, output_byte_order);
                        store_u32(out + 14, record_u32_at(event, 20), output_byte_order);
                        out += kCreatedFrame;
                        decoded.created = 1;
                    }
                    event.type = moved_type;
                    record_put_u32(event, 0, record_u32_at(event, 12));
                    record_put_u32(event, 12, location);
                }
                out[0] = static_cast<uint8_t>(event.length);
                out[1] = event.type;
                // Short bodies with one fixed-size copy (the block has slack for it).
                if (event.length <= kBlockSlack) std::memcpy(out + 2, event.body, kBlockSlack);
                else std::memcpy(out + 2, event.body, event.length);
                decoded.size = static_cast<uint16_t>(size);
                used += size;
            }
        } catch (DeferredError& error) {
            block.failed = true;
            block.ends = true;
            block.error = std::make_unique<std::string>(std::move(error.text));
        } catch (const std::bad_alloc&) {
            block.failed = true;
            block.ends = true;
            block.error = std::make_unique<std::string>("Out of memory while reading event trace file " + reader.path);
        }
        if (block.ends) s.over = true;
        // A reader at its end holds no buffer.
        const uint64_t stop = reader.buffer ? reader.file_offset - (reader.end - reader.begin)
                                            : (block.ends ? reader.file_size : start);
        block.input_bytes = stop > start ? stop - start : 0;
    }
}
