// Runs a built program where the tool runner cannot: on a pseudo-terminal of
// its own, or with a library preloaded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/tool_runner.hpp"

struct TerminalResult {
    int status = -1;     // exit status, or 128 + signal number
    std::string screen;  // every byte the terminal received
    double first_output_after = -1;  // seconds from the start to the first byte, if any
};

// Runs `body` in a child process on a new pseudo-terminal (its standard
// streams all on it); the child ends with status 0 when body returns. In the
// foreground, the child's process group is the terminal's foreground group;
// with `background` it runs in a process group of its own, as a job sent to
// the background does.
TerminalResult run_on_terminal(const std::function<void()>& body, bool background = false);

// Runs the program in `dir` on a new pseudo-terminal as above, with the clean
// environment of run_tool plus `env`.
TerminalResult run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                               const std::string& dir, const std::vector<EnvSetting>& env, bool background = false);

// Runs the program as run_tool does, with `library` preloaded. A sanitizer
// runtime in the program is told not to insist on coming first.
ToolResult run_preloaded(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                         const std::string& library, const std::vector<EnvSetting>& env);
