/*
 * Steps through command lines, converts numbers strictly and ends the program in one common way.
 * ArgWalker::next classifies an argument, after which value or no_value settles whether it carries
 * a value. The parsers return false and leave their output untouched, so the caller words the
 * message; usage_error and tool_error print theirs and end in tool_exit. Whether that exits or
 * throws depends on one process-wide flag, which must be set before a tool runs.
 */
#include "tools/common/tool_cli.hpp"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void print_version(const char* program) {
    std::printf("%s (tvx_merge) %s\n", program, TVX_VERSION);
}

namespace {

bool exit_throws = false;

// "<program>: <message>" on the standard error stream, after what was printed
// on standard output.
void print_error(const char* program, const char* format, va_list args) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", program);
    std::vfprintf(stderr, format, args);
}

}  // namespace

void set_tool_exit_throws(bool throws) { exit_throws = throws; }

// Output is flushed first because a throw, unlike std::exit, does not flush it. The throw runs the
// destructors of local objects on its way up; std::exit does not.
void tool_exit(int status) {
    std::fflush(stdout);
    if (exit_throws) throw ToolExit{status};
    std::exit(status);
}

void usage_error(const char* program, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_error(program, format, args);
    va_end(args);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
    tool_exit(1);
}

void tool_error(const char* program, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_error(program, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    tool_exit(1);
}

bool parse_unsigned(const char* text, uint64_t max, uint64_t& value) {
    // strtoull would skip leading blanks and turn "-1" into a huge value, so the text must start
    // with a digit.
    if (!text || *text < '0' || *text > '9') return false;
    // The conversion sets errno on overflow but never clears it, so an old error would otherwise
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > max) return false;
    value = parsed;
    return true;
}

bool parse_signed32(const char* text, int32_t& value) {
    if (!text || *text == '\0') return false;
    const char* digits = (*text == '-' || *text == '+') ? text + 1 : text;
    // Keeps out leading blanks, which strtoll would skip.
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

bool parse_finite_double(const char* text, double& value) {
    if (!text || *text == '\0' || std::strchr(" \t\n", *text)) return false;
    errno = 0;
    char* end = nullptr;
    double parsed = std::strtod(text, &end);
    // "1e999" sets ERANGE, but "inf" and "nan" convert without an error and are caught by
    // isfinite.
    if (errno == ERANGE || *end != '\0' || !std::isfinite(parsed)) return false;
    value = parsed;
    return true;
}

bool ArgWalker::next() {
    for (;;) {
        // The index starts at 0, so stepping before the first read skips the program name.
        if (++index_ >= argc_) return false;
        const char* arg = argv_[index_];
        inline_value_ = nullptr;
        if (!options_done_ && std::strcmp(arg, "--") == 0) {
            options_done_ = true;
            continue;
        }
        // A lone "-" is an operand, while "-5" counts as an option unless "--" came before.
        is_option_ = !options_done_ && arg[0] == '-' && arg[1] != '\0';
        name_ = arg;
        if (is_option_ && name_.rfind("--", 0) == 0) {
            size_t eq = name_.find('=');
            if (eq != std::string::npos) {
                inline_value_ = arg + eq + 1;
                name_.resize(eq);
            }
        }
        return true;
    }
}

// Without an inline value this consumes the next argument even if it starts with a dash, so
// "--from -2" works; call it once per option. "--from=" yields empty text, not an error.
const char* ArgWalker::value() {
    if (inline_value_) return inline_value_;
    if (index_ + 1 >= argc_) usage_error(program_, "option '%s' requires an argument", name_.c_str());
    return argv_[++index_];
}

void ArgWalker::no_value() const {
    if (inline_value_) usage_error(program_, "option '%s' doesn't allow an argument", name_.c_str());
}

// Returns only for other arguments, since a match ends in tool_exit.
bool standard_option(ArgWalker& args, const char* program, void (*print_help)()) {
    if (!args.is_option() || (args.name() != "--help" && args.name() != "--version")) return false;
    args.no_value();
    if (args.name() == "--help") print_help();
    else print_version(program);
    tool_exit(0);
}

double time_option_value(ArgWalker& args, const char* program) {
    const std::string name = args.name();
    const char* text = args.value();
    double time = 0;
    if (!parse_finite_double(text, time))
        usage_error(program, "invalid time '%s' for %s: a number expected", text, name.c_str());
    return time;
}
