#include "merge/definitions/merge_definitions.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "environment/progress_meter.hpp"
#include "merge/definitions/definitions_pass.hpp"
#include "merge/definitions/definitions_read_ahead.hpp"
#include "merge/merge_run.hpp"
#include "record_io/record_catalogue.hpp"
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

namespace {

// The file offset of the reader's next unread byte.
uint64_t next_byte_offset(const TraceReader& reader) { return reader.file_offset - (reader.end - reader.begin); }

// Stepping over the runs of records the read-ahead resolved (see
// definitions_resolution.hpp), in the order of the image.
class ResolvedRuns {
public:
    // The runs of the process's digest, when its reader holds the image the
    // digest was made from; none otherwise.
    ResolvedRuns(const DefinitionsPass& pass, const ProcessInput& process) {
        const bool image = !process.read_elsewhere || !process.read_elsewhere->records_only;
        if (pass.digest && image && process.definitions_reader) digest_ = pass.digest;
        // An image read elsewhere comes without the bytes of its runs.
        without_runs_ = process.read_elsewhere != nullptr;
        start_ = start_of(0);
    }

    // When the reader stands at the start of the next run: its translations
    // are entered, its bytes stepped over, and true returned.
    bool take(DefinitionsPass& pass, ProcessInput& process) {
        TraceReader& reader = *process.definitions_reader;
        const uint64_t at = next_byte_offset(reader);
        if (at < start_) return false;
        // (A run the reader has passed cannot be taken any more.)
        while (start_ < at) {
            if (without_runs_) lacking(reader);
            start_ = start_of(++next_);
        }
        if (start_ != at) return false;
        const DefinitionsDigest::ResolvedRun& run = digest_->runs[next_];
        if (run.end - run.begin > reader.end - reader.begin) {
            if (without_runs_) lacking(reader);
            start_ = start_of(++next_);
            return false;
        }
        enter_translations(process, digest_->resolved.data() + run.first, run.count);
        pass.local.strings_met += run.strings;
        pass.registry.resolved_records += run.records;
        reader.begin += static_cast<size_t>(run.end - run.begin);
        reader.record_offset = digest_->base + run.last_record;
        start_ = start_of(++next_);
        // The record after the next run, and that run's entries, are
        // fetched into the caches while the records up to it are handled.
        if (next_ < digest_->runs.size()) {
            const DefinitionsDigest::ResolvedRun& coming = digest_->runs[next_];
            if (coming.end - run.end < reader.end - reader.begin)
                __builtin_prefetch(reader.buffer.get() + reader.begin + (coming.end - run.end));
            __builtin_prefetch(digest_->resolved.data() + coming.first);
        }
        return true;
    }

private:
    // A run's translations, entered into the process's tables. (A loop of
    // its own: within the pass's loop its variables would live in memory.)
    [[gnu::noinline]] static void enter_translations(ProcessInput& process, const DefinitionsDigest::Resolved* entry,
                                                     uint32_t count) {
        for (const DefinitionsDigest::Resolved* end = entry + count; entry != end; ++entry) {
            IdMap& map = entry->type == record_type::kString   ? process.string_map
                         : entry->type == record_type::kFile   ? process.file_map
                         : entry->type == record_type::kRegion ? process.region_map
                                                               : process.call_site_map;
            if (entry->count == 1) {
                map.set(entry->local, entry->global);
                continue;
            }
            const uint32_t step = static_cast<uint32_t>(int32_t{entry->step});
            uint32_t global = entry->global;
            for (uint32_t local = entry->local, last = local + entry->count; local != last; ++local) {
                map.set(local, global);
                global += step;
            }
        }
    }

    // The records of a run the pass cannot step over are not in an image
    // that came without them.
    [[noreturn]] static void lacking(const TraceReader& reader) {
        error_exit("The image of %s file %s lacks records the merge reads", file_type_name(reader.path),
                   reader.path.c_str());
    }

    uint64_t start_of(size_t run) const {
        if (!digest_ || run >= digest_->runs.size()) return UINT64_MAX;
        return digest_->base + digest_->runs[run].begin;
    }

