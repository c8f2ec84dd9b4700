#include "merge/events/event_catalogue.hpp"

#include <array>
#include <initializer_list>

namespace {

constexpr bool kShifted = true;
constexpr bool kKeepsNone = true;

constexpr IdField id(uint8_t offset, IdTable table, bool after_metrics = false, bool keeps_none = false) {
    IdField f;
    f.offset = offset;
    f.after_metrics = after_metrics;
    f.table = table;
    f.keeps_none = keeps_none;
    return f;
}

constexpr IdField partner(uint8_t offset, bool after_metrics = false, bool keeps_none = false) {
    return id(offset, IdTable::process_locations, after_metrics, keeps_none);
}

struct Catalogue {
    std::array<EventLayout, 256> layouts{};

    constexpr void fields(std::initializer_list<uint8_t> types, std::initializer_list<IdField> list) {
        for (uint8_t type : types) {
            EventLayout& layout = layouts[type];
            layout.id_field_count = 0;
            for (const IdField& f : list) layout.id_fields[layout.id_field_count++] = f;
        }
    }
    constexpr void read(uint8_t type, uint8_t offset, bool after_metrics, uint8_t width, bool window_only,
                        const char* what) {
        ReadField& r = layouts[type].read_field;
        r.offset = offset;
        r.after_metrics = after_metrics;
        r.width = width;
        r.window_handling_only = window_only;
        r.what = what;
    }
    constexpr void moved(uint8_t type, uint8_t written_as) { layouts[type].moved_type = written_as; }
};

// One row per group of types, in the order of the event catalogue. Every type
// not named here keeps its body apart from location and timestamp.
constexpr Catalogue build_catalogue() {
    Catalogue c;
    using T = IdTable;
    c.fields({101}, {id(12, T::region_map)});
    c.fields({103, 104}, {partner(12, false, kKeepsNone), id(16, T::comm_map)});
    c.fields({105, 129}, {partner(12, kShifted, kKeepsNone), id(16, T::comm_map, kShifted)});
    c.fields({111}, {id(12, T::call_site_map)});
    c.fields({112, 113, 114, 115, 120, 121, 122}, {partner(12), id(16, T::window_map)});
    c.fields({117}, {id(12, T::window_map, kShifted), id(16, T::comm_map, kShifted)});
    c.fields({118}, {id(12, T::window_map, kShifted)});
    // Paired with type 120 per location and window, so its window id is made
    // global as well.
    c.fields({119}, {id(16, T::window_map)});
    c.fields({123, 124, 125, 126, 127, 128}, {partner(12)});

    c.read(kWindowExit, 20, kShifted, 1, true, "the synchronising flag byte is missing");
    c.read(kRmaValueTransfer, 20, false, 4, false, "the transfer value at offset 20 is missing");

    c.moved(121, 113);
    c.moved(122, 114);
    c.moved(127, 124);
    c.moved(128, 125);
    return c;
}

}  // namespace

constinit const std::array<EventLayout, 256> kEventLayouts = build_catalogue().layouts;
