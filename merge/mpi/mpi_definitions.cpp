#include "merge/mpi/mpi_definitions.hpp"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <unordered_map>
#include <utility>

#include "environment/file_naming.hpp"
#include "environment/free_memory.hpp"
#include "environment/messages.hpp"
#include "merge/definitions/merge_definitions.hpp"
#include "merge/definitions/definitions_images.hpp"
#include "merge/definitions/definitions_read_ahead.hpp"
#include "merge/definitions/window_exit_scans.hpp"
#include "merge/driver.hpp"
#include "merge/merge_run.hpp"
#include "record_io/trace_reader.hpp"

namespace {

constexpr int kControlTag = 7101;  // rank 0 -> rank r: a piece wanted, or the end
constexpr int kPieceTag = 7102;    // rank r -> rank 0: a piece of definitions images
constexpr int kStateTag = 7103;    // rank 0 -> rank r: the translation state of its block
constexpr int kPieceSizeTag = 7104;  // rank r -> rank 0: the size of the piece that follows
constexpr int kUnifiedTag = 7105;    // rank 0 -> rank r: definitions to resolve images against

// Control values besides a piece's index.
constexpr int64_t kStopFailed = -1;
constexpr int64_t kDefinitionsDone = -2;

// Images are sent in pieces of a few processes. A rank reads its pieces
// ahead of rank 0's asking within a budget of its own; rank 0 asks for the
// next pieces ahead of the pass while those asked for and not yet taken stay
// within a window (a piece asked for is sent at once, and waits in the
// sender's memory until rank 0 takes it). A piece counts in the window by
// the most its images can take until its size comes, then by its size:
// images resolved against rank 0's definitions take a small part of their
// files, and a window of the most alone would keep the pass waiting for
// the next piece all along. A piece is never smaller than one process, so a
// larger definitions file makes a larger piece.
// The ranks serve rank 0 one after the other, in process order, and a rank
// makes its images more slowly than rank 0 takes them: its budget lets it
// make most of its block's images while rank 0 takes the blocks before
// (resolved, they take a few kilobytes a process).
constexpr uint64_t kPieceBytes = uint64_t{4} << 20;
constexpr uint64_t kWindowBytes = uint64_t{8} << 20;
constexpr uint64_t kReadAheadBytes = uint64_t{48} << 20;
// Messages larger than this go in parts (MPI counts are int).
constexpr size_t kMessagePart = size_t{1} << 30;


// Sleeps a little longer at every call, up to `longest` nanoseconds: a rank
// that waits for another leaves the processor to the ranks that work.
class Pause {
public:
    explicit Pause(long longest = 1'000'000) : longest_(longest) {}
    void operator()() {
        const timespec pause{0, ns_};
        nanosleep(&pause, nullptr);
        if (ns_ < longest_) ns_ = std::min(2 * ns_, longest_);
    }
    void reset() { ns_ = kShortest; }

private:
    static constexpr long kShortest = 10'000;
    long longest_;
    long ns_ = kShortest;
};

void wait_for(MPI_Request& request) {
    Pause pause;
    for (;;) {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done) return;
        pause();
    }
}

// The ends of the pieces a block of processes is sent in.
std::vector<unsigned> piece_ends(unsigned first, const std::vector<uint64_t>& bounds) {
    std::vector<unsigned> ends;
    uint64_t piece = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (piece != 0 && piece + bounds[i] > kPieceBytes) {
            ends.push_back(first + static_cast<unsigned>(i));
            piece = 0;
        }
        piece += bounds[i];
    }
    if (!bounds.empty()) ends.push_back(first + static_cast<unsigned>(bounds.size()));
    return ends;
}

// A message received as it comes: its size first, then its bytes in parts.
struct Incoming {
    uint64_t size = 0;
    MPI_Request size_request = MPI_REQUEST_NULL;
    bool size_known = false;
    std::string bytes;
    std::vector<MPI_Request> parts;

