// The file an export writes: bytes gathered in a large buffer and written in
// big pieces, plain or gzip-compressed through zlib. The bytes go to a
// temporary file beside the destination, which takes the destination's name
// only when the export completes; a failed export leaves whatever was there
// before untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

class ExportOutput {
public:
    ExportOutput();
    ~ExportOutput();  // an output neither finished nor abandoned is abandoned
    ExportOutput(const ExportOutput&) = delete;
    ExportOutput& operator=(const ExportOutput&) = delete;

    // Creates the temporary file beside `path`. False (with error() set) when
    // it cannot be created.
    bool open(const std::string& path, bool gzip);

    void put(const char* bytes, size_t count) {
        if (count > kCapacity - used_) {
            spill(bytes, count);
            return;
        }
        std::memcpy(buffer_.get() + used_, bytes, count);
        used_ += count;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    void put(char c) {
        if (used_ == kCapacity) flush();
        buffer_[used_++] = c;
    }
    // Room for `count` bytes written directly at the returned place (count at
    // most kReserveLimit); `commit` tells how many were written.
    char* reserve(size_t count) {
        if (count > kCapacity - used_) flush();
        return buffer_.get() + used_;
    }
    void commit(size_t count) { used_ += count; }

    // Writes what is left, closes the file and gives it the destination's
    // name. False (with error() set) when any write failed.
    bool finish();
    // Removes the temporary file.
    void abandon();

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    uint64_t bytes_written() const { return total_ + used_; }  // before compression

    static constexpr size_t kCapacity = 1 << 20;
    static constexpr size_t kReserveLimit = 4096;

private:
    void flush();
    void spill(const char* bytes, size_t count);
    void write_out(const uint8_t* bytes, size_t count);
    void write_file(const uint8_t* bytes, size_t count);

    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    uint64_t total_ = 0;
    int fd_ = -1;
    std::string path_, temp_path_, error_;
    struct Deflate;
    std::unique_ptr<Deflate> deflate_;
};
