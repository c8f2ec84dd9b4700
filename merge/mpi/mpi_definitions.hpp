// The opening of the inputs and the definitions pass of a merge run by the
// ranks of an MPI job, split by process.
//
// Every rank opens the files of its block of processes alone. The other
// ranks read their definitions into memory (whole-file images; for a process
// without a definitions file, the definition records of its event-trace
// file with their offsets) and scan their event-trace files for window
// exits; rank 0 takes the images in process order, a bounded window of them
// at a time, and unifies them with the one-machine pass, writing the
// definitions of the merged file. Then every rank gets the translation
// tables of its processes and the run-wide values the events pass reads.
//
// Messages come from rank 0 alone, in the one-machine order: the other ranks
// capture theirs and send them to rank 0, which prints them at their place.
// An error anywhere ends the function with ErrorExit{1} on every rank (error
// exits must throw: set_error_exit_throws(true)); no file is removed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "merge/mpi/mpi_job.hpp"
#include "merge/process_input.hpp"

struct MergeRun;
struct MergeCommand;

// Where the merged file's events begin.
struct MergedFileStart {
    uint8_t byte_order = 0;      // of the merged file (the first process's event-trace file's)
    uint64_t events_offset = 0;  // bytes of the header and the definitions
};

// Collective: every rank calls it with its own block (process_block). When it
// returns, on every rank, run.processes holds the rank's block (first_process
// = block.first), each process with its event reader open and positioned as
// after open_processes and with the translation state the events pass reads
// (location, region, call-site, communicator and window tables, clock
// corrections, own_location_id); run.registry holds the run-wide values the
// events pass reads (num_metrics, num_locations, process_locations,
// comm_members, comm_windows, num_windows); `start`, when given, is filled
// in. On rank 0, run.output is open with the header and every definition
// record written and flushed; on the others it is null. Rank 0 keeps the
// translation state of its own block only.
void distribute_definitions(MergeRun& run, const MergeCommand& command, const ProcessBlock& block,
                            MergedFileStart* start = nullptr);

// Collective: runs `step` on every rank, the messages of the other ranks
// captured; rank 0 prints them in rank order after its own, up to and with
// the first rank's whose step ended in an error exit. If any step did, every
// rank throws ErrorExit{1}.
void on_every_rank(const std::function<void()>& step);

// The translation state of processes, serialised for another rank (equal
// tables of different processes once), and read back into processes
// prepared as new_process_input() makes them.
std::string pack_translation_states(const std::vector<std::unique_ptr<ProcessInput>>& processes, size_t first,
                                    size_t end);
// Returns, per process, whether its definitions came from a file of its own.
std::vector<bool> unpack_translation_states(std::string_view bytes, ProcessInput* const* processes, size_t count);

// Point-to-point messages of any size, waited for without spinning.
void send_message(const std::string& bytes, int destination, int tag);
std::string receive_message(int source, int tag);
