// The state the record handlers of the definitions pass work on, and the
// helpers they share. Everything lives in one DefinitionsPass, a local of
// merge_definitions: the pass keeps no state outside it and the MergeRun.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "merge/definitions/definitions_digest.hpp"
#include "merge/definitions/published_definitions.hpp"
#include "merge/definitions/registry.hpp"
#include "merge/definitions/window_exit_scans.hpp"
#include "merge/merge_run.hpp"
#include "record_io/trace_record.hpp"
#include "record_io/trace_writer.hpp"


// State of the process being read, created when the pass starts the process
// and discarded by its close-out.
struct ProcessPassState {
    int32_t win_records = 0;  // TVX_MPI_WIN records met in its definitions
    // Membership (by its entry in Registry::comm_groups) -> communicator
    // records with that membership met so far.
    std::unordered_map<const CommIdList*, uint32_t> group_seen;
    // Global communicator -> window records on it met so far.
    std::unordered_map<uint32_t, uint32_t> windows_seen;
    // String and communicator records met so far.
    size_t strings_met = 0;
    size_t comms_met = 0;
    // Local location id -> location-scoped records held until that
    // location's record is merged, in the order they were met.
    std::map<uint32_t, std::vector<TraceRecord>> held_scoped;
};

struct DefinitionsPass {
    DefinitionsPass(MergeRun& merge_run, int32_t nodes, bool flag_byte)
        : registry(merge_run.registry),
          output(*merge_run.output),
          pool(task_pool_of(merge_run)),
          numnodes(nodes),
          comm_flag_byte(flag_byte),
          window_exit_scans(task_pool_of(merge_run), kept_scan_limit(merge_run.processes.size())) {}

    Registry& registry;
    TraceWriter& output;
    TaskPool& pool;
    int32_t numnodes;             // -1 when the command line gave none
    bool comm_flag_byte;          // communicator records carry the flag byte (format 1.3 on)
    bool keep_local_tables = false;  // see LocalTables

    ProcessInput* process = nullptr;  // the process being read
    uint32_t process_index = 0;
    ProcessPassState local;
    // The digest of the process's definitions file, or null.
    const DefinitionsDigest* digest = nullptr;

    // The digest's entry for the string or communicator record just read,
    // or null when the digest does not cover it; each record asks once.
    const DefinitionsDigest::Text* next_digested_string() {
        const size_t index = local.strings_met++;
        if (!digest || index >= digest->strings.size()) return nullptr;
        const DefinitionsDigest::Text& text = digest->strings[index];
        return digest->base + text.offset == process->definitions_reader->record_offset ? &text : nullptr;
    }
    const DefinitionsDigest::Membership* next_digested_comm() {
        const size_t index = local.comms_met++;
        if (!digest || index >= digest->comms.size()) return nullptr;
        const DefinitionsDigest::Membership& comm = digest->comms[index];
        return digest->base + comm.offset == process->definitions_reader->record_offset ? &comm : nullptr;
    }

    // The strings, files, regions and call sites unified so far, for the
    // images read ahead to be resolved against; null when nothing is read
    // ahead. The handlers enter each new definition.
    std::unique_ptr<PublishedDefinitions> published;

    // Buffers reused from record to record.
    std::string text;                        // assembled string text
    std::vector<TraceRecord> continuations;  // string continuation records
    std::vector<uint8_t> bit_vector;         // communicator membership being assembled
    std::string membership_key;

    // The translation tables of the processes closed out so far, each
    // distinct content once.
    IdMapSharing sharing;
    // The string and file translations of the process closed out last, for
    // the next process's to follow once its own are released.
    IdMap previous_strings;
    IdMap previous_files;

    // The window-exit scans of the processes read so far; joined when the
    // pass ends, however it ends.
    WindowExitScans window_exit_scans;
};

