// Runs a built program where the tool runner cannot: on a pseudo-terminal of
// its own, or with a library preloaded.
#pragma once

#include <string>
#include <vector>

#include "tests/tool_runner.hpp"

struct TerminalResult {
    int status = -1;     // exit status, or 128 + signal number
    std::string screen;  // every byte the terminal received
};

// Runs the program in `dir` on a new pseudo-terminal, its standard streams
// all on it, with the clean environment of run_tool plus `env`. In the
// foreground, the program's process group is the terminal's foreground
// group; with `background` it runs in a process group of its own, as a job
// sent to the background does.
TerminalResult run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                               const std::string& dir, const std::vector<EnvSetting>& env, bool background = false);

// Runs the program as run_tool does (standard output and error captured),
// with `env` replacing variables of the same names and `library` preloaded.
// A sanitizer runtime in the program is told not to insist on coming first.
ToolResult run_preloaded(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                         const std::string& library, const std::vector<EnvSetting>& env);
