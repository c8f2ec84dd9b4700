#include "tests/child_process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// The caller's environment without the tool's own variables, with `env`
// replacing variables of the same names.
std::vector<std::string> environment_with(const std::vector<EnvSetting>& env) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("TVX_", 0) == 0 || entry.rfind("KVO_", 0) == 0 || entry.rfind("DFX_", 0) == 0) continue;
        bool replaced = false;
        for (const auto& setting : env) replaced = replaced || entry.rfind(setting.name + "=", 0) == 0;
        if (!replaced) result.push_back(entry);
    }
    for (const auto& setting : env) result.push_back(setting.name + "=" + setting.value);
    return result;
}

[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args,
                               std::vector<std::string> env) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

double seconds_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once no process holds the terminal any more
        }
    }
    return text;
}

}  // namespace

TerminalResult run_on_terminal(const std::function<void()>& body, bool background) {
    int master = -1;
    const double started = seconds_now();
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) std::abort();
    if (child == 0) {
        if (!background) {
            body();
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
        setpgid(job, job);
        int status = 0;
        waitpid(job, &status, 0);
        _exit(exit_status_of(status));
    }
    TerminalResult result;
    char buffer[65536];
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
    std::vector<std::string> environment = environment_with(env);
    return run_on_terminal(
        [&] {
            if (chdir(dir.c_str()) != 0) _exit(126);
            exec_program(program, args, environment);
        },
        background);
}

ToolResult run_preloaded(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                         const std::string& library, const std::vector<EnvSetting>& env) {
    std::vector<EnvSetting> settings = env;
    settings.push_back({"LD_PRELOAD", library});
    const char* asan = std::getenv("ASAN_OPTIONS");
    settings.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                            "verify_asan_link_order=0"});
    std::vector<std::string> environment = environment_with(settings);

    char out_path[] = "/tmp/tvx_child_out.XXXXXX";
    char err_path[] = "/tmp/tvx_child_err.XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    if (out_fd < 0 || err_fd < 0) std::abort();
    unlink(out_path);
    unlink(err_path);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        exec_program(program, args, environment);
    }
    ToolResult result;
    int status = 0;
    waitpid(child, &status, 0);
    result.status = exit_status_of(status);
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
    close(out_fd);
    close(err_fd);
    return result;
}
