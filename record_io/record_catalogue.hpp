// The record types of TRAVEX files as data, in one table: the number and
// name of every type the format knows and the layout of its body, field by
// field, with the kind of definition each id field names. The merge derives
// its per-event translation table from it, tvx_dump decodes and checks with
// it, tvx_gen takes its type numbers from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record_io/trace_record.hpp"

// Record types by name.
namespace record_type {
inline constexpr uint8_t kString = kStringRecord;
inline constexpr uint8_t kStringContinuation = 2;
inline constexpr uint8_t kMachine = 3;
inline constexpr uint8_t kNode = 4;
inline constexpr uint8_t kProcess = 5;
inline constexpr uint8_t kThread = 6;
inline constexpr uint8_t kLocation = 7;
inline constexpr uint8_t kFile = 8;
inline constexpr uint8_t kRegion = 9;
inline constexpr uint8_t kMetric = 10;
inline constexpr uint8_t kCommunicator = kCommRecord;
inline constexpr uint8_t kClockOffset = 12;
inline constexpr uint8_t kEndOfDefinitions = ::kEndOfDefinitions;
inline constexpr uint8_t kNumEvent = kNumEventRecord;
inline constexpr uint8_t kCallSite = 15;
inline constexpr uint8_t kCommScoped = 16;
inline constexpr uint8_t kLocationScoped = 17;
inline constexpr uint8_t kWindow = 18;
inline constexpr uint8_t kCommContinuation = ::kCommContinuation;

inline constexpr uint8_t kEnter = 101;
inline constexpr uint8_t kExit = 102;
inline constexpr uint8_t kMessageSend = 103;
inline constexpr uint8_t kMessageReceive = 104;
inline constexpr uint8_t kCollective = 105;
inline constexpr uint8_t kCallSiteEnter = 111;
inline constexpr uint8_t kRmaWindowEvent = 112;
inline constexpr uint8_t kPutAtTarget = 113;
inline constexpr uint8_t kGetAtTarget = 114;
inline constexpr uint8_t kLocalTransfer = 115;
inline constexpr uint8_t kGetValue = 116;
inline constexpr uint8_t kWindowExit = 117;
inline constexpr uint8_t kWindowSync = 118;
inline constexpr uint8_t kPairedSync = 119;
inline constexpr uint8_t kPartnerSync = 120;
inline constexpr uint8_t kPut = 121;
inline constexpr uint8_t kGet = 122;
inline constexpr uint8_t kPartnerEventA = 123;
inline constexpr uint8_t kMovedEventAAtTarget = 124;
inline constexpr uint8_t kMovedEventBAtTarget = 125;
inline constexpr uint8_t kPartnerEventB = 126;
inline constexpr uint8_t kMovedEventA = 127;
inline constexpr uint8_t kMovedEventB = 128;
inline constexpr uint8_t kCollectiveB = 129;
}  // namespace record_type

// Region ids to which window epochs are tied in a merged run: entering one
// opens or closes an epoch of the location's window.
namespace epoch_region {
inline constexpr uint32_t kAccessClose = 132;
inline constexpr uint32_t kFence = 134;  // closes access and exposure epochs
inline constexpr uint32_t kExposureOpen = 138;
inline constexpr uint32_t kAccessOpen = 139;
inline constexpr uint32_t kExposureClose = 140;
inline constexpr uint32_t kAccessClose2 = 141;
inline constexpr uint32_t kExposureClose2 = 142;
// The ids from kFirst to kLast belong to one-sided communication.
inline constexpr uint32_t kFirst = kAccessClose;
inline constexpr uint32_t kLast = kExposureClose2;
}  // namespace epoch_region

enum class FieldKind : uint8_t {
    EventLocation,  // 32-bit location id at the head of an event; absent in location-less event files
    Id,             // 32-bit id, -1 for none
    Count,          // 32-bit unsigned number
    Time,           // 8-byte double, an event timestamp
    Double,         // 8-byte double
    Byte,           // one unsigned byte
    CommFlag,       // one byte, present only in files of format 1.3 or later
    Text,           // text up to its first NUL, at most 250 bytes (the string record's leading piece)
    Metrics,        // m metric values of 8 bytes each
    Members,        // member bit vector bytes, to the end of the body
};

// What an id field names: the kind of definition that must exist for it.
enum class IdSpace : uint8_t {
    None,
    String,
    Machine,
    Node,
    Process,
    Location,
    File,
    Region,
    CallSite,
    Metric,
    Comm,
    Scoped,
    Window,
    Partner,        // a location (a rank in a per-process file)
    PartnerOrNone,  // as Partner, and -1 for no partner
};

struct FieldLayout {
    const char* name;
    FieldKind kind;
    IdSpace space = IdSpace::None;
};

inline constexpr size_t kMaxFields = 8;

struct RecordLayout {
    uint8_t type;
    const char* name;
    // The space of the id at body offset 0 that this definition introduces
    // (None for records that define no id).
    IdSpace defines;
    uint8_t field_count;
    FieldLayout fields[kMaxFields];
    // An event recorded at one location and written as an event of its
    // partner: the type it is written as, its location and partner fields
    // exchanged; 0 for every other type.
    uint8_t written_as = 0;
};

