#include "merge/mpi/mpi_job.hpp"

#include <mpi.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <ctime>

namespace {

// Descriptors above the standard streams the library may open after they
// were counted (connections made at the first message, for one).
constexpr size_t kLibraryMargin = 16;

}  // namespace

int start_job(int& argc, char**& argv) {
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

size_t held_descriptors() {
    size_t open = 0;
    if (DIR* listing = opendir("/proc/self/fd")) {
        const int own = dirfd(listing);
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = atoi(entry->d_name);
            if (fd > 2 && fd != own) ++open;
        }
        closedir(listing);
    } else {
        for (int fd = 3; fd < 4096; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) ++open;
        }
    }
    return open + kLibraryMargin;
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
