#include "merge/events/event_rounds.hpp"

#include <algorithm>

RoundBound find_round_bound(EventStreams& streams, std::vector<RoundPlace>& places, bool first_round,
                            uint32_t first_process) {
    // A round of two whole blocks of every stream would be twice as long as
    // the rounds after it, and take twice their memory: the first round
    // looks no further than the first blocks.
    RoundBound bound;
    for (size_t p = 0; p < places.size(); ++p) {
        RoundPlace& place = places[p];
        if (place.finished) continue;
        EventStream& s = streams.stream(p);
        const EventBlock& current = streams.current_block(s);
        const EventBlock* next = current.ends || first_round ? nullptr : &streams.block_after(s);
        const EventBlock& tail = next ? *next : current;
        bound.nan |= current.nan || (next && next->nan);
        place.first = current.count - place.at;
        place.second = next ? next->count : 0;
        if (tail.ends && !tail.failed) continue;
        const DecodedEvent& last =
            place.second > 0 ? next->events[--place.second] : current.events[place.at + --place.first];
        const SliceKey end = slice_key(last.key, first_process + p);
        if (end < bound.key) {
            bound.key = end;
            bound.limiting = p;
            bound.failure = tail.failed ? tail.error.get() : nullptr;
        }
    }
    return bound;
}

uint64_t take_round_segments(EventStreams& streams, std::vector<RoundPlace>& places, SliceKey bound,
                             size_t limiting, uint32_t first_process, std::vector<SliceSegment>& segments) {
    segments.clear();
    uint64_t events = 0;
    for (size_t p = 0; p < places.size(); ++p) {
        RoundPlace& place = places[p];
        if (place.finished) continue;
        EventStream& s = streams.stream(p);
        const EventBlock& current = streams.current_block(s);
        const EventBlock& next = streams.block_after(s);
        const uint32_t process = first_process + static_cast<uint32_t>(p);
        if (p != limiting && bound != kAfterAll) {
            const uint32_t in_first = events_before(current.events + place.at, place.first, process, bound);
            place.second = in_first == place.first ? events_before(next.events, place.second, process, bound) : 0;
            place.first = in_first;
        }
        if (place.first > 0) {
            segments.push_back({current.events + place.at, current.bytes, place.first, process, s.byte_order});
        }
        if (place.second > 0) segments.push_back({next.events, next.bytes, place.second, process, s.byte_order});
        events += place.first + place.second;
    }
    return events;
}

EventRounds::EventRounds(EventStreams& streams, TaskPool& pool, uint8_t output_byte_order, bool window_handling,
                         uint32_t locations, size_t window_parts, bool scanned)
    : streams_(streams),
      slices_(scanned ? 1 : pool.threads(), output_byte_order, window_handling, locations),
      scanned_(scanned),
      places_(streams.size()),
      unfinished_(streams.size()),
      merging_(pool) {
    segments_.reserve(2 * streams.size());
    slices_.set_window_parts(window_parts);
}

void EventRounds::start(EventRound& round) {
    round.slice_count = 0;
    round.input_bytes = 0;
    round.last = round.nan_seen = round.failed = false;
    round.error.clear();
    merging_round_ = &round;
    // Every block handed back so far is filled before the round is cut.
    streams_.wait();
    if (!started_) {
        started_ = true;
        if (!start_streams(round)) return;
        // The first round takes from the first blocks only: the second ones
        // are read meanwhile (scanned rounds take from both).
        streams_.read_second_blocks();
        if (scanned_) streams_.wait();
    }
    if (scanned_) scan_round(round);
    else cut_round(round);
}

void EventRounds::finish(EventRound& round) {
    if (scanned_ || round.slice_count == 0) return;
    slices_.finish(merging_, [&] { release_blocks(round); });
}

// The first block of every process, in process order: a failure to read the
// first event ends the run before anything is written. Times are rebased on
// that of the event taken first (in scanned rounds, by the scan).
bool EventRounds::start_streams(EventRound& round) {
    SliceKey first = kAfterAll;
    for (size_t p = 0; p < places_.size(); ++p) {
        const EventBlock& block = streams_.current_block(streams_.stream(p));
        if (block.count == 0 && block.failed) {
            round.last = round.failed = true;
            round.error = *block.error;
            return false;
        }
        if (block.count == 0) {
            places_[p].finished = true;
            --unfinished_;
            round.input_bytes += block.input_bytes;
            continue;
        }
        const SliceKey key = slice_key(block.events[0].key, p);
        if (key < first) {
            first = key;
            time_base_ = block.events[0].time;
        }
    }
    if (unfinished_ == 0) round.last = true;
    return unfinished_ > 0;
}

