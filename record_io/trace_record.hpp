// One framed record in memory. The body lives in fixed storage inside the
// record, so reading, holding and queueing records never allocates. Numbers in
// the body stay in the byte order of the file the record came from; the
// accessors below are the only way to read or patch them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "record_io/byte_order.hpp"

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

// The end of the run for a store outside the body:
// "Write beyond record boundaries.".
[[noreturn]] void record_write_beyond();

// Reads at a fixed offset without moving the cursor; bytes past the end of
// the body read as zero, so a read never leaves the record.
inline uint32_t record_u32_at(const TraceRecord& record, uint32_t offset) {
    if (uint64_t{offset} + 4 <= record.length) return load_u32(record.body + offset, record.byte_order);
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (offset < record.length) std::memcpy(bytes, record.body + offset, record.length - offset);
    return load_u32(bytes, record.byte_order);
}

inline uint8_t record_u8_at(const TraceRecord& record, uint32_t offset) {
    return offset < record.length ? record.body[offset] : 0;
}

inline double record_f64_at(const TraceRecord& record, uint32_t offset) {
    if (uint64_t{offset} + 8 <= record.length) return load_f64(record.body + offset, record.byte_order);
    uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (offset < record.length) std::memcpy(bytes, record.body + offset, record.length - offset);
    return load_f64(bytes, record.byte_order);
}

// The timestamp at body offset 4 (zero past the body).
inline double record_time(const TraceRecord& record) { return record_f64_at(record, 4); }

// Gets read at the cursor and advance it (reading zero past the body).
inline uint32_t record_get_u32(TraceRecord& record) {
    uint32_t value = record_u32_at(record, record.cursor);
    if (record.cursor < kRecordStorage) record.cursor += 4;
    return value;
}

inline uint8_t record_get_u8(TraceRecord& record) {
    uint8_t value = record_u8_at(record, record.cursor);
    if (record.cursor < kRecordStorage) record.cursor += 1;
    return value;
}

inline double record_get_f64(TraceRecord& record) {
    double value = record_f64_at(record, record.cursor);
    if (record.cursor < kRecordStorage) record.cursor += 8;
    return value;
}

// Moves the cursor to the offset when it lies inside the body and returns it;
// otherwise leaves the cursor where it is and returns 0.
inline uint32_t record_seek(TraceRecord& record, uint32_t offset) {
    if (offset < record.length) {
        record.cursor = offset;
        return offset;
    }
    return 0;
}

// Stores 4 bytes at the offset, or ends the run with
// "Write beyond record boundaries." when they do not lie wholly in the body.
inline void record_put_u32(TraceRecord& record, uint32_t offset, uint32_t value) {
    if (uint64_t{offset} + 4 > record.length) record_write_beyond();
    store_u32(record.body + offset, value, record.byte_order);
}

// Stores the event timestamp at body offset 4 (the body must hold 12 bytes).
inline void record_put_time(TraceRecord& record, double time) {
    if (record.length < 12) record_write_beyond();
    store_f64(record.body + 4, time, record.byte_order);
}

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