// The rows, for tables derived from them at compile time (the merge's
// per-event translation table); record_layout() finds a type's row.
namespace record_catalogue_rows {
using K = FieldKind;
using S = IdSpace;

inline constexpr FieldLayout kLocationField{"location", K::EventLocation, S::Location};
inline constexpr FieldLayout kTimeField{"time", K::Time};
inline constexpr FieldLayout kMetricsField{"metrics", K::Metrics};

// Definition records.
inline constexpr RecordLayout kDefinitionLayouts[] = {
    {record_type::kString, "STRING", S::String, 3,
     {{"id", K::Id, S::String}, {"continuations", K::Byte}, {"text", K::Text}}},
    // A piece of the text of the string record before it (whatever its type, the
    // records a string record announces are its pieces).
    {record_type::kStringContinuation, "STRING_CONTINUATION", S::None, 0, {}},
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

inline constexpr FieldLayout kPartner{"partner", K::Id, S::Partner};
inline constexpr FieldLayout kPartnerOrNone{"partner", K::Id, S::PartnerOrNone};
inline constexpr FieldLayout kComm{"comm", K::Id, S::Comm};
inline constexpr FieldLayout kWindowField{"window", K::Id, S::Window};

// Event records: every layout starts with the location and the timestamp.
inline constexpr RecordLayout kEventRecordLayouts[] = {
    {record_type::kEnter, "REGION_ENTER", S::None, 4,
     {kLocationField, kTimeField, {"region", K::Id, S::Region}, kMetricsField}},
    {record_type::kExit, "REGION_EXIT", S::None, 2, {kLocationField, kTimeField}},
    {record_type::kMessageSend, "MESSAGE_SEND", S::None, 4, {kLocationField, kTimeField, kPartnerOrNone, kComm}},
    {record_type::kMessageReceive, "MESSAGE_RECEIVE", S::None, 4,
     {kLocationField, kTimeField, kPartnerOrNone, kComm}},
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
    // Paired with RMA_PARTNER_SYNC per location and window.
    {record_type::kPairedSync, "RMA_PAIRED_SYNC", S::None, 4,
     {kLocationField, kTimeField, {"value", K::Count}, kWindowField}},
    {record_type::kPartnerSync, "RMA_PARTNER_SYNC", S::None, 4, {kLocationField, kTimeField, kPartner, kWindowField}},
    {record_type::kPut, "RMA_PUT", S::None, 4, {kLocationField, kTimeField, kPartner, kWindowField},
     record_type::kPutAtTarget},
    {record_type::kGet, "RMA_GET", S::None, 5, {kLocationField, kTimeField, kPartner, kWindowField, {"value", K::Count}},
     record_type::kGetAtTarget},
    {record_type::kPartnerEventA, "PARTNER_EVENT_A", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {record_type::kMovedEventAAtTarget, "MOVED_EVENT_A_AT_TARGET", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {record_type::kMovedEventBAtTarget, "MOVED_EVENT_B_AT_TARGET", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {record_type::kPartnerEventB, "PARTNER_EVENT_B", S::None, 3, {kLocationField, kTimeField, kPartner}},
    {record_type::kMovedEventA, "MOVED_EVENT_A", S::None, 3, {kLocationField, kTimeField, kPartner},
     record_type::kMovedEventAAtTarget},
    {record_type::kMovedEventB, "MOVED_EVENT_B", S::None, 3, {kLocationField, kTimeField, kPartner},
     record_type::kMovedEventBAtTarget},
    {record_type::kCollectiveB, "COLLECTIVE_B", S::None, 5,
     {kLocationField, kTimeField, kMetricsField, kPartnerOrNone, kComm}},
};

}  // namespace record_catalogue_rows

// Layout of a record type; nullptr for a type without a known layout.
const RecordLayout* record_layout(uint8_t type);
// Name of a record type; nullptr for a type the format does not name.
const char* record_type_name(uint8_t type);
const char* id_space_name(IdSpace space);

// What decoding needs to know about the file a record came from.
struct DecodeContext {
    uint8_t num_metrics = 0;        // distinct metric ids of the file's metric records
    bool has_comm_flag = true;      // format 1.3 or later
    bool locations_present = true;  // events start with a location field
};

struct DecodedField {
    const FieldLayout* layout;
    uint32_t offset;
    uint32_t width;
};

struct DecodedRecord {
    const RecordLayout* layout = nullptr;  // nullptr: no known layout
    DecodedField fields[kMaxFields];
    uint32_t field_count = 0;
    uint32_t end = 0;          // body offset after the last decoded field
    bool short_body = false;   // the body ended before a field of the layout
};

// Places the fields of the record's layout on its body. Fields that do not fit
// wholly into the body are not decoded, and short_body is set.
DecodedRecord decode_record(const TraceRecord& record, const DecodeContext& context);

// Body offset of the event timestamp: 4, or 0 in a location-less event file.
inline uint32_t time_offset(const DecodeContext& context) { return context.locations_present ? 4 : 0; }
