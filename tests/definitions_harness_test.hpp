// In-process runs of the definitions pass over composed per-process files,
// with the merged file read back record by record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment/configuration.hpp"
#include "environment/messages.hpp"
#include "environment/task_pool.hpp"
#include "merge/definitions/merge_definitions.hpp"
#include "merge/merge_run.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"
#include "tests/allocation_counter.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"

namespace defs_test {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

// One process: its event-trace file and, unless absent, its definitions file.
struct ProcessFiles {
    TraceFile events;
    std::optional<TraceFile> definitions;
};

inline ProcessFiles with_definitions(const TraceFile& definitions) { return {TraceFile(), definitions}; }
inline ProcessFiles without_definitions(const TraceFile& events) { return {events, std::nullopt}; }

struct Merged {
    std::unique_ptr<ScratchDir> dir;
    std::unique_ptr<MergeRun> run;
    std::vector<TraceRecord> records;  // the merged file after its header
    size_t pass_allocations = 0;       // heap allocations made by the pass itself

    ProcessInput& process(size_t p) { return *run->processes[p]; }
    Registry& registry() { return run->registry; }
    std::vector<uint8_t> types() const {
        std::vector<uint8_t> result;
        for (const TraceRecord& r : records) result.push_back(r.type);
        return result;
    }
    std::vector<TraceRecord> of_type(uint8_t type) const {
        std::vector<TraceRecord> result;
        for (const TraceRecord& r : records)
            if (r.type == type) result.push_back(r);
        return result;
    }
};

inline uint32_t u32(const TraceRecord& record, uint32_t offset) { return record_u32_at(record, offset); }

inline std::vector<uint8_t> body_of(const TraceRecord& record) {
    return std::vector<uint8_t>(record.body, record.body + record.length);
}

// Writes the files, opens them as the driver does, runs the pass and reads
// the merged file back. Error exits propagate (as ErrorExit when throwing is on).
// Each process's string and file translations are kept for a look at them.
// The pass runs on `pool`, or on the run's pool when it is null.
inline Merged merge(const std::vector<ProcessFiles>& processes, int32_t numnodes = -1,
                    uint8_t output_flag = kLittleEndianFlag, LocalTables local_tables = LocalTables::kept,
                    TaskPool* pool = nullptr) {
    Merged merged;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    merged.dir = std::make_unique<ScratchDir>(std::string("defs_") + info->test_suite_name() + "_" + info->name());
    merged.run = std::make_unique<MergeRun>();
    MergeRun& run = *merged.run;
    run.pool = pool;
    for (size_t p = 0; p < processes.size(); ++p) {
        std::string events_path = merged.dir->file("run." + std::to_string(p) + ".tvx");
        processes[p].events.save(events_path);
        auto input = std::make_unique<ProcessInput>();
        input->event_reader = open_reader(events_path);
        if (processes[p].definitions) {
            std::string definitions_path = merged.dir->file("run." + std::to_string(p) + ".dfx");
            processes[p].definitions->save(definitions_path);
            input->own_definitions_reader = open_reader(definitions_path);
        }
        input->definitions_reader =
            input->own_definitions_reader ? input->own_definitions_reader.get() : input->event_reader.get();
        input->string_map.keep_none();
        input->file_map.keep_none();
        run.processes.push_back(std::move(input));
    }
    std::string output_path = merged.dir->file("merged.tvx");
    run.output = open_writer(output_path, output_flag);
    task_pool_of(run);  // started before the count: its start is not the pass's
    size_t before = allocations_so_far();
    merge_definitions(run, numnodes, local_tables);
    merged.pass_allocations = allocations_so_far() - before;
    close_writer(std::move(run.output));

    auto reader = open_reader(output_path);
    TraceRecord record;
    while (reader && read_record(*reader, record)) merged.records.push_back(record);
    return merged;
}

// Runs the pass expecting an error exit and returns what it printed.
inline std::string merge_error(const std::vector<ProcessFiles>& processes, int32_t numnodes = -1) {
    set_error_exit_throws(true);
    StderrCapture capture;
    bool failed = false;
    try {
        merge(processes, numnodes);
    } catch (const ErrorExit& exit) {
        failed = exit.status == 1;
    }
    std::string text = capture.text();
    set_error_exit_throws(false);
    EXPECT_TRUE(failed) << "no error exit; printed: " << text;
    return text;
}

// Runs the pass on a pool of `threads` threads, expecting an error exit:
// its status and what it printed from the file's name on (every merge has a
// scratch directory of its own).
struct PassFailure {
    int status = 0;
    std::string message;
};
inline PassFailure merge_failure_on_pool(const std::vector<ProcessFiles>& processes, size_t threads) {
    TaskPool pool(threads);
    set_error_exit_throws(true);
    StderrCapture capture;
    PassFailure failure;
    try {
        merge(processes, -1, kLittleEndianFlag, LocalTables::released, &pool);
    } catch (const ErrorExit& exit) {
        failure.status = exit.status;
    }
    set_error_exit_throws(false);
    const std::string text = capture.text();
    failure.message = text.substr(text.rfind('/') + 1);
    return failure;
}

// Verbose output for the lifetime of the object.
class VerboseOn {
public:
    VerboseOn() : old_(config_value(ConfigKey::TVX_VERBOSE)) { apply_config_value(ConfigKey::TVX_VERBOSE, "1"); }
    ~VerboseOn() { apply_config_value(ConfigKey::TVX_VERBOSE, old_); }
    VerboseOn(const VerboseOn&) = delete;
    VerboseOn& operator=(const VerboseOn&) = delete;

private:
    std::string old_;
};

// Record bodies of the common definitions, in the byte order of `file`.
inline Body string_body(const TraceFile& file, uint32_t id, const std::string& text, uint8_t continuations = 0) {
    return file.body().u32(id).u8(continuations).text(text);
}
inline TraceFile& machine(TraceFile& f, uint32_t id, uint32_t nodes, uint32_t name) {
    return f.record(3, f.body().u32(id).u32(nodes).u32(name));
}
inline TraceFile& node(TraceFile& f, uint32_t id, uint32_t machine_id, uint32_t value, uint32_t name) {
    return f.record(4, f.body().u32(id).u32(machine_id).u32(value).u32(name));
}
inline TraceFile& file_def(TraceFile& f, uint32_t id, uint32_t name) { return f.record(8, f.body().u32(id).u32(name)); }
inline TraceFile& region(TraceFile& f, uint32_t id, uint32_t name, uint32_t file, uint32_t begin, uint32_t end,
                         uint32_t description) {
    return f.record(9, f.body().u32(id).u32(name).u32(file).u32(begin).u32(end).u32(description));
}
inline TraceFile& call_site(TraceFile& f, uint32_t id, uint32_t file, uint32_t line, uint32_t region_id,
                            uint32_t second) {
    return f.record(15, f.body().u32(id).u32(file).u32(line).u32(region_id).u32(second));
}
// A communicator record of format 1.3 or later (with the flag byte) and its
// MPI_COMM_CNT continuations; `flag_byte` false gives the older form.
inline TraceFile& communicator(TraceFile& f, uint32_t id, const std::vector<uint8_t>& bits, bool flag_byte = true) {
    Body b = f.body().u32(id);
    if (flag_byte) b.u8(0);
    b.u32(static_cast<uint32_t>(bits.size()));
    size_t first = std::min<size_t>(bits.size(), 246);
    for (size_t i = 0; i < first; ++i) b.u8(bits[i]);
    f.record(11, b);
    for (size_t done = first; done < bits.size();) {
        size_t piece = std::min<size_t>(bits.size() - done, 255);
        f.record(19, std::vector<uint8_t>(bits.begin() + static_cast<long>(done),
                                          bits.begin() + static_cast<long>(done + piece)));
        done += piece;
    }
    return f;
}
inline TraceFile& window(TraceFile& f, uint32_t id, uint32_t comm) { return f.record(18, f.body().u32(id).u32(comm)); }
// A TVX_MPI_WINEXIT event without metric values: location, time, window, communicator, flag.
inline TraceFile& window_exit(TraceFile& f, uint32_t location, double time, uint32_t win, uint32_t comm) {
    return f.record(117, f.body().u32(location).f64(time).u32(win).u32(comm).u8(1));
}

// The member bit vector of the given process numbers, `bytes` long.
inline std::vector<uint8_t> members(std::initializer_list<uint32_t> ranks, size_t bytes) {
    std::vector<uint8_t> bits(bytes, 0);
    for (uint32_t r : ranks) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
    return bits;
}

}  // namespace defs_test
