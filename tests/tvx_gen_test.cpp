// tvx_gen run as a program: the same bytes for the same seed, the file layouts
// and options read back through the record reader, option errors, and
// generated runs that tvx_merge merges into traces that pass tvx_dump --check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "environment/file_naming.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_record.hpp"
#include "tests/tool_runner.hpp"

namespace {

// The scratch directory is passed as the place to run in, so a relative prefix such as run ends up
// below it, and dir.file() finds the files afterwards.
ToolResult gen(const ScratchDir& dir, std::vector<std::string> args) {
    return run_tool(tool_path("tvx_gen"), args, dir.path());
}

// Puts a space after each argument, the last one too: {"--events", "10"} gives "--events 10 ".
// Callers rely on that final space when they append more text, such as the rank or the tool's
// error output, to a failure message.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += a + " ";
    return text;
}

// What one file holds, as the record reader sees it.
struct FileScan {
    // Stays false when the file could not be opened. The other fields then keep their zeros, which
    // look like an empty file, so tests assert this flag before they trust any count.
    bool opened = false;
    uint8_t byte_order = 0;
    // Type and length of the first record only. Both remain 0 for a file that opens but holds no
    // records.
    uint8_t first_type = 0;
    uint16_t first_length = 0;
    uint64_t events = 0;
    // Number of records by type, with definitions and events counted alike. A type that does not
    // occur has no entry, so look it up through count().
    std::map<uint8_t, uint64_t> types;
    std::vector<uint32_t> location_processes;  // process field of each location record
};

// Reads the file once from start to end and keeps only totals, so the result does not depend on
// the file afterwards. A file that cannot be opened is reported through the opened flag, not as a
// test failure here.
FileScan scan(const std::string& path) {
    FileScan result;
    std::unique_ptr<TraceReader> reader = open_reader(path);
    if (!reader) return result;
    result.opened = true;
    result.byte_order = reader->byte_order;
    // One record object is reused for every read, so whatever is needed later must be copied out
    // before the next pass of the loop.
    TraceRecord record;
    bool first = true;
    while (read_record(*reader, record)) {
        if (first) {
            result.first_type = record.type;
            result.first_length = record.length;
            first = false;
        }
        ++result.types[record.type];
        if (is_event(record)) ++result.events;
        if (record.type == 7) result.location_processes.push_back(record_u32_at(record, 12));
    }
    // The reader is moved into the call and must not be used after it. That is why the byte order
    // was copied out before the loop.
    close_reader(std::move(reader));
    return result;
}

// Gives 0 for a type the file does not contain, which lets tests expect absence with the same
// call. The map is const here, so operator[], which would insert a missing key, is not available.
uint64_t count(const FileScan& scan, uint8_t type) {
    auto it = scan.types.find(type);
    return it == scan.types.end() ? 0 : it->second;
}

TEST(TvxGen, SameSeedGivesTheSameBytesAnotherSeedOthers) {
    // All three runs use the prefix run and so produce the same file names. Each needs its own
    // directory, or a later run would overwrite the files it is to be compared with.
    ScratchDir a("tvx_gen"), b("tvx_gen"), c("tvx_gen");
    const std::vector<std::string> common = {"--processes", "3",          "--events",        "600", "--prefix",
                                             "run",         "--metrics",  "2",               "--clock-offsets", "2"};
    // Works on a copy of the common arguments, so the seed is the only thing that differs between
    // the runs.
    auto with_seed = [&](const char* seed) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--seed", seed});
        return args;
    };
    ASSERT_EQ(gen(a, with_seed("7")).status, 0);
    ASSERT_EQ(gen(b, with_seed("7")).status, 0);
    ASSERT_EQ(gen(c, with_seed("8")).status, 0);
    // One differing event file among the three ranks is enough. Definitions files are left out of
    // this comparison, because the test does not require them to depend on the seed.
    bool any_differs = false;
    for (unsigned rank = 0; rank < 3; ++rank) {
        for (int type : {kDefinitionsFile, kEventTraceFile}) {
            std::string name = process_file_name(type, "run", rank);
            std::string first = read_file(a.file(name));
            // Two empty strings would compare equal, so without this the next check could pass
            // with nothing generated.
            ASSERT_FALSE(first.empty()) << name;
            EXPECT_EQ(first, read_file(b.file(name))) << name;
            if (type == kEventTraceFile && first != read_file(c.file(name))) any_differs = true;
        }
    }
    EXPECT_TRUE(any_differs);
}

