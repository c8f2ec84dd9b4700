#include "environment/progress_meter.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "environment/messages.hpp"

namespace {

constexpr uint32_t kCallsPerClockLook = 8192;
constexpr double kRedrawInterval = 0.25;

bool line_shown = false;

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

void erase_progress_line() {
    if (!line_shown) return;
    std::fputs("\r\033[K", stderr);
    line_shown = false;
}

ProgressMeter::ProgressMeter(uint64_t total_bytes) : total_(total_bytes) {
    enabled_ = isatty(STDERR_FILENO) == 1 && total_bytes > 0;
    countdown_ = kCallsPerClockLook;
    start_ = last_draw_ = now_seconds();
}

ProgressMeter::~ProgressMeter() {
    erase_progress_line();
    std::fflush(stderr);
}

void ProgressMeter::tick() {
    countdown_ = kCallsPerClockLook;
    double now = now_seconds();
    if (now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    double elapsed = now - start_;
    double fraction = consumed_ >= total_ ? 1.0 : static_cast<double>(consumed_) / static_cast<double>(total_);
    double rate = elapsed > 0 ? static_cast<double>(events_) / elapsed : 0;
    double left = fraction > 0 ? elapsed * (1.0 - fraction) / fraction : 0;
    long seconds = static_cast<long>(left + 0.5);
    std::fprintf(stderr, "\r\033[K%s: merging events %5.1f%%  %.0f events/s  %ld:%02ld left", kTravexWord,
                 100.0 * fraction, rate, seconds / 60, seconds % 60);
    std::fflush(stderr);
    line_shown = true;
}
