// tvx_dump: shows the records of a TRAVEX trace file with the names its
// definitions give, summarises them, checks that a file is sound, or checks
// a whole run the way the merge will read it.
#pragma once

// The whole program: its command line, its output on standard output, its
// errors on standard error; returns the exit status, or ends the process
// through tool_exit (which, when set to throw, unwinds to the caller).
int run_tvx_dump(int argc, char** argv);
