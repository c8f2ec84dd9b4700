// One fuzz input exported in-process by tvx_export's reader.
//
// Input layout:
//   byte 0  bits 0-1  output format: 0 JSON, 1 gzip-compressed JSON, 2 and 3 SVG
//           bit 2     a time window: --from 1e-6 --to 3e-6
//           bit 3     only location 0
//           bit 4     big-endian header (else little-endian)
//           bit 5     the input carries its own 10-byte header
//   then the bytes of the trace file after its header.
//
// The export runs in a private scratch directory with error exits that
// return; afterwards the outcome is checked: a finished JSON export is strict
// JSON, a failed one left no output file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ExportFuzzOutcome {
    bool exported = false;  // the export completed
    std::string problem;    // empty, or the invariant the run broke
};

ExportFuzzOutcome run_export_fuzz_input(const uint8_t* data, size_t size);

// Strict JSON (RFC 8259) of a whole document: "" when valid, else what is wrong.
std::string json_fault(std::string_view text);
