#include "merge/events/event_catalogue.hpp"

#include <array>
#include <string_view>

#include "record_io/record_catalogue.hpp"

namespace {

// The map an id field of the shared record catalogue is translated through;
// false for fields the events pass leaves as they are (the location at the
// head is translated on its own).
constexpr bool table_of(IdSpace space, IdTable& table) {
    switch (space) {
        case IdSpace::Region: table = IdTable::region_map; return true;
        case IdSpace::CallSite: table = IdTable::call_site_map; return true;
        case IdSpace::Comm: table = IdTable::comm_map; return true;
        case IdSpace::Window: table = IdTable::window_map; return true;
        case IdSpace::Partner:
        case IdSpace::PartnerOrNone: table = IdTable::process_locations; return true;
        default: return false;
    }
}

// A field's place in an event body that carries its location field.
struct Place {
    uint8_t offset = 0;
    bool after_metrics = false;
    uint8_t width = 0;
};

constexpr uint8_t fixed_width(FieldKind kind) {
    switch (kind) {
        case FieldKind::EventLocation:
        case FieldKind::Id:
        case FieldKind::Count: return 4;
        case FieldKind::Time:
        case FieldKind::Double: return 8;
        case FieldKind::Byte:
        case FieldKind::CommFlag: return 1;
        default: return 0;  // metric values are counted by after_metrics
    }
}

// Calls visit(field, place) for each field of the type's catalogue row.
template <typename Visit>
constexpr void walk_fields(const RecordLayout& row, Visit visit) {
    Place place;
    for (uint8_t i = 0; i < row.field_count; ++i) {
        const FieldLayout& field = row.fields[i];
        if (field.kind == FieldKind::Metrics) {
            place.after_metrics = true;
            continue;
        }
        place.width = fixed_width(field.kind);
        visit(field, place);
        place.offset = static_cast<uint8_t>(place.offset + place.width);
    }
}

constexpr Place place_of(uint8_t type, std::string_view name) {
    Place found;
    for (const RecordLayout& row : record_catalogue_rows::kEventRecordLayouts) {
        if (row.type != type) continue;
        walk_fields(row, [&](const FieldLayout& field, const Place& place) {
            if (std::string_view(field.name) == name) found = place;
        });
    }
    if (found.width == 0) throw "no such field in the record catalogue";
    return found;
}

struct Catalogue {
    std::array<EventLayout, 256> layouts{};

    constexpr void read(uint8_t type, std::string_view field, bool window_only, const char* what) {
        const Place place = place_of(type, field);
        ReadField& r = layouts[type].read_field;
        r.offset = place.offset;
        r.after_metrics = place.after_metrics;
        r.width = place.width;
        r.window_handling_only = window_only;
        r.what = what;
    }
};

// Every event type of the record catalogue with the id fields the events
// pass translates, the type moved events are written as, and the fields the
// merge only reads. Types the catalogue does not describe keep their body
// apart from location and timestamp.
constexpr Catalogue build_catalogue() {
    Catalogue c;
    for (const RecordLayout& row : record_catalogue_rows::kEventRecordLayouts) {
        EventLayout& layout = c.layouts[row.type];
        walk_fields(row, [&](const FieldLayout& field, const Place& place) {
            IdTable table = IdTable::region_map;
            if (field.kind != FieldKind::Id || !table_of(field.space, table)) return;
            if (layout.id_field_count == std::size(layout.id_fields)) throw "more id fields than an event layout holds";
            IdField& f = layout.id_fields[layout.id_field_count++];
            f.offset = place.offset;
            f.after_metrics = place.after_metrics;
            f.table = table;
            f.keeps_none = field.space == IdSpace::PartnerOrNone;
        });
        layout.moved_type = row.written_as;
    }
    c.read(kWindowExit, "sync", true, "the synchronising flag byte is missing");
    c.read(kRmaValueTransfer, "value", false, "the transfer value at offset 20 is missing");
    return c;
}

}  // namespace

constinit const std::array<EventLayout, 256> kEventLayouts = build_catalogue().layouts;