TEST(TvxGen, LayoutsAndOptionsGiveFilesTheRecordReaderReads) {
    const unsigned processes = 3;
    // This is a count per process, not for the whole run: each rank's event file is checked for 41
    // events.
    const uint64_t events = 41;
    // Each row pairs extra options with what they must lead to: whether definitions have files of
    // their own, whether events carry a location, the byte order, and the numbers of metrics and
    // clock offsets.
    const struct {
        std::vector<std::string> args;
        std::string prefix;
        bool definitions_files;
        bool locations;
        uint8_t byte_order;
        uint32_t metrics;
        uint32_t clock_offsets;
    } cases[] = {
        {{}, "run", true, true, kLittleEndianFlag, 0, 0},
        {{"--big-endian", "--metrics", "3"}, "kivo_exp", true, true, kBigEndianFlag, 3, 0},
        {{"--archive", "--clock-offsets", "3"}, "out/kivo_exp/part", true, true, kLittleEndianFlag, 0, 3},
        {{"--no-definitions"}, "sub/dir/run", false, true, kLittleEndianFlag, 0, 0},
        {{"--no-locations", "--metrics", "2"}, "run", true, false, kLittleEndianFlag, 2, 0},
        {{"--no-definitions", "--no-locations", "--big-endian", "--clock-offsets", "1"},
         "kivo_exp",
         false,
         false,
         kBigEndianFlag,
         0,
         1},
    };
    for (const auto& c : cases) {
        // A fresh directory for each row matters. The prefix kivo_exp occurs first with
        // definitions files and later without them, and leftovers from the first run would break
        // the check that none exist.
        ScratchDir dir("tvx_gen");
        std::vector<std::string> args = {"--processes", std::to_string(processes), "--events", std::to_string(events),
                                         "--prefix", c.prefix};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult result = gen(dir, args);
        ASSERT_EQ(result.status, 0) << joined(args) << result.err;
        EXPECT_EQ(result.out, "");
        // Files below the archive's own internal directories get a warning.
        EXPECT_EQ(result.err.rfind("tvx_gen: warning: ", 0) == 0, c.prefix == "out/kivo_exp/part") << result.err;
        for (unsigned rank = 0; rank < processes; ++rank) {
            const std::string shown = joined(args) + "rank " + std::to_string(rank);
            std::string dfx = dir.file(process_file_name(kDefinitionsFile, c.prefix, rank));
            std::string tvx = dir.file(process_file_name(kEventTraceFile, c.prefix, rank));
            FileScan events_file = scan(tvx);
            ASSERT_TRUE(events_file.opened) << shown;
            EXPECT_EQ(events_file.byte_order, c.byte_order) << shown;
            EXPECT_EQ(events_file.events, events) << shown;
            // Stands for wherever the definitions are: the separate file if there is one,
            // otherwise the event file itself. The counts below then apply to both layouts
            // unchanged.
            FileScan definitions;
            if (c.definitions_files) {
                definitions = scan(dfx);
                ASSERT_TRUE(definitions.opened) << shown;
                EXPECT_EQ(definitions.byte_order, c.byte_order) << shown;
                EXPECT_EQ(definitions.events, 0u) << shown;
                // With separate definitions files, region definitions (type 9) must not be
                // repeated in the event file.
                EXPECT_EQ(count(events_file, 9), 0u) << shown;
            } else {
                EXPECT_FALSE(file_exists(dfx)) << shown;
                definitions = events_file;
            }
            // No row sets --regions, so 200 is the default. The metric and clock offset counts
            // follow the options, while the counts of types 11 and 18 are the same in every row.
            EXPECT_EQ(count(definitions, 9), 200u) << shown;
            EXPECT_EQ(count(definitions, 10), c.metrics) << shown;
            EXPECT_EQ(count(definitions, 12), c.clock_offsets) << shown;
            EXPECT_EQ(count(definitions, 11), 4u) << shown;
            EXPECT_EQ(count(definitions, 18), 3u) << shown;
            // The right side is a list with one element, so this demands exactly one location
            // record and that it names this rank's process. For rank 2 the list must be {2}.
            EXPECT_EQ(definitions.location_processes, std::vector<uint32_t>{rank}) << shown;
            // The first record tells the merge whether events carry a location.
            if (c.locations) {
                // With definitions elsewhere the event file starts directly with an event, type
                // 100 or above. With everything in one file it starts with a definition, below
                // 100.
                EXPECT_TRUE(c.definitions_files ? events_file.first_type >= 100 : events_file.first_type < 100)
                    << shown;
            } else {
                // Without locations the first record must be a region enter event even when the
                // definitions share the file, so they may not come first. Its length is 12 bytes
                // plus 8 for each metric: 28 with two metrics, 12 with none.
                EXPECT_EQ(events_file.first_type, 101) << shown;
                EXPECT_EQ(events_file.first_length, 12 + 8 * c.metrics) << shown;
            }
        }
    }
}

