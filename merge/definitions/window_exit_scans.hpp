// The window-exit scans of the processes' event-trace files, run as tasks on
// the task pool (a few processes' scans to a task) while the pass goes on
// with the next processes' definitions. A scan only finds the local communicators that the process's
// TVX_MPI_WINEXIT events name; the pass's own thread translates and marks
// them, in process order, when it collects the scan.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "environment/task_pool.hpp"
#include "merge/definitions/registry.hpp"
#include "merge/process_input.hpp"

// What the scan of one event-trace file found.
struct WindowExitFindings {
    int32_t count = 0;                // TVX_MPI_WINEXIT events met
    std::vector<uint32_t> local_comms;  // the distinct local communicators they name
};

// Reads the process's event-trace file to its end (or until `cancel` is set)
// and collects its TVX_MPI_WINEXIT events. An event too short for its
// communicator field (which follows the values of `num_metrics` metrics) is
// counted but names no communicator. A file whose records take fewer than
// `keep_limit` bytes is read whole and kept in its reader for the events
// pass (see reader_keep_whole).
void find_window_exits(ProcessInput& process, uint8_t num_metrics, WindowExitFindings& findings,
                       const CancelFlag* cancel = nullptr, size_t keep_limit = 0);

// The most bytes of records an event-trace file of a run of `processes`
// processes may take to be kept from its scan for the events pass: twice
// the reader buffer the events pass gives each of them, so that the kept
// files take at most twice what those buffers take.
size_t kept_scan_limit(size_t processes);

// A scan for a run whose metric count is not known yet (the process's files
// are read where the pass does not run): reads the event-trace file to its
// end and collects what find_window_exits would find with any metric count.
// A process with a survey (in its read_elsewhere) is not read again by
// find_window_exits: the findings for the metric count are taken from the
// survey, or its error ends the run.
void survey_window_exits(ProcessInput& process, WindowExitSurvey& survey, size_t keep_limit = 0);
void take_window_exits(const WindowExitSurvey& survey, uint8_t num_metrics, WindowExitFindings& findings);

// Marks the communicators the findings name, translated through the
// process's comm_map (an id without an entry names communicator 0).
void mark_window_exits(Registry& registry, const ProcessInput& process, const WindowExitFindings& findings);

class WindowExitScans {
public:
    // `keep_limit`: as for find_window_exits.
    WindowExitScans(TaskPool& pool, size_t keep_limit)
        : group_(pool), inline_(pool.workers() == 0), keep_limit_(keep_limit) {}
    // Scans not started yet are dropped, running ones stopped and waited for.
    ~WindowExitScans();
    WindowExitScans(const WindowExitScans&) = delete;
    WindowExitScans& operator=(const WindowExitScans&) = delete;

    // Queues the scan of the process, whose definitions have all been read.
    // (A pool without workers scans at once.)
    void start(ProcessInput& process, uint8_t num_metrics);
    // Marks what the finished scans at the front found, in process order, up
    // to the first scan still running. A failed scan ends the run with its
    // error, the earliest process's first.
    void collect_finished(Registry& registry);
    // Waits for every queued scan and marks what they found, in process
    // order.
    void collect_all(Registry& registry);

    size_t keep_limit() const { return keep_limit_; }

private:
    struct Scan {
        ProcessInput* process = nullptr;
        uint8_t num_metrics = 0;
        WindowExitFindings findings;
        std::atomic<bool> done{false};  // set after the rest, through scan_done_
        bool failed = false;
        std::string error;             // the message of an error exit in the scan
        std::exception_ptr exception;  // anything else the scan threw
    };

    void run_batch(const std::vector<Scan*>& batch);
    void submit_batch();
    void collect(Registry& registry, Scan& scan);

    std::deque<std::unique_ptr<Scan>> scans_;  // queued, not yet collected, in process order (pass thread only)
    std::vector<Scan*> batch_;                 // queued, not yet handed to the pool (pass thread only)
    uint64_t batch_bytes_ = 0;                 // the bytes of their event-trace files

    DoneSignal scan_done_;  // the scans' `done` flags, set by the tasks, waited for by the pass
    CancelFlag cancel_;
    TaskGroup group_;
    bool inline_;  // the pool has no workers
    size_t keep_limit_;
};
