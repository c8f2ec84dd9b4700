// The state of one merge: the process table, the current output and the
// global registry of the definitions pass. Both passes see the same run; no
// pass keeps state of its own outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "environment/task_pool.hpp"
#include "merge/definitions/registry.hpp"
#include "merge/process_input.hpp"
#include "record_io/trace_writer.hpp"

struct MergeRun {
    std::vector<std::unique_ptr<ProcessInput>> processes;
    std::unique_ptr<TraceWriter> output;
    Registry registry;
    bool vt_mode = false;
    // Threads that merge events besides the main one: kChosenByTheMachine
    // picks a number that pays off on this machine (0 on small ones); 0
    // merges in one stage, in the main thread alone.
    static constexpr size_t kChosenByTheMachine = static_cast<size_t>(-1);
    size_t merge_threads = kChosenByTheMachine;
    // Threads (the main one among them) that share the one-sided
    // communication handling out by location when merging in rounds:
    // kChosenByTheMachine picks a number from the merge threads; below 2 the
    // main thread does it alone.
    size_t window_partitions = kChosenByTheMachine;
    // The pool that parallel work of the run goes to; nullptr: the run's
    // one pool (tests give pools of their own sizes).
    TaskPool* pool = nullptr;
};

inline TaskPool& task_pool_of(const MergeRun& run) { return run.pool ? *run.pool : run_pool(); }
