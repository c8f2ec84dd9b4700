// Command-line conventions shared by the companion tools: strict number
// parsing, usage errors that point to --help, and the --version text.
#pragma once

#include <cstdint>
#include <string>

// Prints "<program> (tvx_merge) <version>" on standard output, the version
// being the project's.
void print_version(const char* program);

// How a tool ends: std::exit with the status, or, once set (the in-process
// fuzz harness), a thrown ToolExit that unwinds to the caller of the tool.
struct ToolExit {
    int status;
};
void set_tool_exit_throws(bool throws);
[[noreturn]] void tool_exit(int status);

// Prints "<program>: <message>" and the hint to try --help on standard error,
// then ends the program with status 1.
[[noreturn]] void usage_error(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints "<program>: <message>" on standard error and ends with status 1.
[[noreturn]] void tool_error(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whole-text conversions: false for empty text, trailing characters, a sign
// where none is allowed, or a value out of range.
bool parse_unsigned(const char* text, uint64_t max, uint64_t& value);
bool parse_signed32(const char* text, int32_t& value);
bool parse_finite_double(const char* text, double& value);

// Walks a command line GNU-style: options "--name", "--name=value" or
// "--name value", operands, and "--" ending the options.
class ArgWalker {
public:
    ArgWalker(const char* program, int argc, char** argv) : program_(program), argc_(argc), argv_(argv) {}
    // Steps to the next argument; false after the last.
    bool next();
    bool is_option() const { return is_option_; }
    const std::string& name() const { return name_; }  // the option without its "=value"
    const char* operand() const { return argv_[index_]; }
    // The option's value; a usage error when it has none.
    const char* value();
    // A usage error when the option was given a value.
    void no_value() const;

private:
    const char* program_;
    int argc_;
    char** argv_;
    int index_ = 0;
    bool options_done_ = false;
    bool is_option_ = false;
    std::string name_;
    const char* inline_value_ = nullptr;
};

// The options every companion has: --help (prints the help, exit status 0)
// and --version (exit status 0). False when the argument is neither.
bool standard_option(ArgWalker& args, const char* program, void (*print_help)());

// The value of a time option such as --from or --to: a finite number of
// seconds, or a usage error naming the option.
double time_option_value(ArgWalker& args, const char* program);
