#include "merge/mpi/mpi_job.hpp"

#include <mpi.h>

#include <ctime>

int start_job(int& argc, char**& argv) {
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int share_exit_status(int status) {
    MPI_Request request;
    MPI_Ibcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD, &request);
    // From a tenth of a millisecond, doubling up to ten milliseconds: a short
    // job ends without delay, a long one costs a hundred looks a second.
    long pause_ns = 100'000;
    for (;;) {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done) return status;
        const timespec pause{0, pause_ns};
        nanosleep(&pause, nullptr);
        if (pause_ns < 10'000'000) pause_ns *= 2;
    }
}

void end_job() { MPI_Finalize(); }
