#include "merge/events/event_streams.hpp"

#include <algorithm>
#include <new>

#include "environment/messages.hpp"
#include "environment/thread_names.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/process_input.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"

namespace {

// All blocks together (two per stream, each half written bytes, half
// per-event entries) take 64 KiB per stream, at least 4 MiB (which stays in
// the caches) and at most 64 MiB. Blocks much smaller than a few hundred
// events would make the hand-overs between the threads dominate.
constexpr size_t kBlockBudgetPerStream = size_t{64} << 10;
constexpr size_t kSmallestBudget = size_t{4} << 20;
constexpr size_t kLargestBudget = size_t{64} << 20;
constexpr size_t kLargestBlock = size_t{16} << 10;
// Long blocks: 16 to 48 MiB in all, up to 256 KiB of written bytes a block
// (a merge in rounds keeps two rounds of merged slices besides, which take
// about half as much).
constexpr size_t kSmallestLongBudget = size_t{16} << 20;
constexpr size_t kLargestLongBudget = size_t{48} << 20;
constexpr size_t kLargestLongBlock = size_t{256} << 10;
// The most one event can take: a created event and the longest record.
constexpr size_t kLargestWritten = kCreatedFrame + 2 + kMaxBodyLength;
constexpr size_t kSmallestBlock = 320;
static_assert(kSmallestBlock >= kLargestWritten);
// Written bytes are read with fixed-size copies of up to this many bytes.
constexpr size_t kBlockSlack = 32;
// The most streams a helper takes to read at a time.
constexpr size_t kMostTaken = 8;

size_t round_up(size_t v, size_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

EventStreams::EventStreams(std::vector<ProcessInput*> inputs, EventReaderState& state,
                           uint8_t output_byte_order, bool long_blocks)
    : state_(state), output_byte_order_(output_byte_order), streams_(inputs.size()) {
    const size_t n = inputs.size();
    if (n == 0) return;
    const size_t budget =
        long_blocks ? std::clamp(kBlockBudgetPerStream * n, kSmallestLongBudget, kLargestLongBudget)
                    : std::clamp(kBlockBudgetPerStream * n, kSmallestBudget, kLargestBudget);
    // A block's entries take about as much as its bytes (an event is some 16
    // to 24 bytes, its entry 24).
    block_bytes_ = std::clamp(budget / (4 * n), kSmallestBlock, long_blocks ? kLargestLongBlock : kLargestBlock);
    block_events_ = std::max<size_t>(block_bytes_ / 16, 16);
    const size_t bytes_part = round_up(block_bytes_ + kBlockSlack, alignof(DecodedEvent));
    const size_t per_block = bytes_part + block_events_ * sizeof(DecodedEvent);
    storage_.reset(new uint8_t[per_block * 2 * n]);
    uint8_t* at = storage_.get();
    for (size_t i = 0; i < n; ++i) {
        EventStream& s = streams_[i];
        s.input = inputs[i];
        s.byte_order = inputs[i]->event_reader->byte_order;
        for (EventBlock& block : s.blocks) {
            block.bytes = at;
            block.events = reinterpret_cast<DecodedEvent*>(at + bytes_part);
            at += per_block;
        }
        s.pending.store(2, std::memory_order_relaxed);
    }
    queue_.resize(n);
    for (size_t i = 0; i < n; ++i) queue_[i] = static_cast<uint32_t>(i);
    queue_count_ = n;
    // Helpers are woken when this many streams wait to be read, not for every
    // block handed back: every stream has a whole block in reserve.
    wake_threshold_ = std::clamp<size_t>(n / 4, 1, 64);

    const size_t helpers = reading_thread_count(n);
    helpers_.reserve(helpers);
    for (size_t h = 0; h < helpers; ++h) helpers_.emplace_back([this, helpers] { helper_loop(helpers); });
}

EventStreams::~EventStreams() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void EventStreams::hand_back(EventStream& s) {
    EventBlock& block = s.blocks[s.taking];
    block.ready.store(0, std::memory_order_relaxed);
    s.taking ^= 1;
    // The helper that refills the block synchronises with this count.
    if (s.pending.fetch_add(1, std::memory_order_acq_rel) == 0) {
        schedule(static_cast<uint32_t>(&s - streams_.data()));
    }
}

void EventStreams::wait_ready(EventBlock& block) {
    // The block may be waiting for a helper that has not been woken yet.
    bool queued;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queued = queue_count_ > 0;
    }
    if (queued) work_.notify_all();
    // A short spin first: the helper is usually about to finish.
    for (int spin = 0; spin < 2000; ++spin) {
        if (block.ready.load(std::memory_order_acquire) != 0) return;
        __builtin_ia32_pause();
    }
    uint32_t expected = 0;
    if (block.ready.compare_exchange_strong(expected, 2, std::memory_order_acquire)) {
        while (block.ready.load(std::memory_order_acquire) == 2) block.ready.wait(2, std::memory_order_acquire);
    }
}

void EventStreams::schedule(uint32_t stream) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_[(queue_head_ + queue_count_) % queue_.size()] = stream;
        ++queue_count_;
        wake = queue_count_ >= wake_threshold_;
    }
    if (wake) work_.notify_one();
}

