/*
 * Turns one byte string into a few small trace files, merges them in this process and reports the
 * first rule the run broke. run_fuzz_input decodes two option bytes, splits the rest into file
 * contents and writes them to a fresh working directory. The merge runs there under a temporary
 * configuration, the companion readers go over the same files, and last the inputs and the merged
 * file are checked. Working directory, environment, standard output and exit modes belong to the
 * whole process, so guard objects restore them and two runs must not overlap in threads.
 */
#include "tests/fuzz/fuzz_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "merge/driver.hpp"
#include "environment/task_pool.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"
#include "tools/common/definitions_index.hpp"
#include "tools/common/dump_tool.hpp"
#include "tools/common/tool_cli.hpp"
#include "tools/common/run_check.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kHeaderMagic[7] = {'T', 'R', 'A', 'V', 'E', 'X', 0};
// The seven magic bytes are followed by the major version at index 7, the minor version at 8 and
// the byte-order flag at 9.
constexpr size_t kHeaderBytes = 10;
constexpr uint8_t kMetricRecord = 10;

// A private directory for one run, removed afterwards (the fuzzer may end the
// process without running destructors of statics, so none is kept).
class Scratch {
public:
    Scratch() {
        // The memory-backed directory is preferred when it exists and is writable. Otherwise
        // TMPDIR is used, and /tmp when that is unset or empty.
        const char* base = "/dev/shm";
        struct stat info;
        if (stat(base, &info) != 0 || !S_ISDIR(info.st_mode) || access(base, W_OK) != 0) {
            base = std::getenv("TMPDIR");
            if (!base || !*base) base = "/tmp";
        }
        std::string pattern = std::string(base) + "/tvx_fuzz.XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and pattern holds the real name afterwards.
        if (!mkdtemp(pattern.data())) {
            std::perror("tvx_fuzz: cannot create a scratch directory");
            std::abort();
        }
        path_ = pattern;
    }
    // rmdir removes only an empty directory, so whoever creates files here must unlink them before
    // this object goes.
    ~Scratch() { rmdir(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Cuts the input at each separator and drops the separators. The result has at least one segment:
// empty input gives one empty segment, "ab##FILE##cd" gives "ab" and "cd", and a separator at the
// very end adds an empty last segment.
std::vector<Bytes> split_segments(const uint8_t* data, size_t size) {
    std::vector<Bytes> segments;
    const uint8_t* end = data + size;
    const uint8_t* start = data;
    for (;;) {
        const uint8_t* found = nullptr;
        for (const uint8_t* p = start; p + kFuzzSeparatorLength <= end; ++p) {
            if (std::memcmp(p, kFuzzSeparator, kFuzzSeparatorLength) == 0) {
                found = p;
                break;
            }
        }
        segments.emplace_back(start, found ? found : end);
        if (!found) break;
        // The search resumes behind the whole separator, so matches cannot overlap.
        start = found + kFuzzSeparatorLength;
    }
    return segments;
}

bool write_whole(const std::string& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, because buffered bytes may fail to reach the file only then.
    return std::fclose(file) == 0 && ok;
}

// A file that cannot be opened gives nullopt, while an empty file gives an empty vector; the
// caller reports the first as a missing input.
std::optional<Bytes> read_whole(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    Bytes bytes;
    uint8_t buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return bytes;
}

// POSIX open returns the lowest unused descriptor number, so comparing this value before and after
// a run shows a leak: if 3 was free before and stays occupied, the second call gives 4.
int lowest_free_descriptor() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd;
}

struct InputFile {
    std::string name;
    Bytes bytes;
};

// What a complete merged file must look like whatever the inputs were: the
// header of process 0's byte order, whole records up to the end, one
// NUM_EVENT record directly followed by the one end-of-definitions record,
// definitions before them and events after them, and an event count that
// matches the events present.
std::string check_merged_file(const Bytes& bytes, uint8_t flag) {
    if (bytes.size() < kHeaderBytes) return "merged file shorter than its header";
    if (std::memcmp(bytes.data(), kHeaderMagic, sizeof kHeaderMagic) != 0) return "merged file has a wrong magic";
    if (bytes[7] != 1 || bytes[8] != 4) return "merged file is not version 1.4";
    if (bytes[9] != flag) return "merged file's byte order differs from process 0's event trace file";

    size_t offset = kHeaderBytes;
    long index = 0, num_event_index = -1, end_index = -1;
    uint64_t events = 0, counted = 0;
    while (offset < bytes.size()) {
        // A record is a length byte, a type byte and a body of that length, so a NUM_EVENT record
        // takes 2 + 4 = 6 bytes. This test keeps the type byte and the whole body within the
        // buffer for the reads below.
        if (offset + 2 > bytes.size() || offset + 2 + bytes[offset] > bytes.size()) {
            return "merged file ends inside a record";
        }
        const uint8_t length = bytes[offset];
        const uint8_t type = bytes[offset + 1];
        // Types from 100 up are events; the lower ones are definitions.
        const bool event = type >= 100;
        if (type == 14) {
            if (num_event_index >= 0) return "merged file holds two NUM_EVENT records";
            if (length != 4) return "NUM_EVENT record is not 4 bytes long";
            num_event_index = index;
            counted = load_u32(&bytes[offset + 2], flag);
        } else if (type == 13) {
            if (end_index >= 0) return "merged file holds two end-of-definitions records";
            if (length != 0) return "end-of-definitions record has a body";
            end_index = index;
        } else if (event && end_index < 0) {
            return "an event precedes the end of the definitions";
        } else if (!event && end_index >= 0) {
            return "a definition record follows the end of the definitions";
        }
        if (event) ++events;
        offset += 2 + length;
        ++index;
    }
    if (num_event_index < 0 || end_index < 0) return "merged file lacks its NUM_EVENT or end-of-definitions record";
    // This also catches a NUM_EVENT record placed after the end record, which the loop lets
    // through: with the end at index 5 and the count at 6, 5 is not 7.
    if (end_index != num_event_index + 1) return "NUM_EVENT record does not directly precede the end of definitions";
    if (counted != events) {
        char text[128];
        std::snprintf(text, sizeof text, "NUM_EVENT holds %llu, the merged file has %llu events",
                      static_cast<unsigned long long>(counted), static_cast<unsigned long long>(events));
        return text;
    }
    return "";
}

// Sets the configuration keys for one run and puts back what was there.
class RunEnvironment {
public:
    RunEnvironment(bool verbose, bool vt_mode) {
        for (int k = 0; k < kConfigKeyCount; ++k) {
            const char* key = config_entry(static_cast<ConfigKey>(k)).key;
            const char* value = std::getenv(key);
            // The value is copied before unsetenv, since the pointer from getenv need not stay
            // valid once the environment changes. An unset key is kept as nullopt, so that it is
            // unset again later rather than set to an empty text.
            saved_.push_back({key, value ? std::optional<std::string>(value) : std::nullopt});
            unsetenv(key);
        }
        setenv("TVX_CLEAN", "0", 1);
        setenv("TVX_VERBOSE", verbose ? "1" : "0", 1);
        setenv("TVX_VT_MODE", vt_mode ? "1" : "0", 1);
        saved_vt_mode_ = tvx_vt_mode;
        // Loading must follow the setenv calls for the run's values to take effect. The global
        // tvx_vt_mode is assigned separately, from the loaded value.
        load_configuration();
        tvx_vt_mode = parse_limit(config_value(ConfigKey::TVX_VT_MODE));
    }
    ~RunEnvironment() {
        for (const auto& [key, value] : saved_) {
            if (value) setenv(key.c_str(), value->c_str(), 1);
            else unsetenv(key.c_str());
        }
        // The variables are put back before this reload, and the mode gets its saved value
        // directly, as it may have differed from the configured one.
        load_configuration();
        tvx_vt_mode = saved_vt_mode_;
    }
    RunEnvironment(const RunEnvironment&) = delete;
    RunEnvironment& operator=(const RunEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    int32_t saved_vt_mode_ = 0;
};

// Runs in a scratch directory of its own and returns to the caller's afterwards.
class InScratch {
public:
    InScratch() {
        char* here = getcwd(nullptr, 0);
        if (!here || chdir(scratch_.path().c_str()) != 0) {
            std::perror("tvx_fuzz: cannot enter the scratch directory");
            std::abort();
        }
        saved_ = here;
        std::free(here);
    }
    // The body runs before the members are destroyed, so the process has left the directory by the
    // time scratch_ removes it.
    ~InScratch() {
        if (chdir(saved_.c_str()) != 0) std::abort();
    }
    InScratch(const InScratch&) = delete;
    InScratch& operator=(const InScratch&) = delete;

private:
    Scratch scratch_;
    std::string saved_;
};

// While it lives, a companion tool's output goes to /dev/null and its exits
// unwind to the caller.
class QuietTool {
public:
    QuietTool() {
        // Text already buffered belongs to the real output, so it is flushed before descriptor 1
        // is redirected.
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ < 0 || null_out < 0 || dup2(null_out, STDOUT_FILENO) < 0) std::abort();
        close(null_out);
        set_tool_exit_throws(true);
    }
    ~QuietTool() {
        set_tool_exit_throws(false);
        // The tool's remaining buffered text must be flushed while descriptor 1 still points to
        // /dev/null, or it would appear on the restored output.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietTool(const QuietTool&) = delete;
    QuietTool& operator=(const QuietTool&) = delete;

private:
    int saved_ = -1;
};

// The companion tools' readers on the same files: the definitions index of
// every file, the per-process check of each process's pair and the check of
// the whole run on two threads. Whatever the bytes, they must not fail, and
// every fault they name must lie inside its file.
std::string check_companion_readers(const std::vector<InputFile>& files, unsigned processes) {
    // Looks up the named file's size and accepts record offsets from 10 up to, but not including,
    // that size. Faults not tied to a record, and paths that are not among the inputs, pass
    // unchecked.
    auto inside = [&](const std::string& path, const std::vector<CheckFault>& faults) -> std::string {
        for (const InputFile& file : files) {
            if (file.name != path) continue;
            for (const CheckFault& fault : faults)
                if (fault.at_record && (fault.offset < kHeaderBytes || fault.offset >= file.bytes.size()))
                    return "a fault of " + path + " lies outside the file: " + format_fault(fault);
        }
        return "";
    };
    try {
        for (const InputFile& file : files) {
            std::unique_ptr<TraceReader> reader = open_reader(file.name);
            if (!reader) continue;
            for (bool stop : {false, true}) {
                // Both passes share one reader, so each has to start again from the beginning.
                rewind_reader(*reader);
                DefinitionsIndex index;
                index.read(*reader, reader->minor_version >= 3, stop);
                for (const RecordFault& fault : index.faults())
                    if (fault.offset < kHeaderBytes || fault.offset > file.bytes.size())
                        return "a definitions fault of " + file.name + " lies outside the file";
            }
            close_reader(std::move(reader));
        }
        std::vector<CheckFault> faults;
        for (unsigned p = 0; p < processes; ++p) {
            const std::string base = "run." + std::to_string(p);
            faults.clear();
            check_process_files(base + ".dfx", base + ".tvx", -1, faults);
            for (const CheckFault& fault : faults)
                if (std::string problem = inside(fault.path, {fault}); !problem.empty()) return problem;
        }
        static TaskPool pool(2);  // kept for the whole fuzzing process
        faults.clear();
        check_run(processes, "run", pool, faults);
        for (const CheckFault& fault : faults)
            if (std::string problem = inside(fault.path, {fault}); !problem.empty()) return problem;
        // tvx_dump itself on every file and on the merged file, if any: the
        // listing with names and the check; its output goes to /dev/null.
        QuietTool quiet;
        std::string problem;
        std::vector<std::string> names;
        for (const InputFile& file : files) names.push_back(file.name);
        if (access("a.tvx", F_OK) == 0) names.push_back("a.tvx");
        for (const std::string& name : names) {
            for (const char* mode : {"", "--check"}) {
                std::vector<std::string> args = {"tvx_dump"};
                // The empty mode stands for the plain listing and adds no argument.
                if (*mode) args.push_back(mode);
                args.push_back(name);
                std::vector<char*> argv;
                // The pointers are taken only after args is complete, because a growing vector may
                // move its strings. The closing null pointer is not part of the count passed on.
                for (std::string& arg : args) argv.push_back(arg.data());
                argv.push_back(nullptr);
                int status = 0;
                try {
                    status = run_tvx_dump(static_cast<int>(args.size()), argv.data());
                } catch (const ToolExit& exit) {
                    status = exit.status;
                }
                // Statuses 0 and 1 are both normal results. The first other status is kept, and
                // the loop still goes through the remaining files.
                if (status != 0 && status != 1 && problem.empty())
                    problem = "tvx_dump " + std::string(mode) + " " + name + " ended with status " +
                              std::to_string(status);
            }
        }
        if (!problem.empty()) return problem;
    } catch (const DeferredError& error) {
        return "the companion readers failed: " + error.text;
    } catch (const ErrorExit&) {
        return "the companion readers ended the run";
    }
    return "";
}

}  // namespace

// Reverses the splitting done by run_fuzz_input: segments "ab" and "c" become the two option bytes
// followed by "ab##FILE##c". A segment that itself contains the separator would come back as two.
std::vector<uint8_t> encode_fuzz_run(const FuzzRun& run) {
    Bytes bytes = {run.control, run.options};
    for (size_t i = 0; i < run.segments.size(); ++i) {
        if (i > 0) bytes.insert(bytes.end(), kFuzzSeparator, kFuzzSeparator + kFuzzSeparatorLength);
        bytes.insert(bytes.end(), run.segments[i].begin(), run.segments[i].end());
    }
    return bytes;
}

FuzzOutcome run_fuzz_input(const uint8_t* data, size_t size) {
    FuzzOutcome outcome;
    if (size < 2) {
        outcome.status = 0;  // nothing to run
        return outcome;
    }
    const uint8_t control = data[0];
    const uint8_t options = data[1];
    // The values 0, 1, 2 and 3 give 1, 2, 3 and 1 processes, so every input byte is usable.
    const unsigned processes = 1 + (control & 3u) % 3;
    const uint8_t flag = (control & 4u) ? kBigEndianFlag : kLittleEndianFlag;
    const uint8_t minor = (control & 8u) ? 2 : 4;
    const bool own_headers = (control & 0x80u) != 0;
    const unsigned metrics = options & 0x1fu;
    const bool numnodes = (options & 0x20u) != 0;
    const bool vt_mode = (options & 0x40u) != 0;
    const bool verbose = (options & 0x80u) != 0;

    std::vector<Bytes> segments = split_segments(data + 2, size - 2);
    size_t next_segment = 0;
    // Hands out the segments in order, moving each one out, and gives empty contents once they run
    // out.
    auto take_segment = [&]() -> Bytes {
        return next_segment < segments.size() ? std::move(segments[next_segment++]) : Bytes{};
    };

    std::vector<InputFile> files;
    for (unsigned p = 0; p < processes; ++p) {
        const std::string base = "run." + std::to_string(p);
        // Bit 4 + p selects the definitions file. It is pushed before the event file of the same
        // process, an order on which both the segment assignment and the indexes into files below
        // depend.
        if (control & (0x10u << p)) files.push_back({base + ".dfx", take_segment()});
        files.push_back({base + ".tvx", take_segment()});
    }
    for (InputFile& file : files) {
        if (own_headers) continue;
        const uint8_t header[kHeaderBytes] = {kHeaderMagic[0], kHeaderMagic[1], kHeaderMagic[2], kHeaderMagic[3],
                                              kHeaderMagic[4], kHeaderMagic[5], kHeaderMagic[6], 1,
                                              minor,           flag};
        file.bytes.insert(file.bytes.begin(), header, header + kHeaderBytes);
    }
    // Process 0's definitions come from its definitions file, or else from
    // its event trace file: the metric records open them.
    InputFile& definitions_source = files[0];
    // Without a full header there is no place to insert at, which can happen when the input
    // supplies its own headers.
    if (metrics > 0 && definitions_source.bytes.size() >= kHeaderBytes) {
        // The flag is taken from the file itself, since a header from the input may disagree with
        // the control byte.
        const uint8_t file_flag = definitions_source.bytes[9];
        Bytes records;
        for (unsigned m = 0; m < metrics; ++m) {
            uint8_t body[12];
            store_u32(body, m, file_flag);
            store_u32(body + 4, 0xFFFFFFFFu, file_flag);
            store_u32(body + 8, 0xFFFFFFFFu, file_flag);
            // Each record is 14 bytes: length 12, the type, then the id and two fields of all
            // ones. Two metrics thus insert 28 bytes right behind the header.
            records.push_back(sizeof body);
            records.push_back(kMetricRecord);
            records.insert(records.end(), body, body + sizeof body);
        }
        definitions_source.bytes.insert(definitions_source.bytes.begin() + kHeaderBytes, records.begin(), records.end());
    }
    // With a definitions file for process 0, files[0] is run.0.dfx and the events are in files[1];
    // otherwise files[0] is the event file.
    const InputFile& first_events = files[(control & 0x10u) ? 1 : 0];
    // The merged file's byte-order flag, or -1 when the first event file has no header.
    const int output_flag = first_events.bytes.size() >= kHeaderBytes ? first_events.bytes[9] : -1;

    // From here to the return, relative file names refer to the scratch directory.
    InScratch in_scratch;
    for (const InputFile& file : files) {
        if (!write_whole(file.name, file.bytes)) {
            std::perror("tvx_fuzz: cannot write an input file");
            std::abort();
        }
    }
    unlink("a.tvx");

    std::vector<std::string> args = {"tvx_merge", std::to_string(processes), "run"};
    if (numnodes) args.push_back("4");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const int free_before = lowest_free_descriptor();
    {
        RunEnvironment environment(verbose, vt_mode);
        set_error_exit_throws(true);
        outcome.status = run_merge(static_cast<int>(args.size()), argv.data());
        set_error_exit_throws(false);
    }
    // Measured before the companion readers start, so that only the merge is held to account; the
    // thread pool they keep is created later.
    const int free_after = lowest_free_descriptor();

    // Status 1 is an accepted failure, as arbitrary bytes need not form a valid run.
    if (outcome.status != 0 && outcome.status != 1) {
        outcome.problem = "exit status " + std::to_string(outcome.status);
    } else if (free_after != free_before) {
        outcome.problem = "the run left file descriptors open";
    }
    if (outcome.problem.empty()) outcome.problem = check_companion_readers(files, processes);
    for (const InputFile& file : files) {
        // The comparison follows the companion readers, so a change made by them is noticed as
        // well as one made by the merge.
        std::optional<Bytes> now = read_whole(file.name);
        if (outcome.problem.empty() && (!now || *now != file.bytes)) {
            outcome.problem = "input " + file.name + (now ? " was changed" : " is gone");
        }
        // The file is deleted even when a problem is already known, because the scratch directory
        // must be empty to be removed.
        unlink(file.name.c_str());
    }
    // Only a successful merge owes a well-formed result. After status 1 a leftover a.tvx is just
    // deleted below.
    if (outcome.problem.empty() && outcome.status == 0) {
        std::optional<Bytes> merged = read_whole("a.tvx");
        if (!merged) outcome.problem = "a successful run left no merged file";
        else if (output_flag < 0) outcome.problem = "a run with a headerless first event trace file succeeded";
        else outcome.problem = check_merged_file(*merged, static_cast<uint8_t>(output_flag));
    }
    unlink("a.tvx");
    return outcome;
}

int fuzz_one_input(const uint8_t* data, size_t size) {
    FuzzOutcome outcome = run_fuzz_input(data, size);
    if (!outcome.problem.empty()) {
        // Standard output, because the fuzzer may have closed the error stream.
        std::printf("tvx_fuzz: %s\n", outcome.problem.c_str());
        // abort need not flush stdio buffers, so without this the message could be lost.
        std::fflush(stdout);
        std::abort();
    }
    return outcome.status;
}
