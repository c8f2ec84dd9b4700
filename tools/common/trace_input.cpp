/*
 * Opens a trace file for the tools in two stages. Plain system calls first check that the path can
 * be read and begins with the magic, so that each kind of failure gets its own message; then the
 * record reader takes over. A pass over the records up to the first event gathers the kind of
 * file, the shape of its first record and the distinct metric ids. The decoding context is derived
 * from these, and the reader is rewound for the caller.
 */
#include "tools/common/trace_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "tools/common/tool_cli.hpp"

namespace {

// Size of the file and a readable descriptor check, so that the reasons the
// record reader does not tell apart can be named.
uint64_t check_readable(const char* program, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) tool_error(program, "cannot open '%s': %s", path.c_str(), std::strerror(errno));
    struct stat info;
    if (fstat(fd, &info) != 0) {
        // close() may overwrite errno, so the reason is saved before it.
        int saved = errno;
        ::close(fd);
        tool_error(program, "cannot read '%s': %s", path.c_str(), std::strerror(saved));
    }
    // Opening a directory for reading succeeds, so it has to be caught here to be named as one.
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        tool_error(program, "cannot read '%s': Is a directory", path.c_str());
    }
    uint8_t header[kHeaderLength];
    size_t got = 0;
    // read() may deliver fewer bytes than asked or be interrupted by a signal; the loop ends at a
    // full header or at the end of the file.
    while (got < sizeof header) {
        ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            tool_error(program, "cannot read '%s': %s", path.c_str(), std::strerror(saved));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Tested ahead of the magic, since a short file leaves part of the header array unset.
    if (got < sizeof header)
        tool_error(program, "'%s' is not a TRAVEX trace file: %zu bytes, shorter than the %zu-byte header",
                   path.c_str(), got, kHeaderLength);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
        tool_error(program, "'%s' is not a TRAVEX trace file: its header does not begin with the magic \"TRAVEX\\0\"",
                   path.c_str());
    return static_cast<uint64_t>(info.st_size);
}

}  // namespace

const char* trace_kind_name(TraceKind kind) {
    switch (kind) {
        case TraceKind::Merged: return "merged trace";
        case TraceKind::Definitions: return "per-process definitions file";
        case TraceKind::Events: return "per-process event file";
    }
    return "";
}

bool events_lack_locations(bool has_first, uint8_t first_type, uint32_t first_length, uint8_t num_metrics) {
    // Without a location an enter event holds 8 bytes of time, 4 of region id and 8 per metric: 28
    // for two metrics, where a located one has 32. The mask follows the one-byte length of a
    // record's frame.
    return has_first && first_type == record_type::kEnter && first_length == ((12u + 8u * num_metrics) & 0xffu);
}

void set_metric_count(TraceInput& input, uint8_t num_metrics) {
    input.context.num_metrics = num_metrics;
    input.context.locations_present =
        !events_lack_locations(input.has_first, input.first_type, input.first_length, num_metrics);
}

TraceInput open_trace_input(const char* program, const std::string& path, int metrics) {
    TraceInput input;
    input.file_size = check_readable(program, path);
    input.reader = open_reader(path);
    if (!input.reader) tool_error(program, "cannot open '%s' as a TRAVEX trace file", path.c_str());
    TraceReader& reader = *input.reader;
    reader_set_buffer_size(reader, buffer_size_for(reader, 1 << 20));

    // Versions compare as one number: 1.3 gives 1003 and has the flag, 1.2 gives 1002 and does
    // not.
    input.context.has_comm_flag = reader.major_version * 1000 + reader.minor_version >= 1003;

    std::unordered_set<uint32_t> metric_ids;
    bool num_event = false;
    TraceRecord record;
    input.kind = TraceKind::Definitions;
    while (read_record(reader, record)) {
        if (!input.has_first) {
            input.has_first = true;
            input.first_type = record.type;
            input.first_length = record.length;
        }
        if (is_event(record)) {
            input.kind = TraceKind::Events;
            break;
        }
        // A set, so an id defined twice counts once; the length test keeps the read of the id
        // inside the body.
        if (record.type == record_type::kMetric && record.length >= 4) metric_ids.insert(record_u32_at(record, 0));
        num_event |= record.type == record_type::kNumEvent;
    }
    // Decided after the loop, so that it overrides the Events found at the first event.
    if (num_event) input.kind = TraceKind::Merged;
    set_metric_count(input, static_cast<uint8_t>(metrics >= 0 ? static_cast<size_t>(metrics) : metric_ids.size()));
    rewind_reader(reader);
    return input;
}

void cut_record_error(const char* program, const std::string& path, uint64_t offset, uint64_t file_size) {
    std::fflush(stdout);
    uint8_t frame[2] = {0, 0};
    const uint64_t present = file_size - offset;
    size_t got = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0) got = std::fread(frame, 1, sizeof frame, file);
        std::fclose(file);
    }
    // Without both frame bytes neither type nor length is known, so the message gives just the
    // offset and the bytes present.
    if (got < 2 || present < 2)
        tool_error(program, "'%s': the file ends inside the record at offset %llu: %llu byte of its frame is present",
                   path.c_str(), static_cast<unsigned long long>(offset), static_cast<unsigned long long>(present));
    const char* name = record_type_name(frame[1]);
    // The full size is the two frame bytes plus the body length in the first of them: a length
    // byte of 28 makes a record of 30 bytes.
    tool_error(program, "'%s': the file ends inside the record at offset %llu (type %u %s): %llu of its %u bytes are "
               "present",
               path.c_str(), static_cast<unsigned long long>(offset), frame[1], name ? name : "-",
               static_cast<unsigned long long>(present), 2u + frame[0]);
}
