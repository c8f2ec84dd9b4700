// The MPI side of tvx_merge_mpi: what the ranks of the job share with each
// other. Only the thread that called main calls into MPI; the task pool's
// workers never do.
#pragma once

#include <algorithm>
#include <cstddef>

// Starts MPI for the job; returns this process's rank.
int start_job(int& argc, char**& argv);

// Descriptors this process holds open beside the standard streams (after
// start_job, the MPI library's), with room for the few more the library may
// open while the job runs.
size_t held_descriptors();

// Every rank learns rank 0's exit status. The ranks that wait for it sleep
// between looks at the request instead of spinning in MPI, so that they take
// no processor time from the ranks that work on the same machine.
int share_exit_status(int status);

// Ends MPI for this rank.
void end_job();

// The rank's share of the processes: first .. end - 1. Blocks are contiguous
// and follow the ranks (process order is rank order), their sizes differ by
// at most one, the larger ones first; a rank beyond the process count gets
// an empty block.
struct ProcessBlock {
    unsigned first = 0, end = 0;
};
inline ProcessBlock process_block(unsigned count, int ranks, int rank) {
    if (ranks <= 0 || rank < 0 || rank >= ranks) return {};
    const unsigned r = static_cast<unsigned>(rank);
    const unsigned size = count / static_cast<unsigned>(ranks);
    const unsigned larger = count % static_cast<unsigned>(ranks);  // blocks of size + 1
    const unsigned first = r * size + std::min(r, larger);
    return {first, first + size + (r < larger ? 1u : 0u)};
}
