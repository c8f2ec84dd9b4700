/*
 * Starts a program or a callable in a child on a new pseudo-terminal and gathers what it prints
 * and how it ends, or passes a program to run_tool with a library preloaded. The terminal overload
 * that takes a program wraps chdir and exec in a callable and hands it to the other overload,
 * which forks, reads until the terminal closes and only then reaps the child.
 */
#include "tests/child_process.hpp"

#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

double seconds_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL (9) gives 137.
int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

TerminalResult run_on_terminal(const std::function<void()>& body, bool background) {
    int master = -1;
    const double started = seconds_now();
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) std::abort();
    if (child == 0) {
        if (!background) {
            body();
            // _exit skips the exit handlers and stdio buffers inherited from the test process,
            // which would otherwise run or be written twice.
            _exit(0);
        }
        // The session leader stays in the foreground; the job runs in a
        // group of its own beside it.
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            body();
            _exit(0);
        }
        // Set on both sides of the fork, so the job has its own group whichever process runs
        // first.
        setpgid(job, job);
        int status = 0;
        waitpid(job, &status, 0);
        _exit(exit_status_of(status));
    }
    TerminalResult result;
    char buffer[65536];
    // Output is drained before waitpid: a child blocked on a full terminal would never exit.
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            if (result.screen.empty()) result.first_output_after = seconds_now() - started;
            result.screen.append(buffer, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once no process holds the terminal any more
        }
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = exit_status_of(status);
    return result;
}

TerminalResult run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                               const std::string& dir, const std::vector<EnvSetting>& env, bool background) {
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<std::string> environment = tool_environment(env);
    return run_on_terminal(
        [&] {
            if (chdir(dir.c_str()) != 0) _exit(126);
            exec_command(command, environment);
        },
        background);
}

ToolResult run_preloaded(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                         const std::string& library, const std::vector<EnvSetting>& env) {
    std::vector<EnvSetting> settings = env;
    settings.push_back({"LD_PRELOAD", library});
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front: "a=1" becomes "a=1:verify_asan_link_order=0".
    settings.push_back({"ASAN_OPTIONS", std::string(asan && *asan ? asan + std::string(":") : "") +
                                            "verify_asan_link_order=0"});
    return run_tool(program, args, dir, settings);
}
