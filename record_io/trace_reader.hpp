// Reading TRAVEX files record by record through a buffer of the reader's own.
//
// Buffers are allocated when a reader is first read and released when it
// reaches its end, so only readers in use hold memory. File descriptors come
// from a pool bounded by the open-file limit: a reader whose descriptor was
// given back reopens its file (and checks that it is still the same file) at
// its next refill.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>
#include <string>

#include "record_io/byte_order.hpp"
#include "record_io/trace_record.hpp"

inline constexpr size_t kHeaderLength = 10;
inline constexpr uint8_t kMagic[7] = {'T', 'R', 'A', 'V', 'E', 'X', 0};

struct TraceReader {
    std::string path;
    uint8_t major_version = 0;
    uint8_t minor_version = 0;
    uint8_t byte_order = 0;

    // Identity of the opened file, to recognise it again on reopening and to
    // refuse an output that would overwrite an input.
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t file_size = 0;  // when opened
    int64_t modified_ns = 0;  // modification time when opened

    // -1 while the descriptor is given back to the pool. Changed under the
    // pool's lock (by any thread, when the pool takes it back to make room);
    // a reader that finds it -1 without the lock has none to give back.
    std::atomic<int> fd{-1};
    uint64_t file_offset = 0;     // file offset of the byte after the buffered data
    uint64_t record_offset = 0;   // file offset of the last record read
    bool at_end = false;          // the file holds no more bytes after the buffer
    // The reader is to be rewound and read again soon: reaching the end does
    // not give its descriptor back.
    bool read_again = false;
    // The buffer holds all of the file's records and is kept when the
    // records are read to their end: rewinding goes back to its start
    // instead of reading the file again (see reader_keep_whole).
    bool keeps_whole = false;
    // The buffer is to be handed on (see reader_take_buffer): reaching the
    // end of the records keeps it, empty, instead of freeing it.
    bool hands_on_buffer = false;

    std::unique_ptr<uint8_t[]> buffer;
    size_t buffer_size = 64 * 1024;  // capacity used at the next allocation
    size_t capacity = 0;
    size_t begin = 0;  // first unread byte
    size_t end = 0;    // one past the last buffered byte

    // Position in the pool's recency list, and whether a refill is reading
    // with the descriptor just now (it is then not given back).
    TraceReader* pool_prev = nullptr;
    TraceReader* pool_next = nullptr;
    bool pool_reading = false;

    TraceReader() = default;
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;
    ~TraceReader();
};

// Opens the file and checks its header. Returns nullptr (after the warning
// "Cannot open %s file %s" when the file cannot be opened, silently for a bad
// header).
std::unique_ptr<TraceReader> open_reader(const std::string& path);

// Opening a reader in two steps, so that files can be opened side by side in
// several threads and their messages still come out in one order: the
// opening itself, silent and callable in any thread, and the messages
// open_reader gives, printed afterwards.
struct ReaderOpening {
    std::unique_ptr<TraceReader> reader;  // null when the file could not be opened or has a bad header
    bool opened = false;                  // the file could be opened (its header may still be bad)
};
ReaderOpening open_reader_quietly(const std::string& path);
// Opens `count` files into `openings` as open_reader_quietly does, taking the
// pool's lock a few times for all of them rather than for each; `sharers` is
// the number of threads that may open files so at once. A file i with
// `keep_whole[i]` set (when given) whose records take less than `keep_limit`
// bytes is read whole as it opens and kept so (as reader_keep_whole keeps
// it), and its descriptor is closed at once: a small file read by a scan and
// then by the events pass is then opened once in all. A file that cannot be
// read so is read as any other, later.
void open_readers_quietly(const std::string* paths, size_t count, ReaderOpening* openings, size_t sharers,
                          const bool* keep_whole = nullptr, size_t keep_limit = 0);
