// Reading one process's events in their global form: location present and
// global, timestamp on the common clock, every id field of the event's type
// translated through the process's maps.
#pragma once

#include <cstdint>

#include "record_io/trace_reader.hpp"
#include "record_io/trace_record.hpp"

struct ProcessInput;
struct Registry;

// What the reader keeps for one events pass. Whether the event files carry
// location fields is decided by the first read of the pass and then holds for
// every process.
// Read by every reading thread for every event: on cache lines of its own, so
// that nothing written beside it (it lives on the merging thread's stack)
// makes the readers fetch it again and again.
struct alignas(64) EventReaderState {
    EventReaderState(const Registry& registry, bool vt_mode) : registry(registry), vt_mode(vt_mode) {}

    const Registry& registry;
    bool vt_mode;
    bool probed = false;
    bool locations_inserted = false;
};

// True when the file's first record is a region-enter event whose body is
// exactly a timestamp, a region id and the metric values (so without location
// field). A file without records counts as carrying locations. The reader is
// rewound afterwards.
bool probe_event_file(TraceReader& reader, uint8_t num_metrics);

// The process's clock correction applied to a local timestamp.
double correct_time(double t, const ProcessInput& input);

// Reads the process's next event into `event`, skipping records below type
// 100, and rewrites it. False at the end of the stream.
bool read_next_event(EventReaderState& state, ProcessInput& input, TraceRecord& event);
