// Replays the fuzzer's inputs through the same in-process run the fuzzer
// uses: every seed is a valid measured run that merges completely, and every
// input the fuzzer once found ends with status 0 or 1, leaves its inputs as
// they were, releases its descriptors and, when it succeeds, leaves a
// well-formed merged file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_run.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/tool_runner.hpp"

namespace {

std::vector<std::string> inputs_in(const std::string& subdirectory) {
    std::vector<std::string> paths;
    const std::filesystem::path dir = std::filesystem::path(TVX_SOURCE_DIR) / "tests" / "fuzz" / subdirectory;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

FuzzOutcome replay(const std::string& path, std::string& messages) {
    std::string bytes = read_file(path);
    StderrCapture capture;
    FuzzOutcome outcome = run_fuzz_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    messages = capture.text();
    return outcome;
}

TEST(FuzzCorpus, EverySeedMergesCompletely) {
    const std::vector<std::string> seeds = inputs_in("corpus");
    ASSERT_FALSE(seeds.empty());
    for (const std::string& path : seeds) {
        std::string messages;
        FuzzOutcome outcome = replay(path, messages);
        EXPECT_EQ(outcome.status, 0) << path << "\n" << messages;
        EXPECT_EQ(outcome.problem, "") << path << "\n" << messages;
    }
}

TEST(FuzzCorpus, FoundInputsEndCleanly) {
    for (const std::string& path : inputs_in("regressions")) {
        std::string messages;
        FuzzOutcome outcome = replay(path, messages);
        EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << path << ": status " << outcome.status;
        EXPECT_EQ(outcome.problem, "") << path << "\n" << messages;
        // An error exit always says why.
        if (outcome.status == 1) {
            EXPECT_NE(messages.find("TRAVEX"), std::string::npos) << path;
        }
    }
}

}  // namespace
