#include "merge/definitions/merge_definitions.hpp"

#include <array>
#include <cstdio>

#include "environment/messages.hpp"
#include "environment/progress_meter.hpp"
#include "merge/definitions/definitions_pass.hpp"
#include "merge/definitions/definitions_read_ahead.hpp"
#include "merge/merge_run.hpp"
#include "record_io/trace_reader.hpp"

namespace {

// Record type -> handler; types without one are dropped.
constexpr std::array<RecordHandler, 256> make_dispatch_table() {
    std::array<RecordHandler, 256> table{};
    table[1] = handle_string;
    table[3] = handle_machine;
    table[4] = handle_node;
    table[5] = handle_process;
    table[6] = handle_thread;
    table[7] = handle_location;
    table[8] = handle_file;
    table[9] = handle_region;
    table[10] = handle_metric;
    table[11] = handle_communicator;
    table[12] = handle_clock_offset;
    table[15] = handle_call_site;
    table[16] = handle_comm_scoped;
    table[17] = handle_location_scoped;
    table[18] = handle_window;
    table[kWindowExitEvent] = handle_window_exit;
    return table;
}
constexpr std::array<RecordHandler, 256> kDispatchTable = make_dispatch_table();

// Bytes ahead of the next record whose cache line is fetched with each record.
constexpr size_t kFetchAhead = 512;

constexpr uint8_t kLocationScopedRecord = 17;  // kept by its handler, not released here

// Bytes of the file the process's definitions are read from.
uint64_t definitions_size(const ProcessInput& process) {
    return process.definitions_reader ? process.definitions_reader->file_size : 0;
}

}  // namespace

bool communicators_have_flag_byte(const MergeRun& run) {
    if (run.processes.empty() || !run.processes[0]->event_reader) return true;
    const TraceReader& reader = *run.processes[0]->event_reader;
    return reader.major_version * 1000 + reader.minor_version >= 1003;
}

namespace {

// After a read from the image of a process read elsewhere: the record's
// offset in its file, or at the image's end the error the reading met there.
bool read_from_image(ProcessInput& process, bool got) {
    ReadElsewhere& elsewhere = *process.read_elsewhere;
    if (!got) {
        if (!elsewhere.read_error.empty()) error_exit_text(elsewhere.read_error);
        return false;
    }
    if (elsewhere.records_only && elsewhere.records_read < elsewhere.record_offsets.size())
        process.definitions_reader->record_offset = elsewhere.record_offsets[elsewhere.records_read++];
    return true;
}

}  // namespace

bool next_definition_record(ProcessInput& process, bool from_event_file, TraceRecord& record) {
    TraceReader* reader = from_event_file ? process.event_reader.get() : process.definitions_reader;
    if (!reader) return false;
    const bool got = read_record_where(*reader, is_definition_pass_record, record);
    if (process.read_elsewhere && !from_event_file) [[unlikely]]
        return read_from_image(process, got);
    return got;
}

bool next_definition_record_in_place(ProcessInput& process, TraceRecord& record, const uint8_t*& body) {
    if (!process.definitions_reader) return false;
    const bool got = read_record_in_place(*process.definitions_reader, is_definition_pass_record, record, body);
    if (process.read_elsewhere) [[unlikely]]
        return read_from_image(process, got);
    return got;
}

void missing_fields(const DefinitionsPass& pass, const TraceRecord& record, uint32_t stored_end, uint32_t read_end) {
    if (record.length < stored_end) error_exit("Write beyond record boundaries.");
    char problem[64];
    std::snprintf(problem, sizeof problem, "body of %u bytes, %u needed", unsigned{record.length}, unsigned{read_end});
    damaged_definition(pass, record, problem);
}

void damaged_definition(const DefinitionsPass& pass, const TraceRecord& record, const char* problem) {
    malformed_record_exit(*pass.process->definitions_reader, record, problem);
}

void merge_definitions(MergeRun& run, int32_t numnodes, LocalTables local_tables, DefinitionsImageSource* images) {
    DefinitionsPass pass(run, numnodes, communicators_have_flag_byte(run));
    pass.keep_local_tables = local_tables == LocalTables::kept;
    uint64_t definition_bytes = 0;
    for (const auto& process : run.processes) definition_bytes += definitions_size(*process);
    ProgressMeter progress = ProgressMeter::for_definitions(run.processes.size(), definition_bytes);

    DefinitionsReadAhead read_ahead(run.processes, task_pool_of(run), pass.comm_flag_byte, run.first_process, images);
    TraceRecord record;
    for (size_t p = 0; p < run.processes.size(); ++p) {
        pass.digest = read_ahead.wait_for(p);
        ProcessInput& process = *run.processes[p];
        pass.process = &process;
        pass.process_index = static_cast<uint32_t>(p);
        pass.local = ProcessPassState{};
        process.own_location_id = -1;
        follow_earlier_tables(pass, process, p > 0 ? run.processes[p - 1].get() : nullptr);

        const TraceReader* const reader = process.definitions_reader;
        while (next_definition_record(process, false, record)) {
            // The records ahead are fetched into the caches while these are
            // handled: read ahead by other threads, they are in none of this
            // core's. (A fetch past the buffered bytes is harmless.)
            if (reader) __builtin_prefetch(reader->buffer.get() + reader->begin + kFetchAhead);
            if (RecordHandler handler = kDispatchTable[record.type]) handler(pass, record);
            if (record.type != kLocationScopedRecord) free_record(record);
        }
        close_out_process(pass);
        progress.file_done(definitions_size(process));
        pass.digest = nullptr;
        if (process.read_elsewhere) process.read_elsewhere->digest.reset();
        read_ahead.done_with(p);
        close_definitions_reader(process);
    }
    pass.process = nullptr;
    finalise_definitions(pass);
}
