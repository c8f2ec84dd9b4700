// Benchmark of the merge against the floors of reading and copying the same
// bytes.
//
// For each case a synthetic run is generated once; then the merge, a plain
// copy of the same input bytes into one file, and reading them with one and
// with eight readers side by side run in turn, several times, on inputs that
// are in memory. Printed per case: events, bytes, the median wall time of
// each, events/s and MB/s of the merge, the ratios of the merge to each floor
// and the merge's peak resident memory.
//
// With --mpi LAUNCHER, each case is also merged by tvx_merge_mpi under the
// launcher at 1, 2, 4 and 8 ranks, beside tvx_merge with one worker thread,
// and each job's merged file is compared with tvx_merge's; every job's line
// is followed by the most any rank read, sent and received.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Case {
    char name;
    const char* title;
    unsigned processes;
    unsigned events;
    std::vector<std::string> options;  // further tvx_gen options
};

struct Timing {
    double wall = 0;
    long peak_kib = 0;
    int status = 0;
};

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string program_dir() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

// Waits for a child started at `start` and takes its wall time, peak memory
// and status.
Timing finish(pid_t child, double start) {
    Timing timing;
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    timing.wall = now() - start;
    timing.peak_kib = usage.ru_maxrss;
    timing.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return timing;
}

// Runs a program in `dir` with extra environment settings and times it.
Timing run_program(const std::vector<std::string>& argv, const std::string& dir,
                   const std::vector<std::string>& env = {}) {
    double start = now();
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        for (const auto& setting : env) putenv(const_cast<char*>(setting.c_str()));
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return finish(child, start);
}

// The floor: the same input bytes read and written once into one file, in a
// child process like the merge, with a buffer as large as the merge's.
Timing run_copy(const std::vector<std::string>& inputs, const std::string& output) {
    double start = now();
    pid_t child = fork();
    if (child == 0) {
        std::vector<char> buffer(size_t{4} << 20);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) _exit(1);
        for (const auto& input : inputs) {
            int in = open(input.c_str(), O_RDONLY);
            if (in < 0) _exit(1);
            for (ssize_t got; (got = read(in, buffer.data(), buffer.size())) > 0;) {
                for (ssize_t done = 0; done < got;) {
                    ssize_t wrote = write(out, buffer.data() + done, static_cast<size_t>(got - done));
                    if (wrote <= 0) _exit(1);
                    done += wrote;
                }
            }
            close(in);
        }
        _exit(close(out) == 0 ? 0 : 1);
    }
    return finish(child, start);
}

