// Progress on a terminal: the progress lines of both passes and the summary
// of a run appear only when the standard error stream is a terminal and the
// process is in its foreground; redirected or in the background a run prints
// what it always printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "environment/messages.hpp"
#include "environment/progress_meter.hpp"
#include "tests/child_process.hpp"
#include "tests/tool_runner.hpp"

namespace {

// The line a meter draws, with what it erases first.
const std::string kDraw = "\r\033[K";

// Lines drawn on the terminal, each from an erase up to the next one or to
// the next line feed.
std::vector<std::string> drawn_lines(const std::string& screen, const std::string& start) {
    std::vector<std::string> lines;
    for (size_t at = screen.find(kDraw + start); at != std::string::npos; at = screen.find(kDraw + start, at + 1)) {
        const size_t begin = at + kDraw.size();
        const size_t end = std::min(screen.find('\r', begin), screen.find('\n', begin));
        lines.push_back(screen.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    }
    return lines;
}

void meters_at_work() {
    {
        ProgressMeter definitions = ProgressMeter::for_definitions(3, 3000000);
        definitions.file_done(1000000);  // too early for a line
        usleep(300000);
        definitions.file_done(1500000);
        warning_message("a warning while the line is shown");
        usleep(300000);
        definitions.file_done(500000);
    }
    {
        ProgressMeter events = ProgressMeter::for_events(1000000000, 7);
        usleep(300000);
        events.advance(250000000, 300007);
    }
    print_run_summary("event trace", "a.tvx", 300007, 3, 12345678, 1.25);
}

TEST(Progress, LinesAreDrawnErasedAndSummedUpOnlyInTheForeground) {
    const TerminalResult shown = run_on_terminal(meters_at_work);
    EXPECT_EQ(shown.status, 0);
    // The terminal turns each line feed into a carriage return and a line feed.
    const std::string expected_start =
        kDraw + "TRAVEX: merging definitions  2/3 files  2.5/3.0 MB" + kDraw +
        "TRAVEX: a warning while the line is shown\r\n" + kDraw + "TRAVEX: merging definitions  3/3 files  3.0/3.0 MB" +
        kDraw;
    EXPECT_EQ(shown.screen.substr(0, expected_start.size()), expected_start) << shown.screen;
    const std::vector<std::string> events = drawn_lines(shown.screen, "TRAVEX: merging events");
    ASSERT_EQ(events.size(), 1u) << shown.screen;
    // 300000 events in about 0.3 s, a quarter of the bytes: about as long again thrice.
    const std::regex line(R"(TRAVEX: merging events   25\.0%  (\d+) events/s  0:0(\d) left)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(events[0], parts, line)) << events[0];
    EXPECT_GT(std::stod(parts[1]), 300000 / 2.0);
    EXPECT_LE(std::stod(parts[1]), 300000 / 0.3);
    EXPECT_GE(std::stoi(parts[2]), 1);
    const std::string summary =
        kDraw + "TRAVEX: Merged 300007 events of 3 processes into event trace file a.tvx (12.3 MB) in 1.2 s\r\n";
    EXPECT_EQ(shown.screen.substr(shown.screen.size() - std::min(shown.screen.size(), summary.size())), summary);

    // In the background only the messages appear.
    const TerminalResult background = run_on_terminal(meters_at_work, true);
    EXPECT_EQ(background.status, 0);
    EXPECT_EQ(background.screen, "TRAVEX: a warning while the line is shown\r\n");
}

// A merge that takes more than a second on the machine's threads (built with
// the sanitizers, the programs take that long over far less).
#ifdef __SANITIZE_ADDRESS__
constexpr unsigned kProcesses = 512;
#else
constexpr unsigned kProcesses = 3072;
#endif

TEST(Progress, MergeAtATerminalShowsItsProgressAndSummaryRedirectedNothing) {
    constexpr unsigned kEvents = 20000;
    ScratchDir dir("progress");
    ToolResult generated = run_tool(tool_path("tvx_gen"),
                                    {"--processes", std::to_string(kProcesses), "--events", std::to_string(kEvents),
                                     "--prefix", "run"},
                                    dir.path());
    ASSERT_EQ(generated.status, 0) << generated.err;
    const std::vector<EnvSetting> keep = {{"TVX_CLEAN", "0"}};

    const TerminalResult shown = run_on_terminal(tool_path("tvx_merge"), {std::to_string(kProcesses), "run"},
                                                 dir.path(), keep);
    ASSERT_EQ(shown.status, 0) << shown.screen;
    EXPECT_GE(shown.first_output_after, 0.0);
    EXPECT_LT(shown.first_output_after, 1.0);
    const std::vector<std::string> events = drawn_lines(shown.screen, "TRAVEX: merging events");
    ASSERT_GE(events.size(), 2u) << shown.screen;
    // The last line erases the progress line and stays.
    const size_t last = shown.screen.rfind(kDraw);
    ASSERT_NE(last, std::string::npos);
    const std::string tail = shown.screen.substr(last);
    const std::regex summary_line("\r\033\\[KTRAVEX: Merged (\\d+) events of " + std::to_string(kProcesses) +
                                  R"( processes into event trace file a\.tvx \(\d+\.\d MB\) in (\d+\.\d) s\r\n)");
    std::smatch summary;
    ASSERT_TRUE(std::regex_match(tail, summary, summary_line)) << tail;
    const double merged_events = std::stod(summary[1]);
    const double seconds = std::stod(summary[2]);
    EXPECT_GE(merged_events, double{kProcesses} * kEvents);
    // Counted in events: at least the rate of the whole run, at the share of it
    // done by the last line.
    const std::regex line(R"(TRAVEX: merging events  ([ \d]{3}\.\d)%  (\d+) events/s  \d+:\d\d left)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(events.back(), parts, line)) << events.back();
    const double share = std::stod(parts[1]) / 100.0;
    EXPECT_GE(std::stod(parts[2]), 0.5 * share * merged_events / (seconds + 0.1)) << events.back();

    // Redirected, the same run prints nothing at all.
    ToolResult redirected = run_tool(tool_path("tvx_merge"), {std::to_string(kProcesses), "run"}, dir.path(), keep);
    EXPECT_EQ(redirected.status, 0);
    EXPECT_EQ(redirected.err, "");
    EXPECT_EQ(redirected.out, "");
}

}  // namespace