    void expect(int source, int size_tag) {
        MPI_Irecv(&size, 1, MPI_UINT64_T, source, size_tag, MPI_COMM_WORLD, &size_request);
    }
    // Once the size has come, starts receiving the bytes; true from then on.
    bool size_came(int source, int tag) {
        if (size_known) return true;
        int done = 0;
        MPI_Test(&size_request, &done, MPI_STATUS_IGNORE);
        if (!done) return false;
        size_known = true;
        bytes.resize(size);
        for (size_t at = 0; at < bytes.size(); at += kMessagePart) {
            const int part = static_cast<int>(std::min(kMessagePart, bytes.size() - at));
            MPI_Irecv(bytes.data() + at, part, MPI_BYTE, source, tag, MPI_COMM_WORLD, &parts.emplace_back());
        }
        return true;
    }
    // Whether every byte has come.
    bool complete() {
        if (!size_known) return false;
        int done = 0;
        MPI_Testall(static_cast<int>(parts.size()), parts.data(), &done, MPI_STATUSES_IGNORE);
        return done != 0;
    }
};

// Starts sending a message as Incoming receives it: `size` (which stays where
// it is until the sends are done) under `size_tag`, then the bytes in parts.
void start_sending(const std::string& bytes, const uint64_t& size, int destination, int size_tag, int tag,
                   std::vector<MPI_Request>& requests) {
    MPI_Isend(&size, 1, MPI_UINT64_T, destination, size_tag, MPI_COMM_WORLD, &requests.emplace_back());
    for (size_t at = 0; at < bytes.size(); at += kMessagePart) {
        const int part = static_cast<int>(std::min(kMessagePart, bytes.size() - at));
        MPI_Isend(bytes.data() + at, part, MPI_BYTE, destination, tag, MPI_COMM_WORLD, &requests.emplace_back());
    }
}

// ---- Rank r: reading the images --------------------------------------------

// Rank 0's unified definitions as they come.
struct UnifiedDefinitions {
    Incoming message;
    std::unique_ptr<PublishedDefinitions> published;  // once taken

    UnifiedDefinitions() { message.expect(0, kUnifiedTag); }

    // True once they have come (and been taken).
    bool receive() {
        if (published) return true;
        if (!message.size_came(0, kUnifiedTag) || !message.complete()) return false;
        published = std::make_unique<PublishedDefinitions>();
        ByteReader in(message.bytes);
        take_unified_definitions(in, *published);
        message.bytes = std::string();
        return true;
    }
};

