#include "merge/definitions/merge_definitions.hpp"

#include "merge/merge_run.hpp"

// Placeholder until the definitions pass lands: writes nothing.
void merge_definitions(MergeRun&, int32_t) {}
