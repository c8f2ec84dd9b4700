/*
 * Frames records into a memory buffer and writes it to the output file when it fills, in the
 * calling thread or, with a BackgroundWriting attached, through a queue drained by a pool task.
 * The writer's flushed count is the file offset of the buffer's first byte, and patching the event
 * count relies on it. Open a writer, write records, finish and destroy its BackgroundWriting if it
 * has one, then call close_writer, which brings the event count up to date before the last flush.
 * Failed writes end the run, except while opening and in the quiet flush.
 */
#include "record_io/trace_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"

namespace {

constexpr size_t kWriterBuffer = size_t{4} << 20;
constexpr uint8_t kWrittenMajor = 1;
constexpr uint8_t kWrittenMinor = 4;

// The error number is a parameter because a background write may fail in another thread, whose
// errno cannot be read here.
[[noreturn]] void write_failed(const TraceWriter& writer, const char* what, int error) {
    error_exit("Cannot %s %s file %s: %s", what, file_type_name(writer.path), writer.path.c_str(),
               std::strerror(error));
}

// Writes the buffered bytes; returns 0 or the error number. Bytes that could
// not be written stay buffered.
// Writes the bytes; returns how many were written, `error` set when not all.
size_t write_bytes(int fd, const uint8_t* bytes, size_t size, int& error) {
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = ::write(fd, bytes + done, size - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // A write that takes nothing and reports no error could repeat this loop forever, so it
        // counts as an I/O error.
        if (wrote == 0) {
            error = EIO;
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    return done;
}

// Waits until everything handed to the background writing is written;
// returns the error of a failed background write, if any.
int wait_background(BackgroundWriting& background) {
    background.writing.wait();
    std::lock_guard<std::mutex> guard(background.lock);
    return background.error;
}

// Writes the queued buffers in order, until none is left.
void drain_background(BackgroundWriting& background) {
    std::unique_lock<std::mutex> guard(background.lock);
    while (background.queued_count > 0) {
        // The slot stays counted in the queue while the lock is released, so writer_flush cannot
        // reuse it during the write.
        const uint8_t* bytes = background.queued[background.first].get();
        const size_t size = background.queued_size[background.first];
        const bool failed_before = background.error != 0;
        guard.unlock();
        int failure = 0;
        // After a failed write nothing more goes to the file.
        if (!failed_before) write_bytes(background.writer.fd, bytes, size, failure);
        guard.lock();
        if (failure != 0 && background.error == 0) background.error = failure;
        // The buffer returns to the spares even after a failure, so a writer_flush that waited
        // finds one.
        background.spares[background.spare_count++] = std::move(background.queued[background.first]);
        background.first = (background.first + 1) % BackgroundWriting::kBuffers;
        --background.queued_count;
    }
    // Cleared under the same hold of the lock that saw the queue empty: a writer_flush that queues
    // a buffer afterwards sees false and starts a new task.
    background.draining = false;
}

// Queued buffers come earlier in the file, so they are waited for first; if one of them failed,
// nothing of the current buffer is written.
int flush_buffer(TraceWriter& writer) {
    if (writer.background) {
        if (int error = wait_background(*writer.background); error != 0) return error;
    }
    int error = 0;
    const size_t done = write_bytes(writer.fd, writer.buffer.get(), writer.used, error);
    writer.flushed += done;
    // When 60 of 100 bytes were written, the other 40 move to the front, used becomes 40 and
    // flushed grows by 60, so their sum, the end of the output, is unchanged.
    if (done > 0 && done < writer.used) std::memmove(writer.buffer.get(), writer.buffer.get() + done, writer.used - done);
    writer.used -= done;
    return error;
}

// pwrite leaves the descriptor's own offset alone, so patching bytes in the middle of the file
// does not disturb the appending writes that follow.
bool write_all_at(int fd, const uint8_t* bytes, size_t count, uint64_t offset, int& error) {
    while (count > 0) {
        ssize_t wrote = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (wrote == 0) {
            error = EIO;
            return false;
        }
        bytes += wrote;
        count -= static_cast<size_t>(wrote);
        offset += static_cast<uint64_t>(wrote);
    }
    return true;
}


}  // namespace

TraceWriter::~TraceWriter() {
    if (fd >= 0) ::close(fd);
}

void writer_flush(TraceWriter& writer) {
    if (BackgroundWriting* background = writer.background) {
        // Hand the buffer over and go on in a spare one, once there is one:
        // with none, the writes queued are waited for (or done here, when no
        // task has started them).
        std::unique_lock<std::mutex> guard(background->lock);
        if (background->spare_count == 0) {
            guard.unlock();
            background->writing.wait();
            guard.lock();
        }
        if (const int error = background->error; error != 0) {
            // The lock is released first because flush_buffer, which the message flush hook leads
            // to, takes it again in wait_background.
            guard.unlock();
            write_failed(writer, "write", error);
        }
        // The queue is a ring: with first at the last slot and one buffer queued, the next goes to
        // slot 0. It cannot overflow, since the spares, the queue and the writer's own buffer
        // together number kBuffers.
        const size_t slot = (background->first + background->queued_count) % BackgroundWriting::kBuffers;
        background->queued[slot] = std::move(writer.buffer);
        background->queued_size[slot] = writer.used;
        ++background->queued_count;
        writer.buffer = std::move(background->spares[--background->spare_count]);
        // From here on flushed counts bytes handed over, which may still be waiting in the queue.
        writer.flushed += writer.used;
        writer.used = 0;
        // One drain task runs at a time, which keeps the buffers in file order; a running one
        // picks up the new buffer itself.
        const bool start = !background->draining;
        background->draining = true;
        guard.unlock();
        if (start) background->writing.run_next([background] { drain_background(*background); });
        return;
    }
    int error = flush_buffer(writer);
    if (error != 0) write_failed(writer, "write", error);
}

// Drops the buffered bytes and cuts the file back to position. ftruncate does not move the file
// offset, so without the seek the next write would leave a gap of zeros.
void writer_rewind(TraceWriter& writer, uint64_t position, uint64_t event_count) {
    writer.used = 0;
    if (::ftruncate(writer.fd, static_cast<off_t>(position)) != 0) write_failed(writer, "write", errno);
    if (::lseek(writer.fd, static_cast<off_t>(position), SEEK_SET) < 0) write_failed(writer, "write", errno);
    writer.flushed = position;
    writer.event_count = event_count;
}

BackgroundWriting::BackgroundWriting(TraceWriter& writer, TaskPool& pool)
    : writer(writer), full_capacity(writer.capacity), writing(pool) {
    // Starts at 1 because the writer already owns one of the kBuffers buffers. Each spare has the
    // full capacity, so it can serve as the writer's only buffer later.
    for (size_t i = 1; i < kBuffers; ++i) spares[spare_count++].reset(new uint8_t[full_capacity]);
    // What is buffered already stays; from then on buffers fill part way.
    writer.capacity = std::max(writer.used, full_capacity * 2 / kBuffers);
    writer.background = this;
}

// The task uses this object and the writer, so it must end before either goes. A write error is
// not reported here; finish does that.
BackgroundWriting::~BackgroundWriting() {
    writing.wait();
    writer.background = nullptr;
    writer.capacity = full_capacity;  // every buffer is a whole one
}

void BackgroundWriting::finish() {
    if (int failure = wait_background(*this); failure != 0) write_failed(writer, "write", failure);
}

// An existing file is emptied at once, so a caller must have ruled out beforehand that the path is
// one of its inputs.
std::unique_ptr<TraceWriter> open_writer(const std::string& path, uint8_t byte_order) {
    auto writer = std::make_unique<TraceWriter>();
    writer->path = path;
    writer->byte_order = byte_order;
    writer->compose.byte_order = byte_order;
    writer->compose.length = kMaxBodyLength;

    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        warning_message("Cannot open %s output file %s", file_type_name(path), path.c_str());
        return nullptr;
    }
    writer->fd = fd;
    info_message("Opened %s file %s for writing", file_type_name(path), path.c_str());

    uint8_t header[kHeaderLength];
    // The 7 magic bytes, two version bytes and the byte order flag fill the 10 bytes of
    // kHeaderLength.
    std::memcpy(header, kMagic, sizeof kMagic);
    header[7] = kWrittenMajor;
    header[8] = kWrittenMinor;
    header[9] = byte_order;
    writer->capacity = kWriterBuffer;
    writer->buffer.reset(new uint8_t[kWriterBuffer]);
    std::memcpy(writer->buffer.get(), header, sizeof header);
    writer->used = sizeof header;
    // Writing the header now leaves flushed at 10 and the buffer empty. On failure the writer's
    // destructor closes the descriptor.
    if (flush_buffer(*writer) != 0) return nullptr;
    return writer;
}

int write_record_slow(TraceWriter& writer, const TraceRecord& record) {
    // The length must fit the frame's single byte: a body of 259 bytes, possible with an inserted
    // field, would otherwise be framed as 3. Bytes past 255 are left out.
    const size_t length = std::min<size_t>(record.length, kMaxBodyLength);
    if (writer.capacity - writer.used < length + 2) writer_flush(writer);
    uint8_t* out = writer.buffer.get() + writer.used;
    out[0] = static_cast<uint8_t>(length);
    out[1] = record.type;
    std::memcpy(out + 2, record.body, length);
    writer.used += length + 2;
    if (record.type >= kFirstEventType) ++writer.event_count;
    return static_cast<int>(length + 2);
}

// The frames are copied in one piece after at most one flush, so size must not exceed the writer's
// capacity. They are not parsed here; the caller supplies the number of events among them.
void write_frames_slow(TraceWriter& writer, const uint8_t* frames, size_t size, uint32_t events) {
    if (writer.capacity - writer.used < size) writer_flush(writer);
    std::memcpy(writer.buffer.get() + writer.used, frames, size);
    writer.used += size;
    writer.event_count += events;
}

// Takes bytes of any size by filling the buffer piece by piece. A frame may be split between two
// buffers, which does no harm as they follow each other in the file.
void write_bytes_slow(TraceWriter& writer, const uint8_t* bytes, size_t size, uint64_t events) {
    while (size > 0) {
        if (writer.used == writer.capacity) writer_flush(writer);
        const size_t piece = std::min(size, writer.capacity - writer.used);
        std::memcpy(writer.buffer.get() + writer.used, bytes, piece);
        writer.used += piece;
        bytes += piece;
        size -= piece;
    }
    writer.event_count += events;
}

void write_comm_record(TraceWriter& writer, uint32_t id, uint8_t flag, uint32_t n, const uint8_t* payload) {
    TraceRecord& record = writer.compose;
    record.type = kCommRecord;
    store_u32(record.body, id, writer.byte_order);
    record.body[4] = flag;
    store_u32(record.body + 5, n, writer.byte_order);
    // Id, flag and n take 9 bytes, leaving 246 for payload. With n = 600 the first record carries
    // 246 bytes and the continuations 255 and 99, while the n stored is still 600. With n = 0 the
    // payload is not touched.
    uint32_t first = std::min<uint32_t>(n, kMaxBodyLength - 9);
    if (first > 0) std::memcpy(record.body + 9, payload, first);
    record.length = static_cast<uint16_t>(9 + first);
    write_record(writer, record);

    // The continuations go from the payload straight into the buffer.
    uint32_t done = first;
    while (done < n) {
        const uint32_t piece = std::min<uint32_t>(n - done, kMaxBodyLength);
        if (writer.capacity - writer.used < piece + 2) writer_flush(writer);
        uint8_t* out = writer.buffer.get() + writer.used;
        out[0] = static_cast<uint8_t>(piece);
        out[1] = kCommContinuation;
        std::memcpy(out + 2, payload + done, piece);
        writer.used += piece + 2;
        done += piece;
    }
}

int write_num_event(TraceWriter& writer, uint32_t count) {
    TraceRecord& record = writer.compose;
    record.type = kNumEventRecord;
    record.length = 4;
    store_u32(record.body, count, writer.byte_order);
    writer.last_written_count = count;

    // A negative position means that no count record exists yet: the first call appends one and
    // remembers where, and later calls overwrite it.
    if (writer.event_count_position < 0) {
        writer.event_count_position = static_cast<int64_t>(writer_position(writer));
        write_record(writer, record);
        return 6;
    }
    // Overwrite the record in place: in the buffer when it is still there,
    // otherwise in the file.
    uint8_t bytes[6] = {4, kNumEventRecord};
    std::memcpy(bytes + 2, record.body, 4);
    const uint64_t position = static_cast<uint64_t>(writer.event_count_position);
    // With flushed at 1000 and the record at 1020, it is still in the buffer, at index 20.
    if (position >= writer.flushed) {
        std::memcpy(writer.buffer.get() + (position - writer.flushed), bytes, sizeof bytes);
        return 6;
    }
    int error = 0;
    if (!write_all_at(writer.fd, bytes, sizeof bytes, position, error)) write_failed(writer, "write", error);
    return 6;
}

// No BackgroundWriting may be attached any more: writer_flush would then only queue the last
// buffer, and neither fsync nor close waits for it.
int close_writer(std::unique_ptr<TraceWriter> writer, bool durable) {
    if (!writer) return 0;
    // The count is compared as the 32 bits its record can hold. Correcting it before the flush
    // lets the change be made in memory if the record is still buffered.
    if (writer->event_count_position >= 0 &&
        static_cast<int64_t>(static_cast<uint32_t>(writer->event_count)) != writer->last_written_count) {
        write_num_event(*writer, static_cast<uint32_t>(writer->event_count));
    }
    writer_flush(*writer);
    if (durable && ::fsync(writer->fd) != 0) {
        const int error = errno;
        struct stat info;
        // Pipes and devices may not support fsync and answer EINVAL or EROFS; that is accepted for
        // them, but not for a regular file.
        const bool stores_nothing = ::fstat(writer->fd, &info) == 0 && !S_ISREG(info.st_mode);
        if (!(stores_nothing && (error == EINVAL || error == EROFS))) write_failed(*writer, "write", error);
    }
    int fd = writer->fd;
    // Cleared before closing, so that neither the destructor nor a quiet flush during an error
    // exit uses the descriptor again.
    writer->fd = -1;
    if (::close(fd) != 0) write_failed(*writer, "close", errno);
    info_message("Closed %s file %s", file_type_name(writer->path), writer->path.c_str());
    return 0;
}

// The result of the flush is dropped, so this can run while a message is being given without
// raising another error.
void writer_flush_quietly(TraceWriter& writer) {
    if (writer.fd >= 0 && writer.used > 0) flush_buffer(writer);
}

namespace {

void flush_writer_quietly(void* context) { writer_flush_quietly(*static_cast<TraceWriter*>(context)); }

}  // namespace

// The hook keeps the writer's address, so this object must be destroyed before the writer is.
MessageFlushHook::MessageFlushHook(TraceWriter& writer) { set_message_flush_hook(flush_writer_quietly, &writer); }

MessageFlushHook::~MessageFlushHook() { set_message_flush_hook(nullptr, nullptr); }
