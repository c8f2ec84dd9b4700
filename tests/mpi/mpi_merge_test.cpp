// tvx_merge_mpi at 1, 2, 3 and 4 ranks against tvx_merge on the same
// generated runs: the same exit status, the same standard output and error
// streams, and the same files left behind, byte for byte (the merged file, the
// inputs a failed or TVX_CLEAN=0 run keeps, the archive directories).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "merge/mpi/mpi_job.hpp"
#include "tests/tool_runner.hpp"

namespace {

namespace fs = std::filesystem;

// How a case spoils its generated inputs before the merges. Of the last ones,
// three change timestamps of events: one to NaN (the middle one of the file),
// one to the timestamp of the file's last event (the event a third into the
// file, so that the process's later events wait behind it), or every event's
// to the timestamp of the same event of process 0 (ties across processes).
enum class Damage {
    none,
    cut_event_file,
    no_event_file,
    no_definitions_file,
    bad_record_type,
    big_endian_file,
    short_window_record,
    nan_time,
    late_time,
    tied_times,
    short_event,        // the middle event's body is cut to 4 bytes
    short_event_and_nan  // a short event in the victim, a NaN timestamp in the other file
};

struct MergeCase {
    const char* name;
    int status;  // tvx_merge's exit status, checked so that a case is what it says
    std::vector<std::string> gen_options;  // besides --prefix
    std::vector<std::string> merge_arguments;
    std::vector<EnvSetting> env = {};
    Damage damage = Damage::none;
    const char* victim = "";  // the file the damage is done to
    long open_file_limit = -1;  // for both merges, when 0 or more
    const char* also = "";      // another file damaged alike, if any
};

// Every file under the directory, by its path relative to it, with its bytes
// (directories as entries of their own, so that a removed archive shows).
std::map<std::string, std::string> files_under(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        files[name] = entry.is_directory() ? "<directory>" : read_file(entry.path().string());
    }
    return files;
}

// Where the timestamps of an event-trace file's events lie (records of a
// type below 100 are definitions; an event's timestamp follows its location).
std::vector<size_t> event_times(const std::string& bytes) {
    constexpr size_t kHeader = 10;
    std::vector<size_t> times;
    for (size_t at = kHeader; at + 2 <= bytes.size(); at += 2 + static_cast<uint8_t>(bytes[at])) {
        if (static_cast<uint8_t>(bytes[at + 1]) >= 100 && at + 2 + 12 <= bytes.size()) times.push_back(at + 2 + 4);
    }
    return times;
}

