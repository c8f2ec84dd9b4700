// Images of processes' definitions: made where a process's files are read
// and taken into the definitions pass of a program that does not read them
// itself (rank 0 of an MPI job, for the processes of the other ranks). The
// pass then reads the image as it would read the files, with the same
// records, offsets, messages and errors.
//
// An image is the definitions file's contents after its header, or, for a
// process without one (or whose file cannot be read whole), the records the
// pass reads from its file, each with its offset, and the error that ended
// the reading, if any. With it goes the survey of the event-trace file's
// window exits when the pass will scan that file.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "merge/definitions/definitions_digest.hpp"
#include "merge/definitions/definitions_resolution.hpp"
#include "merge/definitions/published_definitions.hpp"
#include "merge/definitions/registry.hpp"
#include "merge/id_map.hpp"
#include "merge/process_input.hpp"
#include "record_io/trace_reader.hpp"

// Appends plain values to a byte string, in the byte order of the machine;
// ByteReader takes them back in order (on a machine of the same kind).
class ByteWriter {
public:
    explicit ByteWriter(std::string& out) : out_(out) {}
    template <typename T>
    void put(T value) {
        out_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void put_varint(uint64_t value) {
        while (value >= 0x80) {
            out_.push_back(static_cast<char>(value | 0x80));
            value >>= 7;
        }
        out_.push_back(static_cast<char>(value));
    }
    void put_text(std::string_view text) {
        put<uint64_t>(text.size());
        out_.append(text);
    }
    void put_ids(const std::vector<uint32_t>& ids) {
        put<uint64_t>(ids.size());
        for (uint32_t id : ids) put(id);
    }
    void put_map(const IdMap& map) {
        uint64_t entries = 0;
        map.for_each_entry([&](uint32_t, uint32_t) { ++entries; });
        put(entries);
        map.for_each_entry([&](uint32_t id, uint32_t value) {
            put(id);
            put(value);
        });
    }

private:
    std::string& out_;
};

class ByteReader {
public:
    explicit ByteReader(std::string_view in) : in_(in) {}
    template <typename T>
    T get() {
        T value;
        std::memcpy(&value, take(sizeof value).data(), sizeof value);
        return value;
    }
    uint64_t get_varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t byte = get<uint8_t>();
            value |= uint64_t{byte & 0x7fu} << shift;
            if (byte < 0x80) return value;
        }
        broken();
    }
    std::string_view get_text() { return take(count(1)); }
    // A count of items of `size` bytes each that the rest can hold.
    uint64_t count(size_t size) {
        const uint64_t n = get<uint64_t>();
        if (n > (in_.size() - at_) / size) broken();
        return n;
    }
    void get_ids(std::vector<uint32_t>& ids) {
        ids.resize(count(4));
        for (uint32_t& id : ids) id = get<uint32_t>();
    }
    void get_map(IdMap& map) {
        for (uint64_t n = count(8); n > 0; --n) {
            const uint32_t id = get<uint32_t>();
            map.set(id, get<uint32_t>());
        }
    }
    std::string_view take(size_t size) {
        if (size > in_.size() - at_) broken();
        const std::string_view part = in_.substr(at_, size);
        at_ += size;
        return part;
    }

    // Bytes that end before their values do, or values that do not fit
    // together, end the run.
    [[noreturn]] static void broken();

private:
    std::string_view in_;
    size_t at_ = 0;
};

// The facts of a reader that a program standing in for it needs: its header
// and its file's size (nothing for a null reader).
void put_reader_facts(ByteWriter& out, const TraceReader* reader);
// A reader of the file `path` that holds no descriptor: it has the facts
// put, and reads only an image put into its buffer. Null for a null reader.
std::unique_ptr<TraceReader> reader_from_facts(ByteReader& in, const std::string& path);
// A process standing in for one whose files are read elsewhere, from the
// facts of its definitions and event readers; its definitions are taken
// from an image.
std::unique_ptr<ProcessInput> process_from_facts(ByteReader& in, const std::string& definitions_path,
                                                 const std::string& events_path);

// The most bytes the image of a process may take, known from its files'
// sizes: a whole definitions file, or at most the event-trace file's records
// with their offsets.
uint64_t definitions_image_bound(const ProcessInput& process);

// How the images of a rank's processes are digested where they are read (a
// whole file's image only), so that the pass that takes them unifies with
// look-ups alone: whether communicator records carry the flag byte, as the
// pass has it, and the process number of the rank's first process.
//
// `keep_limit`: the event-trace files the survey reads whole and keeps for
// the events pass (see find_window_exits); 0 for none.
struct ImageDigesting {
    bool comm_flag_byte = true;
    uint32_t first_process = 0;
    size_t keep_limit = 0;
    // When set, digests are resolved against these definitions (see
    // definitions_resolution.hpp) before they are put.
    const PublishedDefinitions* published = nullptr;
    DigestScratch scratch;
    ResolutionScratch resolution;
    DefinitionsDigest digest;
    ReaderBuffer buffer;  // the last image's, for the next one to be read into
};

// Reads the image of the process's definitions (and the survey of its
// event-trace file when it has window records) and puts it, with its digest
// when `digesting` is given. Reports nothing: errors go into the image. The
// readers are left as after opening. `index`: the process's place in the
// rank's block.
void put_definitions_image(ByteWriter& out, ProcessInput& process, ImageDigesting* digesting = nullptr,
                           size_t index = 0);
// Gives a process made by process_from_facts the image put for it.
void take_definitions_image(ByteReader& in, ProcessInput& process);

// The strings, files, regions and call sites of the registry, for a rank
// that reads images to resolve them against (see ImageDigesting::published).
void put_unified_definitions(ByteWriter& out, const Registry& registry);
void take_unified_definitions(ByteReader& in, PublishedDefinitions& published);
