// String records (type 1): unified by their exact text. A text longer than one
// record continues in the records that follow (their number is given at body
// offset 4); the handler reads those itself and writes them unchanged after a
// new string record.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "merge/definitions/definitions_pass.hpp"
#include "record_io/trace_reader.hpp"

namespace {

constexpr uint32_t kLeadingPieceOffset = 5;
constexpr size_t kLeadingPieceMax = 250;
constexpr size_t kContinuationPieceMax = 255;

// Appends the piece (up to its first NUL, at most `max` bytes) and tells
// whether the text goes on: only a piece of full length is continued by the
// next one.
bool append_piece(std::string& text, const uint8_t* bytes, size_t available, size_t max) {
    size_t limit = std::min(available, max);
    const void* nul = std::memchr(bytes, 0, limit);
    size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) : limit;
    text.append(reinterpret_cast<const char*>(bytes), length);
    return length == max;
}

// Continuation records are written unchanged after a new string. Records of
// the kinds the merged file's own structure is made of (communicator records
// and their continuations, NUM_EVENT, end of definitions, events) would break
// that structure there, so they cannot continue a string.
bool can_continue_string(uint8_t type) {
    return type != kCommRecord && type != kCommContinuation && type != kEndOfDefinitions &&
           type != kNumEventRecord && type < kFirstEventType;
}

}  // namespace

void handle_string(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 4, kLeadingPieceOffset);
    ProcessInput& process = *pass.process;
    Registry& registry = pass.registry;

    uint32_t local_id = record_u32_at(record, 0);
    uint32_t continuation_count = record_u8_at(record, 4);
    const TraceReader& reader = *process.definitions_reader;
    uint64_t record_offset = reader.record_offset;

    std::string& text = pass.text;
    text.clear();
    bool open = append_piece(text, record.body + kLeadingPieceOffset, record.length - kLeadingPieceOffset,
                             kLeadingPieceMax);

    std::vector<TraceRecord>& continuations = pass.continuations;
    continuations.resize(continuation_count);
    for (uint32_t k = 0; k < continuation_count; ++k) {
        TraceRecord& piece = continuations[k];
        if (!next_definition_record(process, false, piece)) {
            error_exit("The string record at offset %llu of %s file %s announces %u continuation records, "
                       "but the file ends after %u",
                       static_cast<unsigned long long>(record_offset), file_type_name(reader.path),
                       reader.path.c_str(), continuation_count, k);
        }
        if (!can_continue_string(piece.type))
            damaged_definition(pass, piece, "a record of this type cannot continue a string record");
        if (open) open = append_piece(text, piece.body, piece.length, kContinuationPieceMax);
    }

    uint32_t* memo = nullptr;
    if (local_id < Registry::kMemoLimit) {
        if (registry.string_memo.size() <= local_id) registry.string_memo.resize(size_t{local_id} + 1, 0);
        memo = &registry.string_memo[local_id];
        if (*memo != 0 && *registry.string_texts[*memo - 1] == text) {
            process.string_map.set(local_id, *memo - 1);
            return;
        }
    }
    auto known = registry.string_ids.find(std::string_view(text));
    if (known != registry.string_ids.end()) {
        process.string_map.set(local_id, known->second);
        if (memo) *memo = known->second + 1;
        return;
    }
    uint32_t global_id = registry.num_strings++;
    auto inserted = registry.string_ids.emplace(text, global_id).first;
    registry.string_texts.push_back(&inserted->first);
    if (memo) *memo = global_id + 1;
    process.string_map.set(local_id, global_id);
    record_put_u32(record, 0, global_id);
    write_definition(pass, record);
    for (const TraceRecord& piece : continuations) write_definition(pass, piece);
}