    const DefinitionsDigest* digest_ = nullptr;
    bool without_runs_ = false;
    size_t next_ = 0;
    uint64_t start_ = UINT64_MAX;  // file offset of run next_
};

// Fetches into the caches what the pass will read of a process read ahead,
// while it handles the process before: the records after each run of
// resolved records, which it reads (and nothing else has brought into this
// core's caches), and the runs' entries.
void fetch_ahead(const DefinitionsDigest* digest, const ProcessInput& process) {
    if (!digest || process.read_elsewhere || !process.definitions_reader) return;
    const TraceReader& reader = *process.definitions_reader;
    const uint8_t* image = reader.buffer.get() + reader.begin;
    const size_t size = reader.end - reader.begin;
    constexpr size_t kRunsFetched = 32;
    constexpr uint64_t kGapFetched = 512;  // bytes of each gap between runs
    auto fetch_gap = [&](uint64_t from, uint64_t to) {
        to = std::min<uint64_t>({to, from + kGapFetched, size});
        for (uint64_t at = from; at < to; at += 64) __builtin_prefetch(image + at);
    };
    const size_t runs = std::min(digest->runs.size(), kRunsFetched);
    uint64_t gap = 0;  // where the records before the next run start
    for (size_t r = 0; r < runs; ++r) {
        const DefinitionsDigest::ResolvedRun& run = digest->runs[r];
        fetch_gap(gap, run.begin + 1);
        gap = run.end;
        __builtin_prefetch(digest->resolved.data() + run.first);
    }
    fetch_gap(gap, size);
    // Communicator records, and the records after their continuations
    // (which the pass steps over).
    const size_t comms = std::min(digest->comms.size(), kRunsFetched);
    for (size_t c = 0; c < comms; ++c) {
        const DefinitionsDigest::Membership& comm = digest->comms[c];
        if (comm.offset >= size) break;
        // (The record's own length is not known here: the lines it may end
        // in are fetched.)
        __builtin_prefetch(image + comm.offset);
        for (uint64_t at = comm.offset + comm.span + 2; at < comm.offset + comm.span + 2 + 320 && at < size; at += 64)
            __builtin_prefetch(image + at);
    }
}

// The processes' definitions, unified in process order.
void unify_processes(DefinitionsPass& pass, MergeRun& run, ProgressMeter& progress, DefinitionsImageSource* images) {
    DefinitionsReadAhead read_ahead(run.processes, task_pool_of(run), pass.comm_flag_byte, run.first_process, images,
                                    pass.published.get());
    TraceRecord record;
    for (size_t p = 0; p < run.processes.size(); ++p) {
        pass.digest = read_ahead.wait_for(p);
        ProcessInput& process = *run.processes[p];
        pass.process = &process;
        pass.process_index = static_cast<uint32_t>(p);
        pass.local = ProcessPassState{};
        process.own_location_id = -1;
        follow_earlier_tables(pass, process, p > 0 ? run.processes[p - 1].get() : nullptr);
        if (p + 1 < run.processes.size()) fetch_ahead(read_ahead.digest_if_ready(p + 1), *run.processes[p + 1]);

        const TraceReader* const reader = process.definitions_reader;
        ResolvedRuns resolved(pass, process);
        for (;;) {
            if (resolved.take(pass, process)) continue;
            if (!next_definition_record(process, false, record)) break;
            // The records ahead are fetched into the caches while these are
            // handled: read ahead by other threads, they are in none of this
            // core's. (A fetch past the buffered bytes is harmless.)
            if (reader) __builtin_prefetch(reader->buffer.get() + reader->begin + kFetchAhead);
            if (RecordHandler handler = kDispatchTable[record.type]) handler(pass, record);
            if (record.type != kLocationScopedRecord) free_record(record);
        }
        close_out_process(pass);
        if (images) images->unified(p);
        progress.file_done(definitions_size(process));
        pass.digest = nullptr;
        // What came with an image from elsewhere goes with the process,
        // but for the survey a queued scan still reads.
        if (ReadElsewhere* elsewhere = process.read_elsewhere.get()) {
            if (elsewhere->scan_queued) elsewhere->digest.reset();
            else process.read_elsewhere.reset();
        }
        read_ahead.done_with(p);
        close_definitions_reader(process);
    }
    pass.process = nullptr;
}

}  // namespace

void merge_definitions(MergeRun& run, int32_t numnodes, LocalTables local_tables, DefinitionsImageSource* images) {
    DefinitionsPass pass(run, numnodes, communicators_have_flag_byte(run));
    pass.keep_local_tables = local_tables == LocalTables::kept;
    uint64_t definition_bytes = 0;
    for (const auto& process : run.processes) definition_bytes += definitions_size(*process);
    ProgressMeter progress = ProgressMeter::for_definitions(run.processes.size(), definition_bytes);

    if (task_pool_of(run).workers() > 0) pass.published = std::make_unique<PublishedDefinitions>();
    unify_processes(pass, run, progress, images);
    pass.published.reset();
    finalise_definitions(pass);
}
