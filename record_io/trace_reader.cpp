#include "record_io/trace_reader.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "environment/file_naming.hpp"
#include "environment/messages.hpp"
#include "record_io/byte_order.hpp"

namespace {

// The descriptors of input files, most recently used first. When the pool is
// full, the most recently used reader that is not reading at that moment
// gives its descriptor back; it reopens its file at its next refill. The
// merge reads its inputs in process order, pass after pass, and the files
// used longest ago are then the ones needed soonest: the files that stay
// open are those at the front of the order, each used by every pass
// without being opened again.
//
// Readers may be read in several threads (each reader in one thread at a
// time), so the pool is changed under its lock only; a reader reads with its
// descriptor outside the lock, marked as reading.
struct ReaderPool {
    std::mutex lock;
    TraceReader* head = nullptr;
    TraceReader* tail = nullptr;
    // Descriptors open or being opened. Taken under the lock; a slot whose
    // descriptor was closed outside it is given back without it (a count
    // that falls while the lock is held only leaves more room).
    std::atomic<size_t> open_count{0};
    size_t limit = 64;
    size_t reserve = 0;  // descriptors kept for everything else
};

ReaderPool pool;

void pool_unlink(TraceReader& reader) {
    if (reader.pool_prev) reader.pool_prev->pool_next = reader.pool_next;
    else if (pool.head == &reader) pool.head = reader.pool_next;
    if (reader.pool_next) reader.pool_next->pool_prev = reader.pool_prev;
    else if (pool.tail == &reader) pool.tail = reader.pool_prev;
    reader.pool_prev = reader.pool_next = nullptr;
}

void pool_push_front(TraceReader& reader) {
    reader.pool_prev = nullptr;
    reader.pool_next = pool.head;
    if (pool.head) pool.head->pool_prev = &reader;
    pool.head = &reader;
    if (!pool.tail) pool.tail = &reader;
}

// Closes the reader's descriptor and takes it out of the pool.
int pool_release(TraceReader& reader) {
    if (reader.fd < 0) return 0;
    pool_unlink(reader);
    --pool.open_count;
    int result = ::close(reader.fd);
    reader.fd = -1;
    return result;
}

// Takes the reader's descriptor out of the pool without closing it: the
// caller closes it once the lock is given up, and its slot stays counted
// until then. -1 when the reader holds none.
int pool_detach(TraceReader& reader) {
    if (reader.fd < 0) return -1;
    pool_unlink(reader);
    const int fd = reader.fd;
    reader.fd = -1;
    return fd;
}

// Descriptors given back under the pool's lock, to be closed after it: with
// threads sharing the descriptor table a close takes microseconds, and every
// other reader would wait for it. Slots beyond the list's room are closed at
// once.
struct Closings {
    static constexpr size_t kRoom = 16;
    int fds[kRoom];
    size_t count = 0;

