// Message output and error exits.
//
// Every line goes to the standard error stream as "TRAVEX: <text>\n"; afterwards
// every output stream of the process is flushed, the merged trace file included.
// Information lines appear only when TVX_VERBOSE is true; warnings and errors
// always do.
#pragma once

#include <string>
#include <string_view>

// The prefix word of every message; the same six letters open the file magic.
inline constexpr char kTravexWord[] = "TRAVEX";

void info_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void error_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Texts printed as they are, never interpreted as a format.
void info_text(std::string_view text);
void warning_text(std::string_view text);

// Prints "TRAVEX [<file>:<line>]: <system error text>" through perror and ends
// the run with status 1.
[[noreturn]] void system_error_exit_at(const char* file, int line);
#define system_error_exit() system_error_exit_at(__FILE__, __LINE__)

// Extra output that the flush after every message must reach (the merged
// file's own buffer). At most one hook; nullptr removes it.
using FlushHook = void (*)(void* context);
void set_message_flush_hook(FlushHook hook, void* context);

// How an error exit ends the run. The tool ends the process with status 1;
// the fuzzer and in-process tests make the exit unwind to run_merge instead,
// which then returns the status.
struct ErrorExit {
    int status;
};
void set_error_exit_throws(bool throws);

// Error exits in a task (errors deferred): the task cannot end the run
// itself, so error_exit (and every message) there throws DeferredError with the formatted
// text instead of printing it; the thread that owns the run reports it later
// with error_exit_text, at the point where the error takes effect.
struct DeferredError {
    std::string text;
};
void set_thread_defers_errors(bool defers);
bool thread_defers_errors();
// Prints the text as an error line and ends the run as error_exit does.
[[noreturn]] void error_exit_text(std::string_view text);

// Capture (for a program that runs as one of several, whose messages another
// one prints): while a sink is set, every line the calling process would
// print (information lines only when TVX_VERBOSE is true, as always) is
// appended to it instead, each line's text followed by a NUL byte. Error
// exits end the run as before. Tasks that defer errors are not affected.
// nullptr prints again.
void set_message_capture(std::string* sink);
// Prints lines captured so (in any process of the same program) as if they
// were printed here and now.
void print_captured_messages(std::string_view lines);
