// tvx_merge_mpi <#files> <prefix> [<numnodes>], run as an MPI job
// (mpirun -n R tvx_merge_mpi ...): the same arguments, configuration,
// messages, merged file and exit status as tvx_merge, with the processes
// shared out among the ranks in blocks.
#include <signal.h>

#include <new>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "merge/driver.hpp"
#include "merge/mpi/mpi_job.hpp"
#include "merge/mpi/mpi_merge.hpp"

int main(int argc, char** argv) {
    const int rank = start_job(argc, argv);
    // Only rank 0 is heard; the others' messages are kept for it to give
    // where the one-machine merge gives them.
    if (rank != 0) capture_messages();
    std::set_new_handler(out_of_memory);
    // A file-size limit must end in a clear error, not in a signal.
    signal(SIGXFSZ, SIG_IGN);
    int status = 1;
    try {
        startup_configuration();
        // An error exit unwinds, so that this rank still agrees with the
        // others on how the job ends.
        set_error_exit_throws(true);
        status = run_mpi_merge(argc, argv);
    } catch (const ErrorExit& exit) {
        status = agree_on_status(exit.status);
    }
    end_job();
    return status;
}