void EventRounds::cut_round(EventRound& round) {
    // Every block is looked at here before any of its events is merged.
    const RoundBound bound = find_round_bound(streams_, places_, first_round_, 0);
    if (bound.nan) {
        round.last = round.nan_seen = true;
        return;
    }
    const uint64_t events = take_round_segments(streams_, places_, bound.key, bound.limiting, 0, segments_);
    // The blocks the round used up go back to be refilled as soon as the
    // merge reads them no more.
    if (events > 0) {
        round.slice_count =
            slices_.start(segments_, events, time_base_, round.slices, merging_, [&] { release_blocks(round); });
    } else {
        release_blocks(round);
    }
    if (bound.failure) {
        // The failing stream's last block stays: nothing is handed back after this.
        round.failed = true;
        round.error = *bound.failure;
    }
    first_round_ = false;
    round.last = bound.failure || unfinished_ == 0;
}

void EventRounds::scan_round(EventRound& round) {
    const size_t n = places_.size();
    scanned_streams_.clear();
    for (size_t p = 0; p < n; ++p) {
        Place& place = places_[p];
        if (place.finished) continue;
        EventStream& s = streams_.stream(p);
        const EventBlock& current = streams_.current_block(s);
        const EventBlock* next = current.ends ? nullptr : &streams_.block_after(s);
        const EventBlock& tail = next ? *next : current;
        ScannedStream& scanned = scanned_streams_.emplace_back();
        scanned.events[0] = current.events + place.at;
        scanned.bytes[0] = current.bytes;
        scanned.count[0] = current.count - place.at;
        scanned.events[1] = next ? next->events : nullptr;
        scanned.bytes[1] = next ? next->bytes : nullptr;
        scanned.count[1] = next ? next->count : 0;
        scanned.process = static_cast<uint32_t>(p);
        scanned.byte_order = s.byte_order;
        scanned.more_after = !tail.ends || tail.failed;
    }
    if (round.slices.empty()) round.slices.resize(1);
    const size_t stopped =
        slices_.merge_scanned(scanned_streams_, time_base_, first_round_, round.slices[0], taken_);
    round.slice_count = 1;
    for (size_t k = 0; k < scanned_streams_.size(); ++k) {
        Place& place = places_[scanned_streams_[k].process];
        const uint32_t in_current = scanned_streams_[k].count[0];
        place.first = std::min(taken_[k], in_current);
        place.second = taken_[k] - place.first;
    }
    if (stopped != EventChoice::kNone) {
        // The stream waits for its next event: a failure to read it ends the run.
        EventStream& s = streams_.stream(scanned_streams_[stopped].process);
        const EventBlock& current = streams_.current_block(s);
        const EventBlock& tail = current.ends ? current : streams_.block_after(s);
        if (tail.failed) {
            round.failed = true;
            round.error = *tail.error;
        }
    }
    release_blocks(round);
    first_round_ = false;
    round.last = round.failed || unfinished_ == 0;
}

void EventRounds::release_blocks(EventRound& round) {
    // No block is handed back while its stream is being read.
    streams_.wait();
    const size_t n = places_.size();
    for (size_t p = 0; p < n; ++p) {
        Place& place = places_[p];
        if (place.finished) continue;
        EventStream& s = streams_.stream(p);
        const EventBlock& current = streams_.current_block(s);
        if (place.at + place.first == current.count && !current.ends) {
            round.input_bytes += current.input_bytes;
            streams_.hand_back(s);
            place.at = place.second;
        } else {
            place.at += place.first;
        }
        const EventBlock& now = streams_.current_block(s);
        if (now.ends && !now.failed && place.at == now.count) {
            place.finished = true;
            --unfinished_;
            round.input_bytes += now.input_bytes;
        }
    }
    streams_.read();
}
