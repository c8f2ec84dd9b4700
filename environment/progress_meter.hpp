// Progress of the two long passes, and the summary of a run, on the standard
// error stream: shown only when that stream is a terminal and the process is
// in the terminal's foreground process group. A redirected stream, or a job
// sent to the background, sees nothing of it. The progress line is redrawn a
// few times a second and erased when its pass ends; messages printed
// meanwhile erase it first.
#pragma once

#include <cstdint>

// True when the standard error stream is a terminal and the process is in
// its foreground.
bool progress_on_terminal();

// Seconds on a monotonic clock.
double progress_clock();

class ProgressMeter {
public:
    // The definitions pass over `files` files of `total_bytes` bytes in all.
    static ProgressMeter for_definitions(uint64_t files, uint64_t total_bytes) {
        return ProgressMeter(Kind::definitions, files, total_bytes, 0);
    }
    // The events pass over `total_bytes` bytes of events, the merged file
    // holding `events_before` events when it starts.
    static ProgressMeter for_events(uint64_t total_bytes, uint64_t events_before) {
        return ProgressMeter(Kind::events, 0, total_bytes, events_before);
    }
    ~ProgressMeter();
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // The definitions of one more file are done; they took `bytes`.
    void file_done(uint64_t bytes) {
        ++files_done_;
        consumed_ += bytes;
        if (enabled_) tick();
    }
    // `bytes` more input are consumed, and the merged file holds
    // `events_written` events. Called per block or round of events, never
    // per event: each call looks at the clock.
    void advance(uint64_t bytes, uint64_t events_written) {
        consumed_ += bytes;
        events_ = events_written;
        if (enabled_) tick();
    }

private:
    enum class Kind { definitions, events };
    ProgressMeter(Kind kind, uint64_t files, uint64_t total_bytes, uint64_t events_before);
    void tick();

    Kind kind_;
    bool enabled_ = false;
    uint64_t files_ = 0;
    uint64_t files_done_ = 0;
    uint64_t total_ = 0;
    uint64_t consumed_ = 0;
    uint64_t events_before_ = 0;
    uint64_t events_ = 0;
    double start_ = 0;
    double next_draw_ = 0;
};

// Erases the progress line if one is shown (called before every message).
void erase_progress_line();

// The last line of a run on the terminal (when progress_on_terminal()):
// "TRAVEX: Merged <events> events of <processes> processes into <type> file
// <path> (<size>) in <seconds> s".
void print_run_summary(const char* output_type, const char* output_path, uint64_t events, uint64_t processes,
                       uint64_t bytes, double seconds);
