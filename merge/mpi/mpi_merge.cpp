#include "merge/mpi/mpi_merge.hpp"

#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "environment/configuration.hpp"
#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "environment/progress_meter.hpp"
#include "environment/task_pool.hpp"
#include "merge/definitions/merge_definitions.hpp"
#include "merge/driver.hpp"
#include "merge/events/merge_events.hpp"
#include "merge/merge_run.hpp"
#include "merge/mpi/mpi_definitions.hpp"
#include "merge/mpi/mpi_events.hpp"
#include "merge/mpi/mpi_job.hpp"
#include "merge/process_input.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"

namespace {

// File-system hints for the parallel writing of the merged file, as
// key=value pairs separated by commas (striping_factor=16,striping_unit=4194304
// on Lustre, for one); keys the library does not know are ignored by it.
constexpr char kInfoVariable[] = "TVX_MPI_INFO";
// Written bytes per block of every stream: small blocks make small rounds
// (for tests, so that epochs span rounds and ranks); 0 or unset: the engine's.
constexpr char kBlockVariable[] = "TVX_MPI_BLOCK_BYTES";

// An entry that is no key=value pair, or whose key or value is too long for
// the library, is passed over with a warning (from rank 0 alone: the others'
// messages are dropped by the caller).
MPI_Info file_hints() {
    MPI_Info info = MPI_INFO_NULL;
    const char* text = std::getenv(kInfoVariable);
    if (!text || !*text) return info;
    MPI_Info_create(&info);
    std::string all = text;
    size_t at = 0;
    while (at <= all.size()) {
        const size_t comma = std::min(all.find(',', at), all.size());
        const std::string pair = all.substr(at, comma - at);
        at = comma + 1;
        if (pair.empty()) continue;
        const size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0 || equals >= static_cast<size_t>(MPI_MAX_INFO_KEY) ||
            pair.size() - equals - 1 >= static_cast<size_t>(MPI_MAX_INFO_VAL)) {
            warning_message("Ignoring \"%s\" in %s: key=value expected, the key shorter than %d and the value "
                            "shorter than %d characters",
                            pair.c_str(), kInfoVariable, MPI_MAX_INFO_KEY, MPI_MAX_INFO_VAL);
            continue;
        }
        MPI_Info_set(info, pair.substr(0, equals).c_str(), pair.substr(equals + 1).c_str());
    }
    return info;
}

// A file into which rank 0 writes, after a complete merge, a line per rank
// (for the benchmark): the rank; its peak resident memory and its resident
// memory when the events pass began, in KiB; the bytes it read from files in
// all and in the events pass; the event bytes the events pass took from its
// streams; the bytes it sent to and received from the ranks; the
// microseconds of the definitions (from the start) and of the events pass.
constexpr char kStatisticsVariable[] = "TVX_MPI_STATISTICS";

// The bytes this process has read through read calls so far.
unsigned long long bytes_read_so_far() {
    unsigned long long bytes = 0;
    if (std::FILE* io = std::fopen("/proc/self/io", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, io)) {
            if (std::sscanf(line, "rchar: %llu", &bytes) == 1) break;
        }
        std::fclose(io);
    }
    return bytes;
}

// A value in KiB of /proc/self/status ("VmHWM:", "VmRSS:").
unsigned long long status_kib(const char* key) {
    unsigned long long kib = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[128];
        const size_t length = std::strlen(key);
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, key, length) == 0) {
                kib = std::strtoull(line + length, nullptr, 10);
                break;
            }
        }
        std::fclose(status);
    }
    return kib;
}

struct Statistics {
    unsigned long long read_before_events = 0;
    unsigned long long resident_before_events = 0;  // KiB
    double definitions_seconds = 0.0;
    double events_seconds = 0.0;
};

