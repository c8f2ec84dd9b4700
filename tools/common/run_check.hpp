// Checking per-process TRAVEX files the way the merge will read them: one
// process's definitions and event files, or a whole run under a prefix (both
// layouts, the merge's file naming), read side by side as tasks of a task
// pool. Every fault found is reported, not only the first: a missing event
// file (the merge fails on it), a missing definitions file (a warning, as
// the merge gives: the definitions then come from the event file), byte
// orders and communicator forms that differ from those of process 0's event
// file, damaged records, event timestamps out of order, and ids that events
// use but the process's definitions do not define.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TaskPool;

struct CheckFault {
    std::string path;
    bool at_record = false;  // offset and type name a record
    uint64_t offset = 0;
    uint8_t type = 0;
    bool warning = false;  // does not fail the check
    std::string what;
};

// The definitions file of the process whose event file is `events_path`, by
// the merge's file naming (run.3.tvx: run.3.dfx; kivo_run/TVX/00003:
// kivo_run/DFX/00003); false for a name the merge does not derive.
bool definitions_file_beside(const std::string& events_path, std::string& definitions_path);

// "<path>: FAULT at offset <o> (type <t> <NAME>): <what>", "<path>: FAULT:
// <what>" for a whole file, "WARNING" instead of "FAULT" for a warning.
std::string format_fault(const CheckFault& fault);

struct CheckSummary {
    uint64_t files = 0;    // files read
    uint64_t records = 0;  // whole records read, definitions and events
    uint64_t events = 0;
    uint64_t errors = 0;    // faults, including those beyond the kept ones
    uint64_t warnings = 0;
    uint64_t unshown = 0;  // faults only counted (a file keeps its first 1000)
};

// Checks the run of `processes` processes whose files lie under `prefix`.
// Faults are appended in process order (for each process its definitions
// file, then its event file).
CheckSummary check_run(unsigned processes, const std::string& prefix, TaskPool& pool,
                       std::vector<CheckFault>& faults);

// Checks one process's files: `definitions_path` (empty: none, the
// definitions are read from the event file) and `events_path` (empty: a
// definitions file alone). A metric count of 0 to 255 in `metrics` replaces
// the one of the definitions. Partner ranks are not checked.
CheckSummary check_process_files(const std::string& definitions_path, const std::string& events_path, int metrics,
                                 std::vector<CheckFault>& faults);
