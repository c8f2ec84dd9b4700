// Captures what the code under test writes to the standard error stream, by
// pointing file descriptor 2 at a temporary file for the lifetime of the object.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        char name[] = "/tmp/tvx_stderr.XXXXXX";
        file_ = mkstemp(name);
        if (file_ < 0) std::abort();
        unlink(name);
        saved_ = dup(2);
        dup2(file_, 2);
    }
    ~StderrCapture() {
        restore();
        close(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far; ends the capture.
    std::string text() {
        restore();
        std::string result;
        char buffer[4096];
        lseek(file_, 0, SEEK_SET);
        for (ssize_t got; (got = read(file_, buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(got));
        return result;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }

    int file_ = -1;
    int saved_ = -1;
};
