/*
 * Turns a record's type byte into a layout row and walks that row over the body to place each
 * field. The rows are indexed once, at compile time, in a table with a slot for every byte value.
 * Layout lookup, name lookup and decoding all start from that table. Decoding yields offsets and
 * widths only, so a caller reads the values from the body itself.
 */
#include "record_io/record_catalogue.hpp"

#include <array>

namespace {

using namespace record_catalogue_rows;
using K = FieldKind;

// Events whose layout is known only as far as the common head.
constexpr RecordLayout kHeadOnlyLayout{0, nullptr, S::None, 2, {kLocationField, kTimeField}};

// Slots no row claims stay null, which the lookups take as an unknown type.
struct LayoutTable {
    std::array<const RecordLayout*, 256> by_type{};
    constexpr LayoutTable() {
        for (const RecordLayout& layout : kDefinitionLayouts) by_type[layout.type] = &layout;
        for (const RecordLayout& layout : kEventRecordLayouts) by_type[layout.type] = &layout;
    }
};

constexpr LayoutTable kLayoutTable;

}  // namespace

const RecordLayout* record_layout(uint8_t type) {
    if (const RecordLayout* layout = kLayoutTable.by_type[type]) return layout;
    // This shared row has a null name, so a caller printing `name` must check it even when a
    // layout came back.
    if (type >= kFirstEventType) return &kHeadOnlyLayout;
    return nullptr;
}

const char* record_type_name(uint8_t type) {
    const RecordLayout* layout = kLayoutTable.by_type[type];
    return layout ? layout->name : nullptr;
}

const char* id_space_name(IdSpace space) {
    switch (space) {
        case IdSpace::None: return "value";
        case IdSpace::String: return "string";
        case IdSpace::Machine: return "machine";
        case IdSpace::Node: return "node";
        case IdSpace::Process: return "process";
        case IdSpace::Location: return "location";
        case IdSpace::File: return "file";
        case IdSpace::Region: return "region";
        case IdSpace::CallSite: return "call site";
        case IdSpace::Metric: return "metric";
        case IdSpace::Comm: return "communicator";
        case IdSpace::Scoped: return "scoped definition";
        case IdSpace::Window: return "window";
        case IdSpace::Partner:
        case IdSpace::PartnerOrNone: return "partner location";
    }
    return "value";
}

// With locations present and two metrics, REGION_ENTER gives location at 0, time at 4, region at
// 12, metrics at 16 (16 bytes wide) and end 32.
DecodedRecord decode_record(const TraceRecord& record, const DecodeContext& context) {
    DecodedRecord decoded;
    decoded.layout = record_layout(record.type);
    if (!decoded.layout) return decoded;
    const uint32_t length = record.length;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < decoded.layout->field_count; ++i) {
        const FieldLayout& field = decoded.layout->fields[i];
        uint32_t width = 0;
        switch (field.kind) {
            case K::EventLocation:
                // An absent field takes no slot in `fields`, so later indexes shift against the
                // layout: find a field by its `layout` pointer, not by position.
                if (!context.locations_present) continue;
                width = 4;
                break;
            case K::Id:
            case K::Count: width = 4; break;
            case K::Time:
            case K::Double: width = 8; break;
            case K::Byte: width = 1; break;
            case K::CommFlag:
                if (!context.has_comm_flag) continue;
                width = 1;
                break;
            case K::Text: {
                // Up to the first NUL (included), at most 250 bytes, within the body.
                uint32_t limit = offset + 250 < length ? offset + 250 : length;
                uint32_t end = offset;
                while (end < limit && record.body[end] != 0) ++end;
                // Counts the NUL into the width; text cut off by the limit has none.
                if (end < limit) ++end;
                width = end > offset ? end - offset : 0;
                break;
            }
            case K::Metrics: width = 8u * context.num_metrics; break;
            case K::Members: width = length > offset ? length - offset : 0; break;
        }
        // An event body of 10 bytes keeps its location, fails at time (4 + 8 > 10) and ends at 4.
        if (offset + width > length) {
            decoded.short_body = true;
            break;
        }
        decoded.fields[decoded.field_count++] = DecodedField{&field, offset, width};
        offset += width;
    }
    // Below the body's length when bytes follow the last field; that does not set short_body.
    decoded.end = offset;
    return decoded;
}