    void add(int fd) {
        if (count < kRoom) fds[count++] = fd;
        else {
            ::close(fd);
            --pool.open_count;
        }
    }
    // Outside the lock; the caller then gives back `count` slots.
    void close_all() const {
        for (size_t i = 0; i < count; ++i) ::close(fds[i]);
    }
};

// Gives back descriptors until `extra` more fit within the limit (or every
// one left is reading).
void pool_make_room(size_t extra = 1, Closings* closings = nullptr) {
    TraceReader* victim = pool.head;
    size_t counted = pool.open_count;
    while (counted + extra > pool.limit && victim) {
        TraceReader* next = victim->pool_next;
        if (!victim->pool_reading) {
            if (closings) {
                closings->add(pool_detach(*victim));
                --counted;
            } else {
                pool_release(*victim);
                counted = pool.open_count;
            }
        }
        victim = next;
    }
}

// Opening does not wait: a named pipe in place of an input would otherwise
// block until something writes to it. (The flag changes nothing for the
// regular files that are read.)
int open_input(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int64_t modification_ns(const struct stat& info) {
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// A file removed and created anew may get the same inode number, so its size
// and modification time must match as well.
bool same_file(const TraceReader& reader, const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_dev == reader.device && info.st_ino == reader.inode &&
           static_cast<uint64_t>(info.st_size) == reader.file_size && modification_ns(info) == reader.modified_ns;
}

// Opens the reader's file again into a descriptor slot made free for it,
// outside the pool's lock (held by `guard` on entry and on return), so that
// threads reopening files side by side do not wait for each other's opens.
// -1 when the file cannot be opened; -2 when it is not the file opened at
// the start of the run.
int pool_reopen(TraceReader& reader, std::unique_lock<std::mutex>& guard) {
    Closings closings;
    pool_make_room(1, &closings);
    ++pool.open_count;  // the slot is taken while the file opens
    guard.unlock();
    closings.close_all();
    int fd = open_input(reader.path);
    const int open_errno = errno;
    if (fd >= 0) {
        struct stat info;
        if (fstat(fd, &info) != 0 || !same_file(reader, info)) {
            ::close(fd);
            fd = -2;
        }
    }
    guard.lock();
    pool.open_count -= closings.count;
    if (fd < 0) {
        --pool.open_count;
        errno = open_errno;
        return fd;
    }
    reader.fd = fd;
    pool_push_front(reader);
    return fd;
}

// Gives the reader a descriptor again, making sure it still names the file
// that was opened at the start of the run.
void pool_acquire(TraceReader& reader, std::unique_lock<std::mutex>& guard) {
    if (reader.fd >= 0) {
        if (pool.head != &reader) {
            pool_unlink(reader);
            pool_push_front(reader);
        }
        return;
    }
    const int fd = pool_reopen(reader, guard);
    if (fd == -1) {
        const int open_errno = errno;
        guard.unlock();
        error_exit("Cannot reopen %s file %s: %s", file_type_name(reader.path), reader.path.c_str(),
                   std::strerror(open_errno));
    }
    if (fd == -2) {
        guard.unlock();
        error_exit("The %s file %s was replaced during the merge", file_type_name(reader.path), reader.path.c_str());
    }
}

// Closes a descriptor pool_detach took out of the pool, outside the pool's
// lock, and then gives its slot back. 0 for none.
int close_detached(int fd) {
    if (fd < 0) return 0;
    const int result = ::close(fd);
    --pool.open_count;
    return result;
}

// Ends a reader's reading mark, giving its descriptor back when asked.
void end_reading(TraceReader& reader, bool give_back) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        reader.pool_reading = false;
        if (give_back) fd = pool_detach(reader);
    }
    close_detached(fd);
}

// Ends a reader's reading mark however the reading ends, and gives the
// descriptor back once everything is buffered: it is not needed again unless
// the reader is rewound.
struct ReadingMark {
    TraceReader& reader;
    ~ReadingMark() { end_reading(reader, reader.at_end && !reader.read_again); }
};

// Capacity of a reader's buffer when it is allocated: its size, or room for
// the rest of the file and one byte more when that is no more than twice
// its size, so that a small file is read in one fill (and opened again at
// most once) and its end is seen by that fill's short read.
size_t first_capacity(const TraceReader& reader) {
    const size_t size = std::max(reader.buffer_size, kRecordStorage + 2);
    if (reader.file_size <= reader.file_offset) return size;
    const uint64_t rest = reader.file_size - reader.file_offset;
    if (rest + 1 <= size || rest >= 2 * uint64_t{size}) return size;
    return static_cast<size_t>(rest) + 1;
}

// Reads at least until `need` bytes are buffered, or the file ends.
bool fill(TraceReader& reader, size_t need) {
    if (reader.at_end) return false;
    if (!reader.buffer) {
        reader.capacity = first_capacity(reader);
        reader.buffer.reset(new uint8_t[reader.capacity + kReaderSlack]);
        std::memset(reader.buffer.get() + reader.capacity, 0, kReaderSlack);
        reader.begin = reader.end = 0;
    }
    size_t available = reader.end - reader.begin;
    if (reader.begin > 0) {
        if (available > 0) std::memmove(reader.buffer.get(), reader.buffer.get() + reader.begin, available);
        reader.begin = 0;
        reader.end = available;
    }
    {
        std::unique_lock<std::mutex> guard(pool.lock);
        pool_acquire(reader, guard);
        reader.pool_reading = true;
    }
    ReadingMark mark{reader};
    while (reader.end < need) {
        const size_t asked = reader.capacity - reader.end;
        ssize_t got = ::pread(reader.fd, reader.buffer.get() + reader.end, asked,
                              static_cast<off_t>(reader.file_offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            error_exit("Cannot read %s file %s: %s", file_type_name(reader.path), reader.path.c_str(),
                       std::strerror(errno));
        }
        if (got == 0) {
            reader.at_end = true;
            break;
        }
        reader.end += static_cast<size_t>(got);
        reader.file_offset += static_cast<uint64_t>(got);
        // A short read at or beyond the size the file had is its end: no
        // further read (and no reopening for it) is needed to see that.
        if (static_cast<size_t>(got) < asked && reader.file_offset >= reader.file_size) {
            reader.at_end = true;
            break;
        }
    }
    return reader.end >= need;
}

// The end of the stream: a reader at its end holds no buffer, unless it keeps
// the whole file for the next pass.
bool stream_over(TraceReader& reader) {
    if (reader.keeps_whole || reader.hands_on_buffer) {
        reader.begin = reader.end;
        return false;
    }
    reader.buffer.reset();
    reader.capacity = reader.begin = reader.end = 0;
    return false;
}

// Whether the records of a file of `size` bytes take less than `limit` bytes:
// small enough to be kept whole.
bool records_within(uint64_t size, size_t limit) { return size >= kHeaderLength && size - kHeaderLength < limit; }

// A buffer for the `records` bytes of a file read whole and one byte more:
// a file grown since its size was taken is then seen so.
size_t whole_capacity(uint64_t records) { return std::max<size_t>(records + 1, kRecordStorage + 2); }

// The reader takes `buffer`, holding the file's `end` bytes from `start` on,
// to its end.
void take_whole(TraceReader& reader, std::unique_ptr<uint8_t[]> buffer, size_t capacity, uint64_t start, size_t end) {
    std::memset(buffer.get() + capacity, 0, kReaderSlack);
    reader.buffer = std::move(buffer);
    reader.capacity = capacity;
    reader.begin = 0;
    reader.end = end;
    reader.file_offset = start + end;
    reader.at_end = true;
}

}  // namespace

TraceReader::~TraceReader() {
    if (fd.load(std::memory_order_relaxed) < 0) return;
    std::lock_guard<std::mutex> guard(pool.lock);
    pool_release(*this);
}

size_t reader_pool_configure(size_t reserve) {
    std::lock_guard<std::mutex> guard(pool.lock);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur != limit.rlim_max) {
            struct rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
        usable = std::min<rlim_t>(usable, rlim_t{1} << 20);
        pool.limit = usable > reserve ? static_cast<size_t>(usable - reserve) : 0;
    }
    pool.reserve = reserve;
    return pool.limit;
}

