// The merge as tvx_merge runs it, and the steps it is made of, for programs
// that run the merge in their own way (tvx_merge_mpi).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct MergeRun;

// Runs the tool with its command line and returns the exit status. Error exits
// end the process, unless set_error_exit_throws(true) is in effect, in which
// case they unwind to here and the status is returned. `held_descriptors`:
// descriptors the caller keeps open beside the standard streams for as long
// as the merge runs (an MPI library's), which the input pool leaves free.
int run_merge(int argc, char** argv, size_t held_descriptors = 0);

// The command line and the configuration, as the merge reads them.
struct MergeCommand {
    unsigned count = 0;       // processes
    std::string prefix;
    int32_t numnodes = -1;    // -1: not given
    std::string archive_path; // the experiment archive <prefix> names, or empty
    std::string output_name;  // the merged file
    bool clean = true;        // remove the inputs after a complete merge
};

// Loads the configuration and reads the command line; a bad one ends the run.
// False once --help or --version has been answered (exit status 0).
bool read_merge_command(int argc, char** argv, MergeCommand& command);
// Sizes the pool of input descriptors, `held_descriptors` left to the caller;
// ends the run when no input could be open.
void configure_input_descriptors(size_t held_descriptors);
// Opens processes first_process .. end_process - 1 and appends them to the
// run, with the messages and the error exit of opening them one by one. Their
// event-trace files are read whole as they open when the window-exit scans
// of a merge of `run_processes` processes (0: these) would keep them.
void open_processes(MergeRun& run, const std::string& prefix, unsigned first_process, unsigned end_process,
                    unsigned run_processes = 0);
// Ends the run when an input's byte order is not `flag`'s.
void check_byte_orders(const MergeRun& run, uint8_t flag);
// Ends the run when the merged file would replace one of the run's inputs.
void check_output_is_no_input(const MergeRun& run, const std::string& output_name);
// Creates the merged file (run.output) with its header in `flag`'s byte
// order; a failure ends the run.
void open_output(MergeRun& run, const std::string& output_name, uint8_t flag);
// Makes the merged file's directory entry durable; a failure ends the run.
void sync_directory_of(const std::string& output_name);
// Removes the inputs of processes 0 .. count - 1 (and the archive's
// directories), or says that they are left.
void clean_up(bool clean, const std::string& prefix, const std::string& archive_path, unsigned count);
// Removes the experiment archive's directory (once its internal directories
// are gone), if `archive_path` names one.
void remove_archive_directory(const std::string& archive_path);
// The new-handler of the merge: ends the run with the system's message.
void out_of_memory();
