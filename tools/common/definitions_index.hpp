// What a reader of events needs from a TRAVEX file's definition records,
// kept by id: the texts of strings (continuation records joined), the system
// tree (machines, nodes, processes, threads, locations), source files,
// regions, call sites, metrics, communicators with their members, windows and
// the clock offset records.
//
// The index is filled by one pass over the file's definition records (a
// merged file up to its end-of-definitions record, a per-process definitions
// file or an event file that carries its own definitions to their end) and
// then only looked up. Each lookup answers nullptr for an id the file does
// not define. A damaged record is never read beyond its body: a body too
// short for its type's layout, a string or communicator whose continuation
// records are missing, and bytes at the end of the file that do not form a
// whole record are noted as faults (file offset, record type, what is wrong),
// and the pass steps over them where the framing allows.
//
// Memory is bounded per definition: a text keeps at most the 4,075
// characters its leading record and 15 continuation pieces can hold, a
// communicator at most the member bytes its records carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record_io/trace_reader.hpp"

inline constexpr uint32_t kNoId = 0xffffffffu;  // -1: "none" where a field allows it

// One damaged place of a file: the file offset of the record's length byte
// (or of the bytes that do not form a record), its type (0 where no frame
// could be read) and what is wrong, as a sentence without a final stop.
struct RecordFault {
    uint64_t offset = 0;
    uint8_t type = 0;
    std::string what;
};

// Faults kept per file; more are counted only.
inline constexpr size_t kMaxKeptFaults = 1000;

class DefinitionsIndex {
public:
    struct Machine {
        uint32_t nodes = 0;
        uint32_t name = kNoId;  // string id
    };
    struct Node {
        uint32_t machine = 0;
        uint32_t value = 0;
        uint32_t name = kNoId;
    };
    struct Process {
        uint32_t name = kNoId;
    };
    struct Thread {
        uint32_t name = kNoId;
    };
    struct Location {
        uint32_t machine = 0;
        uint32_t node = 0;
        uint32_t process = 0;
        uint32_t thread = 0;
    };
    struct File {
        uint32_t name = kNoId;
    };
    struct Region {
        uint32_t name = kNoId;
        uint32_t file = kNoId;  // -1: no file
        uint32_t begin_line = 0;
        uint32_t end_line = 0;
        uint32_t description = kNoId;
    };
    struct CallSite {
        uint32_t file = kNoId;
        uint32_t line = 0;
        uint32_t region = 0;
        uint32_t second_region = kNoId;  // -1: none
    };
    struct Metric {
        uint32_t name = kNoId;
        uint32_t description = kNoId;
    };
    struct Communicator {
        uint8_t flag = 0;            // the flag byte (files of format 1.3 or later), else 0
        uint32_t byte_count = 0;     // n: the length of the member bit vector
        std::vector<uint8_t> members;  // the bytes present (n of them unless damaged)
        // Bit i (bit i mod 8 of byte i/8) stands for process number i.
        bool has_member(uint32_t rank) const {
            return rank / 8 < members.size() && (members[rank / 8] >> (rank % 8) & 1);
        }
        size_t member_count() const;
    };
    struct Window {
        uint32_t comm = 0;
    };
    struct ClockOffset {
        double local_time = 0;
        double offset = 0;
    };

    // Reads the definition records from where `reader` stands (its first
    // record after opening or rewinding) and leaves it where the pass ended.
    // Event records are passed over; a merged file's definitions end at its
    // end-of-definitions record (type 13), where the pass stops when
    // `stop_at_end_of_definitions` is set. `has_comm_flag` says whether the
    // communicator records carry their flag byte (files of format 1.3 or
    // later).
    void read(TraceReader& reader, bool has_comm_flag, bool stop_at_end_of_definitions);

