#pragma once

struct MergeRun;

// The events pass: every process's events, rewritten, clock-corrected and in
// timestamp order, appended to the merged file.
void merge_events(MergeRun& run);
