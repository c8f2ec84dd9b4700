// tvx_merge_mpi <#files> <prefix> [<numnodes>], run as an MPI job
// (mpirun -n R tvx_merge_mpi ...): the same arguments, configuration,
// messages, merged file and exit status as tvx_merge.
//
// Every rank opens and reads the files of its block of processes for the
// definitions, which rank 0 unifies and writes (distribute_definitions). In
// this version rank 0 then merges the events of every process alone: the
// other ranks send the translation state they were given back to it, and it
// reads their event-trace files itself. Messages come from rank 0 alone, once,
// in the one-machine order; every rank ends with rank 0's exit status.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <mpi.h>

#include "environment/configuration.hpp"
#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "environment/progress_meter.hpp"
#include "environment/task_pool.hpp"
#include "merge/driver.hpp"
#include "merge/events/merge_events.hpp"
#include "merge/merge_run.hpp"
#include "merge/mpi/mpi_definitions.hpp"
#include "merge/mpi/mpi_job.hpp"
#include "record_io/trace_reader.hpp"

namespace {

constexpr int kStatesBackTag = 7201;

// With TVX_MPI_PHASE_LOG set (by measurements), each rank appends to
// <value>.<rank> what the opening and the definitions took on it: seconds,
// the bytes it read (rchar and read_bytes of /proc/self/io) and its peak
// resident memory so far.
void log_definitions_phase(int rank, double seconds) {
    const char* log = std::getenv("TVX_MPI_PHASE_LOG");
    if (!log || !*log) return;
    unsigned long long rchar = 0, read_bytes = 0, peak_kib = 0;
    if (std::FILE* io = std::fopen("/proc/self/io", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, io)) {
            std::sscanf(line, "rchar: %llu", &rchar);
            std::sscanf(line, "read_bytes: %llu", &read_bytes);
        }
        std::fclose(io);
    }
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, status)) std::sscanf(line, "VmHWM: %llu", &peak_kib);
        std::fclose(status);
    }
    const std::string path = std::string(log) + "." + std::to_string(rank);
    if (std::FILE* out = std::fopen(path.c_str(), "a")) {
        std::fprintf(out, "rank %d seconds %.3f rchar %llu read_bytes %llu peak_kib %llu\n", rank, seconds, rchar,
                     read_bytes, peak_kib);
        std::fclose(out);
    }
}

void flush_output(void* context) { writer_flush_quietly(*static_cast<TraceWriter*>(context)); }

// A process of another rank on rank 0, for its events: the translation state
// that rank was given and a reader of its event-trace file (its definitions
// file, when it had one, is only named, for the message of its closing).
std::unique_ptr<ProcessInput> events_input(const std::string& prefix, unsigned process) {
    auto input = new_process_input();
    const std::string name = process_file_name(kEventTraceFile, prefix, process);
    input->event_reader = open_reader_quietly(name).reader;
    if (!input->event_reader) error_exit("Cannot open %s file \"%s\"", file_type_name(name), name.c_str());
    input->definitions_reader = input->event_reader.get();
    return input;
}

// Rank 0 merges the events of the whole run.
void merge_all_events(MergeRun& run, const MergeCommand& command, int ranks) {
    // Every rank's states are taken before anything may fail here.
    std::vector<std::string> states(static_cast<size_t>(ranks));
    for (int rank = 1; rank < ranks; ++rank) states[static_cast<size_t>(rank)] = receive_message(rank, kStatesBackTag);
    for (int rank = 1; rank < ranks; ++rank) {
        const ProcessBlock block = process_block(command.count, ranks, rank);
        std::vector<ProcessInput*> inputs;
        for (unsigned p = block.first; p < block.end; ++p) {
            run.processes.push_back(events_input(command.prefix, p));
            inputs.push_back(run.processes.back().get());
        }
        const std::vector<bool> own =
            unpack_translation_states(states[static_cast<size_t>(rank)], inputs.data(), inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (!own[i]) continue;
            auto named = std::make_unique<TraceReader>();
            named->path = process_file_name(kDefinitionsFile, command.prefix, block.first + static_cast<unsigned>(i));
            inputs[i]->own_definitions_reader = std::move(named);
            inputs[i]->definitions_reader = inputs[i]->own_definitions_reader.get();
        }
    }
    run.first_process = 0;
    set_message_flush_hook(flush_output, run.output.get());
    merge_events(run);
}

int run_job(int argc, char** argv, int rank, int ranks) {
    // Rank 0 alone answers --help and --version and reports a bad command
    // line; the others read the same one once it is good.
    MergeCommand command;
    int go = 1;
    if (rank == 0) {
        try {
            go = read_merge_command(argc, argv, command) ? 1 : 0;
        } catch (const ErrorExit&) {
            go = -1;
        }
    }
    MPI_Bcast(&go, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (go <= 0) return go == 0 ? 0 : 1;
    if (rank != 0) {
        std::string ignored;
        set_message_capture(&ignored);
        read_merge_command(argc, argv, command);
        set_message_capture(nullptr);
    }
    const double started = progress_clock();

    MergeRun run;
    on_every_rank([&] {
        configure_input_descriptors(held_descriptors());
        run.pool = &run_pool();
    });
    run.vt_mode = tvx_vt_mode != 0;
    const double definitions_started = progress_clock();
    distribute_definitions(run, command, process_block(command.count, ranks, rank));
    log_definitions_phase(rank, progress_clock() - definitions_started);

    if (rank != 0) {
        send_message(pack_translation_states(run.processes, 0, run.processes.size()), 0, kStatesBackTag);
        // Rank 0 closes every file in its messages.
        std::string ignored;
        set_message_capture(&ignored);
        for (auto& input : run.processes) destroy_process_input(std::move(input));
        set_message_capture(nullptr);
        return 0;
    }
    merge_all_events(run, command, ranks);
    const uint64_t events = run.output->event_count;
    const uint64_t bytes = writer_position(*run.output);
    close_writer(std::move(run.output), command.clean);
    set_message_flush_hook(nullptr, nullptr);
    if (command.clean) sync_directory_of(command.output_name);
    for (auto& input : run.processes) destroy_process_input(std::move(input));
    run.processes.clear();
    clean_up(command.clean, command.prefix, command.archive_path, command.count);
    print_run_summary(file_type_name(command.output_name), command.output_name.c_str(), events, command.count, bytes,
                      progress_clock() - started);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rank = start_job(argc, argv);
    int ranks = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    startup_configuration();
    // An error exit unwinds to here, so that this rank still tells the others
    // and leaves the job in order.
    set_error_exit_throws(true);
    std::set_new_handler(out_of_memory);
    signal(SIGXFSZ, SIG_IGN);
    int status = 0;
    try {
        status = run_job(argc, argv, rank, ranks);
    } catch (const ErrorExit& exit) {
        status = exit.status;
    }
    status = share_exit_status(rank == 0 ? status : 0);
    end_job();
    return status;
}
