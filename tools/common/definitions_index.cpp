/*
 * Fills the index in one pass. `read` pulls records through `next` and hands each definition
 * record to `add`, which stores it by id. Strings and communicators can span several records, so
 * `add_string` and `add_communicator` pull their continuations through the same `next`. A record
 * that was read too far goes back through `held_` and `pending_`. Damage is passed to `fault` and
 * the pass goes on. The maps are filled with try_emplace, so the first definition of an id stays
 * and later ones are dropped.
 */
#include "tools/common/definitions_index.hpp"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "record_io/record_catalogue.hpp"

namespace {

// A string text: the leading piece and up to 15 continuation pieces.
constexpr size_t kLeadingPiece = 250;
constexpr size_t kContinuationPiece = 255;
// 250 + 15 * 255 gives the 4075 characters a text can hold; further pieces are still read, but not
// kept.
constexpr uint32_t kKeptPieces = 15;

// Appends the piece up to its first NUL; false when the piece has one (the
// text ends in it).
bool append_piece(std::string& text, const uint8_t* bytes, size_t length) {
    const void* nul = std::memchr(bytes, 0, length);
    size_t used = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) : length;
    text.append(reinterpret_cast<const char*>(bytes), used);
    return nul == nullptr;
}

}  // namespace

size_t DefinitionsIndex::Communicator::member_count() const {
    size_t count = 0;
    for (uint8_t byte : members) count += static_cast<size_t>(__builtin_popcount(byte));
    return count;
}

std::vector<uint32_t> DefinitionsIndex::metric_ids() const {
    std::vector<uint32_t> ids;
    ids.reserve(metrics_.size());
    for (const auto& entry : metrics_) ids.push_back(entry.first);
    return ids;
}

void DefinitionsIndex::fault(uint64_t offset, uint8_t type, const char* format, ...) {
    // Counted before the limit is tested, so `fault_count_` goes on rising when `faults_` is full.
    ++fault_count_;
    if (faults_.size() >= kMaxKeptFaults) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    faults_.push_back(RecordFault{offset, type, text});
}

bool DefinitionsIndex::next(TraceReader& reader, TraceRecord& record) {
    // A record held back by `add_communicator` comes first, with its own offset; `complete_end_`
    // already covers it.
    if (pending_) {
        pending_ = false;
        record = held_;
        offset_ = held_offset_;
        return true;
    }
    while (read_record(reader, record)) {
        offset_ = reader.record_offset;
        // Two framing bytes come before the body: a record at offset 100 with a body of 20 bytes
        // ends at 122.
        complete_end_ = offset_ + 2 + record.length;
        if (!is_event(record) || record.type == record_type::kWindowExit) return true;
    }
    return false;
}

void DefinitionsIndex::read(TraceReader& reader, bool has_comm_flag, bool stop_at_end_of_definitions) {
    complete_end_ = kHeaderLength;
    pending_ = false;
    TraceRecord record;
    while (next(reader, record)) {
        if (is_event(record)) continue;
        if (record.type == record_type::kEndOfDefinitions) {
            if (end_of_definitions_ < 0) end_of_definitions_ = static_cast<int64_t>(offset_);
            // Leaves out the check for trailing bytes below, because the records behind this one
            // have not been read yet.
            if (stop_at_end_of_definitions) return;
            continue;
        }
        // Continuations are consumed inside `add`, so a string of three records counts once.
        ++definition_records_;
        add(reader, record, has_comm_flag);
    }
    if (reader.file_size > complete_end_)
        fault(complete_end_, 0,
              "the file ends inside a record: %" PRIu64 " bytes at offset %" PRIu64 " do not form a whole record",
              reader.file_size - complete_end_, complete_end_);
}

