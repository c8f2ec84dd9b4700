#pragma once

// Runs the tool with its command line and returns the exit status. Error exits
// end the process, unless set_error_exit_throws(true) is in effect, in which
// case they unwind to here and the status is returned.
int run_merge(int argc, char** argv);
