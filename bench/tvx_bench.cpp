// Benchmark of the merge against the floors of reading and copying the same
// bytes.
//
// For each case a synthetic run is generated once; then the merge, a plain
// copy of the same input bytes into one file, and reading them with one and
// with eight readers side by side run in turn, several times, on inputs that
// are in memory. Printed per case: events, bytes, the median wall time of
// each, events/s and MB/s of the merge, the ratios of the merge to each floor
// and the merge's peak resident memory.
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
        "Usage: %s [--dir DIR] [--runs K] [--cases LETTERS] [--scale F] [--process-scale F]\n"
        "Generates each case once under DIR (default /dev/shm/tvx_bench, else /tmp/tvx_bench),\n"
        "then runs tvx_merge, a plain copy of the same bytes and reading them with one and\n"
        "with eight readers in turn K times (default 5).\n"
        "Cases: a 64 x 1M events, b 4096 x 16k, c 16 x 4M, d 4096 processes x 5000\n"
        "definitions and few events, e as a with 4 metrics, big-endian, without location fields,\n"
        "f 100000 processes x 50 events, g 6144 processes x 200 events with 20688 strings\n"
        "per process, h 4096 x 3906 events (cases f to h are run only when named).\n"
        "--scale F multiplies every event count (for a quick look, e.g. 0.1);\n"
        "--process-scale F multiplies every process count.\n",
        program);
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = fs::exists("/dev/shm") ? "/dev/shm/tvx_bench" : "/tmp/tvx_bench";
    int runs = 5;
    std::string letters;
    double scale = 1.0;
    double process_scale = 1.0;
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
            fs::remove(dir + "/copy.out");
            Timing copy = run_copy(inputs, dir + "/copy.out");
            fs::remove(dir + "/copy.out");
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
        std::printf("%-4c %-40s %11" PRIu64 " %8.1f %8.3f %8.3f %8.3f %8.3f %6.2f %6.2f %6.2f %11.3g %8.0f %8.1f\n",
                    c.name, title.c_str(), total_events, static_cast<double>(bytes) / 1e6, m, k, r1, r8, m / k,
                    m / r1, m / r8, static_cast<double>(total_events) / m, static_cast<double>(bytes) / 1e6 / m,
                    static_cast<double>(peak) / 1024.0);
        std::fflush(stdout);
        (void)merged_bytes;
        fs::remove_all(dir);
    }
    return 0;
}