void write_statistics(const CrossRankEvents& events, const Statistics& statistics, int rank, int ranks) {
    const char* path = std::getenv(kStatisticsVariable);
    if (!path || !*path) return;
    constexpr int kValues = 9;
    const unsigned long long read = bytes_read_so_far();
    const unsigned long long read_before_events = statistics.read_before_events;
    const double definitions_seconds = statistics.definitions_seconds;
    const double events_seconds = statistics.events_seconds;
    unsigned long long mine[kValues] = {status_kib("VmHWM:"),
                                        statistics.resident_before_events,
                                        read,
                                        read - read_before_events,
                                        events.bytes_read,
                                        events.bytes_sent,
                                        events.bytes_received,
                                        static_cast<unsigned long long>(definitions_seconds * 1e6),
                                        static_cast<unsigned long long>(events_seconds * 1e6)};
    std::vector<unsigned long long> all(kValues * static_cast<size_t>(ranks));
    MPI_Gather(mine, kValues, MPI_UNSIGNED_LONG_LONG, all.data(), kValues, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
    if (rank != 0) return;
    if (std::FILE* out = std::fopen(path, "w")) {
        for (int r = 0; r < ranks; ++r) {
            const unsigned long long* v = all.data() + kValues * r;
            std::fprintf(out, "%d", r);
            for (int i = 0; i < kValues; ++i) std::fprintf(out, " %llu", v[i]);
            std::fprintf(out, "\n");
        }
        std::fclose(out);
    }
}

size_t block_bytes() {
    const char* text = std::getenv(kBlockVariable);
    return text ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : 0;
}


// Runs `step` on this rank; its error exit becomes the status 1.
template <class Step>
int status_of(Step&& step) {
    try {
        step();
        return 0;
    } catch (const ErrorExit& exit) {
        return exit.status;
    }
}

// A failure the ranks cannot agree on (in the middle of an exchange): this
// rank's message goes out, and the job ends.
[[noreturn]] void end_job_with(int rank) {
    if (rank != 0) print_to_job_stream(take_captured_messages());
    abort_job();
}

// The events merged (again, from their beginning) by the one-machine engine
// on rank 0, after a NaN timestamp or for a verbose run: it reopens every
// process and runs the definitions pass again (silenced: its messages were
// given) for the translations of every process.
uint64_t merge_events_on_first_rank(MergeRun& run, const MergeCommand& command, uint64_t offset,
                                    uint64_t events_before) {
    MergeRun full;
    full.pool = run.pool;
    full.vt_mode = run.vt_mode;
    {
        SilencedMessages silenced;
        full.processes.reserve(command.count);
        open_processes(full, command.prefix, 0, command.count);
        full.output = open_writer("/dev/null", run.output->byte_order);
        if (!full.output) error_exit("Cannot create %s file \"%s\"", file_type_name("/dev/null"), "/dev/null");
        merge_definitions(full, command.numnodes);
    }
    full.output = std::move(run.output);
    writer_rewind(*full.output, offset, events_before);
    {
        MessageFlushHook hook(*full.output);
        merge_events(full);
    }
    run.output = std::move(full.output);
    SilencedMessages silenced;
    for (auto& input : full.processes) destroy_process_input(std::move(input));
    return run.output->event_count;
}

// Removes this rank's files of the type; rank 0 gives every rank's messages
// in process order and then removes the archive's internal directory.
void remove_files(int type_id, const MergeCommand& command, const ProcessBlock& block, int rank) {
    remove_process_file_range(type_id, command.prefix, block.first, block.end);
    print_messages_in_rank_order();
    if (rank == 0 && archive_component(command.prefix)) {
        set_archive_dir(command.prefix);
        remove_internal_dir(type_id);
    }
}

}  // namespace

