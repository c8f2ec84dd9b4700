// Window records (TVX_MPI_WIN, type 18): the s-th window on a global
// communicator in one process is the same global window as the s-th on it in
// every other process; new windows are queued and written after the last
// process. Window-exit events (TVX_MPI_WINEXIT, type 117) mark the
// communicator they name, which sets the flag byte of its record; those of an
// event-trace file read apart from the definitions are found by the scans of
// window_exit_scans.cpp.

#include "merge/definitions/definitions_pass.hpp"

// Body: local window id, local communicator id, further bytes.
void handle_window(DefinitionsPass& pass, TraceRecord& record) {
    if (pass.local.win_records < INT32_MAX) ++pass.local.win_records;
    if (record.length < 8) damaged_definition(pass, record, "window record shorter than 8 bytes");
    ProcessInput& process = *pass.process;
    Registry& registry = pass.registry;

    uint32_t local_window = record_u32_at(record, 0);
    uint32_t comm = process.comm_map.translate(record_u32_at(record, 4));
    uint32_t seen = ++pass.local.windows_seen[comm];
    std::vector<uint32_t>& windows = registry.comm_windows[comm];
    if (windows.size() >= seen) {
        process.window_map.set(local_window, windows[seen - 1]);
        return;
    }
    uint32_t global_id = registry.num_windows++;
    windows.push_back(global_id);
    process.window_map.set(local_window, global_id);
    record_put_u32(record, 0, global_id);
    record_put_u32(record, 4, comm);
    registry.pending_windows.push_back(copy_record(record));
}

void handle_window_exit(DefinitionsPass& pass, TraceRecord& record) { mark_window_exit(pass, record); }

// The communicator field follows the location, the timestamp, the metric
// values of the current metric count and the window id.
void mark_window_exit(DefinitionsPass& pass, const TraceRecord& event) {
    uint32_t offset = 16 + 8 * uint32_t{pass.registry.num_metrics};
    if (offset + 4 > event.length) return;
    uint32_t comm = pass.process->comm_map.translate(record_u32_at(event, offset));
    std::vector<uint8_t>& marks = pass.registry.winexit_comms;
    if (marks.size() <= comm) marks.resize(size_t{comm} + 1, 0);
    marks[comm] = 1;
}
