#pragma once

#include <cstddef>

// Runs the tool with its command line and returns the exit status. Error exits
// end the process, unless set_error_exit_throws(true) is in effect, in which
// case they unwind to here and the status is returned. `held_descriptors`:
// descriptors the caller keeps open beside the standard streams for as long
// as the merge runs (an MPI library's), which the input pool leaves free.
int run_merge(int argc, char** argv, size_t held_descriptors = 0);
