#include "merge/driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "environment/configuration.hpp"
#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "environment/progress_meter.hpp"
#include "environment/task_pool.hpp"
#include "merge/definitions/merge_definitions.hpp"
#include "merge/definitions/window_exit_scans.hpp"
#include "merge/events/merge_events.hpp"
#include "merge/merge_run.hpp"
#include "merge/process_input.hpp"
#include "record_io/byte_order.hpp"

namespace {

constexpr char kUsage[] = "Usage: tvx_merge <#files> <prefix> [<numnodes>]";

// Descriptors kept free of the input pool: the standard streams, the merged
// file, the configuration files and a margin.
constexpr size_t kReservedDescriptors = 16;

// Reads a decimal integer the way atoi does (leading white space, a sign,
// digits up to the first other character); false when no digit was read.
// Values beyond the 32-bit range saturate.
bool read_integer(const char* text, long long& value) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    long long magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (magnitude < (1LL << 40)) magnitude = magnitude * 10 + (*p - '0');
    }
    value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return true;
}


// The text of --help, on standard output.
void print_help() {
    std::printf(
        "%s\n"
        "Merge the per-process TRAVEX trace files of a measured MPI run into one trace.\n"
        "\n"
        "  <#files>    number of processes (a positive integer)\n"
        "  <prefix>    where the per-process files lie: <prefix>.<r>.dfx and <prefix>.<r>.tvx,\n"
        "              or, when <prefix> names a kivo_ experiment archive,\n"
        "              <prefix>/DFX/<r> and <prefix>/TVX/<r> (r in five digits)\n"
        "  <numnodes>  optional node count stored in every machine definition\n"
        "\n"
        "  tvx_merge --help     display this help and exit\n"
        "  tvx_merge --version  output version information and exit\n"
        "\n"
        "Environment variables (the same keys may also be set in NORVA.CONF):\n"
        "  TVX_FILE_PREFIX    the merged file is <value>.tvx (default a)\n"
        "  TVX_VERBOSE        yes, true or a positive number: print information lines\n"
        "  TVX_CLEAN          1 (the default): remove the per-process files after a\n"
        "                     complete merge; 0: keep them\n"
        "  TVX_VT_MODE        non-zero: VAMPIR-compatible mode, one-sided transfers are\n"
        "                     not held back\n"
        "  TVX_MERGE_THREADS  a positive integer: use at most that many threads (default:\n"
        "                     as many as the CPUs the process may use)\n"
        "\n"
        "Messages go to the standard error stream; on a terminal the merge also shows\n"
        "its progress there. Exit status: 0 after a complete merge, 1 after any error.\n"
        "See 'man tvx_merge' for more.\n",
        kUsage);
}

const char* byte_order_name(uint8_t flag) { return flag_is_big_endian(flag) ? "big-endian" : "little-endian"; }

}  // namespace

// All records are copied in the byte order of their own file, so every input
// must share the byte order of the merged file.
void check_byte_orders(const MergeRun& run, uint8_t flag) {
    for (const auto& input : run.processes) {
        for (const TraceReader* reader : {input->own_definitions_reader.get(), input->event_reader.get()}) {
            if (reader && !same_byte_order(reader->byte_order, flag)) {
                error_exit("Cannot merge %s file %s: it is %s, but the first process's event trace file is %s",
                           file_type_name(reader->path), reader->path.c_str(), byte_order_name(reader->byte_order),
                           byte_order_name(flag));
            }
        }
    }
}

// The merged file must never replace one of the files it is made from.
void check_output_is_no_input(const MergeRun& run, const std::string& output_name) {
    struct stat info;
    if (stat(output_name.c_str(), &info) != 0) return;
    for (const auto& input : run.processes) {
        for (const TraceReader* reader : {input->own_definitions_reader.get(), input->event_reader.get()}) {
            if (reader && reader->device == info.st_dev && reader->inode == info.st_ino) {
                error_exit("The merged file %s would overwrite the %s file %s; choose another TVX_FILE_PREFIX",
                           output_name.c_str(), file_type_name(reader->path), reader->path.c_str());
            }
        }
    }
}

