// Reading and writing records: framing, byte orders, the event count, and the
// failures a damaged file or a full disk bring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "environment/messages.hpp"
#include "environment/task_pool.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_writer.hpp"
#include "tests/allocation_counter.hpp"
#include "tests/stderr_capture.hpp"
#include "tests/test_support.hpp"
#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"

namespace {

std::vector<TraceRecord> read_all(const std::string& path) { return read_all_records(path); }

struct ChildResult {
    int status = -1;
    std::string err;
};

// Runs `in_child` in a child process whose file size is limited to `limit`
// bytes (none when negative); its exit status (-1 when it did not exit) and
// what it wrote on its error stream. `in_child` does not return.
template <class InChild>
ChildResult run_child(long limit, InChild&& in_child) {
    ChildResult result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], 2);
        if (limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit bound = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            setrlimit(RLIMIT_FSIZE, &bound);
        }
        in_child();
        _exit(127);
    }
    close(pipe_fds[1]);
    char buffer[1024];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        result.err.append(buffer, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Runs `write` in a forked child (see run_child) that exits with status 0
// when it returns.
template <class Write>
ChildResult run_writer_child(long limit, Write&& write) {
    return run_child(limit, [&] {
        write();
        _exit(0);
    });
}

// The environment variable that tells a test it runs in a process of its own
// (run_test_alone) and what to do there.
constexpr const char* kAloneCase = "TVX_TEST_ALONE_CASE";

// Runs the current test again in a fresh process of this program (limited as
// in run_child), with kAloneCase set to `what`: unlike a forked child, the
// fresh process holds no threads from tests before, so it may start its own.
ChildResult run_test_alone(long limit, const std::string& what) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string setting = std::string(kAloneCase) + "=" + what;
    // Everything the child needs is made before the fork: it only execs.
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, kAloneCase, std::strlen(kAloneCase)) != 0) environment.push_back(*entry);
    }
    environment.push_back(const_cast<char*>(setting.c_str()));
    environment.push_back(nullptr);
    char program[] = "tvx_tests";
    char* arguments[] = {program, const_cast<char*>(filter.c_str()), nullptr};
    return run_child(limit, [&] {
        // The test program's own report of the run is not wanted.
        int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) dup2(quiet, 1);
        execve("/proc/self/exe", arguments, environment.data());
    });
}

TEST(RecordReader, HeaderChecks) {
    ScratchDir dir("reader_header");
    struct Case {
        std::vector<uint8_t> bytes;
        bool opens;
        uint8_t flag;
    };
    std::vector<Case> cases = {
        {{'T', 'R', 'A', 'V', 'E', 'X', 0, 1, 4, 1}, true, 1},
        {{'T', 'R', 'A', 'V', 'E', 'X', 0, 0, 0, 2}, true, 2},
        {{'T', 'R', 'A', 'V', 'E', 'X', 0, 9, 9, 0}, true, 0},
        {{'T', 'R', 'A', 'V', 'E', 'X', 0, 1, 2, 3}, true, 3},
        {{'T', 'R', 'A', 'V', 'E', 'X', 1, 1, 4, 1}, false, 0},  // the zero byte belongs to the magic
        {{'t', 'R', 'A', 'V', 'E', 'X', 0, 1, 4, 1}, false, 0},
        {{'T', 'R', 'A', 'V', 'E', 'X', 0, 1, 4}, false, 0},  // short
        {{}, false, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "h%zu.tvx", i);
        std::string path = dir.file(name);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!cases[i].bytes.empty()) std::fwrite(cases[i].bytes.data(), 1, cases[i].bytes.size(), f);
        std::fclose(f);
        StderrCapture capture;
        auto reader = open_reader(path);
        EXPECT_EQ(reader != nullptr, cases[i].opens) << "case " << i;
        EXPECT_EQ(capture.text(), "") << "a bad header is reported by the caller, case " << i;
        if (reader) {
            EXPECT_EQ(reader->byte_order, cases[i].flag);
            TraceRecord record;
            EXPECT_FALSE(read_record(*reader, record)) << "a bare header is an empty trace";
        }
    }
    StderrCapture capture;
    EXPECT_EQ(open_reader(dir.file("missing.dfx")), nullptr);
    EXPECT_EQ(capture.text(), "TRAVEX: Cannot open definitions file " + dir.file("missing.dfx") + "\n");
}

