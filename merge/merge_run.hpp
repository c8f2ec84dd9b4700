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
    // processes[i] is process first_process + i of the measured run: a merge
    // shared by several programs (ranks of an MPI job) holds a block of them.
    std::vector<std::unique_ptr<ProcessInput>> processes;
    unsigned first_process = 0;
    std::unique_ptr<TraceWriter> output;
    Registry registry;
    bool vt_mode = false;
    // The pool that parallel work of the run goes to; nullptr: the run's
    // one pool (tests give pools of their own sizes).
    TaskPool* pool = nullptr;
    // Parts the one-sided communication handling is done in; 0: as many as
    // pay off with the pool's threads and the run's locations.
    size_t window_parts = 0;
};

inline TaskPool& task_pool_of(const MergeRun& run) { return run.pool ? *run.pool : run_pool(); }
