// Everything kept about one process of the measured run: its two readers, the
// tables that translate its local ids into global ids, the records held until
// their location is defined, and the values that correct its clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "merge/definitions/definitions_digest.hpp"
#include "merge/id_map.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_record.hpp"

// The TVX_MPI_WINEXIT events of an event-trace file, found where the file was
// read: their count, and for every metric count m the distinct communicator
// fields they hold after m metric values, as pairs (m << 32) | local
// communicator in order of first sight; or the error that ended the reading.
struct WindowExitSurvey {
    int32_t count = 0;
    std::vector<uint64_t> comms;
    std::string error;
};

// What a process's files gave where they were read, when that was elsewhere
// (by another rank of an MPI job) and its definitions reader holds an image
// of them in memory.
struct ReadElsewhere {
    // The image holds the definition-pass records only (definitions and
    // TVX_MPI_WINEXIT events, as the pass reads them from the file), the
    // n-th of them at record_offsets[n] of the file; otherwise it is the
    // file's contents after the header.
    bool records_only = false;
    std::vector<uint64_t> record_offsets;
    size_t records_read = 0;
    // The error the reading met after the image's last record, if any.
    std::string read_error;
    // The survey of the event-trace file, when one was made.
    bool surveyed = false;
    WindowExitSurvey window_exits;
    // A window-exit scan queued by the pass takes its findings from the
    // survey: this is then released once the scan is collected, and
    // otherwise once the pass is done with the process.
    bool scan_queued = false;
    // The digest of a whole file's image, made where it was read; null for
    // none. Dropped once the pass is done with the process.
    std::unique_ptr<DefinitionsDigest> digest;
};

struct ProcessInput {
    std::unique_ptr<TraceReader> event_reader;
    // The definitions file's reader; null when the process has none and its
    // definitions are read from the event-trace file, and once the
    // definitions pass is done with it.
    std::unique_ptr<TraceReader> own_definitions_reader;
    // The reader the definitions come from: own_definitions_reader or
    // event_reader; null once the definitions pass is done with its own.
    TraceReader* definitions_reader = nullptr;
    // The definitions file's name once its reader is gone, when its closing
    // is still to be reported (with the event-trace file's, at the end).
    std::string closed_definitions_path;

    IdMap string_map;  // -1 -> -1 (keep_none)
    IdMap location_map;
    IdMap file_map;  // -1 -> -1 (keep_none)
    IdMap region_map;
    IdMap call_site_map;
    IdMap comm_map;
    IdMap window_map;

    double offset0 = 0.0;
    double offset1 = 0.0;
    double ltime0 = 0.0;
    double ltime1 = 1.0;
    int32_t offset_count = 0;
    int32_t own_location_id = -1;

    // Null unless the process's files were read elsewhere.
    std::unique_ptr<ReadElsewhere> read_elsewhere;

    bool has_own_definitions() const { return definitions_reader != event_reader.get(); }
};

// A process without readers yet, its tables and clock values as a process's
// definitions start from.
std::unique_ptr<ProcessInput> new_process_input();

// Opens the process's definitions file (a missing one warns and falls back to
// the event-trace file) and its event-trace file (a missing one ends the run);
// `keep_limit` as for open_processes_files.
std::unique_ptr<ProcessInput> create_process_input(const std::string& prefix, unsigned process,
                                                   size_t keep_limit = 0);

// create_process_input in two steps, for opening processes side by side:
// the files opened without a word (in any thread), then the messages and the
// error of a missing event-trace file, in the caller's thread and order.
struct ProcessOpening {
    unsigned process = 0;
    ReaderOpening definitions;
    ReaderOpening events;
};
// Opens the files of processes first to last - 1 (see open_readers_quietly
// for `sharers`); event-trace files whose records take less than
// `keep_limit` bytes are read whole as they open (see open_readers_quietly).
std::vector<ProcessOpening> open_processes_files(const std::string& prefix, unsigned first, unsigned last,
                                                 size_t sharers, size_t keep_limit = 0);
std::unique_ptr<ProcessInput> finish_process_input(const std::string& prefix, ProcessOpening&& opening);
// Closes the definitions file's reader, of its own, without a word, once the
// definitions pass is done with it; destroy_process_input reports the
// closing as it would have closed it.
void close_definitions_reader(ProcessInput& input);
// Closes the readers (the definitions reader only when it is one of its own).
void destroy_process_input(std::unique_ptr<ProcessInput> input);