// The reading floor: the same input bytes read (and dropped) by `readers`
// child processes side by side, each taking every readers-th file, the way
// that many `cat`s to /dev/null would.
Timing run_read(const std::vector<std::string>& inputs, unsigned readers) {
    double start = now();
    std::vector<pid_t> children;
    for (unsigned r = 0; r < readers; ++r) {
        pid_t child = fork();
        if (child == 0) {
            std::vector<char> buffer(size_t{1} << 17);
            for (size_t i = r; i < inputs.size(); i += readers) {
                int in = open(inputs[i].c_str(), O_RDONLY);
                if (in < 0) _exit(1);
                ssize_t got;
                while ((got = read(in, buffer.data(), buffer.size())) > 0) {
                }
                close(in);
                if (got < 0) _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    Timing timing;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) timing.status = 1;
    }
    timing.wall = now() - start;
    return timing;
}

// The launcher's command line for a job of `ranks` ranks; Open MPI's
// launcher needs leave to start more ranks than cores, and to run as root.
// On one machine the ranks talk through shared memory: naming that transport
// spares every rank the probing of network transports at start-up (a fifth
// of a second at 8 ranks).
std::vector<std::string> job_command(const std::string& launcher, unsigned ranks, const std::string& program) {
    std::vector<std::string> command = {launcher};
    if (const char* flags = std::getenv("TVX_BENCH_MPI_FLAGS")) {
        std::string word;
        for (const char* p = flags;; ++p) {
            if (*p == ' ' || *p == 0) {
                if (!word.empty()) command.push_back(word);
                word.clear();
                if (*p == 0) break;
            } else {
                word += *p;
            }
        }
    } else {
        command.insert(command.end(),
                       {"--oversubscribe", "--bind-to", "none", "--mca", "pml", "ob1", "--mca", "btl", "self,vader"});
        if (geteuid() == 0) command.push_back("--allow-run-as-root");
    }
    command.insert(command.end(), {"-n", std::to_string(ranks), program});
    return command;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// True when the two files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b) {
    std::error_code error;
    if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> ba(size_t{1} << 20), bb(size_t{1} << 20);
    while (same) {
        const size_t got = std::fread(ba.data(), 1, ba.size(), fa);
        same = std::fread(bb.data(), 1, bb.size(), fb) == got && std::memcmp(ba.data(), bb.data(), got) == 0;
        if (got == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

// Median wall time and largest peak of `runs` timed runs of the command
// after one that warms the caches; the merged file of the first run is kept
// as `keep` when given, else every merged file is compared with `reference`.
// False when a run fails or writes another file.
bool time_merges(const std::vector<std::string>& command, const std::string& dir, const std::vector<std::string>& env,
                 int runs, const std::string& keep, const std::string& reference, double& wall, long& peak_kib) {
    std::vector<double> times;
    peak_kib = 0;
    for (int r = 0; r < runs + 1; ++r) {
        fs::remove(dir + "/merged.tvx");
        sync();
        const Timing timing = run_program(command, dir, env);
        if (timing.status != 0) return false;
        if (!keep.empty() && r == 0) fs::copy_file(dir + "/merged.tvx", keep, fs::copy_options::overwrite_existing);
        if (keep.empty() && !same_bytes(dir + "/merged.tvx", reference)) return false;
        fs::remove(dir + "/merged.tvx");
        if (r == 0) continue;
        times.push_back(timing.wall);
        peak_kib = std::max(peak_kib, timing.peak_kib);
    }
    wall = median(times);
    return true;
}


// The most any rank of the last job took in memory (and added to it in the
// events pass), read (in all and in the events pass, beside the input bytes
// / ranks), sent and received, and the longest definitions and events passes.
void print_rank_traffic(const std::string& path, uint64_t input_bytes, unsigned ranks) {
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (!in) return;
    constexpr int kValues = 9;
    unsigned long long most[kValues] = {}, value[kValues];
    unsigned long long most_growth = 0;  // KiB the events pass added to a rank's peak
    int rank = 0;
    while (std::fscanf(in, "%d %llu %llu %llu %llu %llu %llu %llu %llu %llu", &rank, &value[0], &value[1], &value[2],
                       &value[3], &value[4], &value[5], &value[6], &value[7], &value[8]) == kValues + 1) {
        for (int i = 0; i < kValues; ++i) most[i] = std::max(most[i], value[i]);
        most_growth = std::max(most_growth, value[0] > value[1] ? value[0] - value[1] : 0);
    }
    std::fclose(in);
    fs::remove(path);
    const double share = static_cast<double>(input_bytes) / ranks;
    std::printf("       per rank at most: peak %.1f MiB (events pass over its start %.1f MiB); read %.1f MB = %.2f x "
                "input / ranks (events pass %.1f MB = %.2f x, events %.1f MB), sent %.1f MB, received %.1f MB; "
                "definitions %.3f s, events %.3f s\n",
                most[0] / 1024.0, most_growth / 1024.0, most[2] / 1e6, most[2] / share, most[3] / 1e6,
                most[3] / share, most[4] / 1e6, most[5] / 1e6, most[6] / 1e6, most[7] / 1e6, most[8] / 1e6);
}

std::vector<std::string> input_files(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().filename().string();
        if (name.rfind("run.", 0) == 0) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void usage(const char* program) {
    std::printf(
        "Usage: %s [--dir DIR] [--runs K] [--cases LETTERS] [--scale F] [--process-scale F] [--no-copy]\n"
        "Generates each case once under DIR (default /dev/shm/tvx_bench, else /tmp/tvx_bench),\n"
        "then runs tvx_merge, a plain copy of the same bytes and reading them with one and\n"
        "with eight readers in turn K times (default 5).\n"
        "Cases: a 64 x 1M events, b 4096 x 16k, c 16 x 4M, d 4096 processes x 5000\n"
        "definitions and few events, e as a with 4 metrics, big-endian, without location fields,\n"
        "f 100000 processes x 50 events, g 6144 processes x 200 events with 20688 strings\n"
        "per process, h 4096 x 3906 events (cases f to h are run only when named).\n"
        "--scale F multiplies every event count (for a quick look, e.g. 0.1);\n"
        "--process-scale F multiplies every process count;\n"
        "--no-copy leaves the copy floor out (its file, as large as the inputs, would not\n"
        "fit in memory beside them);\n"
        "--mpi LAUNCHER (its path, as 'command -v mpirun' prints it) also times tvx_merge_mpi\n"
        "under it at 1, 2, 4 and 8 ranks beside tvx_merge with one thread (launcher options\n"
        "from TVX_BENCH_MPI_FLAGS, default --oversubscribe --bind-to none --mca pml ob1\n"
        "--mca btl self,vader (shared memory, as on one machine), and\n"
        "--allow-run-as-root as root).\n",
        program);
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = fs::exists("/dev/shm") ? "/dev/shm/tvx_bench" : "/tmp/tvx_bench";
    int runs = 5;
    std::string letters;
    double scale = 1.0;
    double process_scale = 1.0;
    std::string launcher;
    bool copy_floor = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: option '%s' requires a value\n", argv[0], arg.c_str());
                std::exit(1);
            }
            return argv[++i];
        };
        if (arg == "--dir") base = value();
        else if (arg == "--runs") runs = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--cases") letters = value();
        else if (arg == "--scale") scale = std::atof(value().c_str());
        else if (arg == "--process-scale") process_scale = std::atof(value().c_str());
        else if (arg == "--mpi") launcher = value();
        else if (arg == "--no-copy") copy_floor = false;
        else if (arg == "--help") {
            usage(argv[0]);
            return 0;
        } else {
            std::fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help'.\n", argv[0], arg.c_str(), argv[0]);
            return 1;
        }
    }

    const std::string bin = program_dir();
    const std::string gen = bin + "/tvx_gen";
    const std::string merge = bin + "/tvx_merge";
    // Case d: 2471 regions, each with its name string, and the other
    // definitions of a process make 5,000 definition records per process.
    const std::vector<Case> cases = {
        {'a', "64 x 1M events", 64, 1000000, {}},
        {'b', "4096 x 16k events", 4096, 16384, {}},
        {'c', "16 x 4M events", 16, 4000000, {}},
        {'d', "4096 x 5000 definitions", 4096, 16, {"--regions", "2471"}},
        {'e', "as a, 4 metrics, big-endian, no locations", 64, 1000000,
         {"--metrics", "4", "--big-endian", "--no-locations"}},
        // Runs of many processes, where nearly all the bytes are definitions
        // that every process repeats. Case g: 20675 regions, each with its
        // name string, make 20688 string definitions per process.
        {'f', "100000 x 50 events", 100000, 50, {}},
        {'g', "6144 x 200 events, 20688 strings each", 6144, 200, {"--regions", "20675"}},
        {'h', "4096 x 3906 events", 4096, 3906, {}},
    };
    const std::string default_letters = "abcde";

    if (letters.empty()) letters = default_letters;

    cpu_set_t allowed;
    long cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                      : sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("tvx_merge benchmark: %d runs each, %ld usable cores, inputs under %s\n", runs, cores, base.c_str());
    std::printf("floors: copy = the input bytes copied into one file beside the inputs; read1 and read8 = the\n"
                "input bytes read by one reader and by eight readers side by side\n\n");
    std::printf("%-4s %-40s %11s %8s %8s %8s %8s %8s %6s %6s %6s %11s %8s %8s\n", "case", "what", "events", "MB",
                "merge s", "copy s", "read1 s", "read8 s", "/copy", "/read1", "/read8", "events/s", "MB/s",
                "peak MiB");
    for (const Case& c : cases) {
        if (letters.find(c.name) == std::string::npos) continue;
        const unsigned processes = std::max(1u, static_cast<unsigned>(c.processes * process_scale));
        std::string dir = base + "/" + std::string(1, c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        unsigned events = std::max(1u, static_cast<unsigned>(c.events * scale));
        std::vector<std::string> gen_args = {gen, "--processes", std::to_string(processes), "--events",
                                             std::to_string(events), "--prefix", "run", "--seed", "1"};
        gen_args.insert(gen_args.end(), c.options.begin(), c.options.end());
        Timing generated = run_program(gen_args, dir);
        if (generated.status != 0) {
            std::fprintf(stderr, "case %c: tvx_gen failed with status %d\n", c.name, generated.status);
            return 1;
        }
        std::vector<std::string> inputs = input_files(dir);
        uint64_t bytes = 0;
        for (const auto& f : inputs) bytes += fs::file_size(f);

        std::vector<double> merge_times, copy_times, read1_times, read8_times;
        long peak = 0;
        uint64_t merged_bytes = 0;
        for (int r = 0; r < runs + 1; ++r) {  // the first round warms the caches and is not counted
            Timing copy;
            if (copy_floor) {
                fs::remove(dir + "/copy.out");
                copy = run_copy(inputs, dir + "/copy.out");
                fs::remove(dir + "/copy.out");
            }
            Timing read1 = run_read(inputs, 1);
            Timing read8 = run_read(inputs, 8);
            fs::remove(dir + "/merged.tvx");
            sync();
            Timing merged = run_program({merge, std::to_string(processes), "run"}, dir,
                                        {"TVX_CLEAN=0", "TVX_VERBOSE=0", "TVX_FILE_PREFIX=merged"});
            if (merged.status != 0 || copy.status != 0 || read1.status != 0 || read8.status != 0) {
                std::fprintf(stderr, "case %c: merge status %d, copy status %d, read status %d and %d\n", c.name,
                             merged.status, copy.status, read1.status, read8.status);
                return 1;
            }
            merged_bytes = fs::file_size(dir + "/merged.tvx");
            fs::remove(dir + "/merged.tvx");
            if (r == 0) continue;
            merge_times.push_back(merged.wall);
            copy_times.push_back(copy.wall);
            read1_times.push_back(read1.wall);
            read8_times.push_back(read8.wall);
            peak = std::max(peak, merged.peak_kib);
        }
        double m = median(merge_times), k = median(copy_times);
        double r1 = median(read1_times), r8 = median(read8_times);
        uint64_t total_events = uint64_t{processes} * events;
        std::string title = c.title;
        if (processes != c.processes) title = std::to_string(processes) + " processes: " + title;
        char copy_time[16] = "-", copy_ratio[16] = "-";
        if (copy_floor) {
            std::snprintf(copy_time, sizeof copy_time, "%.3f", k);
            std::snprintf(copy_ratio, sizeof copy_ratio, "%.2f", m / k);
        }
        std::printf("%-4c %-40s %11" PRIu64 " %8.1f %8.3f %8s %8.3f %8.3f %6s %6.2f %6.2f %11.3g %8.0f %8.1f\n",
                    c.name, title.c_str(), total_events, static_cast<double>(bytes) / 1e6, m, copy_time, r1, r8,
                    copy_ratio, m / r1, m / r8, static_cast<double>(total_events) / m,
                    static_cast<double>(bytes) / 1e6 / m, static_cast<double>(peak) / 1024.0);
        std::fflush(stdout);
        (void)merged_bytes;
        if (!launcher.empty()) {
            // The job's peak is the largest of its processes' (the launcher's
            // and every rank's), as the kernel reports it for the launcher.
            const std::vector<std::string> env = {"TVX_CLEAN=0", "TVX_VERBOSE=0", "TVX_FILE_PREFIX=merged",
                                                  "TVX_MERGE_THREADS=1"};
            const std::string reference = dir + "/reference.tvx";
            double one = 0;
            long one_peak = 0;
            if (!time_merges({merge, std::to_string(processes), "run"}, dir, env, runs, reference, "", one, one_peak)) {
                std::fprintf(stderr, "case %c: tvx_merge with one thread failed\n", c.name);
                return 1;
            }
            std::printf("     tvx_merge, 1 thread %8.3f s                        peak %8.1f MiB\n", one,
                        static_cast<double>(one_peak) / 1024.0);
            for (unsigned ranks : {1u, 2u, 4u, 8u}) {
                std::vector<std::string> command = job_command(launcher, ranks, bin + "/tvx_merge_mpi");
                command.insert(command.end(), {std::to_string(processes), "run"});
                double wall = 0;
                long peak_kib = 0;
                const std::string statistics = dir + "/ranks.txt";
                if (!time_merges(command, dir,
                                 {"TVX_CLEAN=0", "TVX_VERBOSE=0", "TVX_FILE_PREFIX=merged",
                                  "TVX_MPI_STATISTICS=" + statistics},
                                 runs, "", reference, wall, peak_kib)) {
                    std::fprintf(stderr, "case %c: tvx_merge_mpi at %u ranks failed or wrote another file\n", c.name,
                                 ranks);
                    return 1;
                }
                std::printf("     tvx_merge_mpi -n %-3u %8.3f s  %6.2f x one thread, largest peak %8.1f MiB\n", ranks,
                            wall, one / wall, static_cast<double>(peak_kib) / 1024.0);
                print_rank_traffic(statistics, bytes, ranks);
            }
            std::fflush(stdout);
        }
        fs::remove_all(dir);
    }
    return 0;
}
