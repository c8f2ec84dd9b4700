// Test fixtures: TRAVEX files composed byte by byte, in either byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "record_io/byte_order.hpp"

// The bytes of one record body, in the byte order of the file it goes into.
class Body {
public:
    explicit Body(uint8_t flag) : flag_(flag) {}
    Body& u32(uint32_t value) {
        uint8_t b[4];
        store_u32(b, value, flag_);
        append(b, 4);
        return *this;
    }
    Body& i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
    Body& f64(double value) {
        uint8_t b[8];
        store_f64(b, value, flag_);
        append(b, 8);
        return *this;
    }
    Body& u8(uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    Body& text(const std::string& s, bool nul = true) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        if (nul) bytes_.push_back(0);
        return *this;
    }
    Body& zeros(size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void append(const uint8_t* bytes, size_t count) {
        const size_t old = bytes_.size();
        bytes_.resize(old + count);
        std::memcpy(bytes_.data() + old, bytes, count);
    }

    uint8_t flag_;
    std::vector<uint8_t> bytes_;
};

// A whole file: header, then records appended in order.
class TraceFile {
public:
    explicit TraceFile(uint8_t flag = kLittleEndianFlag, uint8_t major = 1, uint8_t minor = 4)
        : flag_(flag), bytes_{'T', 'R', 'A', 'V', 'E', 'X', 0, major, minor, flag} {}
    uint8_t flag() const { return flag_; }
    Body body() const { return Body(flag_); }

    TraceFile& record(uint8_t type, const Body& body) { return record(type, body.bytes()); }
    TraceFile& record(uint8_t type, const std::vector<uint8_t>& body) {
        const size_t old = bytes_.size();
        bytes_.resize(old + 2 + body.size());
        bytes_[old] = static_cast<uint8_t>(body.size());
        bytes_[old + 1] = type;
        if (!body.empty()) std::memcpy(bytes_.data() + old + 2, body.data(), body.size());
        return *this;
    }
    // Bytes appended as they are (to cut a record short, for instance).
    TraceFile& raw(std::initializer_list<uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }

    // Common definition records.
    TraceFile& string_def(uint32_t id, const std::string& text) {
        return record(1, body().u32(id).u8(0).text(text));
    }
    TraceFile& location_def(uint32_t id, uint32_t machine, uint32_t node, uint32_t process, uint32_t thread) {
        return record(7, body().u32(id).u32(machine).u32(node).u32(process).u32(thread));
    }
    // An event with location and timestamp, followed by the given fields.
    TraceFile& event(uint8_t type, uint32_t location, double time, std::initializer_list<uint32_t> fields = {}) {
        Body b = body();
        b.u32(location).f64(time);
        for (uint32_t f : fields) b.u32(f);
        return record(type, b);
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    void save(const std::string& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    }

private:
    uint8_t flag_;
    std::vector<uint8_t> bytes_;
};
