// Metric records (type 10): the first record of each metric id is written, and
// the number of distinct ids sizes the metric block of every event. Clock
// offset records (type 12): the first two of a process set its clock
// correction; they are not written.

#include <cstdint>

#include "merge/definitions/definitions_pass.hpp"
#include "record_io/trace_reader.hpp"

// Body: metric id (its own global id), two names, further bytes.
void handle_metric(DefinitionsPass& pass, TraceRecord& record) {
    require_fields(pass, record, 12, 12);
    Registry& registry = pass.registry;
    uint32_t metric = record_u32_at(record, 0);
    if (!registry.metric_ids.insert(metric).second) return;

    const IdMap& strings = pass.process->string_map;
    record_put_u32(record, 4, strings.translate(record_u32_at(record, 4)));
    record_put_u32(record, 8, strings.translate(record_u32_at(record, 8)));
    write_definition(pass, record);
    ++registry.num_metrics;  // 8 bits: wraps from 255 to 0
}

// Body: local time and clock offset at that time, two doubles. A process has
// room for two measurement points; later records change nothing.
void handle_clock_offset(DefinitionsPass& pass, TraceRecord& record) {
    if (record.length < 16) damaged_definition(pass, record, "clock offset record shorter than 16 bytes");
    ProcessInput& process = *pass.process;
    record_seek(record, 0);
    double local_time = record_get_f64(record);
    double offset = record_get_f64(record);
    if (process.offset_count == 0) {
        process.ltime0 = local_time;
        process.offset0 = offset;
    } else if (process.offset_count == 1) {
        process.ltime1 = local_time;
        process.offset1 = offset;
    }
    if (process.offset_count < INT32_MAX) ++process.offset_count;
}
