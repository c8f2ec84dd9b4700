#include "merge/events/merge_events.hpp"

#include "merge/merge_run.hpp"

// Placeholder until the events pass lands: writes nothing.
void merge_events(MergeRun&) {}
