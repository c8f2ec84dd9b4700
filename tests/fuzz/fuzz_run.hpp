// One fuzz input turned into a small measured run and merged in-process.
//
// Input layout:
//   byte 0  bits 0-1  number of processes: 1 + (value mod 3)
//           bit 2     big-endian files (else little-endian)
//           bit 3     headers of version 1.2 (communicator records without
//                     their flag byte; else version 1.4)
//           bits 4-6  process 0, 1, 2 has a definitions file of its own
//           bit 7     every file segment carries its own 10-byte header
//                     (else the harness writes a valid one in front)
//   byte 1  bits 0-4  metric count: that many metric records (ids 0, 1, ...)
//                     open process 0's definitions
//           bit 5     a node count of 4 on the command line
//           bit 6     VAMPIR-compatibility mode (TVX_VT_MODE=1)
//           bit 7     verbose messages (TVX_VERBOSE=1)
//   then the file contents, in the order definitions 0 (when present), event
//   trace 0, definitions 1, event trace 1, ..., separated by kFuzzSeparator.
//   Files without a segment are empty (a header only); segments beyond the
//   last file are ignored.
//
// Files are written as run.<p>.dfx / run.<p>.tvx in a private scratch
// directory, the merge runs there with clean-up off and error exits that
// return, and the merged file and the inputs are then checked. The companion
// tools' readers (the definitions index, the per-process check and the run
// check) then read the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr char kFuzzSeparator[] = "##FILE##";
inline constexpr size_t kFuzzSeparatorLength = sizeof kFuzzSeparator - 1;

struct FuzzOutcome {
    int status = -1;      // what the merge returned
    std::string problem;  // empty, or the invariant the run broke
};

// Runs the input; never ends the process for anything the merge does.
FuzzOutcome run_fuzz_input(const uint8_t* data, size_t size);

// The fuzzer's view: the status, after aborting on a broken invariant.
int fuzz_one_input(const uint8_t* data, size_t size);

// Composes an input from its parts (used by the seed generator and tests).
struct FuzzRun {
    uint8_t control = 0;
    uint8_t options = 0;
    std::vector<std::vector<uint8_t>> segments;  // record bytes, without headers
};
std::vector<uint8_t> encode_fuzz_run(const FuzzRun& run);
