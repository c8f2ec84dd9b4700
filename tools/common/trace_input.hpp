// Opening a TRAVEX file for the companion tools: clear errors for files that
// cannot be read or are not TRAVEX files, and the facts about the file that
// decoding its records needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "record_io/trace_reader.hpp"
#include "record_io/record_catalogue.hpp"

struct TraceInput {
    std::unique_ptr<TraceReader> reader;
    uint64_t file_size = 0;
    DecodeContext context;
};

// Opens the file through the record reader, or ends the program with status 1
// and "<program>: <reason naming the path>" on standard error. Reads the file once to
// count its distinct metric ids and to recognise event files without location
// fields (first record a type-101 event of 12 + 8m bytes), then rewinds it.
// A metric count of 0 to 255 in `metrics` replaces the file's own (for event
// files whose metrics are defined in another file).
TraceInput open_trace_input(const char* program, const std::string& path, int metrics = -1);

// Where the complete records read so far end (the end of the header before
// any): bytes beyond it at the end of a listing are a cut-off record.
struct CompleteRecords {
    uint64_t end = kHeaderLength;
    void add(const TraceReader& reader, const TraceRecord& record) { end = reader.record_offset + 2 + record.length; }
};
