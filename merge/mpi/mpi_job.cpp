/*
 * Starts and ends the MPI job, lets the ranks agree on one exit status, and steers what each rank
 * prints. Once messages are captured, descriptor 2 leads to a memory file, while a saved copy of
 * the first error stream stays open for text that must get out directly. Rank 0 can then gather
 * the other ranks' text and print it in rank order. The calls that communicate over all ranks must
 * be made by every rank, in the same order, or the job hangs.
 */
#include "merge/mpi/mpi_job.hpp"

#include <mpi.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// Descriptors above the standard streams the library may open after they
// were counted (connections made at the first message, for one).
constexpr size_t kLibraryMargin = 16;

int capture_fd = -1;     // the memory file the messages go to, or -1
int job_stream_fd = 2;   // the standard error stream the rank was started with

// If no memory file can be made, messages go to /dev/null and are lost, but the callers still get
// a descriptor to use.
int open_capture_file() {
    const int fd = memfd_create("tvx_merge_mpi_messages", MFD_CLOEXEC);
    if (fd >= 0) return fd;
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

}  // namespace

// FUNNELED means that only the thread that makes this call may call MPI later.
int start_job(int& argc, char**& argv) {
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    return job_rank();
}

int job_rank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int job_ranks() {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

// Counts the ranks on this machine, itself included, whose allowed CPUs overlap this rank's. With
// ranks on CPUs {0,1}, {0,1} and {2,3} the answers are 2, 2 and 1. Every rank must call it.
size_t ranks_sharing_cpus() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    // On a machine with more CPUs than the set holds, nothing is known:
    // the empty set shares nothing.
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) CPU_ZERO(&mine);
    MPI_Comm machine;
    if (MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &machine) != MPI_SUCCESS)
        return 1;
    int here = 1;
    MPI_Comm_size(machine, &here);
    std::vector<cpu_set_t> all(static_cast<size_t>(here));
    MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, machine);
    MPI_Comm_free(&machine);
    size_t sharers = 0;
    for (cpu_set_t& other : all) {
        cpu_set_t both;
        CPU_AND(&both, &mine, &other);
        if (CPU_COUNT(&both) > 0) ++sharers;
    }
    // An empty set overlaps nothing, not even itself, so the count can be 0 here.
    return std::max<size_t>(sharers, 1);
}

size_t held_descriptors() {
    size_t open = 0;
    if (DIR* listing = opendir("/proc/self/fd")) {
        // The listing itself holds a descriptor, which is gone after closedir and must not count.
        const int own = dirfd(listing);
        while (const dirent* entry = readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = atoi(entry->d_name);
            if (fd > 2 && fd != own) ++open;
        }
        closedir(listing);
    } else {
        // Without /proc, each number is probed: F_GETFD fails on a closed one.
        for (int fd = 3; fd < 4096; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) ++open;
        }
    }
    return open + kLibraryMargin;
}

// The greatest status wins: 0, 2 and 1 give 2 on every rank. The sleeps between tests keep a rank
// that waits from using up its CPU.
int agree_on_status(int status) {
    int agreed = 0;
    MPI_Request request;
    MPI_Iallreduce(&status, &agreed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &request);
    // From a tenth of a millisecond, doubling up to ten milliseconds: a short
    // job ends without delay, a long one costs a hundred looks a second.
    long pause_ns = 100'000;
    for (;;) {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done) return agreed;
        const timespec pause{0, pause_ns};
        nanosleep(&pause, nullptr);
        if (pause_ns < 10'000'000) pause_ns *= 2;
    }
}

void end_job() { MPI_Finalize(); }

void abort_job() {
    std::fflush(nullptr);
    MPI_Abort(MPI_COMM_WORLD, 1);
    // _Exit flushes no streams, hence the flush above.
    std::_Exit(1);
}

void capture_messages() {
    std::fflush(nullptr);
    // The copy must be made before descriptor 2 is replaced; asking for 3 or more keeps it off the
    // standard streams.
    job_stream_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (job_stream_fd < 0) job_stream_fd = 2;
    capture_fd = open_capture_file();
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
    if (capture_fd >= 0) dup2(capture_fd, 2);
}

std::string take_captured_messages() {
    std::string text;
    if (capture_fd < 0) return text;
    std::fflush(stderr);
    const off_t end = lseek(capture_fd, 0, SEEK_END);
    if (end > 0) {
        text.resize(static_cast<size_t>(end));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t got = pread(capture_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        text.resize(done);
    }
    // Descriptor 2 shares its file offset with capture_fd, so this rewind also moves where the
    // next message lands. Without it, that message would follow a gap of zero bytes.
    if (ftruncate(capture_fd, 0) == 0) lseek(capture_fd, 0, SEEK_SET);
    return text;
}

void print_messages_in_rank_order() {
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    // Rank 0 sends nothing and leaves its own text where it is; the others' text is then written
    // to its stderr, after it.
    const std::string own = rank == 0 ? std::string() : take_captured_messages();
    int size = static_cast<int>(own.size());
    std::vector<int> sizes(rank == 0 ? ranks : 0);
    MPI_Gather(&size, 1, MPI_INT, sizes.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> at;
    std::string all;
    if (rank == 0) {
        at.resize(ranks);
        size_t total = 0;
        for (int r = 0; r < ranks; ++r) {
            // Sizes 0, 5 and 3 give offsets 0, 0 and 5, and 8 bytes in all.
            at[r] = static_cast<int>(total);
            total += static_cast<size_t>(sizes[r]);
        }
        all.resize(total);
    }
    MPI_Gatherv(own.data(), size, MPI_CHAR, all.data(), sizes.data(), at.data(), MPI_CHAR, 0, MPI_COMM_WORLD);
    if (rank == 0 && !all.empty()) {
        std::fwrite(all.data(), 1, all.size(), stderr);
        std::fflush(stderr);
    }
}

void print_to_job_stream(const std::string& text) {
    std::fflush(stderr);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(job_stream_fd, text.data() + done, text.size() - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
}

SilencedMessages::SilencedMessages() {
    // Text buffered so far belongs to the old stream, so it must leave before the switch. The
    // destructor flushes first for the opposite reason: silenced text must not reach the restored
    // stream.
    std::fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, 2);
        close(fd);
    }
}

SilencedMessages::~SilencedMessages() {
    std::fflush(stderr);
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
}
