// String records (type 1): unified by their exact text. A text longer than one
// record continues in the records that follow (their number is given at body
// offset 4); the handler reads those itself and writes them unchanged after a
// new string record.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "merge/definitions/definitions_pass.hpp"
#include "record_io/trace_reader.hpp"

namespace {

// Puts the value in front of the remembered ids; those before `way` move
// back by one, over the one at `way` (the same value found again, or the
// oldest).
inline void remember_first(uint32_t* ways, size_t way, uint32_t value) {
    for (size_t k = way; k > 0; --k) ways[k] = ways[k - 1];
    ways[0] = value;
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

    // A text within one record is looked up where it lies; a longer one is
    // assembled from its pieces. Only a piece of full length is continued
    // by the next one.
    // A digested text comes with its length and hash.
    const DefinitionsDigest::Text* digested = pass.next_digested_string();
    const uint8_t* lead = record.body + kLeadingPieceOffset;
    const size_t lead_length =
        digested ? digested->lead_length
                 : piece_length(lead, std::min<size_t>(record.length - kLeadingPieceOffset, kLeadingPieceMax));
    std::string_view text(reinterpret_cast<const char*>(lead), lead_length);

    std::vector<TraceRecord>& continuations = pass.continuations;
    continuations.resize(continuation_count);
    if (continuation_count > 0) {
        std::string& assembled = pass.text;
        assembled.assign(text);
        bool open = lead_length == kLeadingPieceMax;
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
            if (open) {
                const size_t length = piece_length(piece.body, std::min<size_t>(piece.length, kContinuationPieceMax));
                assembled.append(reinterpret_cast<const char*>(piece.body), length);
                open = length == kContinuationPieceMax;
            }
        }
        text = assembled;
    }

    StringTable& strings = registry.strings;
    uint32_t* ways = nullptr;  // the remembered global ids (+ 1) of this local id
    constexpr size_t kWays = Registry::kStringMemoWays;
    if (local_id < Registry::kMemoLimit) {
        const size_t first = size_t{local_id} * kWays;
        if (registry.string_memo.size() < first + kWays) registry.string_memo.resize(first + kWays, 0);
        ways = &registry.string_memo[first];
        for (size_t way = 0; way < kWays && ways[way] != 0; ++way) {
            const uint32_t known = ways[way] - 1;
            if (!strings.text_is(known, text)) continue;
            process.string_map.set(local_id, known);
            remember_first(ways, way, known + 1);
            return;
        }
    }
    const uint64_t hash = digested ? digested->hash : hash_text(text);
    uint32_t global_id = strings.find(text, hash);
    const bool is_new = global_id == StringTable::kAbsent;
    if (is_new) {
        global_id = strings.add(text, hash);
        registry.num_strings = strings.size();
        if (pass.published) pass.published->add_string(text, hash, global_id);
    }
    if (ways) remember_first(ways, kWays - 1, global_id + 1);
    process.string_map.set(local_id, global_id);
    if (!is_new) return;
    record_put_u32(record, 0, global_id);
    write_definition(pass, record);
    for (const TraceRecord& piece : continuations) write_definition(pass, piece);
}
