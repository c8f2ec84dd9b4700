#include "tools/common/trace_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
        int saved = errno;
        ::close(fd);
        tool_error(program, "cannot read '%s': %s", path.c_str(), std::strerror(saved));
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        tool_error(program, "cannot read '%s': Is a directory", path.c_str());
    }
    uint8_t header[kHeaderLength];
    size_t got = 0;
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
    if (got < sizeof header)
        tool_error(program, "'%s' is not a TRAVEX trace file: %zu bytes, shorter than the %zu-byte header",
                   path.c_str(), got, kHeaderLength);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
        tool_error(program, "'%s' is not a TRAVEX trace file: its header does not begin with the magic \"TRAVEX\\0\"",
                   path.c_str());
    return static_cast<uint64_t>(info.st_size);
}

}  // namespace

TraceInput open_trace_input(const char* program, const std::string& path, int metrics) {
    TraceInput input;
    input.file_size = check_readable(program, path);
    input.reader = open_reader(path);
    if (!input.reader) tool_error(program, "cannot open '%s' as a TRAVEX trace file", path.c_str());
    TraceReader& reader = *input.reader;
    reader_set_buffer_size(reader, 1 << 20);

    input.context.has_comm_flag = reader.major_version * 1000 + reader.minor_version >= 1003;

    std::unordered_set<uint32_t> metric_ids;
    bool first = true;
    uint8_t first_type = 0;
    uint32_t first_length = 0;
    TraceRecord record;
    while (read_record(reader, record)) {
        if (first) {
            first = false;
            first_type = record.type;
            first_length = record.length;
        }
        if (record.type == record_type::kMetric && record.length >= 4) metric_ids.insert(record_u32_at(record, 0));
    }
    input.context.num_metrics = static_cast<uint8_t>(metrics >= 0 ? static_cast<size_t>(metrics) : metric_ids.size());
    input.context.locations_present =
        !(!first && first_type == record_type::kEnter &&
          first_length == ((12u + 8u * input.context.num_metrics) & 0xffu));
    rewind_reader(reader);
    return input;
}