void reader_pool_grow_table(size_t inputs) {
    size_t top;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        top = std::min(inputs, pool.limit) + pool.reserve;
    }
    // A descriptor numbered just below the top makes the kernel size the
    // table for it at once; the table keeps its size once the descriptor is
    // closed. Where that fails the table grows as files open.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return;
    if (top > static_cast<size_t>(probe) + 1 && top <= static_cast<size_t>(INT_MAX)) {
        const int high = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(top - 1));
        if (high >= 0) ::close(high);
    }
    ::close(probe);
}

size_t reader_pool_limit() {
    std::lock_guard<std::mutex> guard(pool.lock);
    return pool.limit;
}

void reader_pool_set_limit(size_t limit) {
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.limit = limit;
    pool_make_room();
}

size_t reader_buffer_share(size_t reader_count) {
    constexpr size_t kBudget = size_t{32} << 20;
    constexpr size_t kLargest = size_t{1} << 20;
    constexpr size_t kSmallest = 512;
    if (reader_count == 0) return kLargest;
    return std::clamp(kBudget / reader_count, kSmallest, kLargest);
}

size_t reader_events_share(size_t reader_count) {
    constexpr size_t kRoundsReaderBuffer = size_t{128} << 10;
    return std::min(reader_buffer_share(reader_count), kRoundsReaderBuffer);
}

