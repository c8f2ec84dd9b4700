// In-process runs of the events pass: per-process event files composed with
// TraceFile, maps and run-wide tables set by hand, the merged output read back.
#pragma once

#include <cstdio>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "merge/events/merge_events.hpp"
#include "merge/merge_run.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"

namespace events_test {

inline std::vector<TraceRecord> read_all(const std::string& path) { return read_all_records(path); }

// One event as read back: type, location, time and the 32-bit word at 12.
struct Seen {
    int type;
    uint32_t location;
    double time;
    uint32_t word12;
    bool operator==(const Seen&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{" << s.type << ", loc " << s.location << ", t " << s.time << ", w12 " << s.word12 << "}";
}
inline Seen seen(const TraceRecord& r) {
    return Seen{r.type, record_u32_at(r, 0), record_time(r), record_u32_at(r, 12)};
}
inline std::vector<Seen> seen_all(const std::vector<TraceRecord>& records) {
    std::vector<Seen> out;
    for (const auto& r : records) out.push_back(seen(r));
    return out;
}

class EventRun {
    ScratchDir dir_;  // outlives the readers and the writer in `run`
    uint8_t flag_;

public:
    explicit EventRun(const std::string& name, uint8_t flag = kLittleEndianFlag) : dir_(name), flag_(flag) {}

    // A process whose event file holds `events`; location ids map to
    // themselves unless the test sets location_map otherwise.
    ProcessInput& add(const TraceFile& events) {
        char name[32];
        std::snprintf(name, sizeof name, "p%zu.tvx", run.processes.size());
        const std::string path = dir_.file(name);
        events.save(path);
        auto input = std::make_unique<ProcessInput>();
        input->event_reader = open_reader(path);
        EXPECT_TRUE(input->event_reader) << path;
        input->definitions_reader = input->event_reader.get();
        run.processes.push_back(std::move(input));
        return *run.processes.back();
    }
    TraceFile file() const { return TraceFile(flag_); }
    std::string output_path() const { return dir_.file("merged.tvx"); }

    void open_output() { run.output = open_writer(output_path(), flag_); }

    // Runs the events pass and returns the merged file's records.
    std::vector<TraceRecord> merge() {
        open_output();
        merge_events(run);
        close_writer(std::move(run.output));
        return read_all(output_path());
    }

    MergeRun run;
};

}  // namespace events_test
