// Small helpers the tests share: reading a file's records back, error exits
// that unwind instead of ending the test program, and verbosity for a scope.
#pragma once

#include <string>
#include <vector>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "record_io/trace_reader.hpp"

// Every complete record of the file, in order (none when it cannot be opened).
inline std::vector<TraceRecord> read_all_records(const std::string& path) {
    std::vector<TraceRecord> records;
    auto reader = open_reader(path);
    if (!reader) return records;
    TraceRecord record;
    while (read_record(*reader, record)) records.push_back(record);
    return records;
}

// Error exits throw ErrorExit for the lifetime of the object.
struct ThrowingErrors {
    ThrowingErrors() { set_error_exit_throws(true); }
    ~ThrowingErrors() { set_error_exit_throws(false); }
    ThrowingErrors(const ThrowingErrors&) = delete;
    ThrowingErrors& operator=(const ThrowingErrors&) = delete;
};

// Sets TVX_VERBOSE for the lifetime of the object.
class Verbosity {
public:
    explicit Verbosity(const char* value) : old_(config_value(ConfigKey::TVX_VERBOSE)) {
        apply_config_value(ConfigKey::TVX_VERBOSE, value);
    }
    ~Verbosity() { apply_config_value(ConfigKey::TVX_VERBOSE, old_); }
    Verbosity(const Verbosity&) = delete;
    Verbosity& operator=(const Verbosity&) = delete;

private:
    std::string old_;
};