void DefinitionsIndex::add(TraceReader& reader, TraceRecord& record, bool has_comm_flag) {
    // Saved first, because collecting continuations moves `offset_` on.
    const uint64_t offset = offset_;
    DecodeContext context;
    context.has_comm_flag = has_comm_flag;
    const DecodedRecord decoded = decode_record(record, context);
    if (decoded.layout && decoded.short_body) {
        fault(offset, record.type, "body of %u bytes is too short for the layout of its type", record.length);
        // A string's continuation records still belong to it.
        if (record.type == record_type::kString && record.length >= 5)
            for (uint32_t k = 0, n = record.body[4]; k < n && next(reader, record); ++k) {}
        return;
    }
    auto u32 = [&](uint32_t at) { return record_u32_at(record, at); };
    const uint32_t id = u32(0);
    switch (record.type) {
        case record_type::kString: add_string(reader, record); break;
        case record_type::kMachine: machines_.try_emplace(id, Machine{u32(4), u32(8)}); break;
        case record_type::kNode: nodes_.try_emplace(id, Node{u32(4), u32(8), u32(12)}); break;
        case record_type::kProcess: processes_.try_emplace(id, Process{u32(4)}); break;
        // The process number fills the upper 32 bits and the thread number the lower: thread 2 of
        // process 3 has the key 12884901890. `thread()` must build the same key.
        case record_type::kThread: threads_.try_emplace(uint64_t{u32(4)} << 32 | id, Thread{u32(8)}); break;
        case record_type::kLocation: locations_.try_emplace(id, Location{u32(4), u32(8), u32(12), u32(16)}); break;
        case record_type::kFile: files_.try_emplace(id, File{u32(4)}); break;
        case record_type::kRegion: regions_.try_emplace(id, Region{u32(4), u32(8), u32(12), u32(16), u32(20)}); break;
        case record_type::kCallSite: call_sites_.try_emplace(id, CallSite{u32(4), u32(8), u32(12), u32(16)}); break;
        case record_type::kMetric: metrics_.try_emplace(id, Metric{u32(4), u32(8)}); break;
        case record_type::kCommunicator: add_communicator(reader, record, has_comm_flag); break;
        case record_type::kWindow: windows_.try_emplace(id, Window{u32(4)}); break;
        // These records are kept in file order, duplicates included, as nothing looks them up by
        // id.
        case record_type::kClockOffset:
            clock_offsets_.push_back(ClockOffset{record_f64_at(record, 0), record_f64_at(record, 8)});
            break;
        // Reached only outside a communicator, since `add_communicator` consumes the continuations
        // it is due.
        case record_type::kCommContinuation:
            fault(offset, record.type, "MPI_COMM_CNT record that continues no communicator record");
            break;
        default: break;
    }
}

void DefinitionsIndex::add_string(TraceReader& reader, const TraceRecord& record) {
    const uint64_t offset = offset_;
    const uint32_t id = record_u32_at(record, 0);
    const uint32_t pieces = record.body[4];
    std::string text;
    bool open = append_piece(text, record.body + 5, std::min<size_t>(record.length - 5u, kLeadingPiece));
    // A leading piece shorter than its maximum ends the text.
    if (record.length - 5u < kLeadingPiece) open = false;
    TraceRecord piece;
    // Runs through all announced pieces even when the text has ended, so that the next record
    // taken is not one of them.
    for (uint32_t k = 1; k <= pieces; ++k) {
        if (!next(reader, piece)) {
            fault(offset, record.type,
                  "string %" PRId32 " announces %u continuation records, but the file ends after %u",
                  static_cast<int32_t>(id), pieces, k - 1);
            break;
        }
        if (open && k <= kKeptPieces) {
            size_t length = std::min<size_t>(piece.length, kContinuationPiece);
            // A NUL or a piece shorter than 255 bytes closes the text, and later pieces add
            // nothing.
            open = append_piece(text, piece.body, length) && length == kContinuationPiece;
        }
    }
    // A text cut off by the end of the file is stored as far as it was read.
    strings_.try_emplace(id, std::move(text));
}

void DefinitionsIndex::add_communicator(TraceReader& reader, const TraceRecord& record, bool has_comm_flag) {
    const uint64_t offset = offset_;
    const uint32_t id = record_u32_at(record, 0);
    const uint32_t n_at = has_comm_flag ? 5 : 4;
    Communicator comm;
    comm.flag = has_comm_flag ? record.body[4] : 0;
    comm.byte_count = record_u32_at(record, n_at);
    const uint32_t start = n_at + 4;
    // With n = 300, a flag byte and a body of 255 bytes, 255 - 9 = 246 member bytes are here and
    // 54 are left for continuations.
    const size_t here = std::min<size_t>(comm.byte_count, record.length - start);
    comm.members.assign(record.body + start, record.body + start + here);
    uint64_t left = comm.byte_count - here;
    TraceRecord piece;
    while (left > 0) {
        if (!next(reader, piece)) {
            fault(offset, record.type,
                  "communicator %" PRId32 " lacks %" PRIu64 " member bytes at the end of the file",
                  static_cast<int32_t>(id), left);
            break;
        }
        if (piece.type != record_type::kCommContinuation) {
            fault(offset, record.type,
                  "communicator %" PRId32 " lacks %" PRIu64
                  " member bytes, but the next record (type %u at offset %" PRIu64 ") is no MPI_COMM_CNT record",
                  static_cast<int32_t>(id), left, piece.type, offset_);
            // This record belongs to the pass, not to the communicator, so it is handed back for
            // `next` to give again; dropping it would lose a definition.
            held_ = piece;
            held_offset_ = offset_;
            pending_ = true;
            break;
        }
        const size_t take = std::min<uint64_t>(left, piece.length);
        comm.members.insert(comm.members.end(), piece.body, piece.body + take);
        left -= take;
    }
    communicators_.try_emplace(id, std::move(comm));
}
