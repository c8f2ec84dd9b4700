/*
 * Writes an export to a temporary file beside its destination and renames it into place once
 * everything has succeeded, so a partial export does not appear under the final name. Bytes gather
 * in a buffer, then pass through gzip if it was asked for, and on to the descriptor. The first
 * error is kept in error_ and turns later writes into no-ops, so callers can learn of it from
 * finish(). After open(), either finish() or abandon() ends the export.
 */
#include "tools/common/export_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>

struct ExportOutput::Deflate {
    z_stream stream{};
    std::unique_ptr<uint8_t[]> out{new uint8_t[kCapacity]};
};

ExportOutput::ExportOutput() : buffer_(new char[kCapacity]) {}

ExportOutput::~ExportOutput() { abandon(); }

bool ExportOutput::open(const std::string& path, bool gzip) {
    path_ = path;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file shares the target's directory because rename cannot cross file systems:
    // "out/run.json" gives "out/.run.json.XXXXXX".
    temp_path_ = dir + "." + base + ".XXXXXX";
    fd_ = ::mkstemp(temp_path_.data());
    if (fd_ < 0) {
        error_ = "cannot create '" + path + "': " + std::strerror(errno);
        temp_path_.clear();
        return false;
    }
    // The permissions a newly created file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd_, 0666 & ~mask);
    if (gzip) {
        // In the call below, 15 is the largest zlib window and the added 16 selects a gzip
        // wrapper.
        deflate_ = std::make_unique<Deflate>();
        // Level 1: the JSON of a trace compresses well even at the fastest
        // level, and the export stays near the speed of the plain one.
        if (deflateInit2(&deflate_->stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            error_ = "cannot start gzip compression";
            // Dropped so that abandon() does not end a stream that never started; the descriptor
            // and temporary file are left for it to clean up.
            deflate_.reset();
            return false;
        }
    }
    return true;
}

void ExportOutput::write_file(const uint8_t* bytes, size_t count) {
    while (count > 0 && error_.empty()) {
        ssize_t n = ::write(fd_, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = "cannot write '" + path_ + "': " + std::strerror(errno);
            return;
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes += n;
        count -= static_cast<size_t>(n);
    }
}

void ExportOutput::write_out(const uint8_t* bytes, size_t count) {
    if (fd_ < 0 || !error_.empty()) return;
    // Counts bytes before compression.
    total_ += count;
    if (!deflate_) {
        write_file(bytes, count);
        return;
    }
    z_stream& z = deflate_->stream;
    z.next_in = const_cast<uint8_t*>(bytes);
    z.avail_in = static_cast<uInt>(count);
    // A full output buffer may mean more is pending, so only a round that leaves room proves the
    // input was consumed.
    do {
        z.next_out = deflate_->out.get();
        z.avail_out = static_cast<uInt>(kCapacity);
        deflate(&z, Z_NO_FLUSH);
        write_file(deflate_->out.get(), kCapacity - z.avail_out);
    } while (z.avail_out == 0 && error_.empty());
}

void ExportOutput::flush() {
    write_out(reinterpret_cast<const uint8_t*>(buffer_.get()), used_);
    used_ = 0;
}

void ExportOutput::spill(const char* bytes, size_t count) {
    // Earlier bytes must go out first to keep the order.
    flush();
    if (count >= kCapacity) {
        write_out(reinterpret_cast<const uint8_t*>(bytes), count);
        return;
    }
    std::memcpy(buffer_.get(), bytes, count);
    used_ = count;
}

bool ExportOutput::finish() {
    if (fd_ < 0) return false;
    flush();
    if (deflate_ && error_.empty()) {
        z_stream& z = deflate_->stream;
        z.avail_in = 0;
        int status;
        do {
            z.next_out = deflate_->out.get();
            z.avail_out = static_cast<uInt>(kCapacity);
            status = deflate(&z, Z_FINISH);
            write_file(deflate_->out.get(), kCapacity - z.avail_out);
        } while (status == Z_OK && error_.empty());
        if (status != Z_STREAM_END && error_.empty()) error_ = "gzip compression failed";
    }
    if (deflate_) {
        deflateEnd(&deflate_->stream);
        deflate_.reset();
    }
    // Closing can report a delayed write error, so it is checked before the rename.
    if (::close(fd_) != 0 && error_.empty()) error_ = "cannot write '" + path_ + "': " + std::strerror(errno);
    fd_ = -1;
    if (error_.empty() && std::rename(temp_path_.c_str(), path_.c_str()) != 0)
        error_ = "cannot create '" + path_ + "': " + std::strerror(errno);
    if (!error_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
        return false;
    }
    temp_path_.clear();
    return true;
}

// Each step resets what it released, so a repeated call, or the destructor after finish(), does
// nothing.
void ExportOutput::abandon() {
    if (deflate_) {
        deflateEnd(&deflate_->stream);
        deflate_.reset();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
}
