// One framed record in memory. The body lives in fixed storage inside the
// record, so reading, holding and queueing records never allocates. Numbers in
// the body stay in the byte order of the file the record came from; the
// accessors below are the only way to read or patch them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The frame's length byte limits a body to 255 bytes; a record read with an
// inserted location field may transiently hold 4 more.
inline constexpr size_t kMaxBodyLength = 255;
inline constexpr size_t kRecordStorage = kMaxBodyLength + 4;

// Record types the record layer itself knows.
inline constexpr uint8_t kStringRecord = 1;
inline constexpr uint8_t kCommRecord = 11;
inline constexpr uint8_t kEndOfDefinitions = 13;
inline constexpr uint8_t kNumEventRecord = 14;
inline constexpr uint8_t kCommContinuation = 19;  // MPI_COMM_CNT
inline constexpr uint8_t kFirstEventType = 100;

struct TraceRecord {
    uint8_t type = 0;
    uint8_t byte_order = 0;  // flag of the file the record came from
    uint16_t length = 0;     // body length
    uint32_t cursor = 0;     // body offset of the next get
    uint8_t body[kRecordStorage];
};
static_assert(sizeof(TraceRecord) <= 8 + kRecordStorage + 4, "a record is its 8-byte head and its storage");

inline bool is_event(const TraceRecord& record) { return record.type >= kFirstEventType; }

// Gets read at the cursor and advance it; bytes past the end of the body read
// as zero, so a get never reads outside the record.
uint32_t record_get_u32(TraceRecord& record);
double record_get_f64(TraceRecord& record);
uint8_t record_get_u8(TraceRecord& record);

// Moves the cursor to the offset when it lies inside the body and returns it;
// otherwise leaves the cursor where it is and returns 0.
uint32_t record_seek(TraceRecord& record, uint32_t offset);

// Reads at a fixed offset without moving the cursor (zero past the body).
uint32_t record_u32_at(const TraceRecord& record, uint32_t offset);
uint8_t record_u8_at(const TraceRecord& record, uint32_t offset);

// Stores 4 bytes at the offset, or ends the run with
// "Write beyond record boundaries." when they do not lie wholly in the body.
void record_put_u32(TraceRecord& record, uint32_t offset, uint32_t value);
// Stores the event timestamp at body offset 4 (the body must hold 12 bytes).
void record_put_time(TraceRecord& record, double time);
// The timestamp at body offset 4 (zero past the body).
double record_time(const TraceRecord& record);

// A new, independent record: type, length, byte order and body; cursor at 0.
inline TraceRecord copy_record(const TraceRecord& source) {
    TraceRecord copy;
    copy.type = source.type;
    copy.byte_order = source.byte_order;
    copy.length = source.length;
    copy.cursor = 0;
    std::memcpy(copy.body, source.body, source.length);
    return copy;
}

// Records own no memory outside themselves; releasing one only empties it.
inline void free_record(TraceRecord& record) {
    record.length = 0;
    record.cursor = 0;
}