// Prints what open_reader prints for this opening of `path`.
void report_reader_opening(const std::string& path, const ReaderOpening& opening);
// Closes the file ("Closed %s file %s" in verbose mode) and releases the reader.
int close_reader(std::unique_ptr<TraceReader> reader);
// close_reader in two steps: the closing, without a word (the reader stays,
// without its descriptor), and the message of a closing that went well.
int close_reader_quietly(TraceReader& reader);
void report_reader_closed(const std::string& path);
// Positions the reader on its first record (within its buffer, when it keeps
// the whole file).
void rewind_reader(TraceReader& reader);

// Bytes a reader's buffer holds beyond its capacity, so that a short record
// can be copied with one fixed-size copy.
inline constexpr size_t kReaderSlack = 32;

// The general case of reading a record: refills, the end of the file, the
// errors.
bool read_record_slow(TraceReader& reader, bool insert, uint32_t value, TraceRecord& record);

// As read_record, but when `insert` is set and the record has a body, the value
// is stored in the first 4 body bytes (in the reader's byte order) and the
// file's body follows from offset 4. An event whose body would then exceed 255
// bytes ends the run with a message naming the file and the record's offset.
inline bool read_record_prefixed(TraceReader& reader, bool insert, uint32_t value, TraceRecord& record) {
    const size_t available = reader.end - reader.begin;
    if (available >= 2) {
        const uint8_t* frame = reader.buffer.get() + reader.begin;
        const size_t length = frame[0];
        if (available >= 2 + length && (!insert || (length > 0 && length + 4 <= kMaxBodyLength))) {
            record.type = frame[1];
            record.byte_order = reader.byte_order;
            record.cursor = 0;
            reader.record_offset = reader.file_offset - available;
            uint8_t* body = record.body;
            if (insert) {
                store_u32(body, value, reader.byte_order);
                body += 4;
            }
            if (length <= kReaderSlack) std::memcpy(body, frame + 2, kReaderSlack);
            else std::memcpy(body, frame + 2, length);
            record.length = static_cast<uint16_t>(length + (insert ? 4 : 0));
            reader.begin += 2 + length;
            return true;
        }
    }
    return read_record_slow(reader, insert, value, record);
}

// Reads the next record into `record`. False at the end of the file, or when
// the last record is cut short by the end of the file.
inline bool read_record(TraceReader& reader, TraceRecord& record) {
    return read_record_prefixed(reader, false, 0, record);
}

// Reads the next record whose type `keep` accepts; records it rejects are
// passed over in the buffer without being copied. False at the end of the
// file, or when the last record is cut short by the end of the file.
template <typename Keep>
inline bool read_record_where(TraceReader& reader, Keep keep, TraceRecord& record) {
    for (;;) {
        const size_t available = reader.end - reader.begin;
        if (available >= 2) {
            const uint8_t* frame = reader.buffer.get() + reader.begin;
            const size_t length = frame[0];
            if (available >= 2 + length && !keep(frame[1])) {
                reader.begin += 2 + length;
                continue;
            }
        }
        if (!read_record(reader, record)) return false;
        if (keep(record.type)) return true;
    }
}

// As read_record_where, but a record that lies whole in the buffer is not
// copied: `body` then points at its body in the buffer (valid until the
// reader is read again) and `record` gets its type and length only.
// Otherwise the record is copied into `record` and `body` points at
// record.body.
template <typename Keep>
inline bool read_record_in_place(TraceReader& reader, Keep keep, TraceRecord& record, const uint8_t*& body) {
    for (;;) {
        const size_t available = reader.end - reader.begin;
        if (available >= 2) {
            const uint8_t* frame = reader.buffer.get() + reader.begin;
            const size_t length = frame[0];
            if (available >= 2 + length) {
                reader.begin += 2 + length;
                if (!keep(frame[1])) continue;
                record.type = frame[1];
                record.byte_order = reader.byte_order;
                record.cursor = 0;
                record.length = static_cast<uint16_t>(length);
                reader.record_offset = reader.file_offset - available;
                body = frame + 2;
                return true;
            }
        }
        if (!read_record(reader, record)) return false;
        if (keep(record.type)) {
            body = record.body;
            return true;
        }
    }
}

