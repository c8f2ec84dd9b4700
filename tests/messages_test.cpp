// Message lines: prefix, texts printed as they are, long messages, verbosity.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/test_support.hpp"

namespace {


// A message comes out as the prefix, the text and one line feed. A line feed that the text already
// ends in is kept, so that case expects two. Percent signs in an argument or in a warning_text
// stay as they are; only the format of warning_message is expanded.
TEST(Messages, WarningsCarryThePrefixAndPrintWhole) {
    Verbosity off("0");
    // Long enough to show a message cut short by a buffer of a few kilobytes.
    const std::string long_text(5000, 'x');
    const struct {
        std::function<void()> print;
        std::string expected;
    } cases[] = {
        {[] { warning_message("value %d of %s", 7, "run"); }, "TRAVEX: value 7 of run\n"},
        {[] { warning_message("ends in a line feed\n"); }, "TRAVEX: ends in a line feed\n\n"},
        {[] { warning_message("Cannot remove %s file %s", "definitions", "r%s%n.0.dfx"); },
         "TRAVEX: Cannot remove definitions file r%s%n.0.dfx\n"},
        {[] { warning_text("100% sure: %s%n"); }, "TRAVEX: 100% sure: %s%n\n"},
        {[&] { warning_message("<%s>", long_text.c_str()); }, "TRAVEX: <" + long_text + ">\n"},
        {[&] { warning_text(long_text); }, "TRAVEX: " + long_text + "\n"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the text compared holds the output of that case
        // alone.
        StderrCapture capture;
        c.print();
        EXPECT_EQ(capture.text(), c.expected);
    }
}

TEST(Messages, InformationLinesOnlyWhenVerbose) {
    const struct {
        const char* verbose;
        bool printed;
    } cases[] = {{"0", false}, {"no", false}, {"-1", false}, {"yes", true}, {"TRUE", true}, {"2", true}};
    // "-1" counts as off and "2" as on, so a number need not be 1 to turn the lines on.
    for (const auto& c : cases) {
        Verbosity setting(c.verbose);
        StderrCapture capture;
        // The percent sign of "50%.tvx" arrives as an argument, while info_text below gets its
        // "%s" in the text itself; both must print unchanged.
        info_message("Opened %s file %s", "event trace", "50%.tvx");
        info_text("plain %s text");
        EXPECT_EQ(capture.text(),
                  c.printed ? "TRAVEX: Opened event trace file 50%.tvx\nTRAVEX: plain %s text\n" : "")
            << c.verbose;
    }
}

TEST(Messages, ErrorExitPrintsAndEndsWithStatusOne) {
    Verbosity off("0");
    // Makes error_exit throw ErrorExit instead of ending the test program; it is switched back
    // below, before the checks.
    set_error_exit_throws(true);
    StderrCapture capture;
    // Stays 0 if nothing is thrown, which the check for 1 then reports.
    int status = 0;
    try {
        error_exit("Wrong # of arguments\nUsage: tvx_merge <#files> <prefix> [<numnodes>]");
    } catch (const ErrorExit& exit) {
        status = exit.status;
    }
    set_error_exit_throws(false);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(capture.text(), "TRAVEX: Wrong # of arguments\nUsage: tvx_merge <#files> <prefix> [<numnodes>]\n");
}

TEST(Messages, CapturedLinesPrintLaterAsTheyWouldHaveBeenPrinted) {
    // What a run prints, lines of several lines and an error exit included,
    // printed directly and captured to be printed afterwards.
    const auto run = [] {
        info_message("Opened %s file %s", "definitions", "run.3.dfx");
        warning_message("Cannot open %s file \"%s\"", "definitions", "run.4.dfx");
        warning_text("");
        error_exit("Wrong # of arguments\nUsage: tvx_merge <#files> <prefix> [<numnodes>]");
    };
    ThrowingErrors throwing;
    for (const char* verbose : {"0", "1"}) {
        SCOPED_TRACE(std::string("verbose ") + verbose);
        Verbosity setting(verbose);
        std::string direct;
        {
            StderrCapture capture;
            EXPECT_THROW(run(), ErrorExit);
            direct = capture.text();
        }
        std::string lines;
        {
            StderrCapture capture;
            // The capture holds a pointer to this local string, so it is reset before the string
            // goes out of scope.
            set_message_capture(&lines);
            EXPECT_THROW(run(), ErrorExit);
            set_message_capture(nullptr);
            EXPECT_EQ(capture.text(), "");
        }
        StderrCapture capture;
        print_captured_messages(lines);
        EXPECT_EQ(capture.text(), direct);
        // Two empty texts would also compare equal; this makes sure that something was printed.
        EXPECT_NE(direct.find("Cannot open"), std::string::npos);
    }
}

}  // namespace
