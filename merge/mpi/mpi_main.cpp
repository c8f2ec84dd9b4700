// tvx_merge_mpi <#files> <prefix> [<numnodes>], run as an MPI job
// (mpirun -n R tvx_merge_mpi ...): the same arguments, configuration,
// messages, merged file and exit status as tvx_merge.
//
// Rank 0 runs the merge with the one-machine driver, so every message comes
// from it alone, once, in the one-machine order; the other ranks read no
// input and wait for its exit status, which every rank then ends with.
#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "merge/driver.hpp"
#include "merge/mpi/mpi_job.hpp"

int main(int argc, char** argv) {
    const int rank = start_job(argc, argv);
    int status = 0;
    if (rank == 0) {
        startup_configuration();
        // An error exit unwinds to run_merge, so that this rank still tells
        // the others and leaves the job in order.
        set_error_exit_throws(true);
        status = run_merge(argc, argv, held_descriptors());
    }
    status = share_exit_status(status);
    end_job();
    return status;
}