void reader_set_buffer_size(TraceReader& reader, size_t size) {
    reader.buffer_size = std::max(size, kRecordStorage + 2);
    if (reader.buffer && !reader.keeps_whole && reader.capacity != reader.buffer_size) reader_release_buffer(reader);
}

void reader_release_buffer(TraceReader& reader) {
    reader.keeps_whole = false;
    if (!reader.buffer) return;
    // Unread bytes are dropped; the next refill reads them again. A reader
    // that has read all of its records stays at its end.
    if (reader.end != reader.begin) {
        reader.file_offset -= reader.end - reader.begin;
        reader.at_end = false;
    }
    reader.buffer.reset();
    reader.capacity = reader.begin = reader.end = 0;
}

ReaderBuffer reader_take_buffer(TraceReader& reader) {
    ReaderBuffer taken;
    if (reader.buffer) {
        taken.bytes = std::move(reader.buffer);
        taken.capacity = reader.capacity;
    }
    reader.hands_on_buffer = false;
    reader_release_buffer(reader);
    return taken;
}

bool reader_read_rest(TraceReader& reader, ReaderBuffer* reuse) {
    if (reader.buffer || reader.at_end) return false;
    const uint64_t start = reader.file_offset;
    size_t capacity = whole_capacity(reader.file_size > start ? reader.file_size - start : 0);
    std::unique_ptr<uint8_t[]> buffer;
    if (reuse && reuse->bytes && reuse->capacity >= capacity) {
        buffer = std::move(reuse->bytes);
        capacity = reuse->capacity;
        reuse->capacity = 0;
    } else {
        // A buffer to be handed on is rounded up, so that it fits the next
        // files of about the same size too.
        constexpr size_t kStep = 4096;
        if (reuse) capacity = (capacity + kStep - 1) / kStep * kStep;
        buffer.reset(new uint8_t[capacity + kReaderSlack]);
    }
    {
        std::unique_lock<std::mutex> guard(pool.lock);
        if (reader.fd < 0 && pool_reopen(reader, guard) < 0) return false;
        reader.pool_reading = true;
    }
    // Ends the reading mark however the reading ends; the descriptor is not
    // needed again either way (a reader left as it was reopens its file).
    struct Done {
        TraceReader& reader;
        ~Done() { end_reading(reader, true); }
    } done{reader};
    size_t end = 0;
    for (;;) {
        if (end == capacity) {
            // The file grew since it was opened: read on to its end.
            std::unique_ptr<uint8_t[]> larger(new uint8_t[2 * capacity + kReaderSlack]);
            std::memcpy(larger.get(), buffer.get(), end);
            buffer = std::move(larger);
            capacity *= 2;
        }
        const size_t asked = capacity - end;
        const ssize_t got = ::pread(reader.fd, buffer.get() + end, asked, static_cast<off_t>(start + end));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        end += static_cast<size_t>(got);
        // A short read at or beyond the size the file had is its end (as
        // in fill).
        if (static_cast<size_t>(got) < asked && start + end >= reader.file_size) break;
    }
    take_whole(reader, std::move(buffer), capacity, start, end);
    return true;
}

bool reader_keep_whole(TraceReader& reader, size_t limit) {
    if (reader.keeps_whole && reader.buffer && reader.at_end) {
        rewind_reader(reader);
        return true;
    }
    reader_release_buffer(reader);
    rewind_reader(reader);
    if (!records_within(reader.file_size, limit)) return false;
    if (!reader_read_rest(reader)) return false;
    reader.keeps_whole = true;
    return true;
}

