#pragma once

#include <cstdint>

struct MergeRun;

// The definitions pass: reads every process's definitions in process order,
// writes the unified definition section of the merged file and fills every
// process's translation tables.
void merge_definitions(MergeRun& run, int32_t numnodes);
