/*
 * Runs built programs as child processes and hands their exit status and printed text back to the
 * tests. run_tool prepares the environment and the command before it forks; the child redirects
 * its output into two temporary files, sets any limits and ends in exec_command, while the parent
 * waits and then reads those files back. Captured output and scratch directories share one
 * "scratch" folder under TVX_BINARY_DIR, which is created on demand.
 */
#include "tests/tool_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

std::string tool_path(const std::string& name) { return std::string(TVX_BINARY_DIR) + "/" + name; }

std::vector<std::string> tool_environment(const std::vector<EnvSetting>& env) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Inherited variables with these prefixes go first, so a setting of the developer's shell
        // cannot change a test's result.
        if (entry.rfind("TVX_", 0) == 0 || entry.rfind("KVO_", 0) == 0 || entry.rfind("DFX_", 0) == 0) continue;
        bool replaced = false;
        // The "=" makes the whole name count: a setting PATH replaces "PATH=/bin" but leaves
        // "PATHS=x" alone.
        for (const auto& setting : env) replaced = replaced || entry.rfind(setting.name + "=", 0) == 0;
        if (!replaced) result.push_back(entry);
    }
    // Added after the filter, so a test can still pass a TVX_ variable of its own.
    for (const auto& setting : env) result.push_back(setting.name + "=" + setting.value);
    return result;
}

// The parameters are taken by value because execve wants arrays of writable char pointers; these
// point into the strings held here, which stay alive until the process image is replaced.
void exec_command(std::vector<std::string> command, std::vector<std::string> env) {
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Not exit(): that would run the exit handlers and flush the stdio buffers the child copied
    // from the test program.
    _exit(127);
}

static std::string slurp_fd(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

ToolResult run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                    const std::vector<EnvSetting>& env, long file_size_limit, long open_file_limit) {
    // Captured output goes beside the scratch directories, not into `dir`,
    // so that tests can check exactly which files a run left there.
    std::string base = std::string(TVX_BINARY_DIR) + "/scratch";
    std::filesystem::create_directories(base);
    std::string out_path = base + "/stdout.XXXXXX";
    std::string err_path = base + "/stderr.XXXXXX";
    // mkstemp writes the chosen name over the X's in place, so out_path holds the real file name
    // from here on.
    int out_fd = mkstemp(out_path.data());
    int err_fd = mkstemp(err_path.data());
    if (out_fd < 0 || err_fd < 0) std::abort();

    std::vector<std::string> env_strings = tool_environment(env);

    // TVX_TEST_WRAPPER (an absolute program path and its options, separated
    // by blanks, e.g. a memory checker) runs every program through it, except
    // under resource limits, which the wrapper itself would feel.
    std::vector<std::string> command;
    const char* wrapper = std::getenv("TVX_TEST_WRAPPER");
    if (wrapper && *wrapper && file_size_limit < 0 && open_file_limit < 0) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) command.push_back(word);
    }
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());

    pid_t child = fork();
    if (child == 0) {
        // Failures before the program starts get statuses of their own: 126 for the directory, 125
        // for the open file limit, 127 for execve.
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        close(out_fd);
        close(err_fd);
        if (file_size_limit >= 0) {
            // An ignored signal stays ignored across execve, so a write past the limit fails with
            // an error the program can report instead of killing it.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (open_file_limit >= 0) {
            struct rlimit limit = {static_cast<rlim_t>(open_file_limit), static_cast<rlim_t>(open_file_limit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
        }
        exec_command(std::move(command), std::move(env_strings));
    }
    close(out_fd);
    close(err_fd);
    ToolResult result;
    int status = 0;
    // Waiting before reading cannot block on a full pipe, since the output goes to files.
    waitpid(child, &status, 0);
    // A child killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    int out = open(out_path.c_str(), O_RDONLY);
    int err = open(err_path.c_str(), O_RDONLY);
    if (out >= 0) {
        result.out = slurp_fd(out);
        close(out);
    }
    if (err >= 0) {
        result.err = slurp_fd(err);
        close(err);
    }
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

ScratchDir::ScratchDir(const std::string& name) {
    std::string base = std::string(TVX_BINARY_DIR) + "/scratch";
    std::filesystem::create_directories(base);
    std::string pattern = base + "/" + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) std::abort();
    path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string& path) {
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}
