// The run-wide tables and counters of the definitions pass.
//
// Global ids of every kind are dense, start at 0 and follow the order of first
// sight. Nothing observable depends on the order of a table, so the look-up
// tables are hash tables; what must come out in id order is kept in vectors
// indexed by global id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "merge/definitions/hashing.hpp"
#include "merge/definitions/string_table.hpp"
#include "merge/id_map.hpp"
#include "record_io/trace_record.hpp"

// The global ids of the communicators with one membership, in order of creation.
using CommIdList = std::vector<uint32_t>;

struct Registry {
    // Read by the events pass after the definitions pass:
    uint8_t num_metrics = 0;          // distinct metric ids (8-bit, wraps)
    IdMap process_locations;          // process id -> global id of its thread-0 location
    std::vector<std::vector<uint32_t>> comm_members;  // global communicator -> member locations

    // Strings: text -> global string id, and each id's text.
    StringTable strings;
    uint32_t num_strings = 0;

    // Processes of one run mostly define the same strings and regions under
    // the same local ids, so the last global ids found for each local id are
    // remembered; a look-up whose key equals a remembered one skips the hash
    // table. Global ids never change once given, so the answer is the
    // table's. (Local ids from kMemoLimit on go to the tables directly.)
    // Strings are numbered in a few different orders by different groups of
    // processes as often as not (the order in which each process first used
    // them), so a local string id remembers the global ids of its last
    // kStringMemoWays different texts, the latest first.
    static constexpr uint32_t kMemoLimit = 1u << 20;
    static constexpr size_t kStringMemoWays = 4;
    std::vector<uint32_t> string_memo;  // local id * kStringMemoWays + way -> global id + 1, 0 for none
    struct RegionMemo {
        uint32_t name = 0, file = 0, begin_line = 0, end_line = 0;  // the key
        uint32_t id_plus_one = 0;                                   // 0 for none
    };
    std::vector<RegionMemo> region_memo;  // local region id -> the key and global id last found

    // System tree. Machine and node ids are translated through machine_ids and
    // node_ids; node_ids is keyed by the node id alone, the latest pair wins.
    IdSet defined_machines;
    IdMap machine_ids;
    uint32_t num_machines = 0;
    IdSet defined_nodes;  // (node id, machine id)
    IdMap node_ids;
    uint32_t num_nodes = 0;
    IdSet defined_processes;
    IdSet defined_threads;  // (first, second identifier)
    uint32_t num_locations = 0;

    // Source records, keyed by content after translation.
    std::unordered_map<uint32_t, uint32_t> file_ids;  // global name -> global file id
    uint32_t num_files = 0;
    IdQuadTable region_ids;  // (name, file, begin, end)
    uint32_t num_regions = 0;
    IdQuadTable call_site_ids;  // (file, line, region, region2)
    uint32_t num_call_sites = 0;

    // Metric ids whose record has been written.
    std::unordered_set<uint32_t> metric_ids;

    // Communicators. A membership is keyed by its compact encoding (see
    // membership.hpp); pending_comms[g] points at the key of communicator g,
    // whose record the finalisation writes.
    std::unordered_map<std::string, CommIdList, TextHash, std::equal_to<>> comm_groups;
    // hash_long_bytes of a membership's bit vector -> its entry in comm_groups: a
    // vector met before is found by its bytes as read, without encoding it.
    using CommGroup = std::pair<const std::string, CommIdList>;
    std::unordered_multimap<uint64_t, CommGroup*, IdHash> comm_groups_by_bits;
    // Local communicator id -> the membership last found for it (as with
    // strings and regions, tried before hashing the bit vector).
    std::vector<CommGroup*> comm_memo;
    uint32_t num_comms = 0;
    std::vector<const std::string*> pending_comms;
    // Global communicator -> 1 when a window-exit event names it; ids beyond
    // the end hold 0.
    std::vector<uint8_t> winexit_comms;

    // Communicator-scoped records: global communicator (or -1) -> scoped
    // definition id, one entry per accepted record.
    std::unordered_map<uint32_t, uint32_t> scoped_ids;
    uint32_t num_scoped = 0;

    // Windows: global communicator -> global window ids on it, in order of creation.
    std::unordered_map<uint32_t, std::vector<uint32_t>> comm_windows;
    uint32_t num_windows = 0;
    std::vector<TraceRecord> pending_windows;  // rewritten records, in global window id order

    // The processes' translation tables kept for the events pass: those that
    // share the entries of an equal table of an earlier process, and the
    // distinct contents kept.
    size_t shared_tables = 0;
    size_t distinct_tables = 0;
    // Records the pass stepped over, resolved ahead of it (see
    // definitions_resolution.hpp).
    size_t resolved_records = 0;
};
