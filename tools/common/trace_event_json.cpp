/*
 * Builds trace event objects piece by piece and puts them straight into the output. A caller
 * prepares the constant part of an event once with event_head and json_quote; the event methods
 * then add the changing fields, and timed_head and metadata call separator so that a comma stands
 * between objects. Calls go begin, events, end. Numbers are formatted by hand into space reserved
 * in the output, and literals passed with a length must keep that length in step with their text.
 */
#include "tools/common/trace_event_json.hpp"

#include <cstdio>
#include <cstring>

std::string json_quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    char escape[8];
    for (size_t i = 0; i < n;) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
            quoted.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
            ++i;
            continue;
        }
        if (c < 0x80) {
            quoted.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is kept; any other byte is escaped.
        size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        // The bound is tested first, so the loop below doesn't read past the text when a sequence
        // is cut off at its end.
        bool valid = length > 0 && i + length <= n;
        for (size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xc0) == 0x80;
        if (valid && length == 3) {
            // No overlong forms and no surrogates.
            valid = !(c == 0xe0 && bytes[i + 1] < 0xa0) && !(c == 0xed && bytes[i + 1] >= 0xa0);
        }
        // F0 followed by less than 90 is an overlong form; F4 followed by 90 or more lies above
        // U+10FFFF.
        if (valid && length == 4) valid = !(c == 0xf0 && bytes[i + 1] < 0x90) && !(c == 0xf4 && bytes[i + 1] >= 0x90);
        if (valid) {
            quoted.append(text.data() + i, length);
            i += length;
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
            ++i;
        }
    }
    quoted.push_back('"');
    return quoted;
}

size_t format_u64(uint64_t value, char* out) {
    char digits[20];
    size_t n = 0;
    // Digits come out lowest first and are reversed below. The loop runs at least once, so 0 gives
    // "0"; the largest value fills all 20 places. No terminating zero is written.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

size_t format_micros(int64_t nanoseconds, char* out) {
    size_t n = 0;
    uint64_t magnitude = static_cast<uint64_t>(nanoseconds);
    if (nanoseconds < 0) {
        out[n++] = '-';
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude
        // doesn't fit the signed type.
        magnitude = 0 - magnitude;
    }
    n += format_u64(magnitude / 1000, out + n);
    // The remainder is padded to three digits: -1234567 gives -1234.567, and 5 gives 0.005.
    const unsigned fraction = static_cast<unsigned>(magnitude % 1000);
    out[n++] = '.';
    out[n++] = static_cast<char>('0' + fraction / 100);
    out[n++] = static_cast<char>('0' + fraction / 10 % 10);
    out[n++] = static_cast<char>('0' + fraction % 10);
    return n;
}

void TraceEventJson::put_number(uint64_t value) {
    char* at = out_.reserve(24);
    out_.commit(format_u64(value, at));
}

void TraceEventJson::put_micros(int64_t ns) {
    char* at = out_.reserve(24);
    out_.commit(format_micros(ns, at));
}

void TraceEventJson::timed_head(const std::string& head, int64_t ts_ns) {
    // The separator also counts the event, so it must run exactly once per object, before its
    // head.
    separator();
    out_.put(head);
    out_.put(",\"ts\":", 6);
    put_micros(ts_ns);
}

void TraceEventJson::begin() { out_.put("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n"); }

void TraceEventJson::end() { out_.put("\n]}\n"); }

std::string TraceEventJson::event_head(char phase, uint64_t pid, int64_t tid) {
    std::string head = "{\"ph\":\"";
    head += phase;
    head += "\",\"pid\":";
    head += std::to_string(pid);
    // A negative tid leaves the field out, which suits process metadata and counters.
    if (tid >= 0) {
        head += ",\"tid\":";
        head += std::to_string(tid);
    }
    return head;
}

void TraceEventJson::metadata(const std::string& head, const char* what, const std::string& quoted_name,
                              uint64_t sort_index) {
    // One call writes two events, the name and the sort index, each with its own separator, so
    // events() grows by two.
    separator();
    out_.put(head);
    out_.put(",\"name\":\"");
    out_.put(what);
    out_.put("_name\",\"args\":{\"name\":");
    out_.put(quoted_name);
    out_.put("}}");
    separator();
    out_.put(head);
    out_.put(",\"name\":\"");
    out_.put(what);
    out_.put("_sort_index\",\"args\":{\"sort_index\":");
    put_number(sort_index);
    out_.put("}}");
}

void TraceEventJson::process_name(uint64_t pid, const std::string& quoted_name, uint64_t sort_index) {
    metadata(event_head('M', pid, -1), "process", quoted_name, sort_index);
}

void TraceEventJson::thread_name(uint64_t pid, uint64_t tid, const std::string& quoted_name, uint64_t sort_index) {
    metadata(event_head('M', pid, static_cast<int64_t>(tid)), "thread", quoted_name, sort_index);
}

void TraceEventJson::complete(const std::string& head, int64_t ts_ns, int64_t dur_ns, const std::string& quoted_name,
                              std::string_view extra) {
    timed_head(head, ts_ns);
    out_.put(",\"dur\":", 7);
    put_micros(dur_ns);
    out_.put(",\"name\":", 8);
    out_.put(quoted_name);
    // The extra text must bring its own leading comma.
    if (!extra.empty()) out_.put(extra);
    out_.put('}');
}

void TraceEventJson::flow(const std::string& head, int64_t ts_ns, uint64_t id, std::string_view quoted_name_and_cat) {
    timed_head(head, ts_ns);
    out_.put(",\"id\":", 6);
    put_number(id);
    out_.put(quoted_name_and_cat);
    // "bp":"e" is written for starts as well as ends, so one method serves both phases.
    out_.put(",\"bp\":\"e\"}", 10);
}

void TraceEventJson::counter(const std::string& head_with_name, int64_t ts_ns, uint64_t value) {
    timed_head(head_with_name, ts_ns);
    out_.put(",\"args\":{\"value\":", 17);
    put_number(value);
    out_.put("}}", 2);
}