TEST(TvxGen, OptionErrorsEndWithStatusOneAndWriteNothing) {
    ScratchDir dir("tvx_gen");
    ToolResult help = gen(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // first line of the help and leaves the rest open.
    EXPECT_EQ(help.out.rfind("Usage: tvx_gen --processes N --events E --prefix PREFIX [OPTION]...\n", 0), 0u);
    ToolResult version = gen(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tvx_gen (tvx_merge) 1.0.0\n");

    // A complete, valid command line. Each row built on it adds one thing, so the error can come
    // from that addition alone.
    const std::vector<std::string> base = {"--processes", "2", "--events", "10", "--prefix", "run"};
    // The addition goes last, so rows such as --processes 0 repeat an option that already has a
    // good value. The later value must be checked all the same.
    auto plus = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // The message is searched for as a part of the error output, so a row may give just the
    // beginning of a longer text.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--events", "10", "--prefix", "run"}, "missing --processes"},
        {{"--processes", "2", "--prefix", "run"}, "missing --events"},
        {{"--processes", "2", "--events", "10"}, "missing --prefix"},
        {plus({"--processes", "0"}), "--processes must be at least 1"},
        {plus({"--processes", "two"}), "invalid process count 'two'"},
        {plus({"--events", "-1"}), "invalid event count '-1'"},
        {plus({"--metrics", "29"}), "invalid metric count '29': a whole number from 0 to 28 expected"},
        {plus({"--clock-offsets", "65"}), "invalid clock offset count '65'"},
        {plus({"--seed", "1x"}), "invalid seed '1x'"},
        {plus({"--regions", "142"}), "invalid region count '142': a whole number from 143 to 1000000 expected"},
        {plus({"--regions", "1000001"}), "invalid region count '1000001'"},
        {plus({"--archive"}), "--archive: 'run' names no kivo_ experiment archive"},
        {plus({"--big-endian=yes"}), "option '--big-endian' doesn't allow an argument"},
        {plus({"--frobnicate"}), "unrecognized option '--frobnicate'"},
        {plus({"extra"}), "unexpected operand 'extra'"},
        {plus({"--seed"}), "option '--seed' requires an argument"},
    };
    for (const auto& c : cases) {
        ToolResult result = gen(dir, c.args);
        EXPECT_EQ(result.status, 1) << joined(c.args);
        EXPECT_NE(result.err.find(std::string("tvx_gen: ") + c.message), std::string::npos)
            << joined(c.args) << "\n" << result.err;
        EXPECT_NE(result.err.find("Try 'tvx_gen --help' for more information.\n"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // All rows above ran in this one directory, so a single check covers them: a file left by any
    // of them would show here. It has to come before plain_file is created.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A prefix below a regular file cannot be created.
    { std::ofstream(dir.file("plain_file")) << "x"; }
    // The options are all valid here and the failure comes from the file system, but it must end
    // with status 1 as well.
    ToolResult blocked = gen(dir, {"--processes", "1", "--events", "2", "--prefix", "plain_file/run"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("tvx_gen: cannot create directory 'plain_file'"), std::string::npos) << blocked.err;
}

// Merges a generated run and checks the merged trace. The merged file holds
// every generated event and one created event per one-sided get, and, as
// every process defines the same regions, each region once.
void expect_clean_merge(const std::vector<std::string>& extra, unsigned processes, uint64_t events, bool with_rma,
                        uint64_t regions = 200) {
    // A failed ASSERT in this helper returns from the helper only. A test that calls it in a loop
    // still goes on to its next layout.
    ScratchDir dir("tvx_gen_merge");
    std::vector<std::string> args = {"--processes", std::to_string(processes), "--events", std::to_string(events)};
    // The extra arguments must contain --prefix, as nothing here supplies one and the merge needs
    // it below.
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string shown = joined(args);
    ToolResult generated = gen(dir, args);
    ASSERT_EQ(generated.status, 0) << shown << generated.err;

    std::string prefix;
    // Without a break, the last --prefix is the one taken. Writing the bound as i + 1 keeps args[i
    // + 1] inside the vector.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--prefix") prefix = args[i + 1];
    uint64_t input_events = 0, gets = 0, puts = 0;
    // The input files have to be counted before the merge, because its clean-up removes them.
    for (unsigned rank = 0; rank < processes; ++rank) {
        FileScan s = scan(dir.file(process_file_name(kEventTraceFile, prefix, rank)));
        ASSERT_TRUE(s.opened) << shown;
        input_events += s.events;
        gets += count(s, 122);
        puts += count(s, 121) + count(s, 115);
    }
    ASSERT_EQ(input_events, processes * events) << shown;
    // Makes sure the run really contains one-sided transfers. Otherwise the rule of one created
    // event per get could hold simply because there were no gets.
    if (with_rma) {
        ASSERT_GT(puts, 0u) << shown;
        ASSERT_GT(gets, 0u) << shown;
    }

    ToolResult merged = run_tool(tool_path("tvx_merge"), {std::to_string(processes), prefix}, dir.path());
    ASSERT_EQ(merged.status, 0) << shown << merged.err;
    // Checked apart from the exit status, so a merge that ends with 0 but prints this text still
    // fails the test.
    EXPECT_EQ(merged.err.find("still transfer events"), std::string::npos) << merged.err;

    ToolResult check = run_tool(tool_path("tvx_dump"), {"--check", "a.tvx"}, dir.path());
    EXPECT_EQ(check.status, 0) << shown << check.out << check.err;
    // The leading comma and space pin the start of the number. With 24000 generated events and 50
    // gets the text is ", 24050 events", which a count of 124050 would not match.
    const std::string counted = ", " + std::to_string(input_events + gets) + " events";
    EXPECT_NE(check.out.find(counted), std::string::npos) << shown << check.out;
    // Eight processes that each define 200 regions must give 200 records here, not 1600.
    EXPECT_EQ(count(scan(dir.file("a.tvx")), 9), regions) << shown;

    ToolResult summary = run_tool(tool_path("tvx_dump"), {"--summary", "a.tvx"}, dir.path());
    // The merged trace is expected in the byte order of its inputs, so the option given to the
    // generator decides which line the summary must show.
    bool big = std::find(extra.begin(), extra.end(), "--big-endian") != extra.end();
    EXPECT_NE(summary.out.find(big ? "byte order: 2 (big-endian)\n" : "byte order: 1 (little-endian)\n"),
              std::string::npos)
        << summary.out;
}

TEST(TvxGen, GeneratedRunsMergeCleanlyInEveryLayout) {
    const std::vector<std::string> cases[] = {
        {"--prefix", "run"},
        {"--prefix", "kivo_run", "--big-endian", "--seed", "3"},
        {"--prefix", "run", "--metrics", "4", "--clock-offsets", "2"},
        {"--prefix", "kivo_run", "--no-locations", "--metrics", "1", "--clock-offsets", "1"},
        {"--prefix", "run", "--no-definitions", "--big-endian", "--seed", "11"},
        {"--prefix", "kivo_run", "--no-definitions", "--no-locations", "--metrics", "2", "--clock-offsets", "4"},
    };
    for (const auto& extra : cases) expect_clean_merge(extra, 8, 3000, true);
}

// The commands of the manual's examples, with the manual's escapes undone.
std::vector<std::vector<std::string>> manual_examples() {
    // If the manual cannot be opened, the loop reads nothing and the result is empty. The caller
    // notices through its check on the number of examples.
    std::ifstream manual(std::string(TVX_SOURCE_DIR) + "/doc/tvx_gen.1");
    std::vector<std::vector<std::string>> examples;
    bool in_examples = false;
    for (std::string line; std::getline(manual, line);) {
        // Every section heading sets the flag anew, so the heading after EXAMPLES ends the search.
        if (line.rfind(".SH", 0) == 0) in_examples = line == ".SH EXAMPLES";
        if (!in_examples || line.rfind(".B tvx_gen ", 0) != 0) continue;
        std::string text;
        // Starts at 3 to skip the ".B " macro, which leaves tvx_gen as the first word.
        for (size_t i = 3; i < line.size(); ++i) {
            // Drops only the backslash; the next pass adds the hyphen. The manual's \-\-events
            // thus becomes --events.
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') continue;
            text += line[i];
        }
        std::istringstream words(text);
        examples.emplace_back();
        // Splits at white space without any shell quoting, so an example with a quoted argument
        // would come out wrong. The && between the two commands becomes a word of its own.
        for (std::string word; words >> word;) examples.back().push_back(word);
    }
    return examples;
}

TEST(TvxGen, ManualExamplesMergeAndCleanUpCompletely) {
    const auto examples = manual_examples();
    // Must be changed together with the manual when an example is added or removed. It also keeps
    // the loop below from passing over an empty list.
    ASSERT_EQ(examples.size(), 2u);
    for (const auto& words : examples) {
        SCOPED_TRACE(joined(words));
        const auto split = std::find(words.begin(), words.end(), "&&");
        ASSERT_NE(split, words.end());
        ASSERT_EQ(split[1], "tvx_merge");
        ScratchDir dir("tvx_gen_manual");
        // Leaves out the tool's name at the front and stops before the &&, so only the generator's
        // own arguments remain.
        ToolResult generated = gen(dir, std::vector<std::string>(words.begin() + 1, split));
        ASSERT_EQ(generated.status, 0) << generated.err;
        EXPECT_EQ(generated.err, "");
        // Skips the two words && and tvx_merge; everything after them goes to the merge.
        ToolResult merged = run_tool(tool_path("tvx_merge"), std::vector<std::string>(split + 2, words.end()), dir.path());
        EXPECT_EQ(merged.status, 0);
        EXPECT_EQ(merged.err, "");
        std::vector<std::string> left;
        // Lists only the top level, which is enough: an input directory left behind would appear
        // as an entry itself. With a single name expected, the order of the listing does not
        // matter.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{"a.tvx"});
    }
}

TEST(TvxGen, PrefixPastTheArchiveDirectoryWarnsAndStillWritesTheRun) {
    ScratchDir dir("tvx_gen_deep");
    ToolResult generated = gen(dir, {"--processes", "2", "--events", "100", "--prefix", "kivo_run/part"});
    EXPECT_EQ(generated.status, 0);
    // Compares the whole error output, so a second message or a change in the wording fails too.
    EXPECT_EQ(generated.err,
              "tvx_gen: warning: the files go under 'kivo_run/part/DFX' and 'kivo_run/part/TVX', but a merge's "
              "clean-up removes only 'kivo_run/DFX' and 'kivo_run/TVX' and leaves these directories behind; a "
              "prefix that ends with the archive directory, such as 'kivo_run', avoids that\n");
    EXPECT_TRUE(file_exists(dir.file("kivo_run/part/DFX/00001")));
    EXPECT_TRUE(file_exists(dir.file("kivo_run/part/TVX/00001")));
    // Prefixes that end with the archive directory, or name none, are quiet.
    for (const char* prefix : {"kivo_a", "kivo_b/", "sub/kivo_c", "kivo_d/.", "plain", "my_kivo_e/x"}) {
        // In my_kivo_e/x the text kivo_ does not start the directory name, so it counts as no
        // archive. The forms kivo_b/ and kivo_d/. still end with the archive directory.
        ToolResult quiet = gen(dir, {"--processes", "1", "--events", "10", "--prefix", prefix});
        EXPECT_EQ(quiet.status, 0) << prefix;
        EXPECT_EQ(quiet.err, "") << prefix;
    }
}

// Merged with every task inline (one thread, or a verbose run) and on one or
// three workers: the same bytes for realistic runs: one-sided communication,
// metrics, either byte order, clock corrections and files without location
// fields.
TEST(TvxGen, GeneratedRunsMergeTheSameOnAnyNumberOfThreads) {
    // The process count must stay the second word of each row, since it is read back as args[1]
    // for the merge.
    const std::vector<std::string> cases[] = {
        {"--processes", "24", "--events", "2000", "--seed", "2"},
        {"--processes", "6", "--events", "8000", "--metrics", "2", "--big-endian"},
        {"--processes", "70", "--events", "700", "--no-locations", "--clock-offsets", "2", "--seed", "9"},
    };
    // The first setting supplies the reference bytes and the others are compared with it.
    const EnvSetting settings[] = {
        {"TVX_MERGE_THREADS", "1"},
        {"TVX_MERGE_THREADS", "2"},
        {"TVX_MERGE_THREADS", "4"},
        {"TVX_VERBOSE", "1"},
    };
    for (const auto& args : cases) {
        ScratchDir dir("tvx_gen_threads");
        std::vector<std::string> with_prefix = args;
        with_prefix.insert(with_prefix.end(), {"--prefix", "run"});
        ToolResult generated = gen(dir, with_prefix);
        ASSERT_EQ(generated.status, 0) << joined(args) << generated.err;
        const std::string processes = args[1];
        std::string first;
        for (size_t k = 0; k < std::size(settings); ++k) {
            // The run is generated once and merged four times, so clean-up must be off or the
            // second merge would find no input. Each merge writes merged.tvx, which is therefore
            // read before the next one starts.
            std::vector<EnvSetting> environment = {{"TVX_CLEAN", "0"}, {"TVX_FILE_PREFIX", "merged"}, settings[k]};
            ToolResult merged = run_tool(tool_path("tvx_merge"), {processes, "run"}, dir.path(), environment);
            ASSERT_EQ(merged.status, 0) << joined(args) << merged.err;
            const std::string bytes = read_file(dir.file("merged.tvx"));
            if (k == 0) {
                // Guards the comparison: four empty or nearly empty outputs would also be equal.
                EXPECT_GT(bytes.size(), 10000u) << joined(args);
                first = bytes;
            } else {
                // Comparing inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would print
                // both binary files.
                EXPECT_TRUE(bytes == first) << joined(args) << ", " << settings[k].name << "=" << settings[k].value
                                            << ": the merged bytes differ";
            }
        }
    }
}

TEST(TvxGen, RegionCountSetsTheRegionAndStringDefinitions) {
    // Uses EXPECT and not ASSERT because a failed ASSERT returns without a value, which does not
    // compile in a function that returns one. Callers assert on the opened flag instead.
    auto definitions_of = [](const std::vector<std::string>& extra) {
        ScratchDir dir("tvx_gen");
        std::vector<std::string> args = {"--processes", "3", "--events", "300", "--prefix", "run", "--seed", "4"};
        args.insert(args.end(), extra.begin(), extra.end());
        ToolResult result = gen(dir, args);
        EXPECT_EQ(result.status, 0) << joined(args) << result.err;
        std::vector<FileScan> scans;
        for (unsigned rank = 0; rank < 3; ++rank)
            scans.push_back(scan(dir.file(process_file_name(kDefinitionsFile, "run", rank))));
        return scans;
    };
    // The baseline with the default 200 regions. The seed is fixed in the helper, so --regions is
    // the only difference from the runs below.
    const std::vector<FileScan> usual = definitions_of({});
    // 143 is the smallest count the tool accepts, and 70000 is more than a 16-bit number can hold.
    // Against the baseline, 143 regions mean 57 fewer name strings and 1000 mean 800 more.
    for (uint64_t regions : {143u, 1000u, 70000u}) {
        const std::vector<FileScan> scans = definitions_of({"--regions", std::to_string(regions)});
        for (unsigned rank = 0; rank < 3; ++rank) {
            ASSERT_TRUE(scans[rank].opened) << regions;
            EXPECT_EQ(count(scans[rank], 9), regions) << regions;
            // One name string per region; everything else stays as it was.
            EXPECT_EQ(count(scans[rank], 1), count(usual[rank], 1) + regions - 200) << regions;
            // Copies, because the two types that may change, strings (1) and regions (9), are
            // erased before comparing. The remaining types and their counts must match exactly.
            std::map<uint8_t, uint64_t> others = scans[rank].types, usual_others = usual[rank].types;
            others.erase(1), others.erase(9), usual_others.erase(1), usual_others.erase(9);
            EXPECT_EQ(others, usual_others) << regions;
        }
    }
}

TEST(TvxGen, RunsWithFewAndManyRegionsMerge) {
    // The last argument repeats the --regions value, since the helper does not read it from the
    // options and would otherwise expect 200.
    expect_clean_merge({"--prefix", "run", "--regions", "143", "--seed", "6"}, 6, 3000, true, 143);
    expect_clean_merge({"--prefix", "kivo_run", "--regions", "20000", "--metrics", "2", "--big-endian"}, 5, 2000, true,
                       20000);
}

// A member vector has one bit per process, so 2000 processes need 2000 / 8 = 250 bytes. With only
// 60 events each, the run is not required to contain any one-sided transfers.
TEST(TvxGen, ManyProcessesSplitTheirMemberVectors) {
    // 2000 processes: member vectors of 250 bytes, more than one
    // communicator record carries.
    expect_clean_merge({"--prefix", "kivo_many", "--seed", "5"}, 2000, 60, false);
}

}  // namespace