// Rank r's side of the pass: reads its pieces ahead and sends each when rank
// 0 asks for it, until rank 0 says the pass is over. False when it failed.
// The images are digested here, so that rank 0 only looks them up.
bool serve_pieces(MergeRun& run, const ProcessBlock& block, bool comm_flag_byte, unsigned processes) {
    std::vector<uint64_t> bounds;
    for (const auto& process : run.processes) bounds.push_back(definitions_image_bound(*process));
    const std::vector<unsigned> ends = piece_ends(block.first, bounds);

    // (Declared before the tasks that read pieces against it.)
    UnifiedDefinitions unified;
    const PublishedDefinitions* published = nullptr;  // once they have come

    std::deque<std::string> ready;  // pieces read, not yet asked for
    uint64_t ready_bytes = 0;
    size_t read = 0, asked = 0;
    // Pieces being read, in order: by tasks on the rank's pool while it has
    // workers free, or else by this thread.
    struct Reading {
        std::string bytes;
        bool by_task = false;
        bool failed = false;  // set before `done`
        std::atomic<bool> done{false};
    };
    std::deque<std::unique_ptr<Reading>> reading;
    size_t started = 0;  // pieces whose reading has started
    const size_t workers = task_pool_of(run).workers();
    size_t tasks_running = 0;
    TaskGroup tasks(task_pool_of(run));  // (declared after `reading`: waited for first)
    // Pieces being sent: the size, then the bytes in parts.
    struct Sending {
        std::string bytes;
        uint64_t size = 0;
        std::vector<MPI_Request> requests;
    };
    std::deque<Sending> sending;

    int64_t control = 0;
    MPI_Request control_request;
    MPI_Irecv(&control, 1, MPI_INT64_T, 0, kControlTag, MPI_COMM_WORLD, &control_request);
    int64_t outcome = 0;
    Pause pause, sending_pause(40'000);
    for (;;) {
        bool busy = false;
        int done = 0;
        if (!published && unified.receive()) {
            published = unified.published.get();
            busy = true;
        }
        MPI_Test(&control_request, &done, MPI_STATUS_IGNORE);
        if (done) {
            if (control < 0) {
                outcome = control;
                break;
            }
            ++asked;
            MPI_Irecv(&control, 1, MPI_INT64_T, 0, kControlTag, MPI_COMM_WORLD, &control_request);
            busy = true;
        }
        // Pieces are asked for in order.
        const size_t sent = read - ready.size();
        if (asked > sent && !ready.empty()) {
            Sending& message = sending.emplace_back();
            message.bytes = std::move(ready.front());
            ready.pop_front();
            ready_bytes -= message.bytes.size();
            message.size = message.bytes.size();
            start_sending(message.bytes, message.size, 0, kPieceSizeTag, kPieceTag, message.requests);
            busy = true;
        }
        while (!sending.empty()) {
            std::vector<MPI_Request>& requests = sending.front().requests;
            MPI_Testall(static_cast<int>(requests.size()), requests.data(), &done, MPI_STATUSES_IGNORE);
            if (!done) break;
            sending.pop_front();
        }
        // Until rank 0's definitions come, a piece is read only when it is
        // asked for: those read after are resolved against them.
        const bool wanted = published || asked > started;
        if (wanted && started < ends.size() && reading.size() <= workers &&
            (ready.empty() || ready_bytes < kReadAheadBytes)) {
            const unsigned first = started == 0 ? block.first : ends[started - 1];
            const unsigned last = ends[started];
            ++started;
            Reading& piece = *reading.emplace_back(std::make_unique<Reading>());
            auto read_piece = [&run, &block, &piece, first, last, comm_flag_byte, processes, published] {
                try {
                    ImageDigesting digesting;
                    digesting.comm_flag_byte = comm_flag_byte;
                    digesting.first_process = block.first;
                    // As the events pass of the job's size will read them.
                    digesting.keep_limit = kept_scan_limit(processes);
                    digesting.published = published;
                    ByteWriter out(piece.bytes);
                    for (unsigned p = first; p < last; ++p)
                        put_definitions_image(out, *run.processes[p - block.first], &digesting, p - block.first);
                } catch (...) {
                    piece.failed = true;
                }
                piece.done.store(true, std::memory_order_release);
            };
            if (tasks_running < workers) {
                ++tasks_running;
                piece.by_task = true;
                tasks.run(read_piece);
            } else {
                read_piece();
            }
            busy = true;
        }
        while (!reading.empty() && reading.front()->done.load(std::memory_order_acquire)) {
            Reading& piece = *reading.front();
            if (piece.failed) throw std::bad_alloc();
            if (piece.by_task) --tasks_running;
            ready_bytes += piece.bytes.size();
            ready.push_back(std::move(piece.bytes));
            reading.pop_front();
            ++read;
            busy = true;
        }
        // While a piece is being sent, rank 0 is taking it, and each step
        // of the transfer waits for this rank to look again.
        if (busy) {
            pause.reset();
            sending_pause.reset();
        } else if (!sending.empty()) {
            sending_pause();
        } else {
            pause();
        }
    }
    for (Sending& message : sending) {
        for (MPI_Request& request : message.requests) wait_for(request);
    }
    // Rank 0 sends its definitions before it says the pass is over.
    while (!unified.receive()) pause();
    return outcome == kDefinitionsDone;
}

// ---- Rank 0: taking the images ---------------------------------------------

class JobImages : public DefinitionsImageSource {
public:
    struct Piece {
        int rank;
        unsigned first, end;
        uint64_t bound;
    };

    JobImages(MergeRun& run, unsigned provided_from, std::vector<Piece> pieces)
        : run_(run), provided_from_(provided_from), pieces_(std::move(pieces)) {
        ask_ahead();
    }

    bool provides(size_t process) const override { return process >= provided_from_; }

    const DefinitionsDigest* fetch(size_t p) override {
        if (taken_ == 0 || p >= pieces_[taken_ - 1].end) {
            current_ = take_next();
            cursor_ = ByteReader(current_);
            ask_ahead();
        }
        ProcessInput& process = *run_.processes[p];
        take_definitions_image(cursor_, process);
        return process.read_elsewhere->digest.get();
    }

    // After the first process: the definitions unified so far go to every
    // rank, which resolves the images it reads from then on against them.
    void unified(size_t) override {
        if (!unified_sent_) send_unified();
    }

    // After a failure: takes the pieces asked for (so that no rank is left
    // sending) and tells every rank to stop.
    void stop(int64_t outcome) {
        if (!unified_sent_) send_unified();
        while (!incoming_.empty()) take_next();
        for (MPI_Request& request : unified_requests_) wait_for(request);
        for (int rank = 1; rank < job_ranks(); ++rank)
            MPI_Send(&outcome, 1, MPI_INT64_T, rank, kControlTag, MPI_COMM_WORLD);
    }

private:

    void ask_ahead() {
        do {
            while (asked_ < pieces_.size() &&
                   (asked_bytes_ == 0 || asked_bytes_ + pieces_[asked_].bound <= kWindowBytes)) {
                const Piece& piece = pieces_[asked_];
                int64_t index = static_cast<int64_t>(asked_);
                MPI_Send(&index, 1, MPI_INT64_T, piece.rank, kControlTag, MPI_COMM_WORLD);
                Asked& asked = incoming_.emplace_back();
                asked.message.expect(piece.rank, kPieceSizeTag);
                asked.counted = piece.bound;
                asked_bytes_ += piece.bound;
                ++asked_;
            }
        } while (progress());
    }

    // Starts receiving the bytes of the pieces whose size has come, in order
    // (a rank's pieces arrive in the order they were asked for). True when
    // the window has room again for the next piece.
    bool progress() {
        for (size_t i = 0; i < incoming_.size(); ++i) {
            Asked& asked = incoming_[i];
            if (!asked.message.size_came(pieces_[taken_ + i].rank, kPieceTag)) break;
            asked_bytes_ -= asked.counted;
            asked.counted = asked.message.size;
            asked_bytes_ += asked.counted;
        }
        return asked_ < pieces_.size() && asked_bytes_ + pieces_[asked_].bound <= kWindowBytes;
    }

    std::string take_next() {
        Pause pause(40'000);
        for (;;) {
            progress();
            if (incoming_.front().message.complete()) break;
            pause();
        }
        std::string bytes = std::move(incoming_.front().message.bytes);
        asked_bytes_ -= incoming_.front().counted;
        incoming_.pop_front();
        ++taken_;
        return bytes;
    }

    void send_unified() {
        unified_sent_ = true;
        ByteWriter out(unified_);
        put_unified_definitions(out, run_.registry);
        unified_size_ = unified_.size();
        for (int rank = 1; rank < job_ranks(); ++rank)
            start_sending(unified_, unified_size_, rank, kUnifiedTag, kUnifiedTag, unified_requests_);
    }

    MergeRun& run_;
    bool unified_sent_ = false;
    std::string unified_;
    uint64_t unified_size_ = 0;
    std::vector<MPI_Request> unified_requests_;
    unsigned provided_from_;
    std::vector<Piece> pieces_;
    size_t asked_ = 0, taken_ = 0;
    uint64_t asked_bytes_ = 0;
    // Asked for, not taken yet, in order; each counted in asked_bytes_ by
    // `counted`.
    struct Asked {
        Incoming message;
        uint64_t counted = 0;
    };
    std::deque<Asked> incoming_;
    std::string current_;
    ByteReader cursor_{std::string_view()};
};

void flush_output(void* context) { writer_flush_quietly(*static_cast<TraceWriter*>(context)); }

// ---- The run-wide values ---------------------------------------------------

void pack_run_values(ByteWriter& out, const Registry& registry, const MergedFileStart& start) {
    out.put(start.byte_order);
    out.put(start.events_offset);
    out.put(registry.num_metrics);
    out.put(registry.num_locations);
    out.put(registry.num_windows);
    out.put_map(registry.process_locations);
    out.put<uint64_t>(registry.comm_members.size());
    for (const auto& members : registry.comm_members) out.put_ids(members);
    out.put<uint64_t>(registry.comm_windows.size());
    for (const auto& [comm, windows] : registry.comm_windows) {
        out.put(comm);
        out.put_ids(windows);
    }
}

void unpack_run_values(ByteReader& in, Registry& registry, MergedFileStart& start) {
    start.byte_order = in.get<uint8_t>();
    start.events_offset = in.get<uint64_t>();
    registry.num_metrics = in.get<uint8_t>();
    registry.num_locations = in.get<uint32_t>();
    registry.num_windows = in.get<uint32_t>();
    in.get_map(registry.process_locations);
    registry.comm_members.resize(in.count(8));
    for (auto& members : registry.comm_members) in.get_ids(members);
    for (uint64_t n = in.count(12); n > 0; --n) in.get_ids(registry.comm_windows[in.get<uint32_t>()]);
}

// Every rank gets rank 0's bytes.
void broadcast(std::string& bytes) {
    uint64_t size = bytes.size();
    MPI_Bcast(&size, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
    bytes.resize(size);
    for (size_t at = 0; at < size; at += kMessagePart) {
        const int part = static_cast<int>(std::min<uint64_t>(kMessagePart, size - at));
        MPI_Bcast(bytes.data() + at, part, MPI_BYTE, 0, MPI_COMM_WORLD);
    }
}

void share_run_values(MergeRun& run, MergedFileStart& start) {
    std::string bytes;
    ByteWriter out(bytes);
    if (job_rank() == 0) pack_run_values(out, run.registry, start);
    broadcast(bytes);
    if (job_rank() != 0) {
        ByteReader in(bytes);
        unpack_run_values(in, run.registry, start);
    }
}

// ---- The two sides ---------------------------------------------------------

void lead_definitions(MergeRun& run, const MergeCommand& command, const ProcessBlock& block,
                      std::vector<std::string>& facts, MergedFileStart& start) {
    const int ranks = job_ranks();
    // The whole run, the other ranks' processes stood in for after the
    // rank's own block (processes 0 .. block.end - 1).
    run.processes.reserve(command.count);
    std::vector<JobImages::Piece> pieces;
    for (int rank = 1; rank < ranks; ++rank) {
        const ProcessBlock other = process_block(command.count, ranks, rank);
        ByteReader in(facts[static_cast<size_t>(rank)]);
        std::vector<uint64_t> bounds;
        for (unsigned p = other.first; p < other.end; ++p) {
            run.processes.push_back(process_from_facts(in, process_file_name(kDefinitionsFile, command.prefix, p),
                                                       process_file_name(kEventTraceFile, command.prefix, p)));
            bounds.push_back(definitions_image_bound(*run.processes.back()));
        }
        std::string().swap(facts[static_cast<size_t>(rank)]);
        unsigned first = other.first;
        for (unsigned end : piece_ends(other.first, bounds)) {
            uint64_t bound = 0;
            for (unsigned p = first; p < end; ++p) bound += bounds[p - other.first];
            pieces.push_back({rank, first, end, bound});
            first = end;
        }
    }
    run.first_process = 0;

    // Back to the rank's own block however the pass ends; the stand-ins
    // close no file.
    struct OwnBlock {
        MergeRun& run;
        const ProcessBlock& block;
        ~OwnBlock() {
            run.processes.resize(block.end - block.first);
            run.first_process = block.first;
            set_message_flush_hook(nullptr, nullptr);
        }
    } own_block{run, block};

    JobImages images(run, block.end, std::move(pieces));
    try {
        const uint8_t flag = run.processes[0]->event_reader->byte_order;
        open_output(run, command.output_name, flag);
        set_message_flush_hook(flush_output, run.output.get());
        merge_definitions(run, command.numnodes, LocalTables::released, &images);
        writer_flush(*run.output);
        start.byte_order = flag;
        start.events_offset = writer_position(*run.output);
    } catch (const ErrorExit&) {
        images.stop(kStopFailed);
        throw;
    } catch (...) {
        // Nothing the other ranks could be told in order: the job ends.
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    images.stop(kDefinitionsDone);
    for (int rank = 1; rank < ranks; ++rank) {
        const ProcessBlock other = process_block(command.count, ranks, rank);
        send_message(pack_translation_states(run.processes, other.first, other.end), rank, kStateTag);
        for (unsigned p = other.first; p < other.end; ++p) run.processes[p].reset();
    }
    // The stand-ins took most of what the pass allocated, in blocks among
    // those it keeps: the pages they leave free go back to the system
    // before the events pass allocates its own.
    return_free_memory();
}

void follow_definitions(MergeRun& run, const ProcessBlock& block, bool comm_flag_byte, unsigned job_processes) {
    // Nothing here prints: reading images reports nothing, its errors go to
    // rank 0 with the images.
    std::string captured;
    set_message_capture(&captured);
    bool done = false;
    try {
        done = serve_pieces(run, block, comm_flag_byte, job_processes);
    } catch (...) {
        // Out of memory, say (the new-handler's exit): rank 0 would wait for
        // this rank's images for ever, so the job ends here, its inputs kept.
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    set_message_capture(nullptr);
    if (!done) throw ErrorExit{1};
    const std::string states = receive_message(0, kStateTag);
    std::vector<ProcessInput*> processes;
    for (auto& process : run.processes) processes.push_back(process.get());
    try {
        unpack_translation_states(states, processes.data(), processes.size());
    } catch (...) {
        // Rank 0 has gone on: a rank that cannot follow ends the job.
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

}  // namespace

void send_message(const std::string& bytes, int destination, int tag) {
    // The size first, then the bytes in parts.
    uint64_t size = bytes.size();
    MPI_Request request;
    MPI_Isend(&size, 1, MPI_UINT64_T, destination, tag, MPI_COMM_WORLD, &request);
    wait_for(request);
    for (size_t at = 0; at < bytes.size(); at += kMessagePart) {
        const int part = static_cast<int>(std::min(kMessagePart, bytes.size() - at));
        MPI_Isend(bytes.data() + at, part, MPI_BYTE, destination, tag, MPI_COMM_WORLD, &request);
        wait_for(request);
    }
}

std::string receive_message(int source, int tag) {
    uint64_t size = 0;
    MPI_Request request;
    MPI_Irecv(&size, 1, MPI_UINT64_T, source, tag, MPI_COMM_WORLD, &request);
    wait_for(request);
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at += kMessagePart) {
        const int part = static_cast<int>(std::min<uint64_t>(kMessagePart, size - at));
        MPI_Irecv(bytes.data() + at, part, MPI_BYTE, source, tag, MPI_COMM_WORLD, &request);
        wait_for(request);
    }
    return bytes;
}

void on_every_rank(const std::function<void()>& step) {
    const int rank = job_rank();
    const int ranks = job_ranks();
    std::string captured;
    bool failed = false;
    if (rank != 0) set_message_capture(&captured);
    try {
        step();
    } catch (const ErrorExit&) {
        failed = true;
    }
    if (rank != 0) set_message_capture(nullptr);

    int outcome = failed ? 1 : 0;
    if (rank == 0) {
        // The other ranks' messages, in rank order, until the first failure.
        for (int other = 1; other < ranks; ++other) {
            int32_t other_failed = 0;
            MPI_Recv(&other_failed, 1, MPI_INT32_T, other, kStateTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            const std::string lines = receive_message(other, kStateTag);
            if (outcome) continue;
            print_captured_messages(lines);
            if (other_failed) outcome = 1;
        }
    } else {
        const int32_t mine = failed ? 1 : 0;
        MPI_Send(&mine, 1, MPI_INT32_T, 0, kStateTag, MPI_COMM_WORLD);
        send_message(captured, 0, kStateTag);
    }
    MPI_Bcast(&outcome, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (outcome) throw ErrorExit{1};
}

std::string pack_translation_states(const std::vector<std::unique_ptr<ProcessInput>>& processes, size_t first,
                                    size_t end) {
    // Tables shared by several processes go once, numbered from 1 in order
    // of first use; 0 stands for a table without entries.
    std::unordered_map<const void*, uint64_t> numbers;
    std::vector<const IdMap*> tables;
    auto number_of = [&](const IdMap& map) -> uint64_t {
        const void* identity = map.entries_identity();
        if (!identity) return 0;
        auto [it, added] = numbers.emplace(identity, tables.size() + 1);
        if (added) tables.push_back(&map);
        return it->second;
    };
    std::string states;
    ByteWriter out(states);
    for (size_t p = first; p < end; ++p) {
        const ProcessInput& process = *processes[p];
        out.put<uint8_t>(process.has_own_definitions());
        out.put(process.own_location_id);
        out.put(process.offset0);
        out.put(process.offset1);
        out.put(process.ltime0);
        out.put(process.ltime1);
        out.put(process.offset_count);
        for (const IdMap* map : {&process.location_map, &process.region_map, &process.call_site_map,
                                 &process.comm_map, &process.window_map})
            out.put(number_of(*map));
    }
    std::string bytes;
    ByteWriter head(bytes);
    head.put<uint64_t>(end - first);
    head.put<uint64_t>(tables.size());
    for (const IdMap* table : tables) head.put_map(*table);
    bytes += states;
    return bytes;
}

std::vector<bool> unpack_translation_states(std::string_view bytes, ProcessInput* const* processes, size_t count) {
    ByteReader in(bytes);
    if (in.get<uint64_t>() != count) error_exit("A message between the ranks of the job is cut short");
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> tables(in.count(8) + 1);
    for (size_t t = 1; t < tables.size(); ++t) {
        for (uint64_t n = in.count(8); n > 0; --n) {
            const uint32_t id = in.get<uint32_t>();
            tables[t].emplace_back(id, in.get<uint32_t>());
        }
    }
    std::vector<bool> own_definitions(count);
    IdMapSharing sharing;
    for (size_t p = 0; p < count; ++p) {
        ProcessInput& process = *processes[p];
        own_definitions[p] = in.get<uint8_t>() != 0;
        process.own_location_id = in.get<int32_t>();
        process.offset0 = in.get<double>();
        process.offset1 = in.get<double>();
        process.ltime0 = in.get<double>();
        process.ltime1 = in.get<double>();
        process.offset_count = in.get<int32_t>();
        for (IdMap* map : {&process.location_map, &process.region_map, &process.call_site_map, &process.comm_map,
                           &process.window_map}) {
            const uint64_t number = in.get<uint64_t>();
            if (number >= tables.size()) error_exit("A message between the ranks of the job is cut short");
            *map = IdMap();
            for (const auto& [id, value] : tables[number]) map->set(id, value);
            // Equal tables of the block share one copy, as after the pass.
            if (map != &process.location_map) sharing.share(*map);
        }
    }
    return own_definitions;
}

void distribute_definitions(MergeRun& run, const MergeCommand& command, const ProcessBlock& block,
                            MergedFileStart* start) {
    const int rank = job_rank();
    const int ranks = job_ranks();
    run.first_process = block.first;
    run.processes.reserve(block.end - block.first);
    // (Files small enough for the job's events pass to keep are read whole.)
    on_every_rank([&] { open_processes(run, command.prefix, block.first, block.end, command.count); });
    // The checks run where the files were opened: a file's identity is its
    // device and inode as the rank that opened it sees them.
    uint8_t flag = rank == 0 ? run.processes[0]->event_reader->byte_order : 0;
    MPI_Bcast(&flag, 1, MPI_UINT8_T, 0, MPI_COMM_WORLD);
    on_every_rank([&] { check_byte_orders(run, flag); });
    on_every_rank([&] { check_output_is_no_input(run, command.output_name); });

    // What rank 0 needs to stand in for the other ranks' processes.
    std::string facts;
    ByteWriter out(facts);
    for (const auto& process : run.processes) {
        put_reader_facts(out, process->own_definitions_reader.get());
        put_reader_facts(out, process->event_reader.get());
    }
    std::vector<std::string> all_facts;
    if (rank == 0) {
        all_facts.resize(static_cast<size_t>(ranks));
        for (int other = 1; other < ranks; ++other) all_facts[static_cast<size_t>(other)] = receive_message(other, kStateTag);
    } else {
        send_message(facts, 0, kStateTag);
    }

    // The images are digested where they are read, as rank 0's pass reads
    // communicator records: by the first process's event-trace file.
    uint8_t comm_flag_byte = rank == 0 ? communicators_have_flag_byte(run) : 0;
    MPI_Bcast(&comm_flag_byte, 1, MPI_UINT8_T, 0, MPI_COMM_WORLD);

    MergedFileStart known;
    if (rank == 0) lead_definitions(run, command, block, all_facts, known);
    else follow_definitions(run, block, comm_flag_byte != 0, command.count);
    share_run_values(run, known);
    if (start) *start = known;
}