void write_whole_file(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

void spoil_file(const std::string& dir, const MergeCase& c, const std::string& victim, Damage damage);

void spoil(const std::string& dir, const MergeCase& c) {
    if (c.damage == Damage::short_event_and_nan) {
        spoil_file(dir, c, dir + "/" + c.victim, Damage::short_event);
        spoil_file(dir, c, dir + "/" + c.also, Damage::nan_time);
        return;
    }
    spoil_file(dir, c, dir + "/" + c.victim, c.damage);
    if (*c.also) spoil_file(dir, c, dir + "/" + c.also, c.damage);
}

void spoil_file(const std::string& dir, const MergeCase& c, const std::string& victim, Damage damage) {
    if (damage == Damage::nan_time || damage == Damage::late_time || damage == Damage::tied_times ||
        damage == Damage::short_event) {
        std::string bytes = read_file(victim);
        const std::vector<size_t> times = event_times(bytes);
        ASSERT_GT(times.size(), 3u);
        if (damage == Damage::nan_time) {
            bytes.replace(times[times.size() / 2], 8, 8, '\xff');
        } else if (damage == Damage::short_event) {
            bytes[times[times.size() / 2] - 6] = 4;  // the length byte of its frame
        } else if (damage == Damage::late_time) {
            bytes.replace(times[times.size() / 3], 8, bytes, times.back(), 8);
        } else {
            const std::string first = read_file(dir + "/run.0.tvx");
            const std::vector<size_t> first_times = event_times(first);
            ASSERT_EQ(first_times.size(), times.size());
            for (size_t i = 0; i < times.size(); ++i) bytes.replace(times[i], 8, first, first_times[i], 8);
        }
        write_whole_file(victim, bytes);
        return;
    }
    switch (damage) {
        case Damage::none:
        case Damage::nan_time:
        case Damage::late_time:
        case Damage::tied_times:
        case Damage::short_event:
        case Damage::short_event_and_nan:
            return;
        case Damage::cut_event_file:
            fs::resize_file(victim, fs::file_size(victim) - 5);
            return;
        case Damage::no_event_file:
        case Damage::no_definitions_file:
            fs::remove(victim);
            return;
        case Damage::short_window_record: {
            // A window record of 4 bytes, 8 needed, at the end of the file.
            std::FILE* file = std::fopen(victim.c_str(), "ab");
            ASSERT_NE(file, nullptr);
            const char record[6] = {4, 18, 1, 0, 0, 0};
            std::fwrite(record, 1, sizeof record, file);
            std::fclose(file);
            return;
        }
        case Damage::big_endian_file: {
            // The victim as a big-endian run of the same options has it.
            ScratchDir other("mpi_big_endian");
            std::vector<std::string> gen = c.gen_options;
            gen.insert(gen.end(), {"--big-endian", "--prefix", "run"});
            ASSERT_EQ(run_tool(tool_path("tvx_gen"), gen, other.path()).status, 0);
            fs::copy_file(other.file(c.victim), victim, fs::copy_options::overwrite_existing);
            return;
        }
        case Damage::bad_record_type: {
            // A record type no reader knows, in the middle of the file.
            std::string bytes = read_file(victim);
            ASSERT_GT(bytes.size(), 64u);
            std::FILE* file = std::fopen(victim.c_str(), "r+b");
            ASSERT_NE(file, nullptr);
            size_t middle = bytes.size() / 2;
            std::fseek(file, static_cast<long>(middle), SEEK_SET);
            const char garbage[8] = {'\x7f', '\x7f', '\x7f', '\x7f', '\x7f', '\x7f', '\x7f', '\x7f'};
            std::fwrite(garbage, 1, sizeof garbage, file);
            std::fclose(file);
            return;
        }
    }
}

std::vector<std::string> launcher_options(int ranks) {
    std::vector<std::string> options;
    if (TVX_MPIEXEC_IS_OPEN_MPI) {
        options = {"--oversubscribe", "-q"};
        if (geteuid() == 0) options.push_back("--allow-run-as-root");
        // In a sanitizer build, the MPI library's own allocations that live
        // to the end of the job would count as leaks; every other finding
        // still ends the rank.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.insert(options.end(), {"-x", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
    }
    options.push_back(TVX_MPIEXEC_NUMPROC_FLAG);
    options.push_back(std::to_string(ranks));
    options.push_back(tool_path("tvx_merge_mpi"));
    return options;
}

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MpiMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(MpiMerge, LeavesWhatTheOneMachineMergeLeaves) {
    const MergeCase& c = GetParam();
    ScratchDir generated(std::string("mpi_gen_") + c.name);
    std::vector<std::string> gen = c.gen_options;
    gen.insert(gen.end(), {"--prefix", "run"});
    if (std::find(gen.begin(), gen.end(), "--archive") != gen.end()) gen.back() = "kivo_run/run";
    const ToolResult made = run_tool(tool_path("tvx_gen"), gen, generated.path());
    ASSERT_EQ(made.status, 0) << made.err;
    spoil(generated.path(), c);
    if (testing::Test::HasFatalFailure()) return;

    auto fresh_copy = [&](const char* name) {
        auto dir = std::make_unique<ScratchDir>(std::string(name) + c.name);
        fs::copy(generated.path(), dir->path(), fs::copy_options::recursive);
        return dir;
    };
    const auto reference_dir = fresh_copy("mpi_ref_");
    const ToolResult reference = run_tool(tool_path("tvx_merge"), c.merge_arguments, reference_dir->path(), c.env, -1, c.open_file_limit);
    ASSERT_EQ(reference.status, c.status) << reference.err;
    const auto reference_files = files_under(reference_dir->path());

    for (int ranks = 1; ranks <= 4; ++ranks) {
        SCOPED_TRACE("ranks: " + std::to_string(ranks));
        const auto dir = fresh_copy("mpi_run_");
        std::vector<std::string> arguments = launcher_options(ranks);
        arguments.insert(arguments.end(), c.merge_arguments.begin(), c.merge_arguments.end());
        const ToolResult job = run_tool(TVX_MPIEXEC, arguments, dir->path(), c.env, -1, c.open_file_limit);
        EXPECT_EQ(job.status, reference.status);
        EXPECT_EQ(job.err, reference.err);
        EXPECT_EQ(job.out, reference.out);
        const auto files = files_under(dir->path());
        EXPECT_EQ(files.size(), reference_files.size());
        for (const auto& [name, bytes] : reference_files) {
            const auto found = files.find(name);
            if (found == files.end()) {
                ADD_FAILURE() << name << " is missing";
            } else {
                EXPECT_TRUE(found->second == bytes) << name << " differs";
            }
        }
    }
}

const std::vector<EnvSetting> kVerbose = {{"TVX_VERBOSE", "1"}};
// Blocks of a few events make rounds of a few events per process, which the
// ranks cut into slices: every epoch of the one-sided communication then
// spans rounds and the slices of several ranks (tvx_merge ignores it).
const EnvSetting kSmallRounds = {"TVX_MPI_BLOCK_BYTES", "320"};
const std::vector<EnvSetting> kVerboseSmallRounds = {{"TVX_VERBOSE", "1"}, kSmallRounds};

INSTANTIATE_TEST_SUITE_P(
    GeneratedRuns, MpiMerge,
    testing::Values(
        MergeCase{"plain", 0, {"--processes", "5", "--events", "3000", "--metrics", "2"}, {"5", "run"}, kVerbose},
        MergeCase{"archive_big_endian", 0,
                  {"--processes", "6", "--events", "2000", "--archive", "--big-endian", "--clock-offsets", "3"},
                  {"6", "kivo_run/run", "4"}},
        MergeCase{"no_definitions_files", 0, {"--processes", "4", "--events", "1500", "--no-definitions"}, {"4", "run"}},
        MergeCase{"no_locations_kept", 0, {"--processes", "3", "--events", "1000", "--no-locations", "--metrics", "1"},
                  {"3", "run"}, {{"TVX_CLEAN", "0"}, {"TVX_VERBOSE", "1"}}},
        MergeCase{"one_process", 0, {"--processes", "1", "--events", "4000"}, {"1", "run"}},
        MergeCase{"many_processes", 0, {"--processes", "1100", "--events", "30", "--seed", "7"}, {"1100", "run"}},
        // A record cut off by the end of its file ends the file as a regular end.
        // The inputs share the descriptors with the MPI library's own.
        MergeCase{"many_processes_few_descriptors", 0, {"--processes", "1100", "--events", "30", "--seed", "3"},
                  {"1100", "run"}, {}, Damage::none, "", 128},
        MergeCase{"event_file_cut", 0, {"--processes", "4", "--events", "800"}, {"4", "run"}, kVerbose,
                  Damage::cut_event_file, "run.2.tvx"},
        MergeCase{"event_file_missing", 1, {"--processes", "4", "--events", "800"}, {"4", "run"}, {},
                  Damage::no_event_file, "run.3.tvx"},
        MergeCase{"definitions_file_missing", 1, {"--processes", "4", "--events", "800"}, {"4", "run"}, {},
                  Damage::no_definitions_file, "run.1.dfx"},
        MergeCase{"bad_record", 1, {"--processes", "4", "--events", "800"}, {"4", "run"}, {}, Damage::bad_record_type,
                  "run.1.tvx"},
        // The one-sided communication's epochs across rounds and ranks.
        MergeCase{"epochs_across_ranks", 0, {"--processes", "7", "--events", "3000", "--metrics", "1"}, {"7", "run"},
                  {kSmallRounds}},
        MergeCase{"epochs_across_ranks_big_endian_archive", 0,
                  {"--processes", "5", "--events", "2000", "--archive", "--big-endian"}, {"5", "kivo_run/run"},
                  {kSmallRounds}},
        MergeCase{"vampir_mode", 0, {"--processes", "5", "--events", "2000"}, {"5", "run"},
                  {{"TVX_VT_MODE", "1"}, kSmallRounds}},
        MergeCase{"ties_across_ranks", 0, {"--processes", "6", "--events", "1500"}, {"6", "run"}, {kSmallRounds},
                  Damage::tied_times, "run.5.tvx", -1, "run.3.tvx"},
        MergeCase{"process_out_of_order", 1, {"--processes", "6", "--events", "1500"}, {"6", "run"}, {kSmallRounds},
                  Damage::late_time, "run.4.tvx"},
        MergeCase{"nan_timestamp_vampir_mode", 0, {"--processes", "6", "--events", "1500"}, {"6", "run"},
                  {{"TVX_VT_MODE", "1"}, kSmallRounds}, Damage::nan_time, "run.2.tvx"},
        // Verbose: merged by the one-machine engine on rank 0 from the start.
        MergeCase{"nan_timestamp_verbose", 1, {"--processes", "6", "--events", "1500"}, {"6", "run"}, kVerboseSmallRounds,
                  Damage::nan_time, "run.4.tvx"},
        // Read failures of processes of two ranks: the first in the merge's
        // order is reported, after the events before it are written.
        MergeCase{"short_events_at_two_ranks", 1, {"--processes", "6", "--events", "1500"}, {"6", "run"},
                  {kSmallRounds}, Damage::short_event, "run.5.tvx", -1, "run.2.tvx"},
        MergeCase{"short_event_and_nan", 1, {"--processes", "6", "--events", "1500"}, {"6", "run"}, {kSmallRounds},
                  Damage::short_event_and_nan, "run.1.tvx", -1, "run.4.tvx"},
        // Faults at the processes of every rank: the first in process order
        // is the one reported.
        MergeCase{"first_event_file_missing", 1, {"--processes", "4", "--events", "800"}, {"4", "run"}, kVerbose,
                  Damage::no_event_file, "run.0.tvx"},
        MergeCase{"last_definitions_file_missing", 1, {"--processes", "4", "--events", "800"}, {"4", "run"}, kVerbose,
                  Damage::no_definitions_file, "run.3.dfx"},
        MergeCase{"first_definitions_file_damaged", 1, {"--processes", "4", "--events", "800"}, {"4", "run"}, {},
                  Damage::short_window_record, "run.0.dfx"},
        MergeCase{"last_definitions_file_damaged", 1, {"--processes", "4", "--events", "800"}, {"4", "run"}, kVerbose,
                  Damage::short_window_record, "run.3.dfx"},
        MergeCase{"definitions_in_event_file_damaged", 1,
                  {"--processes", "5", "--events", "800", "--no-definitions"}, {"5", "run"}, {},
                  Damage::short_window_record, "run.3.tvx"},
        // Records of unknown types among the definitions are passed over.
        MergeCase{"definitions_file_garbled", 0, {"--processes", "4", "--events", "800"}, {"4", "run"}, {},
                  Damage::bad_record_type, "run.3.dfx"},
        MergeCase{"no_definitions_files_verbose", 0,
                  {"--processes", "5", "--events", "700", "--no-definitions", "--metrics", "3"}, {"5", "run"},
                  kVerbose},
        MergeCase{"other_byte_order", 1, {"--processes", "4", "--events", "500"}, {"4", "run"}, {},
                  Damage::big_endian_file, "run.2.tvx"},
        MergeCase{"output_is_an_input", 1, {"--processes", "4", "--events", "500"}, {"4", "run"},
                  {{"TVX_FILE_PREFIX", "run.3"}}},
        MergeCase{"big_endian_verbose", 0,
                  {"--processes", "7", "--events", "900", "--big-endian", "--metrics", "4", "--clock-offsets", "2"},
                  {"7", "run", "2"}, kVerbose},
        // Definitions files of a megabyte: several pieces of images per rank,
        // and failures while some are on their way.
        MergeCase{"large_definitions", 0, {"--processes", "24", "--events", "100", "--regions", "20000"},
                  {"24", "run"}},
        MergeCase{"large_definitions_damaged_early", 1,
                  {"--processes", "24", "--events", "100", "--regions", "20000"}, {"24", "run"}, {},
                  Damage::short_window_record, "run.2.dfx"},
        MergeCase{"large_definitions_damaged_late", 1,
                  {"--processes", "24", "--events", "100", "--regions", "20000"}, {"24", "run"}, kVerbose,
                  Damage::short_window_record, "run.22.dfx"},
        MergeCase{"usage", 1, {"--processes", "1", "--events", "10"}, {"1"}},
        MergeCase{"help", 0, {"--processes", "1", "--events", "10"}, {"--help"}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The inputs each rank opened, by the log TVX_OPEN_LOG makes (one file per
// process of the job).
std::multiset<std::vector<std::string>> opened_by_rank(const std::string& dir, const std::string& log) {
    std::multiset<std::vector<std::string>> opened;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(log + ".", 0) != 0) continue;
        std::vector<std::string> names;
        std::istringstream in(read_file(entry.path().string()));
        for (std::string line; std::getline(in, line);) names.push_back(line);
        opened.insert(names);
    }
    return opened;
}

}  // namespace

TEST(MpiMergeOpening, EachRankOpensTheFilesOfItsBlockAlone) {
    ScratchDir generated("mpi_gen_opening");
    ASSERT_EQ(run_tool(tool_path("tvx_gen"), {"--processes", "10", "--events", "200", "--prefix", "run"},
                       generated.path())
                  .status,
              0);
    for (int ranks = 1; ranks <= 4; ++ranks) {
        SCOPED_TRACE("ranks: " + std::to_string(ranks));
        ScratchDir dir("mpi_run_opening");
        fs::copy(generated.path(), dir.path(), fs::copy_options::recursive);
        std::vector<std::string> arguments = launcher_options(ranks);
        arguments.insert(arguments.end(), {"10", "run"});
        const ToolResult job =
            run_tool(TVX_MPIEXEC, arguments, dir.path(), {{"TVX_OPEN_LOG", dir.file("opened")}, {"TVX_CLEAN", "0"}});
        ASSERT_EQ(job.status, 0) << job.err;
        // Each rank its block of the processes, and nothing else.
        std::multiset<std::vector<std::string>> expected;
        for (int rank = 0; rank < ranks; ++rank) {
            const ProcessBlock block = process_block(10, ranks, rank);
            std::vector<std::string> names;
            for (unsigned p = block.first; p < block.end; ++p) {
                names.push_back("run." + std::to_string(p) + ".dfx");
                names.push_back("run." + std::to_string(p) + ".tvx");
            }
            expected.insert(names);
        }
        EXPECT_EQ(opened_by_rank(dir.path(), "opened"), expected);
    }
}

// File-system hints the library cannot take (no key=value pair, a key too
// long for it) are passed over with one warning each, from rank 0, and the
// merge writes what it writes without them; also when the hints ask for
// several aggregating ranks and the rounds are small (a collective write
// lost bytes there).
TEST(MpiMergeHints, EntriesTheLibraryCannotTakeArePassedOverWithAWarning) {
    ScratchDir generated("mpi_gen_hints");
    ASSERT_EQ(run_tool(tool_path("tvx_gen"), {"--processes", "7", "--events", "3000", "--prefix", "run", "--seed", "3"},
                       generated.path())
                  .status,
              0);
    ScratchDir reference("mpi_ref_hints");
    fs::copy(generated.path(), reference.path(), fs::copy_options::recursive);
    ASSERT_EQ(run_tool(tool_path("tvx_merge"), {"7", "run"}, reference.path()).status, 0);
    const std::string long_key(300, 'k');
    ScratchDir dir("mpi_run_hints");
    fs::copy(generated.path(), dir.path(), fs::copy_options::recursive);
    std::vector<std::string> arguments = launcher_options(3);
    arguments.insert(arguments.end(), {"7", "run"});
    const ToolResult job = run_tool(TVX_MPIEXEC, arguments, dir.path(),
                                    {{"TVX_MPI_INFO", "cb_nodes=2,bogus,," + long_key + "=1"},
                                     {"TVX_MPI_BLOCK_BYTES", "512"}});
    ASSERT_EQ(job.status, 0) << job.err;
    const std::string tail = " in TVX_MPI_INFO: key=value expected, the key shorter than ";
    EXPECT_EQ(job.err.rfind("TRAVEX: Ignoring \"bogus\"" + tail, 0), 0u) << job.err;
    EXPECT_NE(job.err.find("TRAVEX: Ignoring \"" + long_key + "=1\"" + tail), std::string::npos) << job.err;
    EXPECT_EQ(std::count(job.err.begin(), job.err.end(), '\n'), 2) << job.err;
    EXPECT_TRUE(read_file(dir.file("a.tvx")) == read_file(reference.file("a.tvx")));
}
