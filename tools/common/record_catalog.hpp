// The record types of TRAVEX files as data: a name for each known type and the
// layout of its body, field by field, for the companion tools (tvx_dump
// decodes and checks with it, tvx_gen takes its type numbers from it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "record_io/trace_record.hpp"

// Record types by name.
namespace record_type {
inline constexpr uint8_t kString = 1;
inline constexpr uint8_t kStringContinuation = 2;
inline constexpr uint8_t kMachine = 3;
inline constexpr uint8_t kNode = 4;
inline constexpr uint8_t kProcess = 5;
inline constexpr uint8_t kThread = 6;
inline constexpr uint8_t kLocation = 7;
inline constexpr uint8_t kFile = 8;
inline constexpr uint8_t kRegion = 9;
inline constexpr uint8_t kMetric = 10;
inline constexpr uint8_t kCommunicator = 11;
inline constexpr uint8_t kClockOffset = 12;
inline constexpr uint8_t kEndOfDefinitions = 13;
inline constexpr uint8_t kNumEvent = 14;
inline constexpr uint8_t kCallSite = 15;
inline constexpr uint8_t kCommScoped = 16;
inline constexpr uint8_t kLocationScoped = 17;
inline constexpr uint8_t kWindow = 18;
inline constexpr uint8_t kCommContinuation = 19;

inline constexpr uint8_t kEnter = 101;
inline constexpr uint8_t kExit = 102;
inline constexpr uint8_t kPointToPointA = 103;
inline constexpr uint8_t kPointToPointB = 104;
inline constexpr uint8_t kCollective = 105;
inline constexpr uint8_t kCallSiteEnter = 111;
inline constexpr uint8_t kRmaWindowEvent = 112;
inline constexpr uint8_t kPutAtTarget = 113;
inline constexpr uint8_t kGetAtTarget = 114;
inline constexpr uint8_t kLocalTransfer = 115;
inline constexpr uint8_t kGetValue = 116;
inline constexpr uint8_t kWindowExit = 117;
inline constexpr uint8_t kWindowSync = 118;
inline constexpr uint8_t kPartnerSync = 120;
inline constexpr uint8_t kPut = 121;
inline constexpr uint8_t kGet = 122;
}  // namespace record_type

// Region ids to which window epochs are tied in a merged run.
namespace epoch_region {
inline constexpr uint32_t kAccessClose = 132;
inline constexpr uint32_t kFence = 134;  // closes access and exposure epochs
inline constexpr uint32_t kExposureOpen = 138;
inline constexpr uint32_t kAccessOpen = 139;
inline constexpr uint32_t kExposureClose = 140;
inline constexpr uint32_t kAccessClose2 = 141;
inline constexpr uint32_t kExposureClose2 = 142;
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
};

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