TEST(RecordReader, ByteOrdersAndFieldAccess) {
    for (uint8_t flag : {uint8_t{1}, uint8_t{2}}) {
        ScratchDir dir("reader_order");
        TraceFile file(flag);
        file.record(101, file.body().u32(7).f64(2.5).u32(0xDEADBEEF));
        file.record(2, std::vector<uint8_t>{0, 0, 0, 1});
        file.save(dir.file("t.tvx"));
        auto records = read_all(dir.file("t.tvx"));
        ASSERT_EQ(records.size(), 2u);
        TraceRecord& event = records[0];
        EXPECT_EQ(event.type, 101);
        EXPECT_EQ(event.length, 16);
        EXPECT_EQ(record_get_u32(event), 7u);
        EXPECT_EQ(record_get_f64(event), 2.5);
        EXPECT_EQ(record_get_u32(event), 0xDEADBEEFu);
        // Past the end of the body a get reads zero and never outside the record.
        EXPECT_EQ(record_get_u32(event), 0u);
        EXPECT_EQ(record_u32_at(event, 14), flag == 2 ? 0xBEEF0000u : 0x0000DEADu);
        // Seeking to the length leaves the cursor alone.
        EXPECT_EQ(record_seek(event, 4), 4u);
        EXPECT_EQ(record_seek(event, 16), 0u);
        EXPECT_EQ(record_get_f64(event), 2.5);

        TraceRecord copy = copy_record(event);
        EXPECT_EQ(record_u32_at(copy, 12), 0xDEADBEEFu) << "a copy reads the same values";
        EXPECT_EQ(copy.cursor, 0u);

        EXPECT_EQ(record_u32_at(records[1], 0), flag == 2 ? 1u : 16777216u);
    }
}

TEST(RecordReader, StoresStayInsideTheBody) {
    ThrowingErrors throwing;
    TraceRecord record;
    record.byte_order = 2;
    record.length = 16;
    record_put_u32(record, 12, 0x01020304);
    EXPECT_EQ(record.body[12], 1);
    EXPECT_EQ(record.body[15], 4);
    record_put_time(record, 1.0);
    EXPECT_EQ(record_time(record), 1.0);
    StderrCapture capture;
    EXPECT_THROW(record_put_u32(record, 13, 0), ErrorExit);
    record.length = 11;
    EXPECT_THROW(record_put_time(record, 1.0), ErrorExit);
    EXPECT_EQ(capture.text(), "TRAVEX: Write beyond record boundaries.\nTRAVEX: Write beyond record boundaries.\n");
}

TEST(RecordReader, TruncatedLastRecordEndsTheStreamSilently) {
    ScratchDir dir("reader_truncated");
    for (int cut : {1, 5}) {  // after the length byte; inside the body
        TraceFile file;
        file.event(101, 0, 1.0, {3}).event(102, 0, 2.0, {3});
        std::vector<uint8_t> bytes = file.bytes();
        bytes.resize(bytes.size() - 18 + static_cast<size_t>(cut));
        std::string path = dir.file("cut" + std::to_string(cut) + ".tvx");
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        StderrCapture capture;
        auto records = read_all(path);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, 101);
        EXPECT_EQ(capture.text(), "");
    }
}

