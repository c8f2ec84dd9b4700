// Names for the task pool's workers, as top -H, ps -L and perf show them.
#pragma once

// Names the calling thread; at most 15 characters are kept.
void name_this_thread(const char* name);
