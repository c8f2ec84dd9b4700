// Per-process file names, archive detection, file type words and the removal
// of per-process files and internal archive directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "environment/configuration.hpp"
#include "environment/file_naming.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/tool_runner.hpp"

namespace {

// The result runs through the last component that begins with "kivo_", so "kivo_a/kivo_b/x" gives
// "kivo_a/kivo_b" and a trailing slash is dropped. The match is case-sensitive, must start at a
// component boundary and splits on '/' only; "my_kivo_run" and the backslash path therefore give
// an empty result, meaning no archive.
TEST(ArchivePathOf, CutsAfterTheLastKivoComponent) {
    const struct {
        const char* prefix;
        const char* expected;
    } cases[] = {
        {"run", ""},
        {"", ""},
        {"kivo_run", "kivo_run"},
        {"/data/kivo_run/", "/data/kivo_run"},
        {"/data/kivo_run/part", "/data/kivo_run"},
        {"kivo_a/kivo_b/x", "kivo_a/kivo_b"},
        {"kivo_a/x/y", "kivo_a"},
        {"a/kivo_", "a/kivo_"},
        {"my_kivo_run", ""},
        {"KIVO_run", ""},
        {"data\\kivo_run", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_path_of(c.prefix), c.expected) << c.prefix;
}

// A plain prefix yields prefix.process.suffix. A prefix inside an archive yields a type directory
// and a number padded to at least five digits, so 3 becomes "00003" while 100000 keeps its six.
// The type directory hangs off the full prefix, not the archive path: "/x/kivo_run/part" keeps its
// "part". Types without a file name give an empty string.
TEST(ProcessFileName, PlainAndArchiveLayouts) {
    const struct {
        int type;
        const char* prefix;
        unsigned process;
        const char* expected;
    } cases[] = {
        {1, "run", 0, "run.0.dfx"},
        {3, "run", 3, "run.3.tvx"},
        {3, "run", 4294967295u, "run.4294967295.tvx"},
        {4, "run", 1, "run.1.mtx"},
        {6, "run", 2, "run.2.zelt"},
        {3, "my_kivo_run", 0, "my_kivo_run.0.tvx"},
        {1, "kivo_run", 3, "kivo_run/DFX/00003"},
        {3, "kivo_run", 100000, "kivo_run/TVX/100000"},
        {1, "/x/kivo_run/part", 0, "/x/kivo_run/part/DFX/00000"},
        {6, "kivo_r", 12, "kivo_r/ZELT/00012"},
        {0, "run", 0, ""},
        {2, "run", 0, ""},
        {5, "kivo_run", 0, ""},
        {7, "run", 0, ""},
        {-1, "run", 0, ""},
        {8, "run", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(process_file_name(c.type, c.prefix, c.process), c.expected)
            << c.type << " " << c.prefix << " " << c.process;
    }
}

// The order of the table decides, not the position in the path: "DFXrun.0.tvx" is reported as
// definitions although it ends in ".tvx". An upper-case type name matches in the middle of a path,
// as in "run.0.TVX.gz", while the lower-case suffix counts only at the end, so "run.0.tvx.gz"
// stays undefined.
TEST(FileTypeName, FirstMatchingRowWins) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {nullptr, "NOT DEFINED"},
        {"abcd", "NOT DEFINED"},
        {"x.txt", "NOT DEFINED"},
        {"a.tvx", "event trace"},
        {"run.0.dfx", "definitions"},
        {"kivo_run/TVX/00000", "event trace"},
        {"kivo_run/DFX", "definitions"},
        {"DFXrun.0.tvx", "definitions"},
        {"run.0.psx", "profile sum"},
        {"run.0.mtx", "mapping tab"},
        {"run.0.otf", "OTF trace"},
        {"k/ZELT/00001", "ZELT summary"},
        {"run.0.zelt", "NOT DEFINED"},
        {"run.0.TVX.gz", "event trace"},
        {"run.0.tvx.gz", "NOT DEFINED"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(file_type_name(c.path), c.expected) << (c.path ? c.path : "(absent)");
    }
}

// A scratch directory and verbose message output for the removal tests.
class Removal : public ::testing::Test {
protected:
    // The old verbosity is read in the initializer list, before the body overwrites it, so that
    // the destructor can put it back for later tests.
    Removal() : scratch_("file_naming"), old_verbose_(config_value(ConfigKey::TVX_VERBOSE)) {
        apply_config_value(ConfigKey::TVX_VERBOSE, "1");
    }
    ~Removal() override { apply_config_value(ConfigKey::TVX_VERBOSE, old_verbose_); }

    // Parent directories are created on the way, so one call can lay out an archive. The temporary
    // stream closes at the end of its statement, so the file is complete before the path is
    // returned.
    std::string make_file(const std::string& name) {
        std::string path = scratch_.file(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    std::string make_dir(const std::string& name) {
        std::filesystem::create_directories(scratch_.file(name));
        return scratch_.file(name);
    }

    ScratchDir scratch_;
    std::string old_verbose_;
};

// The percent signs show that a prefix reaches names and messages as plain text and is not taken
// as a format. Three processes are asked for but two files exist: the missing third gives a
// warning, and the event trace of process 0 stays because only the requested type is removed.
TEST_F(Removal, PlainPrefixRemovesOnlyFiles) {
    const std::string prefix = scratch_.file("r%s%n");
    make_file("r%s%n.0.dfx");
    make_file("r%s%n.1.dfx");
    make_file("r%s%n.0.tvx");
    StderrCapture capture;
    remove_process_files(kDefinitionsFile, prefix, 3);
    EXPECT_EQ(capture.text(), "TRAVEX: Removed definitions file " + prefix + ".0.dfx\n" +
                                  "TRAVEX: Removed definitions file " + prefix + ".1.dfx\n" +
                                  "TRAVEX: Cannot remove definitions file " + prefix + ".2.dfx\n");
    EXPECT_FALSE(file_exists(prefix + ".0.dfx"));
    EXPECT_FALSE(file_exists(prefix + ".1.dfx"));
    EXPECT_TRUE(file_exists(prefix + ".0.tvx"));
}

// With verbosity 0 the successful removal of process 0 is silent, but the failure for process 1 is
// still reported.
TEST_F(Removal, WarningsShowWithoutVerbosity) {
    apply_config_value(ConfigKey::TVX_VERBOSE, "0");
    const std::string prefix = scratch_.file("run");
    make_file("run.0.tvx");
    StderrCapture capture;
    remove_process_files(kEventTraceFile, prefix, 2);
    EXPECT_EQ(capture.text(), "TRAVEX: Cannot remove event trace file " + prefix + ".1.tvx\n");
    EXPECT_FALSE(file_exists(prefix + ".0.tvx"));
}

// The order matters: a directory goes only once it is empty, so the files are removed first. The
// missing file of process 1 does not stop the directory step, and the definitions side of the
// archive is left alone.
TEST_F(Removal, ArchiveRemovesFilesThenItsInternalDirectory) {
    const std::string archive = scratch_.file("kivo_run");
    make_file("kivo_run/TVX/00000");
    make_file("kivo_run/DFX/00000");
    StderrCapture capture;
    remove_process_files(kEventTraceFile, archive, 2);
    EXPECT_EQ(capture.text(), "TRAVEX: Removed event trace file " + archive + "/TVX/00000\n" +
                                  "TRAVEX: Cannot remove event trace file " + archive + "/TVX/00001\n" +
                                  "TRAVEX: Archive directory set to " + archive + "\n" +
                                  "TRAVEX: Removed internal event trace directory " + archive + "/TVX\n");
    EXPECT_FALSE(file_exists(archive + "/TVX"));
    EXPECT_TRUE(file_exists(archive + "/DFX/00000"));
}

// Files are looked up under the full prefix, but the internal directory is taken from the archive
// path cut out of it. So "part/DFX" remains, though emptied, while the archive's own "DFX" is
// removed.
TEST_F(Removal, InternalDirectoryIsTheArchivesEvenForALongerPrefix) {
    const std::string archive = scratch_.file("kivo_run");
    const std::string prefix = archive + "/part";
    make_file("kivo_run/part/DFX/00000");
    // Created empty so that the directory step has something it can remove; the file above sits
    // below "part" instead.
    make_dir("kivo_run/DFX");
    StderrCapture capture;
    remove_process_files(kDefinitionsFile, prefix, 1);
    EXPECT_EQ(capture.text(), "TRAVEX: Removed definitions file " + prefix + "/DFX/00000\n" +
                                  "TRAVEX: Archive directory set to " + archive + "\n" +
                                  "TRAVEX: Removed internal definitions directory " + archive + "/DFX\n");
    EXPECT_TRUE(file_exists(prefix + "/DFX"));
    EXPECT_FALSE(file_exists(archive + "/DFX"));
}

TEST_F(Removal, NonEmptyOrMissingInternalDirectoryOnlyWarns) {
    const std::string archive = scratch_.file("kivo_run");
    make_file("kivo_run/DFX/stray");
    StderrCapture capture;
    // Must come before the two removals: they receive only a file type and work on the archive
    // directory remembered here. The stray file then keeps "DFX" in place, and "TVX", which was
    // never created, gives the same kind of warning.
    set_archive_dir(archive);
    remove_internal_dir(kDefinitionsFile);
    remove_internal_dir(kEventTraceFile);
    EXPECT_EQ(capture.text(), "TRAVEX: Archive directory set to " + archive + "\n" +
                                  "TRAVEX: Cannot remove internal definitions directory " + archive + "/DFX\n" +
                                  "TRAVEX: Cannot remove internal event trace directory " + archive + "/TVX\n");
    EXPECT_TRUE(file_exists(archive + "/DFX/stray"));
}

// The name is 5 + 300 = 305 characters long once "/x" is cut off, and 255 of them are kept:
// "kivo_" and 250 letters. The returned path and the message must both show the shortened form.
TEST_F(Removal, ArchiveDirectoryIsCutTo255Characters) {
    const std::string prefix = "kivo_" + std::string(300, 'a');
    StderrCapture capture;
    const std::string dir = set_archive_dir(prefix + "/x");
    EXPECT_EQ(dir, prefix.substr(0, 255));
    EXPECT_EQ(capture.text(), "TRAVEX: Archive directory set to " + prefix.substr(0, 255) + "\n");
}

}  // namespace