TEST(RecordReader, InsertedLocation) {
    ThrowingErrors throwing;
    ScratchDir dir("reader_prefixed");
    TraceFile file(2);
    file.record(101, file.body().f64(3.0).u32(9));
    file.record(102, std::vector<uint8_t>{});
    file.record(1, std::vector<uint8_t>(253, 'x'));  // definition records are skipped whatever their length
    file.record(110, std::vector<uint8_t>(252, 0));
    file.save(dir.file("p.tvx"));
    auto reader = open_reader(dir.file("p.tvx"));
    ASSERT_TRUE(reader);
    TraceRecord record;
    ASSERT_TRUE(read_record_prefixed(*reader, true, 0xFFFFFFFFu, record));
    EXPECT_EQ(record.length, 16);
    EXPECT_EQ(record_u32_at(record, 0), 0xFFFFFFFFu) << "-1 is inserted like any other value";
    EXPECT_EQ(record_time(record), 3.0);
    EXPECT_EQ(record_u32_at(record, 12), 9u);
    ASSERT_TRUE(read_record_prefixed(*reader, true, 5, record));
    EXPECT_EQ(record.length, 0) << "an empty body gets nothing inserted";
    ASSERT_TRUE(read_record_prefixed(*reader, true, 5, record));
    EXPECT_EQ(record.type, 1);
    StderrCapture capture;
    EXPECT_THROW(read_record_prefixed(*reader, true, 5, record), ErrorExit);
    EXPECT_NE(capture.text().find("type 110 at offset 281"), std::string::npos);
}

TEST(RecordReader, ReadingAllocatesNothing) {
    ScratchDir dir("reader_alloc");
    TraceFile file;
    for (int i = 0; i < 20000; ++i) file.event(101, 0, i, {1});
    file.save(dir.file("a.tvx"));
    auto reader = open_reader(dir.file("a.tvx"));
    reader_set_buffer_size(*reader, 4096);  // many refills
    TraceRecord record;
    ASSERT_TRUE(read_record(*reader, record));  // the first read allocates the buffer
    size_t before = allocations_so_far();
    int count = 1;
    while (read_record_prefixed(*reader, count % 2 == 0, 3, record)) ++count;
    EXPECT_EQ(count, 20000);
    // Reaching the end releases the buffer; nothing else was allocated.
    EXPECT_EQ(allocations_so_far(), before);
}

TEST(RecordReader, MoreFilesThanDescriptorsAreReadSideBySide) {
    ScratchDir dir("reader_pool");
    const int files = 12;
    std::vector<std::unique_ptr<TraceReader>> readers;
    size_t saved_limit = reader_pool_limit();
    reader_pool_set_limit(3);
    for (int f = 0; f < files; ++f) {
        TraceFile file;
        for (int i = 0; i < 3000; ++i) file.event(101, static_cast<uint32_t>(f), i, {static_cast<uint32_t>(i)});
        file.save(dir.file(std::to_string(f) + ".tvx"));
        readers.push_back(open_reader(dir.file(std::to_string(f) + ".tvx")));
        ASSERT_TRUE(readers.back());
        reader_set_buffer_size(*readers.back(), 1024);
    }
    TraceRecord record;
    for (int i = 0; i < 3000; ++i) {
        for (int f = 0; f < files; ++f) {
            ASSERT_TRUE(read_record(*readers[f], record));
            ASSERT_EQ(record_u32_at(record, 0), static_cast<uint32_t>(f));
            ASSERT_EQ(record_u32_at(record, 12), static_cast<uint32_t>(i));
        }
    }
    for (auto& r : readers) {
        EXPECT_FALSE(read_record(*r, record));
        rewind_reader(*r);
        ASSERT_TRUE(read_record(*r, record));
        EXPECT_EQ(record_u32_at(record, 12), 0u);
    }
    readers.clear();
    reader_pool_set_limit(saved_limit);
}

