#include "environment/progress_meter.hpp"

#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "environment/messages.hpp"

namespace {

// The first line appears this long after a pass starts, then it is redrawn
// as often.
constexpr double kRedrawInterval = 0.25;

bool line_shown = false;

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

bool progress_on_terminal() {
    // A terminal whose foreground process group is ours (git's rule): a
    // background job's lines would cut into whatever the terminal shows.
    return isatty(STDERR_FILENO) == 1 && tcgetpgrp(STDERR_FILENO) == getpgrp();
}

double progress_clock() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void erase_progress_line() {
    if (!line_shown) return;
    std::fputs("\r\033[K", stderr);
    line_shown = false;
}

ProgressMeter::ProgressMeter(Kind kind, uint64_t files, uint64_t total_bytes, uint64_t events_before)
    : kind_(kind), files_(files), total_(total_bytes), events_before_(events_before), events_(events_before) {
    enabled_ = isatty(STDERR_FILENO) == 1;
    start_ = progress_clock();
    next_draw_ = start_ + kRedrawInterval;
}

ProgressMeter::~ProgressMeter() {
    if (!line_shown) return;
    erase_progress_line();
    std::fflush(stderr);
}

void ProgressMeter::tick() {
    const double now = progress_clock();
    if (now < next_draw_) return;
    next_draw_ = now + kRedrawInterval;
    // Looked at again for every line: the job may have been sent to the
    // background or brought back meanwhile.
    if (!progress_on_terminal()) return;

    if (kind_ == Kind::definitions) {
        std::fprintf(stderr, "\r\033[K%s: merging definitions  %" PRIu64 "/%" PRIu64 " files  %.1f/%.1f MB",
                     kTravexWord, files_done_, files_, megabytes(consumed_), megabytes(total_));
    } else {
        const double elapsed = now - start_;
        const double fraction =
            total_ == 0 || consumed_ >= total_ ? 1.0 : static_cast<double>(consumed_) / static_cast<double>(total_);
        const double rate = elapsed > 0 ? static_cast<double>(events_ - events_before_) / elapsed : 0;
        const double left = fraction > 0 ? elapsed * (1.0 - fraction) / fraction : 0;
        const long seconds = static_cast<long>(left + 0.5);
        std::fprintf(stderr, "\r\033[K%s: merging events  %5.1f%%  %.0f events/s  %ld:%02ld left", kTravexWord,
                     100.0 * fraction, rate, seconds / 60, seconds % 60);
    }
    std::fflush(stderr);
    line_shown = true;
}

void print_run_summary(const char* output_type, const char* output_path, uint64_t events, uint64_t processes,
                       uint64_t bytes, double seconds) {
    if (!progress_on_terminal()) return;
    erase_progress_line();
    std::fprintf(stderr, "%s: Merged %" PRIu64 " events of %" PRIu64 " processes into %s file %s (%.1f MB) in %.1f s\n",
                 kTravexWord, events, processes, output_type, output_path, megabytes(bytes), seconds);
    std::fflush(stderr);
}
