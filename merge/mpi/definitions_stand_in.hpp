// The opening and the definitions pass of a merge shared by the ranks of an
// MPI job.
#pragma once

#include "merge/mpi/mpi_job.hpp"

struct MergeRun;
struct MergeCommand;

// Opens the processes and runs the definitions pass. On return, on every
// rank: run.processes holds the rank's block (run.first_process =
// block.first) with their event readers open and the translations the
// events pass reads; run.registry holds the run-wide values the events pass
// reads. Rank 0 has run.output open, the header and the definitions written
// and flushed; the other ranks have no output. Messages come from rank 0
// only. An error ends the run on every rank alike.
void distribute_definitions(MergeRun& run, const MergeCommand& command, const ProcessBlock& block);
