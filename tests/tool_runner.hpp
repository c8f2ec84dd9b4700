// Runs a built program in a scratch directory and captures what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ToolResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Path of a program built by the project (tvx_merge, tvx_dump, tvx_gen).
std::string tool_path(const std::string& name);

// Runs the program with the arguments in `dir`, with `env` added to a clean
// environment that holds no TVX_ variables and no NORVA.CONF influence of
// the caller.
struct EnvSetting {
    std::string name;
    std::string value;
};

// That clean environment: the caller's without its TVX_, KVO_ and DFX_
// variables, with `env` added (each replacing a variable of its name).
std::vector<std::string> tool_environment(const std::vector<EnvSetting>& env);

// Replaces the (child) process by `command`, its first word the program's
// path, in the environment `env`; ends with status 127 when it cannot.
[[noreturn]] void exec_command(std::vector<std::string> command, std::vector<std::string> env);
// A file_size_limit (RLIMIT_FSIZE, with SIGXFSZ ignored) or open_file_limit
// (RLIMIT_NOFILE, soft and hard) of 0 or more is set in the child. With
// TVX_TEST_WRAPPER set in the caller's environment, the program runs under
// that command (see tool_runner.cpp).
ToolResult run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                    const std::vector<EnvSetting>& env = {}, long file_size_limit = -1, long open_file_limit = -1);

// A fresh, empty directory under the build tree, removed with its contents
// when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
