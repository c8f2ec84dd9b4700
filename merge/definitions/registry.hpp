// The run-wide tables and counters of the definitions pass.
#pragma once

#include <cstdint>
#include <vector>

#include "merge/id_map.hpp"

struct Registry {
    // Read by the events pass after the definitions pass:
    uint8_t num_metrics = 0;          // distinct metric ids (8-bit, wraps)
    IdMap process_locations;          // process id -> global id of its thread-0 location
    std::vector<std::vector<uint32_t>> comm_members;  // global communicator -> member locations

    // Further tables of the definitions pass follow.
};