    // Lookups by id; nullptr: the file does not define it.
    const std::string* text(uint32_t string_id) const { return find(strings_, string_id); }
    const Machine* machine(uint32_t id) const { return find(machines_, id); }
    const Node* node(uint32_t id) const { return find(nodes_, id); }
    const Process* process(uint32_t id) const { return find(processes_, id); }
    // A thread is named by its number and its process number together.
    const Thread* thread(uint32_t thread, uint32_t process) const {
        return find(threads_, uint64_t{process} << 32 | thread);
    }
    const Location* location(uint32_t id) const { return find(locations_, id); }
    const File* file(uint32_t id) const { return find(files_, id); }
    const Region* region(uint32_t id) const { return find(regions_, id); }
    const CallSite* call_site(uint32_t id) const { return find(call_sites_, id); }
    const Metric* metric(uint32_t id) const { return find(metrics_, id); }
    const Communicator* communicator(uint32_t id) const { return find(communicators_, id); }
    const Window* window(uint32_t id) const { return find(windows_, id); }

    // The text a name field refers to; nullptr for -1 or an undefined string.
    const std::string* name(uint32_t string_id) const { return string_id == kNoId ? nullptr : text(string_id); }

    // Distinct metric ids defined; events carry this many metric values
    // (taken modulo 256, as the merge keeps the count in 8 bits).
    size_t metric_count() const { return metrics_.size(); }
    uint8_t num_metrics() const { return static_cast<uint8_t>(metrics_.size()); }
    std::vector<uint32_t> metric_ids() const;  // in no particular order

    const std::vector<ClockOffset>& clock_offsets() const { return clock_offsets_; }

    // Every location and metric the file defines, by id, for readers that go
    // through all of them.
    const std::unordered_map<uint32_t, Location>& locations() const { return locations_; }
    const std::unordered_map<uint32_t, Metric>& metrics() const { return metrics_; }

    // The file offset of the end-of-definitions record, or -1 when the pass
    // met none.
    int64_t end_of_definitions_offset() const { return end_of_definitions_; }
    uint64_t definition_records() const { return definition_records_; }

    const std::vector<RecordFault>& faults() const { return faults_; }
    uint64_t fault_count() const { return fault_count_; }  // kept and only counted

private:
    template <typename Map, typename Key>
    static const typename Map::mapped_type* find(const Map& map, Key key) {
        auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    }
    void fault(uint64_t offset, uint8_t type, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // The next record a definitions pass takes: definition records and
    // window-exit events (type 117); other events are passed over.
    bool next(TraceReader& reader, TraceRecord& record);
    void add(TraceReader& reader, TraceRecord& record, bool has_comm_flag);
    void add_string(TraceReader& reader, const TraceRecord& record);
    void add_communicator(TraceReader& reader, const TraceRecord& record, bool has_comm_flag);

    std::unordered_map<uint32_t, std::string> strings_;
    std::unordered_map<uint32_t, Machine> machines_;
    std::unordered_map<uint32_t, Node> nodes_;
    std::unordered_map<uint32_t, Process> processes_;
    std::unordered_map<uint64_t, Thread> threads_;
    std::unordered_map<uint32_t, Location> locations_;
    std::unordered_map<uint32_t, File> files_;
    std::unordered_map<uint32_t, Region> regions_;
    std::unordered_map<uint32_t, CallSite> call_sites_;
    std::unordered_map<uint32_t, Metric> metrics_;
    std::unordered_map<uint32_t, Communicator> communicators_;
    std::unordered_map<uint32_t, Window> windows_;
    std::vector<ClockOffset> clock_offsets_;
    int64_t end_of_definitions_ = -1;
    uint64_t definition_records_ = 0;
    std::vector<RecordFault> faults_;
    uint64_t fault_count_ = 0;
    uint64_t complete_end_ = kHeaderLength;  // file offset after the last whole record read
    uint64_t offset_ = 0;                    // file offset of the record `next` gave last
    bool pending_ = false;                   // `held_` is a record read ahead, not yet taken
    TraceRecord held_;
    uint64_t held_offset_ = 0;
};
