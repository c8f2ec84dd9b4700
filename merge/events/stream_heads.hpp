// Where the merge in one stage stands in each process's stream, and the step
// to a process's next event.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "environment/messages.hpp"
#include "merge/events/event_choice.hpp"
#include "merge/events/event_streams.hpp"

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


