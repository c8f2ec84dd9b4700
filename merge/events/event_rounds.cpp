#include "merge/events/event_rounds.hpp"

#include "environment/messages.hpp"
#include "environment/thread_names.hpp"

namespace {

constexpr SliceKey kAfterAll = ~SliceKey{0};

}  // namespace

EventRounds::EventRounds(EventStreams& streams, size_t threads, uint8_t output_byte_order, bool window_handling,
                         uint32_t locations)
    : streams_(streams),
      workers_(threads, output_byte_order, window_handling, locations),
      places_(streams.size()),
      unfinished_(streams.size()) {
    segments_.reserve(2 * streams.size());
    thread_ = std::thread([this] { run(); });
}

EventRounds::~EventRounds() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

const EventRound& EventRounds::next() {
    EventRound& round = rounds_[writing_];
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return round.ready; });
    return round;
}

void EventRounds::done() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        rounds_[writing_].ready = false;
        writing_ ^= 1;
    }
    changed_.notify_all();
}

EventRound* EventRounds::free_round() {
    EventRound& round = rounds_[making_];
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return stopping_ || !round.ready; });
    if (stopping_) return nullptr;
    round.slice_count = 0;
    round.input_bytes = 0;
    round.last = round.nan_seen = round.failed = false;
    round.error.clear();
    return &round;
}

void EventRounds::publish(EventRound& round) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        round.ready = true;
        making_ ^= 1;
    }
    changed_.notify_all();
}

void EventRounds::run() {
    set_thread_defers_errors(true);
    name_this_thread("tvx-round");
    EventRound* round = free_round();
    if (!round) return;
    bool more = start(*round);
    if (!more) {
        publish(*round);
        return;
    }
    while (more) {
        more = make_round(*round);
        publish(*round);
        if (more && !(round = free_round())) return;
    }
}

// The first block of every process, in process order: a failure to read the
// first event ends the run before anything is written. Times are rebased on
// that of the event taken first.
bool EventRounds::start(EventRound& round) {
    SliceKey first = kAfterAll;
    for (size_t p = 0; p < places_.size(); ++p) {
        const EventBlock& block = streams_.current_block(streams_.stream(p));
        if (block.count == 0 && block.failed) {
            round.last = round.failed = true;
            round.error = block.error;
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

bool EventRounds::make_round(EventRound& round) {
    const size_t n = places_.size();
    // The bound: the first last-read event in the merge's order. The first
    // round looks no further than the first blocks: a round of two whole
    // blocks of every stream would be twice as long as the rounds after it,
    // and take twice their memory.
    SliceKey bound = kAfterAll;
    size_t limiting = n;
    const std::string* failure = nullptr;
    for (size_t p = 0; p < n; ++p) {
        Place& place = places_[p];
        if (place.finished) continue;
        EventStream& s = streams_.stream(p);
        const EventBlock& current = s.blocks[s.taking];
        const EventBlock* next = current.ends || first_round_ ? nullptr : &streams_.block_after(s);
        const EventBlock& tail = next ? *next : current;
        place.first = current.count - place.at;
        place.second = next ? next->count : 0;
        if (tail.ends && !tail.failed) continue;
        const DecodedEvent& last =
            place.second > 0 ? next->events[--place.second] : current.events[place.at + --place.first];
        const SliceKey end = slice_key(last.key, p);
        if (end < bound) {
            bound = end;
            limiting = p;
            failure = tail.failed ? &tail.error : nullptr;
        }
    }
    if (streams_.nan_seen()) {
        round.last = round.nan_seen = true;
        return false;
    }

    // What each stream gives to the round: the limiting one all it holds.
    segments_.clear();
    uint64_t events = 0;
    for (size_t p = 0; p < n; ++p) {
        Place& place = places_[p];
        if (place.finished) continue;
        EventStream& s = streams_.stream(p);
        const EventBlock& current = s.blocks[s.taking];
        const EventBlock& next = s.blocks[s.taking ^ 1];
        if (p != limiting && bound != kAfterAll) {
            const uint32_t in_first = events_before(current.events + place.at, place.first, p, bound);
            place.second = in_first == place.first ? events_before(next.events, place.second, p, bound) : 0;
            place.first = in_first;
        }
        const uint32_t process = static_cast<uint32_t>(p);
        if (place.first > 0) {
            segments_.push_back({current.events + place.at, current.bytes, place.first, process, s.byte_order});
        }
        if (place.second > 0) segments_.push_back({next.events, next.bytes, place.second, process, s.byte_order});
        events += place.first + place.second;
    }
    // The blocks the round used up go back to be refilled as soon as the
    // merge reads them no more.
    round.slice_count = 0;
    if (events > 0) {
        round.slice_count = workers_.merge(segments_, events, time_base_, round.slices, [&] { release_blocks(round); });
    } else {
        release_blocks(round);
    }
    if (failure) {
        // The failing stream's last block stays: nothing is handed back after this.
        round.failed = true;
        round.error = *failure;
    }
    first_round_ = false;
    round.last = failure || unfinished_ == 0;
    return !round.last;
}

void EventRounds::release_blocks(EventRound& round) {
    const size_t n = places_.size();
    for (size_t p = 0; p < n; ++p) {
        Place& place = places_[p];
        if (place.finished) continue;
        EventStream& s = streams_.stream(p);
        const EventBlock& current = s.blocks[s.taking];
        if (place.at + place.first == current.count && !current.ends) {
            round.input_bytes += current.input_bytes;
            streams_.hand_back(s);
            place.at = place.second;
        } else {
            place.at += place.first;
        }
        const EventBlock& now = s.blocks[s.taking];
        if (now.ends && !now.failed && place.at == now.count) {
            place.finished = true;
            --unfinished_;
            round.input_bytes += now.input_bytes;
        }
    }
}
