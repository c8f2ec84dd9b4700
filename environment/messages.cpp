/*
 * Carries each message to standard error, to a capture sink or into an exception, depending on the
 * state of the process and of the calling thread. The printf-style functions format the whole text
 * first and hand it to print_line, which picks the destination; the text variants skip the
 * formatting. Error exits then finish in end_run, unless the thread defers errors, in which case
 * they throw DeferredError before printing. Hook, sink and exit mode are shared by the process,
 * while deferral is set per thread.
 */
#include "environment/messages.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "environment/configuration.hpp"
#include "environment/progress_meter.hpp"

namespace {

FlushHook flush_hook = nullptr;
void* flush_context = nullptr;
bool error_exit_throws = false;
bool in_flush_hook = false;
thread_local bool defers_errors = false;
std::string* capture_sink = nullptr;

void flush_all_outputs() {
    std::fflush(nullptr);
    // A hook that prints a message itself would come back here; in_flush_hook stops that recursion
    // after one level.
    if (flush_hook && !in_flush_hook) {
        in_flush_hook = true;
        flush_hook(flush_context);
        in_flush_hook = false;
    }
}

void print_line(std::string_view text) {
    // Tested before the sink, so a deferring thread touches neither the sink nor the progress line
    // nor the flush hook.
    if (defers_errors) {
        // The merged file and the progress line belong to the owning thread.
        std::fprintf(stderr, "%s: %.*s\n", kTravexWord, static_cast<int>(text.size()), text.data());
        std::fflush(stderr);
        return;
    }
    if (capture_sink) {
        capture_sink->append(text);
        // The NUL ends the entry, which lets a text contain newlines and still be split correctly
        // by print_captured_messages.
        capture_sink->push_back('\0');
        return;
    }
    erase_progress_line();
    std::fprintf(stderr, "%s: %.*s\n", kTravexWord, static_cast<int>(text.size()), text.data());
    flush_all_outputs();
}

// Formats into a stack buffer, falling back to the heap only for long texts,
// so that a message is always printed whole.
void print_formatted(const char* format, va_list args) {
    char small[1024];
    va_list copy;
    // vsnprintf uses up the argument list it is given, so measuring works on a copy and args stays
    // fresh for the second pass.
    va_copy(copy, args);
    int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        print_line(format);
        return;
    }
    // needed does not count the terminating NUL: 1023 characters still fit the buffer, 1024 go to
    // the heap.
    if (static_cast<size_t>(needed) < sizeof small) {
        print_line(std::string_view(small, static_cast<size_t>(needed)));
        return;
    }
    std::string large(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, args);
    large.resize(static_cast<size_t>(needed));
    print_line(large);
}

std::string formatted(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) return format;
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

// The tool ends at once: the task pool's workers may still be running, so
// nothing is torn down behind them (every stream has been flushed already).
[[noreturn]] void end_run() {
    if (error_exit_throws) throw ErrorExit{1};
    // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output has
    // to be written here.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

void set_message_flush_hook(FlushHook hook, void* context) {
    flush_hook = hook;
    flush_context = context;
}

void set_error_exit_throws(bool throws) { error_exit_throws = throws; }

// Only the pointer is kept: the string stays the caller's and must outlive the capture, until
// another sink or nullptr is set.
void set_message_capture(std::string* sink) { capture_sink = sink; }

void print_captured_messages(std::string_view lines) {
    while (!lines.empty()) {
        const size_t end = lines.find('\0');
        print_line(lines.substr(0, end));
        // The last piece may lack its NUL and is still printed; "a", NUL, "b" gives two lines.
        if (end == std::string_view::npos) return;
        lines.remove_prefix(end + 1);
    }
}

void set_thread_defers_errors(bool defers) { defers_errors = defers; }

bool thread_defers_errors() { return defers_errors; }

void error_exit_text(std::string_view text) {
    if (defers_errors) throw DeferredError{std::string(text)};
    print_line(text);
    end_run();
}

void info_message(const char* format, ...) {
    if (!verbose_enabled()) return;
    va_list args;
    va_start(args, format);
    print_formatted(format, args);
    va_end(args);
}

void warning_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_formatted(format, args);
    va_end(args);
}

void error_exit(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (defers_errors) {
        // The text is formatted before the throw because the arguments are gone once the stack
        // unwinds.
        DeferredError error{formatted(format, args)};
        va_end(args);
        throw error;
    }
    print_formatted(format, args);
    va_end(args);
    end_run();
}

void info_text(std::string_view text) {
    if (verbose_enabled()) print_line(text);
}

void warning_text(std::string_view text) { print_line(text); }

void system_error_exit_at(const char* file, int line) {
    // Building the location string may allocate and change errno, which perror reads, so the value
    // is saved and put back just before the call.
    int saved = errno;
    const char* base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    std::string location = std::string(kTravexWord) + " [" + base + ":" + std::to_string(line) + "]";
    errno = saved;
    std::perror(location.c_str());
    std::fflush(stderr);
    end_run();
}