// Steps back before the last record read, which the buffer still holds as
// long as the reader was not read again: the next read gives it once more.
inline void reader_unread_last(TraceReader& reader) {
    const uint64_t at = reader.file_offset - (reader.end - reader.begin);
    reader.begin -= static_cast<size_t>(at - reader.record_offset);
}

// Passes over the next `bytes` bytes, which the buffer holds (a caller that
// has read them elsewhere, from the same buffer, knows that it does).
inline void reader_skip_buffered(TraceReader& reader, uint64_t bytes) {
    reader.begin += static_cast<size_t>(std::min<uint64_t>(bytes, reader.end - reader.begin));
}

// Ends the run for a record that is malformed for its type:
// "Damaged record in <type> file <path>: type <t> at offset <o>: <problem>",
// where the offset is the file offset of the record's length byte.
[[noreturn]] void malformed_record_exit(const TraceReader& reader, const TraceRecord& record, const char* problem);

// Capacity of the buffer the reader allocates at its next refill. A reader
// whose unread rest is less than twice that gets a buffer for all of it, so
// that a small file is read (and opened again) once.
void reader_set_buffer_size(TraceReader& reader, size_t size);
// The buffer size each of `reader_count` readers read side by side gets, so
// that their buffers together stay within a fixed budget.
size_t reader_buffer_share(size_t reader_count);
// The buffer size each of the event readers of a run of `reader_count`
// processes gets in the events pass: the blocks read ahead hold what the
// readers' buffers would, so smaller buffers suffice there.
size_t reader_events_share(size_t reader_count);
// Gives the buffer back (the reader keeps its position).
void reader_release_buffer(TraceReader& reader);
// A reader's buffer, taken from it to be given to another reader: a thread
// that reads many files one after another then does not allocate (and
// another thread does not free) a buffer for each.
struct ReaderBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;  // bytes before the slack
};
// As reader_release_buffer, handing the buffer over instead.
ReaderBuffer reader_take_buffer(TraceReader& reader);
// Reads the rest of the file into a buffer of its own size at once, for a
// reader that has not been read from yet; its descriptor is then given back
// for good. Reports nothing: false, with the reader as it was, when the file
// cannot be (re)opened as the same file or read here, so that reading it as
// usual meets the error where it lies. May be called in any thread that
// holds no other reader's reading. `reuse`, when given and large enough, is
// taken as the buffer.
bool reader_read_rest(TraceReader& reader, ReaderBuffer* reuse = nullptr);
// Reads all of the file's records into the reader's buffer, to be kept there
// through every rewinding until reader_stop_keeping: a small file read by
// one pass (a scan) and then by the next is then read from its file once.
// False, with the reader rewound and holding no buffer, when the records
// take more than `limit` bytes or cannot be read here (see reader_read_rest).
// A reader that keeps its whole file already is rewound within it.
bool reader_keep_whole(TraceReader& reader, size_t limit);
// From here on the reader's buffer goes at the end of its records, as any
// reader's does.
void reader_stop_keeping(TraceReader& reader);
// Makes an event reader ready for the events pass: on its first record, with
// buffers of `share` bytes (see reader_events_share); a file kept whole
// since its scan is read from memory once more.
void reader_start_events_pass(TraceReader& reader, size_t share);

// Open-file budget for input files, set once before any input is opened:
// raises the soft limit to the hard one and keeps `reserve` descriptors for
// everything else. Returns the number of inputs that may be open at once.
size_t reader_pool_configure(size_t reserve);
// Sizes the process's descriptor table for `inputs` inputs open at once (no
// more than the pool's limit) beside the reserve. Called while the process
// has one thread: the kernel grows a table that threads share only after
// waiting for every CPU to pass a quiescent state, once for each doubling,
// which took most of the opening of thousands of inputs (tens of
// milliseconds a doubling on a busy machine). Reports nothing: where the
// table cannot be grown here, it grows as the files open.
void reader_pool_grow_table(size_t inputs);
size_t reader_pool_limit();
// Sets the number of inputs that may be open at once directly.
void reader_pool_set_limit(size_t limit);

