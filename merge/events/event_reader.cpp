/*
 * Turns a process's records into global events: the location is inserted or translated, the
 * timestamp corrected, and the id fields rewritten in place as the event catalogue lays down. The
 * first read of a pass probes its file and stores the answer in the shared state without a lock,
 * so it must be over before other threads read with that state.
 */
#include "merge/events/event_reader.hpp"

#include "merge/definitions/registry.hpp"
#include "merge/events/event_catalogue.hpp"
#include "merge/process_input.hpp"

namespace {

constexpr uint32_t kNoId = 0xFFFFFFFFu;

}  // namespace

bool probe_event_file(TraceReader& reader, uint8_t num_metrics) {
    TraceRecord first;
    bool without_locations = false;
    if (read_record(reader, first)) {
        // 8 bytes of timestamp, 4 of region id and 8 per metric: 28 for two metrics, where a body
        // with a location has 32.
        const uint8_t expected = static_cast<uint8_t>(8u * num_metrics + 12u);
        without_locations = first.type == kRegionEnter && first.length == expected;
    }
    rewind_reader(reader);
    free_record(first);
    return without_locations;
}

// Adds a clock offset interpolated linearly between two measurements. With offsets 2 at local time
// 0 and 4 at 100, t = 50 gives q = 0.02, r = 1, s = 51 and the result 53.
double correct_time(double t, const ProcessInput& input) {
    // Kept as separate steps: the order of the roundings is part of the result.
    const double q = (input.offset1 - input.offset0) / (input.ltime1 - input.ltime0);
    const double r = q * (t - input.ltime0);
    const double s = r + t;
    return s + input.offset0;
}

bool read_next_event(EventReaderState& state, ProcessInput& input, TraceRecord& event) {
    TraceReader& reader = *input.event_reader;
    const uint8_t m = state.registry.num_metrics;
    if (!state.probed) {
        state.locations_inserted = probe_event_file(reader, m);
        state.probed = true;
    }

    const bool insert = state.locations_inserted;
    do {
        const bool got = insert ? read_record_prefixed(reader, true, static_cast<uint32_t>(input.own_location_id), event)
                                : read_record(reader, event);
        if (!got) return false;
    } while (event.type < kFirstEventType);

    // An inserted location is already global.
    if (!insert) record_put_u32(event, 0, input.location_map.translate(record_u32_at(event, 0)));
    record_put_time(event, correct_time(record_time(event), input));

    const EventLayout& layout = event_layout(event.type);
    if (layout.id_field_count != 0) {
        // Indexed by IdTable.
        const IdMap* const tables[] = {&input.region_map, &input.call_site_map, &input.comm_map, &input.window_map,
                                       &state.registry.process_locations};
        for (uint8_t i = 0; i < layout.id_field_count; ++i) {
            const IdField& field = layout.id_fields[i];
            const uint32_t offset = field_offset(field.offset, field.after_metrics, m);
            const uint32_t local = record_u32_at(event, offset);
            // The "no partner" value is no local id, so it bypasses the map where the field allows
            // it.
            const uint32_t global = (field.keeps_none && local == kNoId)
                                        ? kNoId
                                        : tables[static_cast<uint8_t>(field.table)]->translate(local);
            record_put_u32(event, offset, global);
        }
    }

    const ReadField& read = layout.read_field;
    // The field is only checked for being present, so that later readers can rely on it; VT mode
    // skips fields that just the window handling would read.
    if (read.width != 0 && !(read.window_handling_only && state.vt_mode)) {
        const uint32_t end = field_offset(read.offset, read.after_metrics, m) + read.width;
        if (event.length < end) malformed_record_exit(reader, event, read.what);
    }
    return true;
}