// Inputs are read in order, pass after pass: with 3 descriptors for 6
// files, the first files opened keep their descriptors (the first pass opens
// 3 files again), and every later pass keeps at least 2 descriptors (were
// the least recently used reader to give its descriptor back, every pass
// after the first would open all 6 files again). A reader to
// be read again keeps its descriptor at its end; any other gives it back.
TEST(RecordReader, InputsReadPassAfterPassAreOpenedAgainAsFewTimesAsMayBe) {
    ScratchDir dir("reader_pool_order");
    const size_t saved_limit = reader_pool_limit();
    reader_pool_set_limit(3);
    std::vector<std::unique_ptr<TraceReader>> readers;
    for (int f = 0; f < 6; ++f) {
        TraceFile file;
        file.event(101, static_cast<uint32_t>(f), 1.0, {0});
        file.save(dir.file(std::to_string(f) + ".tvx"));
        readers.push_back(open_reader(dir.file(std::to_string(f) + ".tvx")));
        ASSERT_TRUE(readers.back());
    }
    std::vector<bool> open_after_opening;
    for (const auto& reader : readers) open_after_opening.push_back(reader->fd >= 0);
    EXPECT_EQ(open_after_opening, (std::vector<bool>{true, true, false, false, false, true}));

    TraceRecord record;
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        size_t reopened = 0;
        for (size_t f = 0; f < readers.size(); ++f) {
            reopened += readers[f]->fd < 0;
            readers[f]->read_again = true;
            rewind_reader(*readers[f]);
            ASSERT_TRUE(read_record(*readers[f], record));
            EXPECT_EQ(record_u32_at(record, 0), f);
            EXPECT_FALSE(read_record(*readers[f], record));
            EXPECT_GE(readers[f]->fd, 0) << f;
        }
        if (pass == 0) {
            EXPECT_EQ(reopened, 3u);
        } else {
            EXPECT_LE(reopened, 4u);
        }
    }
    readers[5]->read_again = false;
    rewind_reader(*readers[5]);
    while (read_record(*readers[5], record)) {
    }
    EXPECT_LT(readers[5]->fd, 0);
    readers.clear();
    reader_pool_set_limit(saved_limit);
}

// Threads opening files side by side with few descriptors: each file's
// outcome is its own, nothing is said, and every reader opened reads its own
// file although most descriptors were given back meanwhile.
TEST(RecordReader, FilesOpenedSideBySideWithFewDescriptors) {
    ScratchDir dir("reader_open_side_by_side");
    const size_t tasks = 4, per_task = 30;
    std::vector<std::string> paths;
    for (size_t i = 0; i < tasks * per_task; ++i) {
        paths.push_back(dir.file(std::to_string(i) + ".tvx"));
        if (i % 7 == 3) continue;  // missing
        if (i % 11 == 5) {
            std::FILE* f = std::fopen(paths.back().c_str(), "wb");
            std::fputs("NOTRAVEX..", f);
            std::fclose(f);
            continue;
        }
        TraceFile file;
        file.event(101, static_cast<uint32_t>(i), 1, {0});
        file.save(paths.back());
    }
    const size_t saved_limit = reader_pool_limit();
    reader_pool_set_limit(6);
    std::vector<ReaderOpening> openings(paths.size());
    {
        StderrCapture capture;
        TaskPool pool(tasks);
        TaskGroup group(pool);
        for (size_t t = 0; t < tasks; ++t) {
            group.run([&, t] {
                for (size_t i = t * per_task; i < (t + 1) * per_task; i += 5)
                    open_readers_quietly(&paths[i], 5, &openings[i], tasks);
            });
        }
        group.wait();
        EXPECT_EQ(capture.text(), "");
    }
    TraceRecord record;
    for (size_t i = 0; i < paths.size(); ++i) {
        const bool good = i % 7 != 3 && i % 11 != 5;
        EXPECT_EQ(openings[i].opened, i % 7 != 3) << i;
        ASSERT_EQ(openings[i].reader != nullptr, good) << i;
        if (!good) continue;
        EXPECT_EQ(openings[i].reader->path, paths[i]);
        ASSERT_TRUE(read_record(*openings[i].reader, record)) << i;
        EXPECT_EQ(record_u32_at(record, 0), static_cast<uint32_t>(i));
    }
    openings.clear();
    reader_pool_set_limit(saved_limit);
}

namespace {

// The size of this process's descriptor table, as the kernel reports it.
size_t descriptor_table_size() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    size_t size = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "FDSize: %zu", &size) == 1) break;
    std::fclose(status);
    return size;
}

}  // namespace

