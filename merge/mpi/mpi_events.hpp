// The events pass of a merge shared by the ranks of an MPI job.
//
// Each rank reads the event streams of its block of processes. The merge's
// order (the greatest key of its process so far, then the process number)
// lets the events be cut at any keys, so the ranks go in rounds: every round
// ends before a bound all ranks agree on (the first last-read event of any
// stream in that order), is cut into one slice per rank at keys chosen from
// samples of all ranks' events, and every rank sends each rank its events of
// that rank's slice. Rank s then merges slice s with the one-machine engine
// (its segments come in process order, since blocks follow rank order), and
// the slices, written one after the other at offsets the ranks add up, give
// the one-machine file.
//
// The one-sided communication handling runs on rank 0, over the window
// events of every slice in order: it needs only those events (and the
// regions each slice left its locations in), and it tells every rank which
// of its events are held and which released records go before which of its
// events.
//
// A NaN timestamp breaks the order the rounds rely on; a failure to read is
// reported where the one-by-one merge meets it, after the events before it
// are written, unless a NaN timestamp was read by then (the one-machine merge
// may have seen it first). In both of those cases the merge is not done here:
// the caller merges the events again with the one-machine engine on rank 0.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <string>

struct MergeRun;

struct CrossRankEvents {
    bool start_over = false;  // a NaN timestamp was read: nothing written counts
    bool failed = false;      // the run ends with an error (on rank 0: printed or in `error`)
    bool printed = false;     // rank 0 has printed the error already
    std::string error;        // on rank 0: the message of a read failure, to print
    uint64_t end = 0;         // offset after the last event written
    uint64_t events = 0;      // event records written, on every rank
    // This rank's traffic, for the benchmark.
    uint64_t bytes_read = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
};

// Merges the events of every rank's block (of `processes` in all) into
// `file` from `offset` on. Rank 0 holds run.output (for the one-sided
// communication handling's state); `block_bytes` sets the size of the
// streams' blocks (0: that of the one-machine merge of all processes).
CrossRankEvents merge_events_across_ranks(MergeRun& run, unsigned processes, MPI_File file, uint64_t offset,
                                          size_t block_bytes);