void open_output(MergeRun& run, const std::string& output_name, uint8_t flag) {
    run.output = open_writer(output_name, flag);
    if (!run.output) error_exit("Cannot create %s file \"%s\"", file_type_name(output_name), output_name.c_str());
}

void out_of_memory() {
    errno = ENOMEM;
    system_error_exit();
}

void clean_up(bool clean, const std::string& prefix, const std::string& archive_path, unsigned count) {
    if (!clean) {
        info_message("*Left* %d process definitions files", static_cast<int>(count));
        info_message("*Left* %d process event trace files", static_cast<int>(count));
        return;
    }
    remove_process_files(kDefinitionsFile, prefix, count);
    remove_process_files(kEventTraceFile, prefix, count);
    remove_archive_directory(archive_path);
}

void remove_archive_directory(const std::string& archive_path) {
    if (archive_path.empty()) return;
    if (rmdir(archive_path.c_str()) == 0) {
        info_message("Removed internal experiment directory %s", archive_path.c_str());
    } else {
        warning_message("Cannot remove internal experiment directory %s", archive_path.c_str());
    }
}

// Makes the merged file's directory entry durable, so that the file is still
// there after a crash once its inputs are gone. For a symbolic link, that is
// the entry of the file it leads to; a file that is not a regular file (a
// device) has no entry of the merge's making.
void sync_directory_of(const std::string& output_name) {
    struct stat info;
    if (stat(output_name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return;
    std::string path = output_name;
    if (lstat(output_name.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* target = realpath(output_name.c_str(), nullptr)) {
            path = target;
            std::free(target);
        }
    }
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0) close(fd);
        error_exit("Cannot write the directory %s of %s file %s: %s", directory.c_str(), file_type_name(output_name),
                   output_name.c_str(), std::strerror(error));
    }
    close(fd);
}

// Opens every process's files in process order. With workers, batches of
// processes are opened side by side as tasks while this thread takes them
// in order and gives their messages, so they come out as in one thread; the
// first missing event-trace file ends the run and stops the opening.
void open_processes(MergeRun& run, const std::string& prefix, unsigned first_process, unsigned end_process,
                    unsigned run_processes) {
    TaskPool& pool = *run.pool;
    // Event-trace files the window-exit scans would keep are kept from here.
    const size_t keep_limit = kept_scan_limit(run_processes != 0 ? run_processes : end_process - first_process);
    if (pool.workers() == 0) {
        for (unsigned process = first_process; process < end_process; ++process)
            run.processes.push_back(create_process_input(prefix, process, keep_limit));
        return;
    }
    constexpr unsigned kProcessesPerTask = 128;
    struct Batch {
        std::vector<ProcessOpening> openings;
        std::exception_ptr failure;
        std::string failure_text;
        bool failed = false;
        bool done = false;  // under lock
    };
    const unsigned count = end_process - first_process;
    std::vector<Batch> batches((count + kProcessesPerTask - 1) / kProcessesPerTask);
    std::mutex lock;
    std::condition_variable batch_done;
    CancelFlag cancel;
    TaskGroup group(pool);
    // On the way out (an error exit included) the batches not started open
    // nothing; the group, declared after the batches, is waited for first.
    struct Cancel {
        CancelFlag& cancel;
        ~Cancel() { cancel.raise(); }
    } cancel_on_exit{cancel};
    for (size_t b = 0; b < batches.size(); ++b) {
        group.run([&, b] {
            const unsigned first = first_process + static_cast<unsigned>(b) * kProcessesPerTask;
            const unsigned last = std::min(end_process, first + kProcessesPerTask);
            std::vector<ProcessOpening> openings;
            std::exception_ptr failure;
            std::string failure_text;
            bool failed = false;
            try {
                if (!cancel.raised()) {
                    openings = open_processes_files(prefix, first, last, pool.threads(), keep_limit);
                }
            } catch (const DeferredError& error) {
                failure_text = error.text;  // out of memory, say: reported where the batch is taken
                failed = true;
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                batches[b].openings = std::move(openings);
                batches[b].failure = failure;
                batches[b].failure_text = std::move(failure_text);
                batches[b].failed = failed;
                batches[b].done = true;
            }
            batch_done.notify_all();
        });
    }
    for (Batch& batch : batches) {
        {
            std::unique_lock<std::mutex> guard(lock);
            batch_done.wait(guard, [&] { return batch.done; });
        }
        if (batch.failure) std::rethrow_exception(batch.failure);
        if (batch.failed) error_exit_text(batch.failure_text);
        for (ProcessOpening& opening : batch.openings)
            run.processes.push_back(finish_process_input(prefix, std::move(opening)));
        std::vector<ProcessOpening>().swap(batch.openings);
    }
    group.wait();
}