int run_mpi_merge(int argc, char** argv) {
    const int rank = job_rank();
    const int ranks = job_ranks();
    // Ranks that run on the same CPUs divide them among their pools.
    set_cpu_sharers(ranks_sharing_cpus());

    // Every rank reads the command line alike, so every rank meets the same
    // errors there; the definitions pass ends alike on every rank. Rank 0
    // alone is heard.
    MergeCommand command;
    MergeRun run;
    ProcessBlock block;
    bool go = false;
    double started = 0.0;
    int status = status_of([&] {
        go = read_merge_command(argc, argv, command);
        if (!go) return;
        started = progress_clock();
        configure_input_descriptors(held_descriptors());
        block = process_block(command.count, ranks, rank);
        // The MPI library's threads already share the descriptor table:
        // grown at once, it waits for the kernel once, not at every doubling.
        reader_pool_grow_table(2 * size_t{block.end - block.first});
        run.pool = &run_pool();
        run.vt_mode = tvx_vt_mode != 0;
        distribute_definitions(run, command, block);
    });
    if (rank != 0) take_captured_messages();
    status = agree_on_status(status);
    if (status != 0 || !go) return status;
    Statistics statistics;
    const double definitions_end = progress_clock();
    statistics.definitions_seconds = definitions_end - started;
    statistics.read_before_events = bytes_read_so_far();
    statistics.resident_before_events = status_kib("VmRSS:");

    // Where the events begin, and what rank 0's writer holds.
    struct Start {
        uint64_t offset;
        uint64_t events;
    } start{0, 0};
    if (rank == 0) start = {writer_position(*run.output), run.output->event_count};
    MPI_Bcast(&start, sizeof start, MPI_BYTE, 0, MPI_COMM_WORLD);

    MPI_File file = MPI_FILE_NULL;
    MPI_Info info = file_hints();
    if (rank != 0) take_captured_messages();
    const int opened = MPI_File_open(MPI_COMM_WORLD, command.output_name.c_str(), MPI_MODE_WRONLY, info, &file);
    if (info != MPI_INFO_NULL) MPI_Info_free(&info);
    status = status_of([&] {
        if (opened == MPI_SUCCESS) return;
        char text[MPI_MAX_ERROR_STRING];
        int length = 0;
        MPI_Error_string(opened, text, &length);
        error_exit("Cannot open %s file %s for writing in parallel: %s", file_type_name(command.output_name),
                   command.output_name.c_str(), text);
    });
    if (agree_on_status(status) != 0) {
        if (file != MPI_FILE_NULL) MPI_File_close(&file);
        return 1;
    }

    // A verbose run's window messages come in the order of the one-machine
    // merge on one thread: such a run is merged by the one-machine engine on
    // rank 0 from the start.
    CrossRankEvents events;
    events.start_over = verbose_enabled();
    try {
        if (!events.start_over) events = merge_events_across_ranks(run, command.count, file, start.offset, block_bytes());
    } catch (const ErrorExit&) {
        end_job_with(rank);
    }
    statistics.events_seconds = progress_clock() - definitions_end;
    // Before any input may be removed, the merged file is on stable storage.
    bool durable = true;
    if (!events.start_over && !events.failed && command.clean) {
        int failed = MPI_File_sync(file) != MPI_SUCCESS, any = 0;
        MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        durable = any == 0;
    }
    MPI_File_close(&file);

    uint64_t event_count = start.events + events.events;
    uint64_t bytes = events.end;
    status = status_of([&] {
        if (rank != 0) return;
        if (events.start_over) {
            event_count = merge_events_on_first_rank(run, command, start.offset, start.events);
            bytes = writer_position(*run.output);
        } else if (events.failed) {
            if (!events.printed) error_exit_text(events.error);
            throw ErrorExit{1};
        } else if (!durable) {
            error_exit("Cannot write %s file %s: the MPI library could not bring it to stable storage",
                       file_type_name(command.output_name), command.output_name.c_str());
        } else {
            writer_rewind(*run.output, bytes, event_count);
        }
        close_writer(std::move(run.output), command.clean);
        if (command.clean) sync_directory_of(command.output_name);
    });
    if (rank != 0) take_captured_messages();
    status = agree_on_status(status);
    if (status != 0) return status;

    // The inputs close in process order, then go (or are said to be left).
    for (auto& input : run.processes) destroy_process_input(std::move(input));
    run.processes.clear();
    print_messages_in_rank_order();
    if (command.clean) {
        remove_files(kDefinitionsFile, command, block, rank);
        remove_files(kEventTraceFile, command, block, rank);
        if (rank == 0) remove_archive_directory(command.archive_path);
    } else if (rank == 0) {
        clean_up(false, command.prefix, command.archive_path, command.count);
    }
    write_statistics(events, statistics, rank, ranks);
    if (rank == 0) {
        print_run_summary(file_type_name(command.output_name), command.output_name.c_str(), event_count,
                          command.count, bytes, progress_clock() - started);
    }
    return 0;
}
