/*
 * Describes record bodies as constant tables and lays them over actual bodies. A table of
 * definition layouts and one of event layouts are joined at compile time into an array indexed by
 * the type byte, from which the lookup functions answer. decode_record takes the layout found
 * there, turns each field's kind into a width and adds up the widths to place the next field, so a
 * row must list its fields in body order. The functions keep no state between calls.
 */
#include "tools/common/record_catalog.hpp"

#include <array>

namespace {

using K = FieldKind;
using S = IdSpace;

// A kind of its own instead of Id, so that decode_record can leave the field out for files whose
// events carry no location; the timestamp then moves from offset 4 to 0.
constexpr FieldLayout kLocationField{"location", K::EventLocation, S::Location};
constexpr FieldLayout kTimeField{"time", K::Time};
// The width depends on the file, so whatever follows has no fixed offset: in COLLECTIVE with 2
// metrics the values fill bytes 12 to 27, the partner lies at 28 and the communicator at 32.
constexpr FieldLayout kMetricsField{"metrics", K::Metrics};

// Definition records.
constexpr RecordLayout kDefinitionLayouts[] = {
    {record_type::kString, "STRING", S::String, 3,
     {{"id", K::Id, S::String}, {"continuations", K::Byte}, {"text", K::Text}}},
    {record_type::kMachine, "MACHINE", S::Machine, 3,
     {{"id", K::Id, S::Machine}, {"nodes", K::Count}, {"name", K::Id, S::String}}},
    {record_type::kNode, "NODE", S::Node, 4,
     {{"id", K::Id, S::Node}, {"machine", K::Id, S::Machine}, {"value", K::Count}, {"name", K::Id, S::String}}},
    {record_type::kProcess, "PROCESS", S::Process, 2, {{"id", K::Id, S::Process}, {"name", K::Id, S::String}}},
    {record_type::kThread, "THREAD", S::None, 3,
     {{"thread", K::Count}, {"process", K::Count}, {"name", K::Id, S::String}}},
    {record_type::kLocation, "LOCATION", S::Location, 5,
     {{"id", K::Id, S::Location},
      {"machine", K::Id, S::Machine},
      {"node", K::Id, S::Node},
      {"process", K::Id, S::Process},
      {"thread", K::Count}}},
    {record_type::kFile, "FILE", S::File, 2, {{"id", K::Id, S::File}, {"name", K::Id, S::String}}},
    {record_type::kRegion, "REGION", S::Region, 6,
     {{"id", K::Id, S::Region},
      {"name", K::Id, S::String},
      {"file", K::Id, S::File},
      {"begin", K::Count},
      {"end", K::Count},
      {"description", K::Id, S::String}}},
    {record_type::kMetric, "METRIC", S::Metric, 3,
     {{"id", K::Id, S::Metric}, {"name", K::Id, S::String}, {"description", K::Id, S::String}}},
    {record_type::kCommunicator, "COMMUNICATOR", S::Comm, 4,
     {{"id", K::Id, S::Comm}, {"flag", K::CommFlag}, {"bytes", K::Count}, {"members", K::Members}}},
    {record_type::kClockOffset, "CLOCK_OFFSET", S::None, 2, {{"local_time", K::Double}, {"offset", K::Double}}},
    {record_type::kEndOfDefinitions, "END_OF_DEFINITIONS", S::None, 0, {}},
    {record_type::kNumEvent, "NUM_EVENT", S::None, 1, {{"events", K::Count}}},
    {record_type::kCallSite, "CALL_SITE", S::CallSite, 5,
     {{"id", K::Id, S::CallSite},
      {"file", K::Id, S::File},
      {"line", K::Count},
      {"region", K::Id, S::Region},
      {"region2", K::Id, S::Region}}},
    {record_type::kCommScoped, "COMM_SCOPED", S::Scoped, 2, {{"id", K::Id, S::Scoped}, {"comm", K::Id, S::Comm}}},
    {record_type::kLocationScoped, "LOCATION_SCOPED", S::None, 2,
     {{"scoped", K::Id, S::Scoped}, {"location", K::Id, S::Location}}},
    {record_type::kWindow, "TVX_MPI_WIN", S::Window, 2, {{"id", K::Id, S::Window}, {"comm", K::Id, S::Comm}}},
    {record_type::kCommContinuation, "MPI_COMM_CNT", S::None, 1, {{"members", K::Members}}},
};

// Decoded exactly like kPartnerOrNone; the two differ only in the id space, which tells a checker
// whether -1 is acceptable.
constexpr FieldLayout kPartner{"partner", K::Id, S::Partner};
constexpr FieldLayout kPartnerOrNone{"partner", K::Id, S::PartnerOrNone};
constexpr FieldLayout kComm{"comm", K::Id, S::Comm};
constexpr FieldLayout kWindowField{"window", K::Id, S::Window};

// Event records: every layout starts with the location and the timestamp.
constexpr RecordLayout kEventRecordLayouts[] = {
    {record_type::kEnter, "REGION_ENTER", S::None, 4,
     {kLocationField, kTimeField, {"region", K::Id, S::Region}, kMetricsField}},
    {record_type::kExit, "REGION_EXIT", S::None, 2, {kLocationField, kTimeField}},
    {record_type::kPointToPointA, "POINT_TO_POINT", S::None, 4, {kLocationField, kTimeField, kPartnerOrNone, kComm}},
    {record_type::kPointToPointB, "POINT_TO_POINT", S::None, 4, {kLocationField, kTimeField, kPartnerOrNone, kComm}},
    {record_type::kCollective, "COLLECTIVE", S::None, 5,
     {kLocationField, kTimeField, kMetricsField, kPartnerOrNone, kComm}},
    {record_type::kCallSiteEnter, "CALL_SITE_ENTER", S::None, 3,
     {kLocationField, kTimeField, {"call_site", K::Id, S::CallSite}}},
    {record_type::kRmaWindowEvent, "RMA_WINDOW_EVENT", S::None, 4, {kLocationField, kTimeField, kPartner, kWindowField}},
    {record_type::kPutAtTarget, "RMA_PUT_AT_TARGET", S::None, 4, {kLocationField, kTimeField, kPartner, kWindowField}},
    {record_type::kGetAtTarget, "RMA_GET_AT_TARGET", S::None, 4, {kLocationField, kTimeField, kPartner, kWindowField}},
    {record_type::kLocalTransfer, "RMA_LOCAL_TRANSFER", S::None, 4,
     {kLocationField, kTimeField, kPartner, kWindowField}},
    {record_type::kGetValue, "RMA_GET_VALUE", S::None, 3, {kLocationField, kTimeField, {"value", K::Count}}},
    {record_type::kWindowExit, "TVX_MPI_WINEXIT", S::None, 6,
     {kLocationField, kTimeField, kMetricsField, kWindowField, kComm, {"sync", K::Byte}}},
    {record_type::kWindowSync, "RMA_SYNC", S::None, 4, {kLocationField, kTimeField, kMetricsField, kWindowField}},
    {record_type::kPartnerSync, "RMA_PARTNER_SYNC", S::None, 4, {kLocationField, kTimeField, kPartner, kWindowField}},
    {record_type::kPut, "RMA_PUT", S::None, 4, {kLocationField, kTimeField, kPartner, kWindowField}},
    {record_type::kGet, "RMA_GET", S::None, 5,
     {kLocationField, kTimeField, kPartner, kWindowField, {"value", K::Count}}},
    {123, "PARTNER_EVENT", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {124, "PARTNER_EVENT", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {125, "PARTNER_EVENT", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {126, "PARTNER_EVENT", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {127, "MOVED_EVENT", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {128, "MOVED_EVENT", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {129, "COLLECTIVE", S::None, 5, {kLocationField, kTimeField, kMetricsField, kPartnerOrNone, kComm}},
};

// Events whose layout is known only as far as the common head.
constexpr RecordLayout kHeadOnlyLayout{0, nullptr, S::None, 2, {kLocationField, kTimeField}};

// Holds pointers into the two layout arrays, which have static storage and so outlive every use. A
// type without a row keeps the null pointer from the empty initializer.
struct LayoutTable {
    std::array<const RecordLayout*, 256> by_type{};
    constexpr LayoutTable() {
        // With 256 entries no type byte can index outside the array. Type numbers must be unique
        // across both tables, since a later row silently replaces an earlier one.
        for (const RecordLayout& layout : kDefinitionLayouts) by_type[layout.type] = &layout;
        for (const RecordLayout& layout : kEventRecordLayouts) by_type[layout.type] = &layout;
    }
};

// Being constexpr, the table is complete before any code runs, so lookups work even during the
// initialization of other static objects.
constexpr LayoutTable kLayoutTable;

}  // namespace

const RecordLayout* record_layout(uint8_t type) {
    // An exact row wins. Only then does an event type fall back to the common head, so that its
    // location and timestamp can still be decoded; other types without a row, such as 2, give
    // nullptr.
    if (const RecordLayout* layout = kLayoutTable.by_type[type]) return layout;
    if (type >= kFirstEventType) return &kHeadOnlyLayout;
    return nullptr;
}

const char* record_type_name(uint8_t type) {
    // Asks the table directly, so an event known only by its head has no name. Callers must be
    // ready for nullptr before printing.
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
    // Reached only by a value outside the enumeration. The switch has no default, which lets the
    // compiler warn when a new space is not named.
    return "value";
}

// The result refers to the static layouts and holds offsets into the caller's record, not copies
// of its values. REGION_ENTER with one metric gives location 0, time 4, region 12, metrics 16 and
// end 24; without locations, time 0, region 8, metrics 12 and end 20.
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
                // Continues the field loop: an absent field gets no entry and takes no bytes.
                // Positions in decoded.fields may therefore differ from those in the layout, and a
                // field must be identified by its layout pointer.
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
                // Counts the NUL when one was found: "main" and its NUL give width 5. Without one
                // the width ends at the limit and the text is unterminated, so readers must go by
                // the width.
                if (end < limit) ++end;
                width = end > offset ? end - offset : 0;
                break;
            }
            // Up to 255 metrics make 2040 bytes, more than a body may hold; the length test below
            // catches that.
            case K::Metrics: width = 8u * context.num_metrics; break;
            // Takes all the rest, so it has to be the last field of its layout. With nothing left
            // it is still decoded, with width 0.
            case K::Members: width = length > offset ? length - offset : 0; break;
        }
        // The first field that does not fit ends the decoding, even if a later, smaller one would
        // fit. A REGION_ENTER body of 14 bytes yields location and time only, with end 12.
        if (offset + width > length) {
            decoded.short_body = true;
            break;
        }
        decoded.fields[decoded.field_count++] = DecodedField{&field, offset, width};
        offset += width;
    }
    // May be less than the record's length; bytes beyond the layout are not marked here, and a
    // caller that cares must compare the two.
    decoded.end = offset;
    return decoded;
}