TEST(RecordReader, DescriptorTableIsSizedForTheInputsAtOnce) {
    const size_t before = descriptor_table_size();
    ASSERT_GT(before, 0u);
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 8 * before) GTEST_SKIP() << "too few descriptors allowed";
    const size_t saved_limit = reader_pool_limit();
    reader_pool_set_limit(4 * before);
    // Inputs within the pool's limit: room for all of them.
    reader_pool_grow_table(2 * before);
    EXPECT_GE(descriptor_table_size(), 2 * before);
    // More inputs than may be open at once: room for the limit, not for the
    // inputs (the kernel rounds the size up to a power of two).
    reader_pool_grow_table(64 * before);
    EXPECT_GE(descriptor_table_size(), 4 * before);
    EXPECT_LT(descriptor_table_size(), 64 * before);
    // Opening a file after it takes the lowest free descriptor, as before.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_LT(static_cast<size_t>(fd), before);
    ::close(fd);
    reader_pool_set_limit(saved_limit);
}

// A file whose unread rest fits in twice the reader's buffer is read in one
// fill, and the short read at its end ends it: its descriptor is given back
// at once, with nothing left to reopen it for. A larger file is read in
// buffers of the set size. Either way a file replaced before its first
// fill is refused.
TEST(RecordReader, ASmallFileIsReadInOneFill) {
    ThrowingErrors throwing;
    ScratchDir dir("reader_one_fill");
    constexpr size_t kBuffer = 1024;
    struct Case {
        int events;  // of 18 bytes each
        bool one_fill;
    };
    const Case cases[] = {{40, true}, {56, true}, {100, true}, {113, true}, {114, false}, {400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        TraceFile file;
        for (int i = 0; i < c.events; ++i) file.event(101, 0, i, {static_cast<uint32_t>(i)});
        file.save(dir.file("a.tvx"));
        auto reader = open_reader(dir.file("a.tvx"));
        ASSERT_TRUE(reader);
        reader_set_buffer_size(*reader, kBuffer);
        TraceRecord record;
        ASSERT_TRUE(read_record(*reader, record));
        EXPECT_EQ(reader->at_end, c.one_fill);
        EXPECT_EQ(reader->fd < 0, c.one_fill) << "the descriptor is given back once the file is buffered";
        int count = 1;
        while (read_record(*reader, record)) {
            ASSERT_EQ(record_u32_at(record, 12), static_cast<uint32_t>(count));
            ++count;
        }
        EXPECT_EQ(count, c.events);
        EXPECT_LT(reader->fd, 0);
        reader.reset();

        const size_t saved_limit = reader_pool_limit();
        reader_pool_set_limit(1);
        file.save(dir.file("b.tvx"));
        auto replaced = open_reader(dir.file("a.tvx"));
        auto other = open_reader(dir.file("b.tvx"));  // takes the only descriptor
        reader_set_buffer_size(*replaced, kBuffer);
        file.save(dir.file("new.tvx"));
        std::filesystem::rename(dir.file("new.tvx"), dir.file("a.tvx"));
        {
            StderrCapture capture;
            EXPECT_THROW(read_record(*replaced, record), ErrorExit);
            EXPECT_NE(capture.text().find("was replaced during the merge"), std::string::npos);
        }
        replaced.reset();
        other.reset();
        reader_pool_set_limit(saved_limit);
    }
}

// A file kept whole is read from its file once: every rewinding goes back
// to the start of the buffer (the file may be gone by then), whatever buffer
// size is asked for meanwhile, until the reader stops keeping it; a file
// over the limit is not kept.
TEST(RecordReader, AFileKeptWholeIsReadAgainFromMemory) {
    ThrowingErrors throwing;
    ScratchDir dir("reader_kept_whole");
    TraceFile file;
    for (int i = 0; i < 100; ++i) file.event(101, 0, i, {static_cast<uint32_t>(i)});
    file.save(dir.file("a.tvx"));
    const uint64_t records = std::filesystem::file_size(dir.file("a.tvx")) - kHeaderLength;
    auto count_records = [](TraceReader& reader) {
        TraceRecord record;
        int count = 0;
        while (read_record(reader, record)) {
            EXPECT_EQ(record_u32_at(record, 12), static_cast<uint32_t>(count));
            EXPECT_EQ(reader.record_offset, kHeaderLength + 18u * static_cast<uint64_t>(count));
            ++count;
        }
        return count;
    };

    auto over = open_reader(dir.file("a.tvx"));
    EXPECT_FALSE(reader_keep_whole(*over, records));
    EXPECT_FALSE(over->keeps_whole);
    EXPECT_EQ(count_records(*over), 100);

    auto reader = open_reader(dir.file("a.tvx"));
    ASSERT_TRUE(reader_keep_whole(*reader, records + 1));
    EXPECT_LT(reader->fd, 0) << "the descriptor is given back once the file is buffered";
    EXPECT_EQ(count_records(*reader), 100);
    std::filesystem::remove(dir.file("a.tvx"));
    for (int pass = 0; pass < 2; ++pass) {
        rewind_reader(*reader);
        reader_set_buffer_size(*reader, 64);
        EXPECT_EQ(count_records(*reader), 100);
    }
    rewind_reader(*reader);
    reader_stop_keeping(*reader);
    EXPECT_EQ(count_records(*reader), 100);
    EXPECT_FALSE(reader->buffer) << "the buffer goes at the end of the records";
}

// Files asked to be kept whole are read whole as they open when their records
// take less than the limit: they hold no descriptor from then on and read
// from memory pass after pass, the file gone meanwhile; the others open as
// any file does.
TEST(RecordReader, SmallFilesAreReadWholeAsTheyOpen) {
    ThrowingErrors throwing;
    ScratchDir dir("reader_whole_at_opening");
    std::vector<std::string> paths;
    for (int events : {3, 40, 3}) {
        TraceFile file;
        for (int i = 0; i < events; ++i) file.event(101, 0, i, {static_cast<uint32_t>(i)});
        paths.push_back(dir.file(std::to_string(paths.size()) + ".tvx"));
        file.save(paths.back());
    }
    const size_t limit = 18 * 3 + 1;  // three 18-byte records and no more
    const bool keep_whole[] = {true, true, false};
    std::vector<ReaderOpening> openings(paths.size());
    open_readers_quietly(paths.data(), paths.size(), openings.data(), 1, keep_whole, limit);
    for (const auto& opening : openings) ASSERT_TRUE(opening.opened && opening.reader);
    TraceReader& kept = *openings[0].reader;
    EXPECT_TRUE(kept.keeps_whole);
    EXPECT_LT(kept.fd, 0);
    for (size_t i = 1; i < paths.size(); ++i) {
        EXPECT_FALSE(openings[i].reader->keeps_whole) << i;
        EXPECT_GE(openings[i].reader->fd, 0) << i;
    }
    std::filesystem::remove(paths[0]);
    TraceRecord record;
    for (int pass = 0; pass < 2; ++pass) {
        int count = 0;
        while (read_record(kept, record)) EXPECT_EQ(record_u32_at(record, 12), static_cast<uint32_t>(count++));
        EXPECT_EQ(count, 3);
        EXPECT_EQ(kept.record_offset, kHeaderLength + 2 * 18u);
        ASSERT_TRUE(reader_keep_whole(kept, limit)) << "kept already: rewound within its buffer";
    }
}

TEST(RecordReader, AFileReplacedWhileItsDescriptorWasGivenBackIsAnError) {
    ThrowingErrors throwing;
    ScratchDir dir("reader_replaced");
    size_t saved_limit = reader_pool_limit();
    reader_pool_set_limit(1);
    TraceFile file;
    file.event(101, 0, 1.0, {1});
    file.save(dir.file("0.tvx"));
    file.save(dir.file("1.tvx"));
    auto first = open_reader(dir.file("0.tvx"));
    auto second = open_reader(dir.file("1.tvx"));  // takes the only descriptor
    file.save(dir.file("new.tvx"));
    std::filesystem::rename(dir.file("new.tvx"), dir.file("0.tvx"));
    TraceRecord record;
    {
        StderrCapture capture;
        EXPECT_THROW(read_record(*first, record), ErrorExit);
        EXPECT_NE(capture.text().find("was replaced during the merge"), std::string::npos);
    }
    std::filesystem::remove(dir.file("1.tvx"));
    rewind_reader(*second);
    reader_release_buffer(*second);
    first.reset();
    {
        StderrCapture capture;
        reader_pool_set_limit(0);  // forces a reopen
        reader_pool_set_limit(1);
        EXPECT_THROW(read_record(*second, record), ErrorExit);
        EXPECT_NE(capture.text().find("Cannot reopen event trace file"), std::string::npos);
    }
    second.reset();
    reader_pool_set_limit(saved_limit);
}

TEST(RecordWriter, RecordsCommunicatorsAndEventCount) {
    for (uint8_t flag : {uint8_t{1}, uint8_t{2}}) {
        ScratchDir dir("writer");
        std::string path = dir.file("m.tvx");
        auto writer = open_writer(path, flag);
        ASSERT_TRUE(writer);
        std::vector<uint8_t> payload(600);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
        for (uint32_t n : {0u, 246u, 247u, 600u}) write_comm_record(*writer, n, 1, n, payload.data());
        write_num_event(*writer, 0);
        TraceRecord end;
        end.type = kEndOfDefinitions;
        end.length = 0;
        write_record(*writer, end);
        TraceRecord event;
        event.type = 101;
        event.byte_order = flag;
        event.length = 16;
        std::memset(event.body, 0, 16);
        for (int i = 0; i < 1000; ++i) EXPECT_EQ(write_record(*writer, event), 18);
        EXPECT_EQ(writer->event_count, 1000u);
        close_writer(std::move(writer));

        std::string bytes = read_file(path);
        EXPECT_EQ(bytes.substr(0, 10), std::string("TRAVEX\0\1\4", 9) + static_cast<char>(flag));
        auto records = read_all(path);
        std::vector<std::pair<int, int>> frames;
        for (const auto& r : records) {
            if (r.type < 100) frames.push_back({r.type, r.length});
        }
        std::vector<std::pair<int, int>> expected = {{11, 9},   {11, 255}, {11, 255}, {19, 1}, {11, 255},
                                                     {19, 255}, {19, 99},  {14, 4},   {13, 0}};
        EXPECT_EQ(frames, expected);
        EXPECT_EQ(record_u32_at(records[2], 5), 247u);
        EXPECT_EQ(records[2].body[4], 1);
        EXPECT_EQ(records[3].body[0], 246) << "continuations carry the payload in order";
        EXPECT_EQ(records[6].body[0], (246 + 255) % 256);
        const TraceRecord& count = records[7];
        EXPECT_EQ(record_u32_at(count, 0), 1000u);
        const uint8_t big[4] = {0, 0, 3, 0xE8}, little[4] = {0xE8, 3, 0, 0};
        EXPECT_EQ(std::memcmp(count.body, flag == 2 ? big : little, 4), 0);
        EXPECT_EQ(bytes.size(), 10u + 11 + 257 + (257 + 3) + (257 + 257 + 101) + 6 + 2 + 1000 * 18)
            << "the back-patch leaves the length unchanged";
    }
}

TEST(RecordWriter, BackPatchReachesRecordsAlreadyOnDisk) {
    ScratchDir dir("writer_patch");
    std::string path = dir.file("m.tvx");
    auto writer = open_writer(path, 1);
    write_num_event(*writer, 0);
    TraceRecord event;
    event.type = 120;
    event.byte_order = 1;
    event.length = 255;
    std::memset(event.body, 7, 255);
    for (int i = 0; i < 40000; ++i) write_record(*writer, event);  // several buffers' worth
    close_writer(std::move(writer));
    auto records = read_all(path);
    ASSERT_EQ(records.size(), 40001u);
    EXPECT_EQ(record_u32_at(records[0], 0), 40000u);
}

// A merged file that cannot be written completely ends the run with status 1
// and a message that names the file and the reason.
TEST(RecordWriter, WriteFailureEndsTheRun) {
    ScratchDir dir("writer_full");
    std::string path = dir.file("out.tvx");
    ChildResult result = run_writer_child(100000, [&] {
        auto writer = open_writer(path, 1);
        TraceRecord event;
        event.type = 101;
        event.byte_order = 1;
        event.length = 200;
        std::memset(event.body, 0, 200);
        for (int i = 0; i < 100000; ++i) write_record(*writer, event);
        close_writer(std::move(writer));
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "TRAVEX: Cannot write event trace file " + path + ": File too large\n");
}

// Through the background writer, records and runs of frames of every length
// reach the file in order over many buffers, the ring of them wrapping round
// several times; a limit on the file's size in the middle ends the run with
// the message, the file holding exactly the bytes before the limit.
TEST(RecordWriter, BackgroundWritingKeepsTheOrderOverManyBuffers) {
    // Records of lengths 0 to 255, every tenth one written as a run of frames
    // together with the nine before it, some 60 MB in all.
    auto produce = [](auto&& record, auto&& frames) {
        std::vector<uint8_t> run;
        uint32_t seed = 12345;
        for (uint32_t i = 0; i < 320000; ++i) {
            seed = seed * 1103515245u + 12345u;
            TraceRecord r;
            r.type = static_cast<uint8_t>(100 + i % 20);
            r.byte_order = 1;
            r.length = static_cast<uint16_t>((seed >> 16) % 256);
            for (uint16_t b = 0; b < r.length; ++b) r.body[b] = static_cast<uint8_t>(i + b);
            run.push_back(static_cast<uint8_t>(r.length));
            run.push_back(r.type);
            run.insert(run.end(), r.body, r.body + r.length);
            if (i % 10 == 9) {
                frames(run);
                run.clear();
            } else if (i % 10 >= 5) {
                record(r);  // also in the run, written with it
            }
        }
    };
    // In the process of its own: "<threads> <path>", write and exit.
    if (const char* what = std::getenv(kAloneCase)) {
        char* rest = nullptr;
        const auto threads = static_cast<size_t>(std::strtoul(what, &rest, 10));
        const std::string out = rest + 1;
        TaskPool pool(threads);
        auto writer = open_writer(out, 1);
        {
            BackgroundWriting background(*writer, pool);
            produce([&](const TraceRecord& r) { write_record(*writer, r); },
                    [&](const std::vector<uint8_t>& run) {
                        // A copy with room to spare: short runs are copied in steps.
                        std::vector<uint8_t> bytes(run);
                        bytes.resize(run.size() + 32);
                        write_bytes(*writer, bytes.data(), run.size(), 10);
                    });
            background.finish();
        }
        close_writer(std::move(writer));
        std::fflush(nullptr);
        _exit(0);
    }
    // Records 5 to 8 of every ten go out twice: alone, then within the run.
    std::string expected;
    {
        std::string alone;
        produce([&](const TraceRecord& r) {
            alone.push_back(static_cast<char>(r.length));
            alone.push_back(static_cast<char>(r.type));
            alone.append(reinterpret_cast<const char*>(r.body), r.length);
        }, [&](const std::vector<uint8_t>& run) {
            expected += alone;
            expected.append(run.begin(), run.end());
            alone.clear();
        });
    }
    ASSERT_GT(expected.size(), size_t{32} << 20);

    ScratchDir dir("writer_background");
    const std::string path = dir.file("out.tvx");

    // With the writes done at once (no worker) and in tasks on workers, each
    // run in a process of its own, which ends the run on the write failure.
    for (const auto& [threads, limit] : {std::pair{1, -1L}, std::pair{3, -1L}, std::pair{1, 7L << 20},
                                         std::pair{3, 7L << 20}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, limit " << limit);
        std::filesystem::remove(path);
        ChildResult result = run_test_alone(limit, std::to_string(threads) + " " + path);

        const std::string file = read_file(path);
        ASSERT_GE(file.size(), kHeaderLength) << result.err;
        const std::string body = file.substr(kHeaderLength);
        if (limit < 0) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(body == expected) << "the bytes differ from the records written";
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "TRAVEX: Cannot write event trace file " + path + ": File too large\n");
            ASSERT_EQ(file.size(), static_cast<size_t>(limit));
            EXPECT_TRUE(expected.compare(0, body.size(), body) == 0) << "not the bytes before the limit";
        }
    }
}

}  // namespace
