// Opening a TRAVEX file for the companion tools: clear errors for files that
// cannot be read or are not TRAVEX files, and the facts about the file that
// decoding its records needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "record_io/trace_reader.hpp"
#include "tools/common/record_catalog.hpp"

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

// Where the records of the file end: the offset after the last complete
// record, given the offset and body length of the last record read (or 10
// when none was read).
inline uint64_t end_of_records(bool any, uint64_t last_offset, uint32_t last_length) {
    return any ? last_offset + 2 + last_length : kHeaderLength;
}
