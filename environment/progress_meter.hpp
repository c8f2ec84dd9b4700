// A single progress line on the standard error stream during a long pass,
// shown only when that stream is a terminal, redrawn a few times a second and
// erased when the pass ends. Messages printed meanwhile erase it first.
#pragma once

#include <cstdint>

class ProgressMeter {
public:
    // `total_bytes` is the amount of input the pass will consume.
    explicit ProgressMeter(uint64_t total_bytes);
    ~ProgressMeter();
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // Cheap enough to call for every event: looks at the clock only every
    // few thousand calls.
    void advance(uint64_t bytes) {
        consumed_ += bytes;
        ++events_;
        if (enabled_ && --countdown_ == 0) tick();
    }

private:
    void tick();

    bool enabled_ = false;
    uint32_t countdown_ = 0;
    uint64_t total_ = 0;
    uint64_t consumed_ = 0;
    uint64_t events_ = 0;
    double start_ = 0;
    double last_draw_ = 0;
};

// Erases the progress line if one is shown (called before every message).
void erase_progress_line();
