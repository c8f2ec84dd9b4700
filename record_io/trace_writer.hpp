// Writing the merged TRAVEX file through a buffer of the writer's own.
//
// Every failure to write, flush or close the file ends the run at once with a
// message naming the file and the system's reason: an incomplete merged file
// is never reported as a success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "environment/task_pool.hpp"
#include "record_io/trace_record.hpp"

struct BackgroundWriting;

struct TraceWriter {
    std::string path;
    int fd = -1;
    uint8_t byte_order = 1;

    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
    size_t used = 0;
    uint64_t flushed = 0;  // file offset of the first buffered byte

    int64_t event_count_position = -1;  // offset of the NUM_EVENT record
    int64_t last_written_count = -1;
    uint64_t event_count = 0;

    TraceRecord compose;  // reused for every record the writer composes itself

    BackgroundWriting* background = nullptr;  // set while full buffers are written in tasks

    TraceWriter() = default;
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;
    ~TraceWriter();
};

inline uint64_t writer_position(const TraceWriter& writer) { return writer.flushed + writer.used; }

// Creates the file and writes its header (version 1.4 and the flag). Returns
// nullptr after the warning "Cannot open %s output file %s" when the file
// cannot be created, silently when the header cannot be written.
std::unique_ptr<TraceWriter> open_writer(const std::string& path, uint8_t byte_order);
// Appends the record as it is; returns length + 2. Records of type 100 or more
// are counted as events.
int write_record_slow(TraceWriter& writer, const TraceRecord& record);
inline int write_record(TraceWriter& writer, const TraceRecord& record) {
    constexpr size_t kShortBody = 32;
    const size_t length = record.length;
    if (length <= kShortBody && writer.capacity - writer.used >= 2 + kShortBody) {
        uint8_t* out = writer.buffer.get() + writer.used;
        out[0] = static_cast<uint8_t>(length);
        out[1] = record.type;
        // A fixed-size copy; the bytes past the body are overwritten by the
        // next record or never written out.
        std::memcpy(out + 2, record.body, kShortBody);
        writer.used += length + 2;
        writer.event_count += record.type >= kFirstEventType;
        return static_cast<int>(length + 2);
    }
    return write_record_slow(writer, record);
}

// Appends `size` bytes of whole records (length byte, type byte, body each),
// `events` of them events.
void write_frames_slow(TraceWriter& writer, const uint8_t* frames, size_t size, uint32_t events);
inline void write_frames(TraceWriter& writer, const uint8_t* frames, size_t size, uint32_t events) {
    constexpr size_t kShort = 32;
    if (writer.capacity - writer.used >= kShort && size <= kShort) {
        // A fixed-size copy, as for short records.
        std::memcpy(writer.buffer.get() + writer.used, frames, kShort);
        writer.used += size;
        writer.event_count += events;
        return;
    }
    write_frames_slow(writer, frames, size, events);
}

// Appends `size` bytes of whole records, `events` of them events, over as
// many buffers as they fill. Short runs are copied in 32-byte steps: up to 31
// bytes past them are read (the caller's bytes must have that much to spare).
void write_bytes_slow(TraceWriter& writer, const uint8_t* bytes, size_t size, uint64_t events);
inline void write_bytes(TraceWriter& writer, const uint8_t* bytes, size_t size, uint64_t events) {
    constexpr size_t kStep = 32;
    constexpr size_t kShort = 512;
    if (size <= kShort && writer.capacity - writer.used >= size + kStep) {
        uint8_t* out = writer.buffer.get() + writer.used;
        for (size_t at = 0; at < size; at += kStep) std::memcpy(out + at, bytes + at, kStep);
        writer.used += size;
        writer.event_count += events;
        return;
    }
    write_bytes_slow(writer, bytes, size, events);
}

// A type-11 record with as many type-19 continuation records as the payload
// needs, all in the output's byte order.
void write_comm_record(TraceWriter& writer, uint32_t id, uint8_t flag, uint32_t n, const uint8_t* payload);
// Appends the NUM_EVENT record, or overwrites it in place on later calls.
int write_num_event(TraceWriter& writer, uint32_t count);
// Back-patches NUM_EVENT when the count changed, flushes and closes the file
// ("Closed %s file %s" in verbose mode). With `durable`, the file's data and
// metadata are flushed to stable storage (fsync) after the back-patch and
// before the close; a failure ends the run. Only a file that is not a
// regular file and cannot be synchronised (a device such as /dev/null, for
// which fsync fails with EINVAL or EROFS) is exempt: it stores nothing.
int close_writer(std::unique_ptr<TraceWriter> writer, bool durable = false);

// While one of these lives, full buffers are handed to a task on the pool
// and written in order while the writer fills the next one (with no worker
// the task writes at once). The writer's buffers are filled only part way
// (the rest of each stays untouched, so takes no memory): more of them, as
// much memory in all, let the writer run further ahead of the file. Failures
// are reported as before, at a later flush of the writer or at finish();
// nothing handed over after a failed write is written. One thread at a time
// writes through the writer.
struct BackgroundWriting {
    BackgroundWriting(TraceWriter& writer, TaskPool& pool);
    // Waits for the writes in flight (failures are left to be reported by finish).
    ~BackgroundWriting();
    BackgroundWriting(const BackgroundWriting&) = delete;
    BackgroundWriting& operator=(const BackgroundWriting&) = delete;
    // Waits for the writes in flight; a failure of one ends the run.
    void finish();

    // Buffers in all, the writer's own included. Each is filled up to
    // 2 / kBuffers of its size, so together they take two whole buffers.
    static constexpr size_t kBuffers = 4;

    TraceWriter& writer;
    size_t full_capacity;
    // Under the lock:
    std::mutex lock;
    std::unique_ptr<uint8_t[]> spares[kBuffers];  // spare_count of them, ready to be filled
    size_t spare_count = 0;
    std::unique_ptr<uint8_t[]> queued[kBuffers];  // handed over: from `first` on, in order
    size_t queued_size[kBuffers] = {};
    size_t first = 0;
    size_t queued_count = 0;
    bool draining = false;  // a task writes the queued buffers
    int error = 0;          // of the first write that failed
    TaskGroup writing;      // last: its destructor waits for the task before the rest goes
};

// Cuts the file back to `position` (at or after everything flushed before
// the bytes to drop) and sets the event count; nothing may be buffered and no
// background writing active. Errors end the run.
void writer_rewind(TraceWriter& writer, uint64_t position, uint64_t event_count);

// Pushes the buffered bytes to the file; errors end the run.
void writer_flush(TraceWriter& writer);

// While one of these lives, the flush that follows every message pushes the
// writer's buffered bytes to its file too (quietly, as writer_flush_quietly).
class MessageFlushHook {
public:
    explicit MessageFlushHook(TraceWriter& writer);
    ~MessageFlushHook();
    MessageFlushHook(const MessageFlushHook&) = delete;
    MessageFlushHook& operator=(const MessageFlushHook&) = delete;
};
// The same for the flush after a message: a failure leaves the bytes buffered
// for the next flush, which reports it.
void writer_flush_quietly(TraceWriter& writer);