void EventStreams::helper_loop(size_t helpers) {
    set_thread_defers_errors(true);
    name_this_thread("tvx-read");
    // Streams are taken a few at a time when many wait, so that the helpers
    // do not queue up on the lock once per block; never so many that the
    // others go without.
    uint32_t taken[kMostTaken];
    for (;;) {
        size_t count;
        {
            std::unique_lock<std::mutex> guard(lock_);
            work_.wait(guard, [this] { return stopping_ || queue_count_ > 0; });
            if (stopping_) return;
            count = std::clamp<size_t>(queue_count_ / (2 * helpers), 1, kMostTaken);
            for (size_t i = 0; i < count; ++i) {
                taken[i] = queue_[queue_head_];
                queue_head_ = (queue_head_ + 1) % queue_.size();
            }
            queue_count_ -= count;
        }
        for (size_t i = 0; i < count; ++i) {
            EventStream& s = streams_[taken[i]];
            do {
                fill(s, s.blocks[s.filling]);
                s.filling ^= 1;
            } while (s.pending.fetch_sub(1, std::memory_order_acq_rel) > 1);
        }
    }
}

void EventStreams::fill(EventStream& s, EventBlock& block) {
    block.count = 0;
    block.ends = false;
    block.failed = false;
    block.error.clear();
    block.input_bytes = 0;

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
            while (block.count < most_events && used + kLargestWritten <= most_bytes) {
                if (!read_next_event(state, input, event)) {
                    block.ends = true;
                    break;
                }
                DecodedEvent& decoded = block.events[block.count++];
                decoded.time = record_time(event);
                if (decoded.time != decoded.time) nan_seen_.store(true, std::memory_order_relaxed);
                s.highest_key = std::max(s.highest_key, EventChoice::key_of(decoded.time));
                decoded.key = s.highest_key;
                decoded.offset = static_cast<uint32_t>(used);
                decoded.type = event.type;
                decoded.created = 0;
                uint8_t* out = block.bytes + used;

                const uint8_t moved_type = event_layout(event.type).moved_type;
                if (moved_type != 0) {
                    const uint32_t location = record_u32_at(event, 0);
                    if (event.type == kRmaValueTransfer) {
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
                const size_t size = (decoded.created ? kCreatedFrame : 0) + 2 + event.length;
                decoded.size = static_cast<uint16_t>(size);
                used += size;
            }
        } catch (DeferredError& error) {
            block.failed = true;
            block.ends = true;
            block.error = std::move(error.text);
        } catch (const std::bad_alloc&) {
            block.failed = true;
            block.ends = true;
            block.error = "Out of memory while reading event trace file " + reader.path;
        }
        if (block.ends) s.over = true;
        // A reader at its end holds no buffer.
        const uint64_t stop = reader.buffer ? reader.file_offset - (reader.end - reader.begin)
                                            : (block.ends ? reader.file_size : start);
        block.input_bytes = stop > start ? stop - start : 0;
    }
    if (block.ready.exchange(1, std::memory_order_release) == 2) block.ready.notify_one();
}
