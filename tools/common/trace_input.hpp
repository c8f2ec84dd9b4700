// Opening a TRAVEX file for the companion tools: clear errors for files that
// cannot be read or are not TRAVEX files, and the facts about the file that
// decoding its records needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "record_io/trace_reader.hpp"
#include "record_io/record_catalogue.hpp"

// What a TRAVEX file holds, told from its content: a merged trace has its
// NUM_EVENT record before its first event (only the merge writes one); of the
// per-process files, a definitions file holds no event, an event file does.
enum class TraceKind { Merged, Definitions, Events };
const char* trace_kind_name(TraceKind kind);

struct TraceInput {
    std::unique_ptr<TraceReader> reader;
    uint64_t file_size = 0;
    DecodeContext context;
    TraceKind kind = TraceKind::Definitions;
    bool has_first = false;  // the file holds a record
    uint8_t first_type = 0;  // type and body length of its first record
    uint16_t first_length = 0;
};

// Opens the file through the record reader, or ends the program with status 1
// and "<program>: <reason naming the path>" on standard error. Reads the
// definition records ahead of the first event (no further) to tell the kind
// of file and to count its distinct metric ids, then rewinds it. A metric
// count of 0 to 255 in `metrics` replaces the file's own.
TraceInput open_trace_input(const char* program, const std::string& path, int metrics = -1);

// Sets the metric count that places the fields behind metric values, and
// with it whether the events lack their location field: an event file whose
// first record is a region enter of 12 + 8m bytes is taken as such, the way
// the merge probes its event files.
void set_metric_count(TraceInput& input, uint8_t num_metrics);
bool events_lack_locations(bool has_first, uint8_t first_type, uint32_t first_length, uint8_t num_metrics);

// A reading buffer of at most `size` bytes, no larger than the file needs.
inline size_t buffer_size_for(const TraceReader& reader, size_t size) {
    return reader.file_size < size ? static_cast<size_t>(reader.file_size) + 64 : size;
}

// Where the complete records read so far end (the end of the header before
// any): bytes beyond it at the end of a listing are a cut-off record.
struct CompleteRecords {
    uint64_t end = kHeaderLength;
    void add(const TraceReader& reader, const TraceRecord& record) { end = reader.record_offset + 2 + record.length; }
};

// Ends the program with status 1 for a file that ends inside the record at
// `offset`: "<program>: '<path>': the file ends inside the record at offset
// <o> (type <t> <NAME>): <n> of its <m> bytes are present". Standard output
// is flushed first.
[[noreturn]] void cut_record_error(const char* program, const std::string& path, uint64_t offset, uint64_t file_size);