bool read_merge_command(int argc, char** argv, MergeCommand& command) {
    ensure_configuration_loaded();

    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help();
        return false;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tvx_merge %s\n", TVX_VERSION);
        return false;
    }
    if (argc != 3 && argc != 4) error_exit("Wrong # of arguments\n%s", kUsage);
    long long files = 0;
    if (!read_integer(argv[1], files)) error_exit("Integer expected as 1st argument\n%s", kUsage);
    if (files <= 0) error_exit("<#files> must be positive integer");
    long long numnodes = -1;
    if (argc == 4 && !read_integer(argv[3], numnodes)) error_exit("Integer expected as optional 3rd argument\n%s", kUsage);

    command.count = static_cast<unsigned>(files);
    command.numnodes = static_cast<int32_t>(numnodes);
    command.prefix = argv[2];
    command.archive_path = archive_path_of(command.prefix);
    command.output_name = config_value(ConfigKey::TVX_FILE_PREFIX) + ".tvx";
    // Configuration values do not change after loading.
    command.clean = parse_bool(config_value(ConfigKey::TVX_CLEAN));
    return true;
}

void configure_input_descriptors(size_t held_descriptors) {
    // Inputs are read through a pool of descriptors, so any number of
    // processes can be merged; the pool needs room for at least one input.
    const size_t reserved = kReservedDescriptors + held_descriptors;
    if (reader_pool_configure(reserved) < 1) {
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        error_exit("Too few files may be open at once: the merge needs %zu, the limit allows %llu; raise the "
                   "limit (for example with 'ulimit -n %zu') and run again",
                   reserved + 1, static_cast<unsigned long long>(limit.rlim_cur), reserved + 64);
    }
}

namespace {

int run(int argc, char** argv, size_t held_descriptors) {
    MergeCommand command;
    if (!read_merge_command(argc, argv, command)) return 0;
    const double started = progress_clock();
    configure_input_descriptors(held_descriptors);
    // Before the pool's workers start: every process has two inputs.
    reader_pool_grow_table(2 * size_t{command.count});

    MergeRun run;
    // Started here, so that a bad TVX_MERGE_THREADS is refused before any
    // file is opened.
    run.pool = &run_pool();
    run.vt_mode = tvx_vt_mode != 0;
    run.processes.reserve(command.count);
    open_processes(run, command.prefix, 0, command.count);

    const uint8_t flag = run.processes[0]->event_reader->byte_order;
    check_byte_orders(run, flag);
    check_output_is_no_input(run, command.output_name);

    const std::string& output_name = command.output_name;
    open_output(run, output_name, flag);
    uint64_t events = 0, bytes = 0;
    {
        MessageFlushHook hook(*run.output);
        merge_definitions(run, command.numnodes);
        merge_events(run);
        events = run.output->event_count;
        bytes = writer_position(*run.output);
        // Before any input may be removed, the merged file is complete on
        // stable storage: its event count written, its data and metadata
        // synchronised, then its directory entry.
        close_writer(std::move(run.output), command.clean);
    }
    if (command.clean) sync_directory_of(output_name);

    for (auto& input : run.processes) destroy_process_input(std::move(input));
    run.processes.clear();

    clean_up(command.clean, command.prefix, command.archive_path, command.count);
    print_run_summary(file_type_name(output_name), output_name.c_str(), events, command.count, bytes,
                      progress_clock() - started);
    return 0;
}

}  // namespace

int run_merge(int argc, char** argv, size_t held_descriptors) {
    std::set_new_handler(out_of_memory);
    // A file-size limit must end in a clear error, not in a signal.
    signal(SIGXFSZ, SIG_IGN);
    try {
        return run(argc, argv, held_descriptors);
    } catch (const ErrorExit& exit) {
        return exit.status;
    }
}