void reader_stop_keeping(TraceReader& reader) { reader.keeps_whole = false; }

void reader_start_events_pass(TraceReader& reader, size_t share) {
    // A kept buffer is rewound within and kept at its size; it goes at the
    // end of its records like any other.
    rewind_reader(reader);
    reader_set_buffer_size(reader, share);
    reader_stop_keeping(reader);
}

namespace {

// Checks that the opened file is a regular file with a TRAVEX header and
// takes its identity and header into the reader. A file whose records take
// less than `keep_limit` bytes is read whole in the same read, into the
// reader's buffer, and kept so (as reader_keep_whole keeps it), unless that
// read does not give exactly the bytes the file has: it is then read as any
// other, later. Allocates without throwing: descriptor slots are taken
// meanwhile.
bool read_header(int fd, TraceReader& reader, size_t keep_limit) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    uint8_t header[kHeaderLength];
    std::unique_ptr<uint8_t[]> records;
    size_t capacity = 0;
    if (records_within(size, keep_limit)) {
        capacity = whole_capacity(size - kHeaderLength);
        records.reset(new (std::nothrow) uint8_t[capacity + kReaderSlack]);
    }
    ssize_t got = -1;
    if (records) {
        iovec parts[2] = {{header, sizeof header}, {records.get(), capacity}};
        do {
            got = ::preadv(fd, parts, 2, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0 || static_cast<uint64_t>(got) != size) records.reset();
    }
    // The header alone, as for any file, when the whole file did not come
    // (a failure to read the records is then met where they are read).
    if (!records) {
        do {
            got = ::pread(fd, header, sizeof header, 0);
        } while (got < 0 && errno == EINTR);
    }
    if (got < static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
    reader.device = info.st_dev;
    reader.inode = info.st_ino;
    reader.file_size = size;
    reader.modified_ns = modification_ns(info);
    reader.major_version = header[7];
    reader.minor_version = header[8];
    reader.byte_order = header[9];
    reader.file_offset = kHeaderLength;
    reader.record_offset = kHeaderLength;
    if (records) {
        take_whole(reader, std::move(records), capacity, kHeaderLength, static_cast<size_t>(size - kHeaderLength));
        reader.keeps_whole = true;
    }
    return true;
}

}  // namespace

void open_readers_quietly(const std::string* paths, size_t count, ReaderOpening* openings, size_t sharers,
                          const bool* keep_whole, size_t keep_limit) {
    // Everything that allocates comes first: nothing below throws while
    // descriptor slots are taken.
    for (size_t i = 0; i < count; ++i) {
        openings[i] = ReaderOpening{};
        openings[i].reader = std::make_unique<TraceReader>();
        openings[i].reader->path = paths[i];
    }
    size_t step;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        step = std::clamp<size_t>(pool.limit / (2 * std::max<size_t>(sharers, 1)), 1, std::max<size_t>(count, 1));
    }
    for (size_t first = 0; first < count; first += step) {
        const size_t last = std::min(count, first + step);
        // The slots are taken before the files open, and the files open
        // outside the lock, so that threads opening files side by side
        // neither exceed the limit nor wait for each other's opens.
        {
            std::lock_guard<std::mutex> guard(pool.lock);
            pool_make_room(last - first);
            pool.open_count += last - first;
        }
        size_t unused = 0;
        for (size_t i = first; i < last; ++i) {
            const int fd = open_input(paths[i]);
            if (fd >= 0) openings[i].opened = true;
            if (fd < 0 || !read_header(fd, *openings[i].reader, keep_whole && keep_whole[i] ? keep_limit : 0)) {
                if (fd >= 0) ::close(fd);
                openings[i].reader.reset();  // not in the pool yet
                ++unused;
                continue;
            }
            if (openings[i].reader->keeps_whole) {
                // Read: the descriptor is needed no more (its reader reopens
                // the file should it ever drop what it keeps).
                ::close(fd);
                ++unused;
                continue;
            }
            openings[i].reader->fd = fd;
        }
        // (Once in the pool, a reader's descriptor may be given back by
        // another thread at any moment.)
        std::lock_guard<std::mutex> guard(pool.lock);
        pool.open_count -= unused;
        for (size_t i = first; i < last; ++i) {
            if (openings[i].reader && openings[i].reader->fd.load(std::memory_order_relaxed) >= 0)
                pool_push_front(*openings[i].reader);
        }
    }
}

