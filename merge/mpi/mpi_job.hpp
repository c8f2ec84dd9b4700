// The MPI side of tvx_merge_mpi: what the ranks of the job share with each
// other. Only the thread that called main calls into MPI; the task pool's
// workers never do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Starts MPI for the job; returns this process's rank.
int start_job(int& argc, char**& argv);
// This process's rank, and the number of ranks of the job.
int job_rank();
int job_ranks();
// The ranks on this rank's machine that may run on any of its CPUs, itself
// included (at least 1). Collective: every rank calls it.
size_t ranks_sharing_cpus();

// Descriptors this process holds open beside the standard streams (after
// start_job, the MPI library's), with room for the few more the library may
// open while the job runs.
size_t held_descriptors();

// Every rank learns the highest of the ranks' statuses (0: success). The
// ranks that wait for the others sleep between looks at the request instead
// of spinning in MPI, so that they take no processor time from the ranks
// that work on the same machine.
int agree_on_status(int status);

// Ends MPI for this rank.
void end_job();
// Ends the whole job at once with status 1 (after a failure that the ranks
// could not agree on).
[[noreturn]] void abort_job();

// Messages of the ranks other than 0. Those ranks print into a memory file
// instead of the standard error stream (and print nothing on standard
// output); what a step of theirs printed is then either handed to rank 0,
// which prints it where the one-machine merge would, or dropped.
void capture_messages();
// What this rank printed since the last call (and forgets it).
std::string take_captured_messages();
// Rank 0 prints what every rank printed since the last call, in rank order
// (its own lines have already been printed).
void print_messages_in_rank_order();
// Writes a line to the standard error stream the rank was started with.
void print_to_job_stream(const std::string& text);

// While one of these lives, this rank's messages are dropped: for steps done
// only to rebuild state, whose messages are given elsewhere.
class SilencedMessages {
public:
    SilencedMessages();
    ~SilencedMessages();
    SilencedMessages(const SilencedMessages&) = delete;
    SilencedMessages& operator=(const SilencedMessages&) = delete;

private:
    int saved_ = -1;
};

// The rank's share of the processes: first .. end - 1. Blocks are contiguous
// and follow the ranks (process order is rank order). Rank 0 unifies every
// rank's definitions and handles every rank's one-sided communication
// besides its own block, so its block is smaller: a share of
// max(1/4, 1 - (ranks - 1) / 10) of what an even split gives, never fewer
// than one process (while there are any). The other ranks share the rest,
// their sizes differing by at most one, the larger ones first; none takes
// more than 1.1 times an even split's share. A rank beyond the process count
// gets an empty block.
struct ProcessBlock {
    unsigned first = 0, end = 0;
};
inline ProcessBlock process_block(unsigned count, int ranks, int rank) {
    if (ranks <= 0 || rank < 0 || rank >= ranks) return {};
    // In twentieths of an even share.
    const uint64_t others = static_cast<uint64_t>(ranks) - 1;
    const uint64_t first_weight = std::max<uint64_t>(5, 20 - std::min<uint64_t>(2 * others, 15));
    uint64_t own = uint64_t{count} * first_weight / (first_weight + 20 * others);
    if (own == 0 && count > 0) own = 1;
    if (others == 0) own = count;
    if (rank == 0) return {0, static_cast<unsigned>(own)};
    const uint64_t rest = count - own;
    const uint64_t r = static_cast<uint64_t>(rank) - 1;
    const uint64_t size = rest / others;
    const uint64_t larger = rest % others;  // blocks of size + 1
    const uint64_t first = own + r * size + std::min(r, larger);
    return {static_cast<unsigned>(first), static_cast<unsigned>(first + size + (r < larger ? 1u : 0u))};
}
