/*
 * Ends the run when record_put_u32 or record_put_time would overrun a body.
 */
#include "record_io/trace_record.hpp"

#include "environment/messages.hpp"

void record_write_beyond() { error_exit("Write beyond record boundaries."); }
