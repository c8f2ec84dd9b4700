// The merge as the ranks of an MPI job run it, each with its block of the
// processes: the same arguments, configuration, messages (from rank 0 only,
// in the one-machine order), merged file and exit status as tvx_merge.
#pragma once

// Runs the merge on this rank and returns the exit status every rank agreed
// on. Error exits must unwind (set_error_exit_throws(true)).
int run_mpi_merge(int argc, char** argv);
