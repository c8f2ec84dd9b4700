#include "record_io/trace_record.hpp"

#include "environment/messages.hpp"
#include "record_io/byte_order.hpp"

namespace {

// Copies `width` bytes at `offset` into `out`, reading zero past the body.
inline void bytes_at(const TraceRecord& record, uint32_t offset, uint8_t* out, uint32_t width) {
    if (offset <= record.length && record.length - offset >= width) {
        std::memcpy(out, record.body + offset, width);
        return;
    }
    std::memset(out, 0, width);
    if (offset < record.length) std::memcpy(out, record.body + offset, record.length - offset);
}

}  // namespace

uint32_t record_u32_at(const TraceRecord& record, uint32_t offset) {
    uint8_t bytes[4];
    bytes_at(record, offset, bytes, 4);
    return load_u32(bytes, record.byte_order);
}

uint8_t record_u8_at(const TraceRecord& record, uint32_t offset) {
    return offset < record.length ? record.body[offset] : 0;
}

uint32_t record_get_u32(TraceRecord& record) {
    uint32_t value = record_u32_at(record, record.cursor);
    if (record.cursor < kRecordStorage) record.cursor += 4;
    return value;
}

uint8_t record_get_u8(TraceRecord& record) {
    uint8_t value = record_u8_at(record, record.cursor);
    if (record.cursor < kRecordStorage) record.cursor += 1;
    return value;
}

double record_get_f64(TraceRecord& record) {
    uint8_t bytes[8];
    bytes_at(record, record.cursor, bytes, 8);
    if (record.cursor < kRecordStorage) record.cursor += 8;
    return load_f64(bytes, record.byte_order);
}

double record_time(const TraceRecord& record) {
    uint8_t bytes[8];
    bytes_at(record, 4, bytes, 8);
    return load_f64(bytes, record.byte_order);
}

uint32_t record_seek(TraceRecord& record, uint32_t offset) {
    if (offset < record.length) {
        record.cursor = offset;
        return offset;
    }
    return 0;
}

void record_put_u32(TraceRecord& record, uint32_t offset, uint32_t value) {
    if (uint64_t{offset} + 4 > record.length) error_exit("Write beyond record boundaries.");
    store_u32(record.body + offset, value, record.byte_order);
}

void record_put_time(TraceRecord& record, double time) {
    if (record.length < 12) error_exit("Write beyond record boundaries.");
    store_f64(record.body + 4, time, record.byte_order);
}