ReaderOpening open_reader_quietly(const std::string& path) {
    ReaderOpening opening;
    open_readers_quietly(&path, 1, &opening, 1);
    return opening;
}

void report_reader_opening(const std::string& path, const ReaderOpening& opening) {
    if (opening.opened) info_message("Opened %s file %s for reading", file_type_name(path), path.c_str());
    else warning_message("Cannot open %s file %s", file_type_name(path), path.c_str());
}

std::unique_ptr<TraceReader> open_reader(const std::string& path) {
    ReaderOpening opening = open_reader_quietly(path);
    report_reader_opening(path, opening);
    return std::move(opening.reader);
}

int close_reader_quietly(TraceReader& reader) {
    // Closed outside the lock, as a refill closes: other threads may be
    // reading meanwhile.
    // (A reader whose descriptor went back to the pool holds none.)
    if (reader.fd.load(std::memory_order_relaxed) < 0) return 0;
    int fd;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        fd = pool_detach(reader);
    }
    return close_detached(fd);
}

void report_reader_closed(const std::string& path) {
    info_message("Closed %s file %s", file_type_name(path), path.c_str());
}

int close_reader(std::unique_ptr<TraceReader> reader) {
    if (!reader) return 0;
    const int result = close_reader_quietly(*reader);
    if (result == 0) report_reader_closed(reader->path);
    return result;
}

void rewind_reader(TraceReader& reader) {
    if (reader.keeps_whole && reader.buffer) {
        reader.begin = 0;
        reader.record_offset = kHeaderLength;
        return;
    }
    reader.file_offset = kHeaderLength;
    reader.record_offset = kHeaderLength;
    reader.at_end = false;
    reader.begin = reader.end = 0;
}

bool read_record_slow(TraceReader& reader, bool insert, uint32_t value, TraceRecord& record) {
    if (reader.end - reader.begin < 2 && !fill(reader, 2)) return stream_over(reader);
    if (reader.end - reader.begin < 2u + reader.buffer[reader.begin] && !fill(reader, 2u + reader.buffer[reader.begin]))
        return stream_over(reader);
    const uint8_t* frame = reader.buffer.get() + reader.begin;
    const size_t length = frame[0];
    reader.record_offset = reader.file_offset - (reader.end - reader.begin);
    reader.begin += 2 + length;

    record.type = frame[1];
    record.byte_order = reader.byte_order;
    record.cursor = 0;
    if (insert && length > 0) {
        if (length + 4 > kMaxBodyLength && record.type >= kFirstEventType) {
            record.length = 0;
            error_exit("Damaged record in %s file %s: type %u at offset %llu: an event of %zu bytes has no room "
                       "for the location field",
                       file_type_name(reader.path), reader.path.c_str(), static_cast<unsigned>(record.type),
                       static_cast<unsigned long long>(reader.record_offset), length);
        }
        store_u32(record.body, value, reader.byte_order);
        std::memcpy(record.body + 4, frame + 2, length);
        record.length = static_cast<uint16_t>(length + 4);
    } else {
        std::memcpy(record.body, frame + 2, length);
        record.length = static_cast<uint16_t>(length);
    }
    return true;
}


void malformed_record_exit(const TraceReader& reader, const TraceRecord& record, const char* problem) {
    error_exit("Damaged record in %s file %s: type %u at offset %llu: %s", file_type_name(reader.path),
               reader.path.c_str(), static_cast<unsigned>(record.type),
               static_cast<unsigned long long>(reader.record_offset), problem);
}
