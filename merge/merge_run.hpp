// The state of one merge: the process table, the current output and the
// global registry of the definitions pass. Both passes see the same run; no
// pass keeps state of its own outside it.
#pragma once

#include <cstddef>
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
    // Groups of processes merged in threads of their own before the final
    // merge: kChosenByTheMachine picks a number that pays off on this machine
    // (0 on small ones and for few processes); 0 merges in one stage.
    static constexpr size_t kChosenByTheMachine = static_cast<size_t>(-1);
    size_t event_groups = kChosenByTheMachine;
};
