#include "merge/mpi/mpi_events.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/events/event_choice.hpp"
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

// Keys sampled per rank and round to place the cuts between the ranks' slices.
constexpr size_t kSamplesPerRank = 256;
// Bytes past the end of sent written bytes that the merge may read.
constexpr size_t kSlack = 32;

size_t padded(size_t bytes) { return (bytes + 7) & ~size_t{7}; }

struct WireKey {
    uint64_t high;
    uint64_t low;
};
WireKey to_wire(SliceKey key) { return {static_cast<uint64_t>(key >> 64), static_cast<uint64_t>(key)}; }
SliceKey from_wire(const WireKey& key) { return SliceKey{key.high} << 64 | key.low; }

template <class T>
void append(std::vector<uint8_t>& out, const T& value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}
void append_bytes(std::vector<uint8_t>& out, const void* bytes, size_t size) {
    const size_t at = out.size();
    out.resize(at + size);
    if (size > 0) std::memcpy(out.data() + at, bytes, size);
}
void pad(std::vector<uint8_t>& out) { out.resize(padded(out.size())); }

// Reads what append wrote, in order.
struct Reader {
    const uint8_t* at;
    template <class T>
    T take() {
        T value;
        std::memcpy(&value, at, sizeof(T));
        at += sizeof(T);
        return value;
    }
    const uint8_t* skip(size_t size) {
        const uint8_t* from = at;
        at += size;
        return from;
    }
    void align(const uint8_t* base) { at = base + padded(static_cast<size_t>(at - base)); }
};

int int_count(size_t bytes) {
    if (bytes > static_cast<size_t>(INT_MAX)) error_exit("A round of the merge is too large to exchange (%zu bytes)", bytes);
    return static_cast<int>(bytes);
}

// Exchanges `send` (parts[d] for rank d, back to back) for what every rank
// sent this one: recv, with recv_at[s] the start of rank s's part.
void exchange(const std::vector<uint8_t>& send, const std::vector<int>& send_sizes, std::vector<uint8_t>& recv,
              std::vector<int>& recv_at, uint64_t& sent, uint64_t& received) {
    const int ranks = static_cast<int>(send_sizes.size());
    std::vector<int> send_at(ranks), recv_sizes(ranks);
    MPI_Alltoall(send_sizes.data(), 1, MPI_INT, recv_sizes.data(), 1, MPI_INT, MPI_COMM_WORLD);
    size_t total = 0, total_sent = 0;
    recv_at.assign(ranks + 1, 0);
    for (int r = 0; r < ranks; ++r) {
        send_at[r] = int_count(total_sent);
        total_sent += static_cast<size_t>(send_sizes[r]);
        recv_at[r] = int_count(total);
        total += static_cast<size_t>(recv_sizes[r]);
    }
    recv_at[ranks] = int_count(total);
    recv.resize(total + kSlack);
    MPI_Alltoallv(send.data(), send_sizes.data(), send_at.data(), MPI_BYTE, recv.data(), recv_sizes.data(),
                  recv_at.data(), MPI_BYTE, MPI_COMM_WORLD);
    sent += total_sent;
    received += total;
}

