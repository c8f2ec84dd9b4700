// A library preloaded into a program under test (LD_PRELOAD): it logs, in
// order, the calls that hand a merged file over (write, pwrite, fsync,
// fdatasync, unlink, rmdir) with the path they act on, one line each, to the
// file named by TVX_CALL_LOG, and makes fsync fail on a regular file or on a
// directory when TVX_CALL_FAIL is "fsync-file" or "fsync-directory", with EIO
// or the error number that follows a colon ("fsync-file:22").
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename F>
F next_of(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Appends "<call> <path>\n" with raw system calls, which no other library
// intercepts.
void log_call(const char* call, const char* path) {
    const char* log = std::getenv("TVX_CALL_LOG");
    if (!log) return;
    const int saved = errno;
    char line[4200];
    const int size = std::snprintf(line, sizeof line, "%s %s\n", call, path);
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd >= 0) {
        if (size > 0) syscall(SYS_write, fd, line, static_cast<size_t>(size) < sizeof line ? size : sizeof line - 1);
        syscall(SYS_close, fd);
    }
    errno = saved;
}

void log_fd_call(const char* call, int fd) {
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, path, sizeof path - 1);
    path[size > 0 ? size : 0] = '\0';
    log_call(call, path);
}

// The error number fsync is to fail with on `fd`, or 0.
int failure_of(int fd) {
    const char* mode = std::getenv("TVX_CALL_FAIL");
    if (!mode) return 0;
    struct stat info;
    if (fstat(fd, &info) != 0) return 0;
    const char* colon = std::strchr(mode, ':');
    const size_t length = colon ? static_cast<size_t>(colon - mode) : std::strlen(mode);
    const bool file = length == 10 && std::strncmp(mode, "fsync-file", 10) == 0 && S_ISREG(info.st_mode);
    const bool directory = length == 15 && std::strncmp(mode, "fsync-directory", 15) == 0 && S_ISDIR(info.st_mode);
    if (!file && !directory) return 0;
    return colon ? std::atoi(colon + 1) : EIO;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
    static auto real = next_of<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd > 2) log_fd_call("write", fd);
    return real(fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    static auto real = next_of<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    log_fd_call("pwrite", fd);
    return real(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset) {
    static auto real = next_of<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    log_fd_call("pwrite", fd);
    return real(fd, bytes, count, offset);
}

int fsync(int fd) {
    static auto real = next_of<int (*)(int)>("fsync");
    log_fd_call("fsync", fd);
    if (const int error = failure_of(fd); error != 0) {
        errno = error;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = next_of<int (*)(int)>("fdatasync");
    log_fd_call("fdatasync", fd);
    return real(fd);
}

int unlink(const char* path) {
    static auto real = next_of<int (*)(const char*)>("unlink");
    log_call("unlink", path);
    return real(path);
}

int rmdir(const char* path) {
    static auto real = next_of<int (*)(const char*)>("rmdir");
    log_call("rmdir", path);
    return real(path);
}

}  // extern "C"
