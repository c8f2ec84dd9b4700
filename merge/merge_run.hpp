// The state of one merge: the process table, the current output and the
// global registry of the definitions pass. Both passes see the same run; no
// pass keeps state of its own outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "merge/definitions/registry.hpp"
#include "merge/process_input.hpp"
#include "record_io/trace_writer.hpp"

struct MergeRun {
    std::vector<std::unique_ptr<ProcessInput>> processes;
    std::unique_ptr<TraceWriter> output;
    Registry registry;
    bool vt_mode = false;
};