// Rank 0 receives every rank's bytes (at[r] the start of rank r's).
void gather_to_first(const std::vector<uint8_t>& mine, std::vector<uint8_t>& all, std::vector<int>& at, int rank,
                     int ranks) {
    int size = int_count(mine.size());
    std::vector<int> sizes(ranks);
    MPI_Gather(&size, 1, MPI_INT, sizes.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    at.assign(ranks + 1, 0);
    if (rank == 0) {
        size_t total = 0;
        for (int r = 0; r < ranks; ++r) {
            at[r] = int_count(total);
            total += static_cast<size_t>(sizes[r]);
        }
        at[ranks] = int_count(total);
        all.resize(total + kSlack);
    }
    MPI_Gatherv(mine.data(), size, MPI_BYTE, all.data(), sizes.data(), at.data(), MPI_BYTE, 0, MPI_COMM_WORLD);
}

// Rank 0 hands every rank its part of `all` (parts back to back, at[r]).
void scatter_from_first(const std::vector<uint8_t>& all, const std::vector<int>& at, std::vector<uint8_t>& mine,
                        int rank, int ranks) {
    std::vector<int> sizes(ranks);
    if (rank == 0) {
        for (int r = 0; r < ranks; ++r) sizes[r] = at[r + 1] - at[r];
    }
    int size = 0;
    MPI_Scatter(sizes.data(), 1, MPI_INT, &size, 1, MPI_INT, 0, MPI_COMM_WORLD);
    mine.resize(static_cast<size_t>(size) + kSlack);
    MPI_Scatterv(all.data(), sizes.data(), at.data(), MPI_BYTE, mine.data(), size, MPI_BYTE, 0, MPI_COMM_WORLD);
}

// The message of a failure that `owner` holds, brought to rank 0.
std::string text_to_first(int owner, const std::string& text, int rank) {
    if (owner == 0) return text;
    if (rank == owner) {
        MPI_Send(text.data(), int_count(text.size()), MPI_CHAR, 0, 0, MPI_COMM_WORLD);
        return text;
    }
    if (rank != 0) return {};
    MPI_Status status;
    MPI_Probe(owner, 0, MPI_COMM_WORLD, &status);
    int size = 0;
    MPI_Get_count(&status, MPI_CHAR, &size);
    std::string received(static_cast<size_t>(size), '\0');
    MPI_Recv(received.data(), size, MPI_CHAR, owner, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    return received;
}

bool any_rank(bool mine) {
    int flag = mine ? 1 : 0, any = 0;
    MPI_Allreduce(&flag, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    return any != 0;
}

bool is_enter(uint8_t type) { return type == kRegionEnter || type == kCallSiteEnter; }

// What rank 0's window handling decided for one event of a slice.
struct WindowEdit {
    uint32_t slice;           // the sub-slice of the rank's slice
    uint32_t entry;           // the window entry within it
    uint32_t released_bytes;  // frames released before the event
    uint32_t released_records;
    uint32_t held;            // the event itself is held: not written here
    uint32_t failed;          // the handling ended the run at this event
};

struct EditsHeader {
    int64_t stop_rank;  // the rank whose slice the handling failed in, or -1
    uint64_t edits;
    uint64_t released_bytes;
};

class CrossRankMerge {
public:
    CrossRankMerge(MergeRun& run, TaskPool& pool, EventReaderState& state, size_t block_bytes, MPI_File file,
                   uint64_t offset)
        : run_(run),
          rank_(0),
          ranks_(1),
          byte_order_(0),
          file_(file),
          end_(offset),
          merging_(pool),
          handling_(pool) {
        MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
        MPI_Comm_size(MPI_COMM_WORLD, &ranks_);
        std::vector<ProcessInput*> inputs;
        for (auto& process : run.processes) inputs.push_back(process.get());
        byte_order_ = run.output ? run.output->byte_order : 0;
        MPI_Bcast(&byte_order_, 1, MPI_BYTE, 0, MPI_COMM_WORLD);
        streams_ = std::make_unique<EventStreams>(pool, inputs, state, byte_order_, block_bytes);
        places_.resize(inputs.size());
        unfinished_ = inputs.size();
        slices_ = std::make_unique<RoundSlices>(pool.threads(), byte_order_, !run.vt_mode,
                                                run.registry.num_locations + 1);
        if (!run.vt_mode && rank_ == 0) {
            windows_ = std::make_unique<WindowEpochs>(run.registry, *run.output);
            windows_->released = &released_;
        }
    }

    CrossRankEvents merge();

private:

    uint32_t process_of(size_t p) const { return run_.first_process + static_cast<uint32_t>(p); }
    bool start(CrossRankEvents& result);
    // Cuts this rank's part of the round; false when a NaN timestamp was read.
    bool cut(bool& last, int& failing_rank, std::string& failure);
    void choose_cuts();
    void send_slices(CrossRankEvents& result);
    void release_blocks(CrossRankEvents& result);
    void merge_slice(int p);
    // The window events of round p's slices go to rank 0, which goes
    // through them in a task while the next round is merged; false once the
    // handling has failed (rank 0 keeps why in window_error_).
    void gather_windows(int p);
    void handle_gathered(int p);
    bool finish_handling(int p);
    void write_slice(int p, CrossRankEvents& result);
    bool nan_ahead();

    MergeRun& run_;
    int rank_;
    int ranks_;
    uint8_t byte_order_;
    MPI_File file_;
    uint64_t end_;
    std::unique_ptr<EventStreams> streams_;
    std::unique_ptr<RoundSlices> slices_;
    std::unique_ptr<WindowEpochs> windows_;
    std::vector<RoundPlace> places_;
    size_t unfinished_ = 0;
    double time_base_ = 0.0;
    bool first_round_ = true;
    uint64_t random_ = 0x9e3779b97f4a7c15ULL;  // of the sampling

    // The round.
    std::vector<SliceSegment> segments_;
    uint64_t round_events_ = 0;
    std::vector<SliceKey> cuts_;  // rank d's slice: cuts_[d] .. cuts_[d + 1]
    struct Range {
        uint32_t begin, end;  // events of a segment in a rank's slice
        uint64_t bytes;
    };
    std::vector<Range> ranges_;  // [rank * segments + segment]
    std::vector<uint8_t> send_, recv_;
    std::vector<int> recv_at_;
    std::vector<SliceSegment> received_;
    std::vector<DecodedEvent> decoded_;  // the received events, as the merge takes them
    // Two rounds in flight: round r's slices in outputs_[r & 1].
    std::vector<SliceOutput> outputs_[2];
    size_t slice_count_[2] = {0, 0};
    // The window handling of the round.
    std::vector<uint8_t> window_message_, window_all_[2], edits_all_[2], edits_;
    std::vector<int> window_at_[2], edits_at_[2];
    std::vector<uint8_t> released_;
    std::vector<WindowEntry> entries_;  // of the slice being handled
    std::string window_error_;          // the message of the handling's failure
    TraceRecord scratch_;
    std::vector<uint8_t> written_;
    TaskGroup merging_;   // last: their destructors wait for the tasks before the rest goes
    TaskGroup handling_;  // rank 0: the window handling of a round, beside the next round
};

// The first block of every stream: a failure to read the first event of a
// process ends the run before anything is written (the first such process
// in process order), and the time base is the time of the event taken first.
bool CrossRankMerge::start(CrossRankEvents& result) {
    streams_->wait();
    struct First {
        uint64_t failing;  // the first process whose first event could not be read
        WireKey key;       // of this rank's first event in the merge's order
        double time;
    } mine{UINT64_MAX, to_wire(kAfterAll), 0.0};
    std::string failure;
    SliceKey first = kAfterAll;
    for (size_t p = 0; p < places_.size(); ++p) {
        const EventBlock& block = streams_->current_block(streams_->stream(p));
        if (block.count == 0 && block.failed) {
            mine.failing = process_of(p);
            failure = *block.error;
            break;
        }
        if (block.count == 0) {
            places_[p].finished = true;
            --unfinished_;
            result.bytes_read += block.input_bytes;
            continue;
        }
        const SliceKey key = slice_key(block.events[0].key, process_of(p));
        if (key < first) {
            first = key;
            mine.time = block.events[0].time;
        }
    }
    mine.key = to_wire(first);
    std::vector<First> all(ranks_);
    MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, MPI_COMM_WORLD);
    int failing = -1;
    SliceKey earliest = kAfterAll;
    for (int r = 0; r < ranks_; ++r) {
        if (all[r].failing != UINT64_MAX && failing < 0) failing = r;
        if (from_wire(all[r].key) < earliest) {
            earliest = from_wire(all[r].key);
            time_base_ = all[r].time;
        }
    }
    if (failing >= 0) {
        result.failed = true;
        result.error = text_to_first(failing, failure, rank_);
        return false;
    }
    if (earliest == kAfterAll) return false;  // no process has an event
    if (unfinished_ > 0) streams_->read_second_blocks();
    return true;
}

bool CrossRankMerge::cut(bool& last, int& failing_rank, std::string& failure) {
    streams_->wait();
    const RoundBound bound = find_round_bound(*streams_, places_, first_round_, run_.first_process);
    struct Bound {
        WireKey key;
        uint32_t failed;
        uint32_t nan;
    } mine{to_wire(bound.key), bound.failure ? 1u : 0u, bound.nan ? 1u : 0u};
    std::vector<Bound> all(ranks_);
    MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, MPI_COMM_WORLD);
    int owner = -1;
    SliceKey global = kAfterAll;
    for (int r = 0; r < ranks_; ++r) {
        if (all[r].nan) return false;
        if (from_wire(all[r].key) < global) {
            global = from_wire(all[r].key);
            owner = r;
        }
    }

    // What each stream gives to the round: the limiting one all it holds
    // but its last event, the others their events before the bound.
    round_events_ = take_round_segments(*streams_, places_, global, owner == rank_ ? bound.limiting : SIZE_MAX,
                                        run_.first_process, segments_);
    failing_rank = owner >= 0 && all[owner].failed ? owner : -1;
    if (failing_rank == rank_) failure = *bound.failure;
    first_round_ = false;
    last = failing_rank >= 0 || global == kAfterAll;
    return true;
}

// The cuts between the ranks' slices, at weighted samples of every rank's
// events of the round: the same on every rank.
void CrossRankMerge::choose_cuts() {
    struct Sample {
        WireKey key;
        uint64_t weight;
    };
    // Events at random steps (even steps would follow the processes, whose
    // events lie side by side in the segments, at the same places of their
    // time each), each standing for the events since the one sampled before.
    std::vector<Sample> mine(kSamplesPerRank, Sample{to_wire(kAfterAll), 0});
    if (round_events_ > 0) {
        const uint64_t step = std::max<uint64_t>(round_events_ / kSamplesPerRank, 1);
        size_t segment = 0;
        uint64_t seen = 0;
        uint64_t previous = 0;
        uint64_t at = 0;
        for (size_t i = 0; i < kSamplesPerRank; ++i) {
            random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
            at += 1 + (random_ >> 33) % (2 * step - 1);
            if (at > round_events_ || i + 1 == kSamplesPerRank) at = round_events_;
            while (at - 1 >= seen + segments_[segment].count) seen += segments_[segment++].count;
            const SliceSegment& s = segments_[segment];
            mine[i] = {to_wire(slice_key(s.events[at - 1 - seen].key, s.process)), at - previous};
            previous = at;
            if (at == round_events_) break;
        }
    }
    std::vector<Sample> all(kSamplesPerRank * ranks_);
    MPI_Allgather(mine.data(), static_cast<int>(sizeof(Sample) * kSamplesPerRank), MPI_BYTE, all.data(),
                  static_cast<int>(sizeof(Sample) * kSamplesPerRank), MPI_BYTE, MPI_COMM_WORLD);
    std::sort(all.begin(), all.end(),
              [](const Sample& a, const Sample& b) { return from_wire(a.key) < from_wire(b.key); });
    uint64_t total = 0;
    for (const Sample& s : all) total += s.weight;
    cuts_.assign(ranks_ + 1, kAfterAll);
    cuts_[0] = 0;
    size_t next = 1;
    uint64_t before = 0;
    for (const Sample& s : all) {
        if (s.weight == 0) continue;
        const SliceKey key = from_wire(s.key);
        for (; next < static_cast<size_t>(ranks_) && before >= total * next / ranks_; ++next) {
            cuts_[next] = std::max(key, cuts_[next - 1]);
        }
        before += s.weight;
    }
}

// Every rank's part of the round goes to the rank whose slice it falls in:
// per segment its process, its events (offsets from its own first byte) and
// their written bytes.
// An event as it travels to the rank whose slice it falls in: its written
// bytes follow those of the event before it, and its time and key are found
// again from its bytes.
struct WireEvent {
    uint16_t size;
    uint8_t type;
    uint8_t created;
};

// A process's events in a rank's slice.
struct WirePart {
    uint32_t process;
    uint32_t count;
    uint64_t bytes;
    uint64_t first_key;  // of its first event
};

void CrossRankMerge::send_slices(CrossRankEvents& result) {
    std::vector<int> sizes(ranks_);
    ranges_.resize(segments_.size() * ranks_);
    // Each rank's part: the count of segments, per segment a WirePart, then
    // the events, then the bytes.
    size_t total = 0;
    for (int d = 0; d < ranks_; ++d) {
        const bool last_slice = d + 1 == ranks_;
        size_t size = sizeof(uint64_t);
        for (size_t i = 0; i < segments_.size(); ++i) {
            const SliceSegment& s = segments_[i];
            const uint32_t begin = d == 0 ? 0 : events_before(s.events, s.count, s.process, cuts_[d]);
            const uint32_t end = last_slice ? s.count : events_before(s.events, s.count, s.process, cuts_[d + 1]);
            Range& range = ranges_[d * segments_.size() + i];
            range = {begin, std::max(begin, end), 0};
            if (range.end == range.begin) continue;
            range.bytes = s.events[range.end - 1].offset + s.events[range.end - 1].size - s.events[begin].offset;
            size += sizeof(WirePart) + (range.end - begin) * sizeof(WireEvent) + range.bytes;
        }
        sizes[d] = int_count(padded(size) + kSlack);
        total += static_cast<size_t>(sizes[d]);
    }
    send_.resize(total);
    uint8_t* out = send_.data();
    for (int d = 0; d < ranks_; ++d) {
        uint8_t* const part = out;
        const Range* ranges = ranges_.data() + d * segments_.size();
        uint64_t parts = 0;
        for (size_t i = 0; i < segments_.size(); ++i) parts += ranges[i].end > ranges[i].begin;
        std::memcpy(out, &parts, sizeof parts);
        out += sizeof parts;
        for (size_t i = 0; i < segments_.size(); ++i) {
            const Range& r = ranges[i];
            if (r.end == r.begin) continue;
            const SliceSegment& s = segments_[i];
            const WirePart head{s.process, r.end - r.begin, r.bytes, s.events[r.begin].key};
            std::memcpy(out, &head, sizeof head);
            out += sizeof head;
        }
        for (size_t i = 0; i < segments_.size(); ++i) {
            const Range& r = ranges[i];
            if (r.end == r.begin) continue;
            const DecodedEvent* events = segments_[i].events;
            for (uint32_t e = r.begin; e < r.end; ++e) {
                const WireEvent wire{events[e].size, events[e].type, events[e].created};
                std::memcpy(out, &wire, sizeof wire);
                out += sizeof wire;
            }
        }
        for (size_t i = 0; i < segments_.size(); ++i) {
            const Range& r = ranges[i];
            if (r.end == r.begin) continue;
            std::memcpy(out, segments_[i].bytes + segments_[i].events[r.begin].offset, r.bytes);
            out += r.bytes;
        }
        out = part + sizes[d];
    }
    exchange(send_, sizes, recv_, recv_at_, result.bytes_sent, result.bytes_received);
}

void CrossRankMerge::release_blocks(CrossRankEvents& result) {
    streams_->wait();
    for (size_t p = 0; p < places_.size(); ++p) {
        RoundPlace& place = places_[p];
        if (place.finished) continue;
        EventStream& s = streams_->stream(p);
        const EventBlock& current = streams_->current_block(s);
        if (place.at + place.first == current.count && !current.ends) {
            result.bytes_read += current.input_bytes;
            streams_->hand_back(s);
            place.at = place.second;
        } else {
            place.at += place.first;
        }
        const EventBlock& now = streams_->current_block(s);
        if (now.ends && !now.failed && place.at == now.count) {
            place.finished = true;
            --unfinished_;
            result.bytes_read += now.input_bytes;
        }
        place.first = place.second = 0;
    }
    streams_->read();
}

// Slice `rank_` of the round, from the parts every rank sent, with the
// one-machine engine: the parts come in rank order, so in process order.
void CrossRankMerge::merge_slice(int p) {
    received_.clear();
    uint64_t events = 0;
    for (int r = 0; r < ranks_; ++r) {
        Reader in{recv_.data() + recv_at_[r]};
        const uint64_t parts = in.take<uint64_t>();
        for (uint64_t i = 0; i < parts; ++i) events += in.take<WirePart>().count;
    }
    // The events as the merge takes them: their times from their bytes (as
    // the streams read them), their keys the greatest so far of their process.
    if (decoded_.size() < events) decoded_.resize(events + events / 4);
    DecodedEvent* decoded = decoded_.data();
    for (int r = 0; r < ranks_; ++r) {
        Reader in{recv_.data() + recv_at_[r]};
        const uint64_t parts = in.take<uint64_t>();
        const WirePart* heads = reinterpret_cast<const WirePart*>(in.at);
        const WireEvent* wire = reinterpret_cast<const WireEvent*>(in.at + parts * sizeof(WirePart));
        size_t wire_count = 0;
        for (uint64_t i = 0; i < parts; ++i) wire_count += heads[i].count;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(wire + wire_count);
        for (uint64_t i = 0; i < parts; ++i) {
            const WirePart& head = heads[i];
            uint64_t key = head.first_key;
            uint32_t offset = 0;
            for (uint32_t e = 0; e < head.count; ++e, ++wire) {
                DecodedEvent& event = decoded[e];
                event.time = load_f64(bytes + offset + (wire->created ? kCreatedFrame : 0) + 6, byte_order_);
                key = std::max(key, EventChoice::key_of(event.time));
                event.key = key;
                event.offset = offset;
                event.size = wire->size;
                event.type = wire->type;
                event.created = wire->created;
                offset += wire->size;
            }
            received_.push_back({decoded, bytes, head.count, head.process, byte_order_});
            decoded += head.count;
            bytes += head.bytes;
        }
    }
    slice_count_[p] = 0;
    if (events == 0) return;
    try {
        slice_count_[p] = slices_->start(received_, events, time_base_, outputs_[p], merging_, [] {});
        slices_->finish(merging_, [] {});
    } catch (DeferredError& error) {
        error_exit_text(error.text);
    }
}

// Rank 0 goes through the window events of every rank's slice in order, as
// the one-machine merge does as it writes them, and tells each rank what
// becomes of its events.
void CrossRankMerge::gather_windows(int p) {
    window_message_.clear();
    append(window_message_, static_cast<uint64_t>(slice_count_[p]));
    for (size_t k = 0; k < slice_count_[p]; ++k) {
        const SliceOutput& slice = outputs_[p][k];
        uint64_t frames = 0;
        for (const WindowEntry& w : slice.windows) frames += is_enter(w.type) ? 0 : w.size;
        append(window_message_, static_cast<uint64_t>(slice.windows.size()));
        append(window_message_, static_cast<uint64_t>(slice.regions.size()));
        append(window_message_, frames);
        append_bytes(window_message_, slice.windows.data(), slice.windows.size() * sizeof(WindowEntry));
        for (const auto& [location, region] : slice.regions) {
            append(window_message_, location);
            append(window_message_, region);
        }
        for (const WindowEntry& w : slice.windows) {
            if (!is_enter(w.type)) append_bytes(window_message_, slice.bytes.get() + w.offset, w.size);
        }
        pad(window_message_);
    }
    gather_to_first(window_message_, window_all_[p], window_at_[p], rank_, ranks_);
}

void CrossRankMerge::handle_gathered(int p) {
    std::vector<uint8_t>& edits_all = edits_all_[p];
    std::vector<int>& edits_at = edits_at_[p];
    {
        edits_all.clear();
        edits_at.assign(ranks_ + 1, 0);
        int64_t stop_rank = -1;
        std::vector<WindowEdit> edits;
        std::vector<uint8_t> released;
        for (int r = 0; r < ranks_; ++r) {
            edits.clear();
            released.clear();
            const uint8_t* base = window_all_[p].data() + window_at_[p][r];
            Reader in{base};
            const uint64_t slices = in.take<uint64_t>();
            for (uint64_t k = 0; k < slices && stop_rank < 0; ++k) {
                const uint64_t entries = in.take<uint64_t>();
                const uint64_t regions = in.take<uint64_t>();
                const uint64_t frames = in.take<uint64_t>();
                std::vector<WindowEntry>& windows = entries_;
                windows.resize(entries);
                const uint8_t* entry_bytes = in.skip(entries * sizeof(WindowEntry));
                if (entries > 0) std::memcpy(windows.data(), entry_bytes, entries * sizeof(WindowEntry));
                const uint8_t* entered = in.skip(regions * 8);
                const uint8_t* frame = in.skip(frames);
                in.align(base);
                for (uint64_t j = 0; j < entries; ++j) {
                    const WindowEntry& w = windows[j];
                    if (w.region_known) windows_->current_region.set(w.location, w.region);
                    if (is_enter(w.type)) continue;
                    record_from_frame(frame + (w.created ? kCreatedFrame : 0), w.byte_order, scratch_);
                    frame += w.size;
                    released_.clear();
                    WindowRoute route = WindowRoute::write;
                    bool failed = false;
                    // A failure's message waits until the events before it
                    // are written (or is never given, when the merge starts
                    // over).
                    const bool deferring = thread_defers_errors();
                    set_thread_defers_errors(true);
                    try {
                        route = handle_window_event(*windows_, scratch_, w.type, w.location, w.rebased);
                    } catch (DeferredError& error) {
                        failed = true;
                        window_error_ = std::move(error.text);
                    }
                    set_thread_defers_errors(deferring);
                    if (route == WindowRoute::held || !released_.empty() || failed) {
                        uint32_t records = 0;
                        for (size_t at = 0; at < released_.size(); at += size_t{2} + released_[at]) ++records;
                        edits.push_back({static_cast<uint32_t>(k), static_cast<uint32_t>(j),
                                         static_cast<uint32_t>(released_.size()), records,
                                         route == WindowRoute::held ? 1u : 0u, failed ? 1u : 0u});
                        released.insert(released.end(), released_.begin(), released_.end());
                    }
                    if (failed) {
                        stop_rank = r;
                        break;
                    }
                }
                if (stop_rank < 0) {
                    for (uint64_t i = 0; i < regions; ++i) {
                        uint32_t pair[2];
                        std::memcpy(pair, entered + 8 * i, sizeof pair);
                        windows_->current_region.set(pair[0], pair[1]);
                    }
                }
            }
            edits_at[r] = int_count(edits_all.size());
            // Ranks before the failing one write all of their slices, the
            // failing one up to its failure, those after it nothing.
            append(edits_all, EditsHeader{stop_rank, edits.size(), released.size()});
            append_bytes(edits_all, edits.data(), edits.size() * sizeof(WindowEdit));
            append_bytes(edits_all, released.data(), released.size());
            pad(edits_all);
        }
        edits_at[ranks_] = int_count(edits_all.size());
    }
}

bool CrossRankMerge::finish_handling(int p) {
    if (rank_ == 0) {
        try {
            handling_.wait();
        } catch (DeferredError& error) {
            error_exit_text(error.text);
        }
    }
    scatter_from_first(edits_all_[p], edits_at_[p], edits_, rank_, ranks_);
    EditsHeader header;
    std::memcpy(&header, edits_.data(), sizeof header);
    return !any_rank(header.stop_rank >= 0);
}

// Writes this rank's slice at its place: after the slices of the ranks
// before it, with the window handling's decisions applied.
void CrossRankMerge::write_slice(int p, CrossRankEvents& result) {
    written_.clear();
    uint64_t records = 0;
    const bool windows = !run_.vt_mode;
    EditsHeader header{-1, 0, 0};
    const WindowEdit* edits = nullptr;
    const uint8_t* released = nullptr;
    if (windows) {
        std::memcpy(&header, edits_.data(), sizeof header);
        edits = reinterpret_cast<const WindowEdit*>(edits_.data() + sizeof header);
        released = edits_.data() + sizeof header + header.edits * sizeof(WindowEdit);
    }
    const bool writes = header.stop_rank < 0 || header.stop_rank >= rank_;
    size_t edit = 0;
    bool stopped = !writes;
    for (size_t k = 0; k < slice_count_[p] && !stopped; ++k) {
        const SliceOutput& slice = outputs_[p][k];
        const uint8_t* bytes = slice.bytes.get();
        size_t at = 0;
        records += slice.records;
        for (; edit < header.edits && edits[edit].slice == k; ++edit) {
            const WindowEdit& e = edits[edit];
            const WindowEntry& w = slice.windows[e.entry];
            const size_t event_at = w.offset + (w.created ? kCreatedFrame : 0);
            append_bytes(written_, bytes + at, event_at - at);
            append_bytes(written_, released, e.released_bytes);
            released += e.released_bytes;
            records += e.released_records;
            at = event_at;
            if (e.failed) {
                stopped = true;
                break;
            }
            if (e.held) {
                at = w.offset + w.size;
                --records;
            }
        }
        if (!stopped) append_bytes(written_, bytes + at, slice.used - at);
    }
    unsigned long long size = written_.size(), before = 0, total = 0;
    MPI_Exscan(&size, &before, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    if (rank_ == 0) before = 0;
    MPI_Allreduce(&size, &total, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    // Each rank writes its bytes, one contiguous run, on its own. A
    // collective write would first gather the runs in a few aggregating
    // ranks, which gains nothing for runs this large, and Open MPI 4.1's
    // collective writing with more than one aggregator (the cb_nodes hint)
    // was seen to lose bytes of small writes.
    MPI_Status status;
    const int failed = size == 0 ? MPI_SUCCESS
                                 : MPI_File_write_at(file_, static_cast<MPI_Offset>(end_ + before), written_.data(),
                                                     int_count(written_.size()), MPI_BYTE, &status);
    if (any_rank(failed != MPI_SUCCESS)) {
        if (rank_ == 0) {
            const std::string& path = run_.output->path;
            error_exit("Cannot write %s file %s: the MPI library's parallel write failed", file_type_name(path),
                       path.c_str());
        }
        throw ErrorExit{1};
    }
    end_ += total;
    result.events += records;
}

// Whether a NaN timestamp lies ahead in any stream, up to its end or its
// failure: the one-machine merge, whose rounds look ahead differently, may
// have met it before the failure.
bool CrossRankMerge::nan_ahead() {
    std::vector<uint8_t> done(places_.size(), 0);
    for (;;) {
        streams_->wait();
        bool more = false;
        for (size_t p = 0; p < places_.size(); ++p) {
            if (done[p]) continue;
            EventStream& s = streams_->stream(p);
            const EventBlock& current = streams_->current_block(s);
            if (current.nan) return true;
            if (current.ends) {
                done[p] = 1;
                continue;
            }
            const EventBlock& next = streams_->block_after(s);
            if (next.nan) return true;
            if (next.ends) {
                done[p] = 1;
                continue;
            }
            streams_->hand_back(s);
            more = true;
        }
        if (!more) return false;
        streams_->read();
    }
}

CrossRankEvents CrossRankMerge::merge() {
    CrossRankEvents result;
    const bool windows = !run_.vt_mode;
    // The round whose window handling is under way (-1: none), and how it ended.
    int pending = -1;
    int pending_failing = -1;
    std::string pending_failure;
    // Writes the pending round; false when the run ends with it.
    auto write_pending = [&] {
        const bool handled = !windows || finish_handling(pending);
        write_slice(pending, result);
        const int failing = pending_failing;
        pending = -1;
        if (handled && failing < 0) return true;
        // The one-machine merge may have met a NaN timestamp first.
        if (any_rank(nan_ahead())) {
            result.start_over = true;
        } else {
            result.failed = true;
            result.error = handled ? text_to_first(failing, pending_failure, rank_) : window_error_;
        }
        return false;
    };
    if (start(result)) {
        for (int r = 0;; r ^= 1) {
            bool last = false;
            int failing_rank = -1;
            std::string failure;
            if (!cut(last, failing_rank, failure)) {
                if (rank_ == 0) handling_.wait();
                result.start_over = true;
                break;
            }
            choose_cuts();
            send_slices(result);
            if (failing_rank < 0) release_blocks(result);
            merge_slice(r);
            if (windows) gather_windows(r);
            if (pending >= 0 && !write_pending()) break;
            if (windows && rank_ == 0) handling_.run([this, r] { handle_gathered(r); });
            pending = r;
            pending_failing = failing_rank;
            pending_failure = std::move(failure);
            if ((last || failing_rank >= 0) && !write_pending()) break;
            if (last) break;
        }
    }
    if (pending >= 0 && rank_ == 0) handling_.wait();
    // Also without any event, the window handling reports its counts.
    if (!result.start_over && !result.failed && !run_.vt_mode) {
        bool failed = false;
        if (rank_ == 0) {
            try {
                check_transfer_queues(*windows_);
            } catch (const ErrorExit&) {
                failed = true;
            }
        }
        if (any_rank(failed)) result.failed = result.printed = true;
    }
    result.end = end_;
    unsigned long long events = result.events, total = 0;
    MPI_Allreduce(&events, &total, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    result.events = total;
    return result;
}

}  // namespace

CrossRankEvents merge_events_across_ranks(MergeRun& run, unsigned processes, MPI_File file, uint64_t offset,
                                          size_t block_bytes) {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // The readers' buffers of all ranks together take what those of the
    // one-machine merge take.
    const size_t share = reader_events_share(processes);
    for (auto& process : run.processes) reader_start_events_pass(*process->event_reader, share);

    // Whether the files carry location fields is decided by the first record
    // of the first process, which rank 0 reads.
    EventReaderState state(run.registry, run.vt_mode);
    uint8_t inserted = 0;
    if (rank == 0) inserted = probe_event_file(*run.processes[0]->event_reader, run.registry.num_metrics);
    MPI_Bcast(&inserted, 1, MPI_BYTE, 0, MPI_COMM_WORLD);
    state.locations_inserted = inserted != 0;
    state.probed = true;

    // Blocks of the size the one-machine merge reads: the ranks' blocks
    // together take the memory of that merge's, and a round is about as long.
    TaskPool& pool = task_pool_of(run);
    if (block_bytes == 0) block_bytes = EventStreams::block_bytes_for(processes, pool.threads());
    CrossRankMerge merge(run, pool, state, block_bytes, file, offset);
    return merge.merge();
}
