// Streaming writer of the Trace Event Format, the JSON that the Perfetto UI
// and chrome://tracing open: {"traceEvents":[...]} with one object per event,
// written as it comes, in constant memory. Times are given in nanoseconds and
// written in microseconds with three decimals ("ts", "dur").
//
// Names are handed over already quoted (json_quote), so that names used for
// every event are escaped once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/common/export_output.hpp"

// The text as a JSON string with its quotes; control characters and bytes
// that are not valid UTF-8 are escaped (the latter as \u00XX of the byte), so
// the result is valid JSON whatever the bytes.
std::string json_quote(std::string_view text);

// Decimal digits of the number into `out` (at least 20 bytes); returns the count.
size_t format_u64(uint64_t value, char* out);
// A time in nanoseconds as microseconds with three decimals; returns the count
// (at most 24 bytes).
size_t format_micros(int64_t nanoseconds, char* out);

class TraceEventJson {
public:
    explicit TraceEventJson(ExportOutput& out) : out_(out) {}

    void begin();  // the opening of the document
    void end();    // its close; no event may follow

    // Metadata: names and order of processes and threads.
    void process_name(uint64_t pid, const std::string& quoted_name, uint64_t sort_index);
    void thread_name(uint64_t pid, uint64_t tid, const std::string& quoted_name, uint64_t sort_index);

    // The start of an event object: {"ph":"<ph>","pid":P,"tid":T (tid when
    // non-negative), ready for further fields and close_event().
    static std::string event_head(char phase, uint64_t pid, int64_t tid);

    // A duration ("X"): `head` from event_head('X', ...), then ts, dur, name;
    // `extra` is appended before the closing brace (",\"cat\":..." etc.).
    void complete(const std::string& head, int64_t ts_ns, int64_t dur_ns, const std::string& quoted_name,
                  std::string_view extra = {});
    // A flow start ("s") or end ("f") with its id, bound to the enclosing slice.
    void flow(const std::string& head, int64_t ts_ns, uint64_t id, std::string_view quoted_name_and_cat);
    // A counter ("C"): `head` from event_head('C', pid, -1) plus ,"name":...
    void counter(const std::string& head_with_name, int64_t ts_ns, uint64_t value);

    uint64_t events() const { return events_; }

private:
    void separator() {
        if (events_++ > 0) out_.put(",\n", 2);
    }
    // A name and a sort index of a process or thread (`what`).
    void metadata(const std::string& head, const char* what, const std::string& quoted_name, uint64_t sort_index);
    // The next event's head and its "ts".
    void timed_head(const std::string& head, int64_t ts_ns);
    void put_number(uint64_t value);
    void put_micros(int64_t ns);

    ExportOutput& out_;
    uint64_t events_ = 0;
};