// The next record of the process's definitions reader (or, with
// from_event_file, of its event reader) that is a definition record or a
// TVX_MPI_WINEXIT event; every other event is passed over. False at the end
// of the file.
bool next_definition_record(ProcessInput& process, bool from_event_file, TraceRecord& record);
// The next record of the process's definitions, as read_record_in_place gives it.
bool next_definition_record_in_place(ProcessInput& process, TraceRecord& record, const uint8_t*& body);

// Ends the run when the body cannot hold the handler's fields: with "Write
// beyond record boundaries." when a field the handler stores (or would store,
// had the definition been new) lies outside it, otherwise, when a field that
// is only read does, as a damaged record of the definitions file. (The
// check is inline; missing_fields, called when it fails, ends the run.)
[[noreturn]] void missing_fields(const DefinitionsPass& pass, const TraceRecord& record, uint32_t stored_end,
                                 uint32_t read_end);
inline void require_fields(const DefinitionsPass& pass, const TraceRecord& record, uint32_t stored_end,
                           uint32_t read_end) {
    if (record.length < stored_end || record.length < read_end) [[unlikely]]
        missing_fields(pass, record, stored_end, read_end);
}

// Ends the run for a damaged record of the process's definitions file.
[[noreturn]] void damaged_definition(const DefinitionsPass& pass, const TraceRecord& record, const char* problem);

inline void write_definition(DefinitionsPass& pass, const TraceRecord& record) { write_record(pass.output, record); }

// Record handlers, one per record family.
using RecordHandler = void (*)(DefinitionsPass& pass, TraceRecord& record);

void handle_string(DefinitionsPass& pass, TraceRecord& record);          // type 1

void handle_machine(DefinitionsPass& pass, TraceRecord& record);         // type 3
void handle_node(DefinitionsPass& pass, TraceRecord& record);            // type 4
void handle_process(DefinitionsPass& pass, TraceRecord& record);         // type 5
void handle_thread(DefinitionsPass& pass, TraceRecord& record);          // type 6
void handle_location(DefinitionsPass& pass, TraceRecord& record);        // type 7

void handle_file(DefinitionsPass& pass, TraceRecord& record);            // type 8
void handle_region(DefinitionsPass& pass, TraceRecord& record);          // type 9
void handle_call_site(DefinitionsPass& pass, TraceRecord& record);       // type 15

void handle_metric(DefinitionsPass& pass, TraceRecord& record);          // type 10
void handle_clock_offset(DefinitionsPass& pass, TraceRecord& record);    // type 12

void handle_communicator(DefinitionsPass& pass, TraceRecord& record);    // type 11

void handle_comm_scoped(DefinitionsPass& pass, TraceRecord& record);     // type 16
void handle_location_scoped(DefinitionsPass& pass, TraceRecord& record); // type 17

void handle_window(DefinitionsPass& pass, TraceRecord& record);          // type 18
void handle_window_exit(DefinitionsPass& pass, TraceRecord& record);     // type 117

// Marks the communicator a TVX_MPI_WINEXIT event names; an event too short for
// its communicator field marks nothing.
void mark_window_exit(DefinitionsPass& pass, const TraceRecord& event);

// After the last definition record of the current process: the window-exit
// scan of its event-trace file, when it has a definitions file of its own
// with window records. (In verbose mode the scan runs at once, between its
// two messages; otherwise it runs beside the pass.)
void close_out_process(DefinitionsPass& pass);
// Before the process's first record: its translation tables follow those of
// the process before it (`previous`, null for the first), which processes of
// one run mostly repeat.
void follow_earlier_tables(DefinitionsPass& pass, ProcessInput& process, ProcessInput* previous);
// The close-out's last step: the tables the events pass reads are shared with
// equal ones of earlier processes, the others (string and file translations,
// held location-scoped records) released unless keep_local_tables is set.
void release_definition_tables(DefinitionsPass& pass, ProcessInput& process);
// After the last process: the marks of the remaining window-exit scans,
// queued communicators and windows, member locations, NUM_EVENT placeholder
// and end of definitions.
void finalise_definitions(DefinitionsPass& pass);
