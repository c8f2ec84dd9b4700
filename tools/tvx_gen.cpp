// tvx_gen: writes the per-process trace files of a synthetic measured run,
// deterministic by seed, for demonstrations, tests and benchmarks of the
// merge.
//
// Every process runs the same sequence of steps (chosen by the seed alone),
// each step a fixed number of events, so all processes have the same number
// of events and take part in the same communication. Step k occupies the same
// time slot in every process; inside it, event i of every process lies in the
// i-th sub-interval of the slot, at a random point of it. The processes thus
// interleave finely while every one-sided transfer of a step lies before the
// events that close its epoch, in every process.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "environment/file_naming.hpp"
#include "record_io/byte_order.hpp"
#include "record_io/trace_record.hpp"
#include "record_io/trace_writer.hpp"
#include "record_io/record_catalogue.hpp"
#include "tools/common/tool_cli.hpp"

namespace {

constexpr char kProgram[] = "tvx_gen";

// Largest metric count for which every generated event still fits into a
// record body (a window-exit event carries 21 + 8m bytes, a collective 28 + 8m).
constexpr uint32_t kMaxMetrics = 28;
constexpr uint32_t kMaxProcesses = 1u << 20;
constexpr uint32_t kMaxClockOffsets = 64;
// Region definitions per process: the events use the first kDefaultRegions
// (or all of a smaller count); the fewest still hold the regions window
// epochs are tied to, which lie above every other region the events name.
constexpr uint32_t kDefaultRegions = 200;
constexpr uint32_t kMinRegions = epoch_region::kExposureClose2 + 1;
constexpr uint32_t kMaxRegions = 1000000;
// The last group is smaller when the process count is no multiple of this; see group_size.
constexpr uint32_t kGroupSize = 4;     // processes per sub-communicator group
constexpr uint32_t kProcessesPerNode = 8;
// A step's stretch multiplies this, so a stretch of 3 gives each of its events a sub-interval of 3
// microseconds.
constexpr double kEventSpacing = 1e-6;  // seconds per event sub-interval
// Start of the first slot on the common clock, and the point from which make_clock lays out two or
// more offset records.
constexpr double kStartTime = 1.0;

// The have_ flags tell an option that was not given from one given as zero, which matters for the
// events: 0 events per process is a valid request.
struct GenOptions {
    uint32_t processes = 0;
    uint64_t events = 0;
    std::string prefix;
    bool have_processes = false, have_events = false, have_prefix = false;
    bool archive = false;
    uint64_t seed = 1;
    bool big_endian = false;
    uint32_t metrics = 0;
    uint32_t clock_offsets = 0;
    uint32_t regions = kDefaultRegions;
    bool no_definitions = false;
    bool no_locations = false;
    bool verbose = false;
};

// The arguments behind the text must keep the order of its placeholders; kDefaultRegions is passed
// twice, for the default and for the number of regions the events use.
void print_help() {
    std::printf(
        "Usage: %s --processes N --events E --prefix PREFIX [OPTION]...\n"
        "Write the per-process definitions and event-trace files of a synthetic\n"
        "measured run of N processes with E events each, the same bytes for the same\n"
        "options and seed.\n"
        "\n"
        "  --processes N      number of processes (1 to %u)\n"
        "  --events E         events per process\n"
        "  --prefix PREFIX    where the files go: PREFIX.<rank>.dfx and PREFIX.<rank>.tvx,\n"
        "                     or, when PREFIX names a kivo_ experiment archive,\n"
        "                     PREFIX/DFX/<rank> and PREFIX/TVX/<rank> (rank in five\n"
        "                     digits); missing directories are created\n"
        "  --archive          insist that PREFIX names a kivo_ archive\n"
        "  --seed S           seed of the random choices (default 1)\n"
        "  --big-endian       write big-endian files\n"
        "  --little-endian    write little-endian files (the default)\n"
        "  --metrics M        number of metrics (0 to %u, default 0)\n"
        "  --clock-offsets K  clock offset records per process (0 to %u, default 0);\n"
        "                     all lie on one line, so any two of them describe the clock\n"
        "  --regions R        region definitions per process (%u to %u, default %u);\n"
        "                     the events use the first %u of them\n"
        "  --no-definitions   write no definitions files: the definitions go into the\n"
        "                     event-trace files\n"
        "  --no-locations     write events without location fields; every event-trace\n"
        "                     file then begins with a region enter event\n"
        "  --verbose          print a one-line summary on standard output\n"
        "  --help             display this help and exit\n"
        "  --version          output version information and exit\n"
        "\n"
        "The definitions hold shared strings, a machine, its nodes, one location per\n"
        "process, R regions in the same order in every process, call sites, metrics,\n"
        "communicators (with sub-communicators defined in different orders by different\n"
        "processes) and windows. The events are mostly region enters and exits, with\n"
        "point-to-point, collective and one-sided communication; every one-sided\n"
        "transfer lies in an epoch that is closed (fence, or post/start/complete/wait).\n",
        kProgram, kMaxProcesses, kMaxMetrics, kMaxClockOffsets, kMinRegions, kMaxRegions, kDefaultRegions,
        kDefaultRegions);
}

// When an option is repeated the last one counts, so --big-endian followed by --little-endian
// writes little-endian files. The required options are checked after the walk, as they may stand
// anywhere.
GenOptions parse_options(int argc, char** argv) {
    GenOptions options;
    ArgWalker args(kProgram, argc, argv);
    // Reads the current option's value as a number from 0 to max. Callers that narrow the result
    // to 32 bits pass a max that fits, so their casts lose nothing.
    auto number = [&](const char* what, uint64_t max) {
        const char* text = args.value();
        uint64_t value = 0;
        if (!parse_unsigned(text, max, value))
            usage_error(kProgram, "invalid %s '%s': a whole number from 0 to %" PRIu64 " expected", what, text, max);
        return value;
    };
    while (args.next()) {
        if (!args.is_option()) usage_error(kProgram, "unexpected operand '%s'", args.operand());
        if (standard_option(args, kProgram, print_help)) continue;
        const std::string& name = args.name();
        if (name == "--processes") {
            options.processes = static_cast<uint32_t>(number("process count", kMaxProcesses));
            // The number helper has no lower bound and lets 0 through, so it is refused here.
            if (options.processes == 0) usage_error(kProgram, "--processes must be at least 1");
            options.have_processes = true;
        } else if (name == "--events") {
            // Zero is accepted; write_events then writes no event at all.
            options.events = number("event count", UINT32_MAX);
            options.have_events = true;
        } else if (name == "--prefix") {
            options.prefix = args.value();
            if (options.prefix.empty()) usage_error(kProgram, "--prefix must not be empty");
            options.have_prefix = true;
        } else if (name == "--seed") {
            options.seed = number("seed", UINT64_MAX);
        } else if (name == "--metrics") {
            options.metrics = static_cast<uint32_t>(number("metric count", kMaxMetrics));
        } else if (name == "--clock-offsets") {
            options.clock_offsets = static_cast<uint32_t>(number("clock offset count", kMaxClockOffsets));
        } else if (name == "--regions") {
            const char* text = args.value();
            uint64_t value = 0;
            // Region counts have a lower limit too, which the number helper cannot express:
            // make_regions writes the epoch regions at fixed ids and needs a table that reaches
            // them.
            if (!parse_unsigned(text, kMaxRegions, value) || value < kMinRegions)
                usage_error(kProgram, "invalid region count '%s': a whole number from %u to %u expected", text,
                            kMinRegions, kMaxRegions);
            options.regions = static_cast<uint32_t>(value);
        } else if (name == "--archive") {
            args.no_value();
            options.archive = true;
        } else if (name == "--big-endian") {
            args.no_value();
            options.big_endian = true;
        } else if (name == "--little-endian") {
            args.no_value();
            options.big_endian = false;
        } else if (name == "--no-definitions") {
            args.no_value();
            options.no_definitions = true;
        } else if (name == "--no-locations") {
            args.no_value();
            options.no_locations = true;
        } else if (name == "--verbose") {
            args.no_value();
            options.verbose = true;
        } else {
            usage_error(kProgram, "unrecognized option '%s'", args.operand());
        }
    }
    if (!options.have_processes) usage_error(kProgram, "missing --processes");
    if (!options.have_events) usage_error(kProgram, "missing --events");
    if (!options.have_prefix) usage_error(kProgram, "missing --prefix");
    // The option has no other effect than this check. The file layout follows from the prefix,
    // with or without --archive.
    if (options.archive && !archive_component(options.prefix))
        usage_error(kProgram, "--archive: '%s' names no kivo_ experiment archive (its last directory must begin with kivo_)",
                    options.prefix.c_str());
    return options;
}

// ---- Deterministic random numbers ----

uint64_t mix64(uint64_t x) {
    // One SplitMix64 step on unsigned 64-bit arithmetic, where overflow wraps by definition. It
    // turns neighbouring inputs, such as seeds 1 and 2 or successive ranks, into values with no
    // visible relation.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The SplitMix64 generator. Its sequence depends on nothing but the seed, not on the standard
// library in use, which the promise of equal bytes for equal options rests on. Each call of next,
// below or unit takes one step, so adding or dropping a draw changes everything drawn after it.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(mix64(seed)) {}
    uint64_t next() {
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Scales the upper 32 bits of a draw to 0 up to n - 1 without a division: with n = 100, an
    // upper half of 2147483648 gives 50. The product of two 32-bit values fits into 64 bits.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
    // The upper 53 bits, as many as a double holds exactly, times 2 to the power -53: from 0 up to
    // but not including 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// ---- What every process defines ----

struct RegionDef {
    std::string name;
    int file;         // index into the file list, -1 for none
    // Both are 0 for the MPI regions, which have no source file.
    uint32_t begin, end;
    int description;  // index into the description texts
};

struct CallSiteDef {
    // Has to be a real index: write_definitions looks it up directly, without the -1 that a
    // region's file may have.
    int file;
    uint32_t line;
    // The region entered from the site; region2 is the one the call is made from.
    uint32_t region;
    int32_t region2;  // -1 for none
};

// Region ids with a role in the generated events.
namespace region {
constexpr uint32_t kMain = 0;
// These ids have to match the order of mpi_names in make_regions, where id i takes entry i - 1:
// kAllreduce = 7 is entry 6, "MPI_Allreduce".
constexpr uint32_t kSend = 1, kRecv = 2;
constexpr uint32_t kAllreduce = 7, kBcast = 8, kBarrier = 9, kReduce = 10, kAlltoall = 11;
constexpr uint32_t kPut = 13, kGet = 14;
// One past the 19 MPI names, which fill ids 1 to 19.
constexpr uint32_t kFirstUser = 20;
}  // namespace region

// Both ends belong to the range, hence the + 1 in the count below.
bool is_epoch_region(uint32_t id) { return id >= epoch_region::kFirst && id <= epoch_region::kLast; }
constexpr uint32_t kEpochRegions = epoch_region::kLast - epoch_region::kFirst + 1;

// The user regions the events enter lie in [kFirstUser, event_region_end).
uint32_t event_region_end(uint32_t regions) { return std::min(regions, kDefaultRegions); }

// Positions in this list are the canonical file indices. main.c comes first and belongs to the
// main region alone; the user regions and the call sites take entries 1 to 5.
const char* const kFileNames[] = {"main.c", "solver.c", "halo_exchange.c", "io.c", "rma_kernels.c", "util.c"};
const char* const kDescriptions[] = {"USER", "MPI", "MPI_RMA"};
// Positions in kDescriptions; the two lists have to be kept in the same order.
enum { kUserDescription = 0, kMpiDescription = 1, kRmaDescription = 2 };

// Fills the table in passes: main, the MPI regions, the epoch regions at their fixed ids, then
// user regions in the ids left over. The count must be at least kMinRegions, since the epoch
// regions are stored without a bounds check.
std::vector<RegionDef> make_regions(uint32_t count) {
    std::vector<RegionDef> regions(count);
    const char* mpi_names[] = {"MPI_Send",      "MPI_Recv",      "MPI_Isend",     "MPI_Irecv",     "MPI_Wait",
                               "MPI_Waitall",   "MPI_Allreduce", "MPI_Bcast",     "MPI_Barrier",   "MPI_Reduce",
                               "MPI_Alltoall",  "MPI_Allgather", "MPI_Put",       "MPI_Get",       "MPI_Accumulate",
                               "MPI_Init",      "MPI_Finalize",  "MPI_Comm_split", "MPI_Comm_dup"};
    regions[region::kMain] = {"main", 0, 1, 420, kUserDescription};
    // Ids 13 to 15, MPI_Put, MPI_Get and MPI_Accumulate, get the one-sided description, the others
    // the general MPI one.
    for (uint32_t i = 1; i < region::kFirstUser; ++i)
        regions[i] = {mpi_names[i - 1], -1, 0, 0, i >= region::kPut && i <= 15 ? kRmaDescription : kMpiDescription};
    // The epoch regions sit at the ids the merge ties window epochs to.
    const char* rma_names[] = {"MPI_Win_unlock",   "MPI_Win_lock", "MPI_Win_fence", "MPI_Win_create",
                               "MPI_Win_free",     "MPI_Win_lock_all", "MPI_Win_post", "MPI_Win_start",
                               "MPI_Win_test",     "MPI_Win_complete", "MPI_Win_wait"};
    // Each id of the epoch range needs exactly one name; the build stops if the range and the list
    // differ in length.
    static_assert(std::size(rma_names) == kEpochRegions);
    for (uint32_t i = 0; i < kEpochRegions; ++i) regions[epoch_region::kFirst + i] = {rma_names[i], -1, 0, 0, kRmaDescription};
    const char* stems[] = {"compute_flux", "update_cells",  "apply_boundary", "exchange_halo",
                           "reduce_norm",  "write_output",  "interpolate",    "smooth_field"};
    for (uint32_t i = region::kFirstUser; i < count; ++i) {
        // These ids were named above and must keep their names.
        if (is_epoch_region(i)) continue;
        char name[64];
        std::snprintf(name, sizeof name, "%s_%03u", stems[i % 8], i);
        uint32_t begin = 10 + 37 * i;
        regions[i] = {name, static_cast<int>(1 + i % 5), begin, begin + 20 + i % 13, kUserDescription};
    }
    // One name longer than a string record holds, as template-heavy code has.
    std::string long_name = "void solver::detail::kernel_dispatch<";
    while (long_name.size() < 390) long_name += "solver::tensor<double, 3ul, solver::layout::strided>, ";
    // The loop stops at 415 characters, so this cuts and never pads. With the three characters
    // added below the name has 401 bytes, which takes a string record and one continuation.
    long_name.resize(398);
    long_name += ">()";
    // It names the last region the events use that is not an epoch region.
    uint32_t last = event_region_end(count) - 1;
    // When the count ends inside the epoch range, the long name goes to the last region below that
    // range, so no epoch region loses the name it was given.
    if (is_epoch_region(last)) last = epoch_region::kFirst - 1;
    regions[last].name = long_name;
    return regions;
}

std::vector<CallSiteDef> make_call_sites() {
    std::vector<CallSiteDef> sites;
    for (uint32_t j = 0; j < 16; ++j) {
        uint32_t target = region::kFirstUser + 7 * j;
        // Adding the width of the whole range moves a target inside it to the same distance past
        // its end, so the result is never an epoch region.
        if (is_epoch_region(target)) target += kEpochRegions;
        // Every third site has no caller, the next is called from main, the one after from a user
        // region: site 2 from region 22.
        int32_t caller = j % 3 == 0 ? -1 : static_cast<int32_t>(j % 3 == 1 ? region::kMain : region::kFirstUser + j);
        sites.push_back({static_cast<int>(1 + j % 5), 100 + 17 * j, target, caller});
    }
    return sites;
}

// Communicators in their canonical order; a process defines those it is a
// member of, in an order of its own.
enum CommKind { kWorld = 0, kWorldDup = 1, kGroup = 2, kParity = 3, kCommKinds = 4 };
// Windows in their canonical order and the communicator each lies on.
enum WindowKind { kFenceWindowA = 0, kGroupWindow = 1, kFenceWindowB = 2, kWindowKinds = 3 };
// Indexed by WindowKind, so the entries must follow that enum. Both fence windows lie on the world
// communicator, which is why make_view keeps their relative order fixed.
constexpr CommKind kWindowComm[kWindowKinds] = {kWorld, kGroup, kWorld};

// What all processes have in common. main fills it once, before the loop over the ranks, and every
// later step takes it as const. Ids and indices in it are canonical; ProcessView translates them
// into the local ids of a process.
struct RunShape {
    uint32_t processes = 0;
    uint32_t nodes = 0;
    // Byte order of every file of the run, handed to the writers and to each Composer.
    uint8_t flag = kLittleEndianFlag;
    uint32_t metrics = 0;
    std::vector<RegionDef> regions;
    std::vector<std::string> shared_texts;  // the canonical texts every process defines (see TextIndex)
    std::vector<CallSiteDef> call_sites = make_call_sites();
    size_t vector_bytes = 0;  // length of every member bit vector
};

// Integer division rounds down to the first rank of the group: rank 6 gives 4.
uint32_t group_begin(uint32_t rank) { return rank / kGroupSize * kGroupSize; }
// Of 10 processes, ranks 8 and 9 form the last group: the smaller of 4 and 10 - 8 is 2.
uint32_t group_size(const RunShape& shape, uint32_t rank) {
    uint32_t begin = group_begin(rank);
    return std::min(kGroupSize, shape.processes - begin);
}

// Sets bit r % 8 of byte r / 8 for each member r, so rank 9 is bit 1 of byte 1. Members are world
// ranks. The group and parity communicators depend on the rank asked for, which must belong to the
// communicator; the two world ones are the same for all.
std::vector<uint8_t> members_of(const RunShape& shape, CommKind kind, uint32_t rank) {
    std::vector<uint8_t> bits(shape.vector_bytes, 0);
    auto set = [&](uint32_t r) { bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8)); };
    switch (kind) {
        case kWorld:
        case kWorldDup:
            for (uint32_t r = 0; r < shape.processes; ++r) set(r);
            break;
        case kGroup:
            for (uint32_t r = group_begin(rank); r < group_begin(rank) + group_size(shape, rank); ++r) set(r);
            break;
        // All ranks that are even, or all that are odd, like the given one: rank 5 gives 1, 3, 5
        // and so on.
        case kParity:
            for (uint32_t r = rank % 2; r < shape.processes; r += 2) set(r);
            break;
        default: break;
    }
    return bits;
}

// The per-process view of the definitions: local ids of every definition.
struct ProcessView {
    // Each kind of reordered definition is held as two tables that undo each other: an order, from
    // local id to canonical index, which the writing of the definitions follows, and its inverse,
    // which turns a canonical reference into the local id to store. A change to one has to be made
    // in the other.
    uint32_t rank;
    std::vector<uint32_t> text_order;            // local string id -> canonical text index
    std::vector<uint32_t> string_of;             // canonical text index -> local string id
    std::string node_text, process_text;         // the texts of this process's own node and process
    uint32_t comm_local[kCommKinds];             // local communicator id of each kind
    CommKind comm_order[kCommKinds];             // kinds in the order of definition
    uint32_t window_local[kWindowKinds];
    WindowKind window_order[kWindowKinds];
    uint32_t file_local[std::size(kFileNames)];
    uint32_t file_order[std::size(kFileNames)];
    // Indexed by kind, not by local id; go through comm_order to get from one to the other.
    std::vector<uint8_t> members[kCommKinds];  // member bit vector of each kind
};

// Canonical texts: shared ones first, then those of this process.
struct TextIndex {
    // Positions in the canonical list of texts. node and process have to stay behind all shared
    // texts, because make_shared_texts takes the position of node as the length of the shared
    // list.
    uint32_t machine, thread, first_file, first_description, first_region, first_metric_name, first_metric_text, node,
        process, count;
};

// Numbers the texts one after the other. With 200 regions and 2 metrics the files start at 2,
// descriptions at 8, regions at 11, metric names at 211 and metric texts at 213; node is 215,
// process 216 and the count 217. The region table and the metric count must be set before, or all
// later positions shift.
TextIndex text_index(const RunShape& shape) {
    TextIndex t{};
    uint32_t n = 0;
    t.machine = n++;
    t.thread = n++;
    t.first_file = n;
    n += std::size(kFileNames);
    t.first_description = n;
    n += std::size(kDescriptions);
    t.first_region = n;
    n += static_cast<uint32_t>(shape.regions.size());
    t.first_metric_name = n;
    n += shape.metrics;
    t.first_metric_text = n;
    n += shape.metrics;
    t.node = n++;
    t.process = n++;
    t.count = n;
    return t;
}

// The texts before TextIndex::node, the same in every process.
std::vector<std::string> make_shared_texts(const RunShape& shape) {
    // The list ends before the node text; what is specific to a process is kept in its
    // ProcessView.
    TextIndex t = text_index(shape);
    std::vector<std::string> texts(t.node);
    texts[t.machine] = "synthetic cluster";
    texts[t.thread] = "thread 0";
    for (uint32_t i = 0; i < std::size(kFileNames); ++i) texts[t.first_file + i] = kFileNames[i];
    for (uint32_t i = 0; i < std::size(kDescriptions); ++i) texts[t.first_description + i] = kDescriptions[i];
    for (uint32_t i = 0; i < shape.regions.size(); ++i) texts[t.first_region + i] = shape.regions[i].name;
    for (uint32_t i = 0; i < shape.metrics; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "counter_%u", i);
        texts[t.first_metric_name + i] = name;
        std::snprintf(name, sizeof name, "synthetic counter %u (events)", i);
        texts[t.first_metric_text + i] = name;
    }
    return texts;
}

// The node and process texts have indices past the end of shared_texts, so they must be picked out
// before it is indexed.
const std::string& text_of(const RunShape& shape, const ProcessView& view, uint32_t canonical) {
    TextIndex t = text_index(shape);
    if (canonical == t.node) return view.node_text;
    if (canonical == t.process) return view.process_text;
    return shape.shared_texts[canonical];
}

// Derives the local numbering of one process from its rank alone. The orders differ between ranks
// on purpose, so that equal definitions carry different local ids in different files, while the
// events still refer to the same things.
ProcessView make_view(const RunShape& shape, uint32_t rank) {
    ProcessView view;
    view.rank = rank;
    TextIndex t = text_index(shape);
    char name[64];
    // Rank 9, with 8 processes to a node, is on "node00001".
    std::snprintf(name, sizeof name, "node%05u", rank / kProcessesPerNode);
    view.node_text = name;
    std::snprintf(name, sizeof name, "rank %u", rank);
    view.process_text = name;

    // The same texts, in an order that differs between processes.
    std::vector<uint32_t> order(t.count);
    for (uint32_t i = 0; i < t.count; ++i) order[i] = i;
    // Ranks divisible by 3 keep the canonical order, the next ones reverse it and the others
    // rotate it by an amount that grows with the rank. Rank 2 with 217 texts rotates by 14, so its
    // local string 0 is text 14.
    if (rank % 3 == 1) {
        std::reverse(order.begin(), order.end());
    } else if (rank % 3 == 2) {
        std::rotate(order.begin(), order.begin() + (rank * 7) % t.count, order.end());
    }
    view.string_of.resize(t.count);
    // Builds the inverse table, and has to run before order is moved into the view.
    for (uint32_t local = 0; local < t.count; ++local) view.string_of[order[local]] = local;
    view.text_order = std::move(order);

    // Communicators: a rank-dependent order, in which communicators of equal
    // membership keep their canonical order among themselves (the merge
    // matches those by their order of definition).
    static const CommKind orders[3][kCommKinds] = {{kWorld, kWorldDup, kGroup, kParity},
                                                    {kParity, kWorld, kGroup, kWorldDup},
                                                    {kGroup, kParity, kWorld, kWorldDup}};
    const CommKind* chosen = rank == 0 ? orders[0] : orders[rank % 3];
    for (int k = 0; k < kCommKinds; ++k) view.members[k] = members_of(shape, static_cast<CommKind>(k), rank);
    const auto& vectors = view.members;
    CommKind slots[kCommKinds];
    std::copy(chosen, chosen + kCommKinds, slots);
    // Swaps two entries of equal membership that stand against their canonical order. In a run of
    // 4 processes the group has the same members as the world: rank 1 starts with parity, world,
    // group, duplicate and ends with parity, world, duplicate, group.
    for (int a = 0; a < kCommKinds; ++a)
        for (int b = a + 1; b < kCommKinds; ++b)
            if (vectors[slots[a]] == vectors[slots[b]] && slots[a] > slots[b]) std::swap(slots[a], slots[b]);
    for (uint32_t local = 0; local < kCommKinds; ++local) {
        view.comm_order[local] = slots[local];
        view.comm_local[slots[local]] = local;
    }

    // Windows: the two on the world communicator always in the same order.
    static const WindowKind window_orders[2][kWindowKinds] = {{kFenceWindowA, kFenceWindowB, kGroupWindow},
                                                              {kGroupWindow, kFenceWindowA, kFenceWindowB}};
    // Odd ranks define the group window first, even ranks last; fence window A precedes B in both.
    const WindowKind* wchosen = window_orders[rank % 2];
    for (uint32_t local = 0; local < kWindowKinds; ++local) {
        view.window_order[local] = wchosen[local];
        view.window_local[wchosen[local]] = local;
    }

    for (uint32_t i = 0; i < std::size(kFileNames); ++i) {
        // Odd ranks list the files backwards: of the 6 files, their local id 0 is canonical file
        // 5.
        uint32_t canonical = rank % 2 ? static_cast<uint32_t>(std::size(kFileNames)) - 1 - i : i;
        view.file_order[i] = canonical;
        view.file_local[canonical] = i;
    }
    return view;
}

// ---- Composing records ----

struct Composer {
    // Builds one record at a time in a buffer that is used again for the next: start sets the type
    // and empties the body, the field methods append in the byte order of the file, write hands
    // the record over. Nothing here checks the space left in the body, so callers must keep their
    // records within its size.
    TraceRecord record;
    uint8_t flag;
    uint32_t length = 0;

    explicit Composer(uint8_t byte_order) : flag(byte_order) { record.byte_order = byte_order; }
    void start(uint8_t type) {
        record.type = type;
        length = 0;
    }
    void u32(uint32_t value) {
        store_u32(record.body + length, value, flag);
        length += 4;
    }
    // Keeps the bit pattern, so -1 for "none" is stored as 0xffffffff.
    void i32(int32_t value) { u32(static_cast<uint32_t>(value)); }
    void f64(double value) {
        store_f64(record.body + length, value, flag);
        length += 8;
    }
    void u64(uint64_t value) {
        // memcpy below takes the bytes as they lie in memory, so a value for a file of the other
        // byte order is swapped first.
        if (needs_swap(flag)) value = __builtin_bswap64(value);
        std::memcpy(record.body + length, &value, 8);
        length += 8;
    }
    void u8(uint8_t value) { record.body[length++] = value; }
    void bytes(const void* data, size_t count) {
        std::memcpy(record.body + length, data, count);
        length += static_cast<uint32_t>(count);
    }
    void write(TraceWriter& writer) {
        // The running length reaches the record here and nowhere else; a record is complete once
        // this is done.
        record.length = static_cast<uint16_t>(length);
        write_record(writer, record);
    }
};

// Clock of one process: local time = the time a merge corrects back to the
// common clock, from the clock offset records this process carries.
struct Clock {
    // All three at 0 describe a clock that needs no correction, which is what make_clock returns
    // when no offset records are asked for.
    double ltime0 = 0, offset0 = 0, slope = 0;  // correction: t + offset0 + (t - ltime0) * slope
    std::vector<std::pair<double, double>> records;

    // The correction above solved for t. With offset0 = 0.001 and no slope, the common time 2
    // becomes 1.999 locally, and correcting that gives 2 again. Offsets and drifts are tiny, so
    // the divisor stays close to 1.
    double local(double true_time) const { return (true_time - offset0 + ltime0 * slope) / (1.0 + slope); }
};

// Chooses the error of one process's clock and the records that describe it. Both must lie on the
// same line: the event times are distorted with the line, and the merge corrects them with what it
// reads from the records.
Clock make_clock(const GenOptions& options, uint32_t rank, double duration) {
    Clock clock;
    if (options.clock_offsets == 0) return clock;
    // Hashed from seed and rank directly instead of drawn from a generator, so asking for clock
    // offsets does not change the random choices of the events.
    uint64_t bits = mix64(options.seed * 0x100000001b3ull + rank);
    // The remainder runs from 0 to 2000, which makes -1000 to 1000 microseconds.
    double offset = (static_cast<double>(bits % 2001) - 1000.0) * 1e-6;            // within a millisecond
    // Taken from other bits of the same hash; 0 to 200 becomes -1e-6 to 1e-6.
    double drift = (static_cast<double>((bits >> 20) % 201) - 100.0) * 1e-8;        // within a microsecond per second
    if (options.clock_offsets == 1) {
        // With one record, the merge takes (1.0, 0.0) as the second point.
        clock.records.push_back({0.0, offset});
        clock.ltime0 = 0.0;
        clock.offset0 = offset;
        // Slope of the line from (0, offset) to (1, 0): an offset of 0.0005 gives -0.0005.
        clock.slope = (0.0 - offset) / (1.0 - 0.0);
        return clock;
    }
    // At least two records are wanted here, so the divisor is not 0. The lower limit of one second
    // keeps the records of a short run apart: three of them lie at 1, 1.5 and 2 seconds.
    double span = std::max(duration, 1.0) / (options.clock_offsets - 1);
    clock.ltime0 = kStartTime;
    clock.offset0 = offset;
    clock.slope = drift;
    for (uint32_t i = 0; i < options.clock_offsets; ++i) {
        double l = kStartTime + i * span;
        // The same line that ltime0, offset0 and slope describe, evaluated at l.
        clock.records.push_back({l, offset + drift * (l - kStartTime)});
    }
    return clock;
}

// Writes all definitions of one process with its local ids. Strings come first because most later
// records name them; files come before the regions and call sites in them, and communicators
// before the windows on them. With --no-definitions it is called on the event-trace file's writer
// instead of a separate one.
void write_definitions(TraceWriter& writer, const RunShape& shape, const ProcessView& view,
                       const Clock& clock) {
    Composer c(shape.flag);
    TextIndex t = text_index(shape);
    const uint32_t rank = view.rank;
    // Translates a canonical text index into the string id this process gave it; references to
    // texts must go through it.
    auto str = [&](uint32_t canonical) { return view.string_of[canonical]; };

    // Strings, the long ones with continuation records.
    for (uint32_t local = 0; local < view.text_order.size(); ++local) {
        const std::string& text = text_of(shape, view, view.text_order[local]);
        size_t lead = std::min<size_t>(text.size(), 250);
        size_t rest = text.size() - lead;
        // Continuation pieces of up to 254 bytes, each ended by a NUL.
        uint32_t pieces = rest == 0 ? 0 : static_cast<uint32_t>(rest / 254 + 1);
        // The body holds the 4-byte id, the piece count and at most 250 bytes of text, 255 in all,
        // the most that a one-byte length can express.
        c.start(record_type::kString);
        c.u32(local);
        c.u8(static_cast<uint8_t>(pieces));
        c.bytes(text.data(), lead);
        // A text shorter than 250 bytes is ended by a NUL; one that fills the record has no room
        // left for it.
        if (lead < 250) c.u8(0);
        c.write(writer);
        // The 401-byte name leaves 151 bytes for one piece. When exactly 254 bytes are left, the
        // count is 2 and the second piece holds just its NUL, so a long text does not end with a
        // completely filled piece.
        for (size_t done = lead; pieces > 0; --pieces) {
            size_t piece = std::min<size_t>(text.size() - done, 254);
            c.start(record_type::kStringContinuation);
            c.bytes(text.data() + done, piece);
            c.u8(0);
            c.write(writer);
            done += piece;
        }
    }

    // The system tree.
    const uint32_t node = rank / kProcessesPerNode;
    c.start(record_type::kMachine);
    c.u32(0);
    c.u32(shape.nodes);
    c.u32(str(t.machine));
    c.write(writer);
    c.start(record_type::kNode);
    c.u32(node);
    c.u32(0);
    c.u32(kProcessesPerNode);
    c.u32(str(t.node));
    c.write(writer);
    c.start(record_type::kProcess);
    c.u32(rank);
    c.u32(str(t.process));
    c.write(writer);
    c.start(record_type::kThread);
    c.u32(0);
    c.u32(rank);
    c.u32(str(t.thread));
    c.write(writer);

    // Source files, regions (the same order everywhere), call sites.
    for (uint32_t local = 0; local < std::size(kFileNames); ++local) {
        c.start(record_type::kFile);
        c.u32(local);
        c.u32(str(t.first_file + view.file_order[local]));
        c.write(writer);
    }
    for (uint32_t id = 0; id < shape.regions.size(); ++id) {
        const RegionDef& def = shape.regions[id];
        c.start(record_type::kRegion);
        c.u32(id);
        c.u32(str(t.first_region + id));
        // Region ids are the same in every process but file ids are not, so the file goes through
        // file_local; -1 stays as it is.
        c.i32(def.file < 0 ? -1 : static_cast<int32_t>(view.file_local[def.file]));
        c.u32(def.begin);
        c.u32(def.end);
        c.u32(str(t.first_description + def.description));
        c.write(writer);
    }
    for (uint32_t id = 0; id < shape.call_sites.size(); ++id) {
        const CallSiteDef& def = shape.call_sites[id];
        c.start(record_type::kCallSite);
        c.u32(id);
        // The file needs the local id, while the region ids written below are stored untranslated,
        // being equal in all processes.
        c.u32(view.file_local[def.file]);
        c.u32(def.line);
        c.u32(def.region);
        c.i32(def.region2);
        c.write(writer);
    }
    for (uint32_t id = 0; id < shape.metrics; ++id) {
        c.start(record_type::kMetric);
        c.u32(id);
        c.u32(str(t.first_metric_name + id));
        c.u32(str(t.first_metric_text + id));
        c.u32(1);  // accumulating counter
        c.write(writer);
    }

    // Communicators, with their member bit vectors split over continuation
    // records, then the windows on them.
    for (uint32_t local = 0; local < kCommKinds; ++local) {
        // Walks the local ids in ascending order and looks up the kind behind each, since the bit
        // vectors are stored by kind.
        const std::vector<uint8_t>& bits = view.members[view.comm_order[local]];
        write_comm_record(writer, local, 0, static_cast<uint32_t>(bits.size()), bits.data());
    }
    for (uint32_t local = 0; local < kWindowKinds; ++local) {
        c.start(record_type::kWindow);
        c.u32(local);
        // Goes from the local window id to its kind, to the kind of communicator it lies on, and
        // to that communicator's local id. For rank 1 of 8 processes, window 0 is the group window
        // and its communicator has the local id 2.
        c.u32(view.comm_local[kWindowComm[view.window_order[local]]]);
        c.write(writer);
    }

    // Data attached to the world communicator and to this process's location,
    // the latter ahead of the location record it names.
    c.start(record_type::kCommScoped);
    c.u32(view.comm_local[kWorld]);
    c.u32(0);
    c.u32(0x5eed);
    c.write(writer);
    c.start(record_type::kLocationScoped);
    c.u32(view.comm_local[kWorld]);
    c.u32(0);
    c.u32(rank);
    c.write(writer);
    c.start(record_type::kLocation);
    // Each process has a single location, numbered 0 in its own file. EventWriter::begin puts the
    // same 0 into the location field of the events.
    c.u32(0);
    c.u32(0);
    c.u32(node);
    c.u32(rank);
    c.u32(0);
    c.write(writer);

    // The list is empty without --clock-offsets, and no such record is written then.
    for (const auto& [local_time, offset] : clock.records) {
        c.start(record_type::kClockOffset);
        c.f64(local_time);
        c.f64(offset);
        c.write(writer);
    }
}

// ---- Events ----

enum class Step : uint8_t { Compute, Nested, CallSite, PointToPoint, Collective, Fence, PostStart, Single };

// Number of records write_step writes for each step. StepSequence takes it off the budget and
// start_slot sizes the slot with it, so a change in write_step must be matched here; otherwise the
// event total is wrong and events can run past their slot.
uint32_t step_events(Step step) {
    switch (step) {
        case Step::Compute: return 2;
        case Step::Nested: return 4;
        case Step::CallSite: return 2;
        case Step::PointToPoint: return 6;
        case Step::Collective: return 3;
        // Six regions of three events each: a fence, four transfers and the closing fence.
        case Step::Fence: return 18;
        // Post, start and three transfers make 15 events, complete has 4 and wait 3.
        case Step::PostStart: return 22;
        case Step::Single: return 1;
    }
    return 1;
}

// The choices of one step that every process shares.
struct StepPlan {
    Step step;
    uint32_t stretch;    // slot length in event spacings per event
    uint32_t distance;   // point-to-point shift
    // When false, the ranks at the edges have no partner on one side, which is recorded as -1.
    bool periodic;
    uint32_t comm_kind;  // communicator of a collective or a point-to-point step
    // Index into the table of regions in write_step, from 0 to 4.
    uint32_t collective;
    uint32_t window;     // fence window
    uint32_t tag;
};

// Chooses the steps of the run from the seed alone, so that every process
// walks the same sequence.
class StepSequence {
public:
    // No rank enters here. If processes drew different sequences, sends would find no receive, and
    // collectives and fences would not line up.
    StepSequence(uint64_t seed, uint32_t processes, uint64_t budget)
        : random_(seed ^ 0x7476785f67656eull), processes_(processes), budget_(budget) {}
    bool next(StepPlan& plan) {
        if (budget_ == 0) return false;
        uint32_t roll = random_.below(100);
        // Of 100 rolls, 42 give a compute step, 14 a nested one, 5 a call site, 14 point-to-point,
        // 12 a collective, 7 a fence and 6 a post-start step.
        Step step = roll < 42   ? Step::Compute
                    : roll < 56 ? Step::Nested
                    : roll < 61 ? Step::CallSite
                    : roll < 75 ? Step::PointToPoint
                    : roll < 87 ? Step::Collective
                    : roll < 94 ? Step::Fence
                                : Step::PostStart;
        // A step that does not fit is replaced by a smaller one, so the budget is used up exactly.
        // With 5 events left, a fence step of 18 turns into a compute step of 2; a last single
        // event becomes Step::Single.
        if (step_events(step) > budget_) step = budget_ >= 2 ? Step::Compute : Step::Single;
        budget_ -= step_events(step);
        plan.step = step;
        // Compute and nested steps last up to 6 spacings per event, the others up to 2, so time in
        // user code varies the most.
        plan.stretch = 1 + random_.below(step == Step::Compute || step == Step::Nested ? 6 : 2);
        // From 1 to the process count less 1, so with several processes nobody sends to itself; 0
        // for a single process.
        plan.distance = processes_ > 1 ? 1 + random_.below(processes_ - 1) : 0;
        plan.periodic = random_.below(4) != 0;
        // Drawn whether or not the step uses it. Like the choices around it, it advances the
        // generator equally in all processes.
        plan.comm_kind = random_.below(kCommKinds);
        plan.collective = random_.below(5);
        plan.window = random_.below(2) ? kFenceWindowA : kFenceWindowB;
        plan.tag = random_.below(1000);
        return true;
    }

private:
    Random random_;
    uint32_t processes_;
    uint64_t budget_;
};

// Turns the calls of write_step into event records with times. start_slot opens a stretch of
// common time, and each begin takes the next sub-interval of it. A record is made by begin, then
// the fields in file order, with metrics at the place its type has them, then end. Local ids come
// from the view, times pass through the clock.
class EventWriter {
public:
    // Writer, shape, view and clock are kept as references and must outlive this object. The
    // generator is seeded with the rank mixed in, so times, user regions and sizes differ between
    // processes while the sequence of steps does not.
    EventWriter(TraceWriter& writer, const GenOptions& options, const RunShape& shape, const ProcessView& view,
                const Clock& clock)
        : writer_(writer),
          shape_(shape),
          view_(view),
          clock_(clock),
          random_(mix64(options.seed) ^ (0x51ed27ull * (view.rank + 1))),
          c_(shape.flag),
          with_location_(!options.no_locations),
          user_end_(event_region_end(static_cast<uint32_t>(shape.regions.size()))),
          counters_(shape.metrics, 0) {}

    // Event `index` of the current slot, at a random point of its sub-interval.
    void begin(uint8_t type) {
        // The point lies between a tenth and nine tenths of the sub-interval, so times rise from
        // event to event and stay clear of the neighbours in other processes too. In a slot at 1.0
        // with a spacing of 1 microsecond, event 2 with a draw of 0.5 happens at 1.0000025.
        double at = slot_start_ + (slot_index_ + 0.1 + 0.8 * random_.unit()) * slot_spacing_;
        ++slot_index_;
        c_.start(type);
        // The location stands in front of the time. Leaving it out moves every later field by 4
        // bytes, which a reader has to know from the file's first record.
        if (with_location_) c_.u32(0);
        c_.f64(clock_.local(at));
    }
    // Each counter grows by 500 to 4499 at every use and never falls, in keeping with its
    // definition as an accumulating one.
    void metrics() {
        for (uint64_t& counter : counters_) {
            counter += 500 + random_.below(4000);
            c_.u64(counter);
        }
    }
    void end() {
        c_.write(writer_);
        ++written_;
    }
    // The next slot starts where this one ends, computed from the planned events instead of the
    // times drawn. Six events with a stretch of 2 take 12 microseconds in every process, so the
    // slots stay aligned.
    void start_slot(uint32_t events, uint32_t stretch) {
        slot_start_ = next_slot_;
        slot_spacing_ = kEventSpacing * stretch;
        slot_index_ = 0;
        next_slot_ = slot_start_ + events * slot_spacing_;
    }

    void enter(uint32_t region_id) {
        begin(record_type::kEnter);
        c_.u32(region_id);
        metrics();
        end();
    }
    // The record names no region; it ends the innermost open one, so enters and exits must nest
    // properly.
    void exit() {
        begin(record_type::kExit);
        end();
    }
    // Opens a region through its call site; it carries no metric values and is closed by an
    // ordinary exit.
    void call_site_enter(uint32_t site) {
        begin(record_type::kCallSiteEnter);
        c_.u32(site);
        end();
    }
    // The partner is signed because a rank at the edge of a non-periodic shift has none and
    // records -1.
    void point_to_point(uint8_t type, int32_t partner, CommKind comm, uint32_t tag, uint32_t bytes) {
        begin(type);
        c_.i32(partner);
        c_.u32(view_.comm_local[comm]);
        c_.u32(tag);
        c_.u32(bytes);
        end();
    }
    // With its location field this record takes 28 bytes plus 8 per metric: 252 at the limit of 28
    // metrics. One metric more would need 260, beyond what a one-byte length can hold.
    void collective(int32_t root, CommKind comm, uint32_t bytes) {
        begin(record_type::kCollective);
        metrics();
        c_.i32(root);
        c_.u32(view_.comm_local[comm]);
        c_.u32(bytes);
        c_.u32(bytes);
        end();
    }
    void transfer(uint8_t type, uint32_t partner, WindowKind window, uint32_t bytes) {
        begin(type);
        c_.u32(partner);
        c_.u32(view_.window_local[window]);
        c_.u32(bytes);
        end();
    }
    void partner_sync(uint32_t partner, WindowKind window) {
        begin(record_type::kPartnerSync);
        c_.u32(partner);
        c_.u32(view_.window_local[window]);
        end();
    }
    // The metric values stand before the window here, whereas an enter event has them after its
    // region id.
    void window_exit(WindowKind window, CommKind comm, bool synchronising) {
        begin(record_type::kWindowExit);
        metrics();
        c_.u32(view_.window_local[window]);
        c_.u32(view_.comm_local[comm]);
        c_.u8(synchronising ? 1 : 0);
        end();
    }
    // A region around one event: enter, the event, exit.
    template <typename Body>
    void in_region(uint32_t region_id, Body body) {
        // The enter and the exit count as events of the step as well: a body of one event makes
        // three, and the empty body of a compute step leaves two.
        enter(region_id);
        body();
        exit();
    }

    // Draws again until the id is outside the epoch range. The number of draws can differ between
    // processes, which does no harm because this generator is not the one that chooses the steps.
    uint32_t user_region() {
        for (;;) {
            uint32_t id = region::kFirstUser + random_.below(user_end_ - region::kFirstUser);
            if (!is_epoch_region(id)) return id;
        }
    }
    // A power of two from 8 to 16384.
    uint32_t bytes() { return 8u << random_.below(12); }
    uint32_t call_site() { return random_.below(static_cast<uint32_t>(shape_.call_sites.size())); }
    uint64_t written() const { return written_; }

private:
    TraceWriter& writer_;
    const RunShape& shape_;
    const ProcessView& view_;
    const Clock& clock_;
    Random random_;
    Composer c_;
    bool with_location_;
    uint32_t user_end_;
    std::vector<uint64_t> counters_;
    double next_slot_ = kStartTime;
    double slot_start_ = kStartTime;
    double slot_spacing_ = kEventSpacing;
    uint32_t slot_index_ = 0;
    uint64_t written_ = 0;
};

// Writes one step for one process. What has to agree between processes comes from the plan or is
// computed from the rank; what may differ is drawn from the writer. The slot is opened first, for
// exactly the events that follow.
void write_step(EventWriter& out, const RunShape& shape, const StepPlan& plan, uint32_t rank) {
    const uint32_t n = shape.processes;
    out.start_slot(step_events(plan.step), plan.stretch);
    switch (plan.step) {
        case Step::Compute: out.in_region(out.user_region(), [] {}); break;
        case Step::Nested:
            out.enter(out.user_region());
            out.enter(out.user_region());
            out.exit();
            out.exit();
            break;
        case Step::CallSite: {
            out.call_site_enter(out.call_site());
            out.exit();
            break;
        }
        case Step::PointToPoint: {
            // Even kinds use the world communicator, odd ones its duplicate; the group and parity
            // communicators are not used here.
            const CommKind comm = plan.comm_kind % 2 ? kWorldDup : kWorld;
            const uint32_t d = plan.distance;
            int32_t to, from;
            if (plan.periodic || n == 1) {
                // The shift wraps around: of 10 processes with a distance of 3, rank 1 sends to 4
                // and receives from 8, and rank 8 in turn sends to 1. A single process has
                // distance 0 and is its own partner.
                to = static_cast<int32_t>((rank + d) % n);
                from = static_cast<int32_t>((rank + n - d % n) % n);
            } else {
                // Without wrapping, rank 8 of 10 has nobody 3 ranks above it and rank 1 nobody 3
                // below, so they record -1. Both sides use the same test, so each send to a real
                // rank has its receive.
                to = rank + d < n ? static_cast<int32_t>(rank + d) : -1;
                from = rank >= d ? static_cast<int32_t>(rank - d) : -1;
            }
            uint32_t size = out.bytes();
            out.in_region(region::kSend, [&] { out.point_to_point(record_type::kMessageSend, to, comm, plan.tag, size); });
            // The receive is event 4 of the slot and the send event 1. In common time each message
            // is thus sent before it is received, whichever ranks take part.
            out.in_region(region::kRecv,
                          [&] { out.point_to_point(record_type::kMessageReceive, from, comm, plan.tag, size); });
            break;
        }
        case Step::Collective: {
            const CommKind comm = static_cast<CommKind>(plan.comm_kind);
            static const uint32_t regions[] = {region::kAllreduce, region::kBcast, region::kBarrier, region::kReduce,
                                               region::kAlltoall};
            // Positions 1 and 3 of the table, MPI_Bcast and MPI_Reduce, have a root; the others
            // keep -1.
            const bool rooted = plan.collective == 1 || plan.collective == 3;
            int32_t root = -1;
            if (rooted) {
                // The root is the lowest world rank in the communicator, so all members name the
                // same one: rank 6 names 4 in its group, rank 5 names 1 in its parity
                // communicator.
                root = comm == kGroup    ? static_cast<int32_t>(group_begin(rank))
                       : comm == kParity ? static_cast<int32_t>(rank % 2)
                                         : 0;
            }
            // A barrier moves no data.
            uint32_t size = plan.collective == 2 ? 0 : out.bytes();
            out.in_region(regions[plan.collective], [&] { out.collective(root, comm, size); });
            break;
        }
        case Step::Fence: {
            // Fence epochs: every transfer lies between two fences of all
            // processes on the world communicator.
            const WindowKind window = static_cast<WindowKind>(plan.window);
            out.in_region(epoch_region::kFence, [&] { out.window_exit(window, kWorld, true); });
            // The partners are taken modulo the process count, so in small runs they may be the
            // process itself: with two processes the get below goes to its own rank.
            out.in_region(region::kPut, [&] { out.transfer(record_type::kPut, (rank + 1) % n, window, out.bytes()); });
            out.in_region(region::kPut,
                          [&] { out.transfer(record_type::kPut, (rank + n - 1) % n, window, out.bytes()); });
            out.in_region(region::kGet, [&] { out.transfer(record_type::kGet, (rank + 2) % n, window, out.bytes()); });
            out.in_region(region::kPut, [&] { out.transfer(record_type::kLocalTransfer, rank, window, out.bytes()); });
            // This window exit is event 16 of the slot and the last transfer event 13, so no
            // process closes the epoch before another has made its transfers.
            out.in_region(epoch_region::kFence, [&] { out.window_exit(window, kWorld, true); });
            break;
        }
        case Step::PostStart: {
            // Every member of a group exposes its group window to the group
            // and accesses the group's windows: post, start, transfers,
            // complete (releasing the transfers to one partner), wait.
            const uint32_t begin = group_begin(rank), size = group_size(shape, rank);
            // Neighbours in a ring inside the group: rank 7 of the group 4 to 7 has next 4 and
            // prev 6. In a group of two both are the other member, in a group of one the process
            // itself.
            const uint32_t next = begin + (rank - begin + 1) % size;
            const uint32_t prev = begin + (rank - begin + size - 1) % size;
            // Opening an epoch is recorded as not synchronising; the exits of complete and wait,
            // which close it, are.
            out.in_region(epoch_region::kExposureOpen, [&] { out.window_exit(kGroupWindow, kGroup, false); });
            out.in_region(epoch_region::kAccessOpen, [&] { out.window_exit(kGroupWindow, kGroup, false); });
            out.in_region(region::kPut, [&] { out.transfer(record_type::kPut, next, kGroupWindow, out.bytes()); });
            out.in_region(region::kPut, [&] { out.transfer(record_type::kPut, prev, kGroupWindow, out.bytes()); });
            out.in_region(region::kPut,
                          [&] { out.transfer(record_type::kLocalTransfer, rank, kGroupWindow, out.bytes()); });
            // Written out by hand because two events lie inside the region. The partner sync has
            // to come before the window exit that closes the access epoch.
            out.enter(epoch_region::kAccessClose2);
            out.partner_sync(next, kGroupWindow);
            out.window_exit(kGroupWindow, kGroup, true);
            out.exit();
            out.in_region(epoch_region::kExposureClose2, [&] { out.window_exit(kGroupWindow, kGroup, true); });
            break;
        }
        // One record without a region of its own around it, inside main; it fills a budget of a
        // single event.
        case Step::Single: out.collective(-1, kWorld, 0); break;
    }
}

// Writes exactly the number of events asked for: the enter of main, the steps with two events
// fewer, and the exit of main. A total of 1 leaves main open. after_first runs between the first
// event and the second and may write other records to the same file.
void write_events(EventWriter& out, const GenOptions& options, const RunShape& shape, uint32_t rank,
                  const std::function<void()>& after_first) {
    const uint64_t total = options.events;
    // after_first is not called in this case; main then writes any definitions ahead of the
    // events.
    if (total == 0) return;
    out.start_slot(1, 1);
    out.enter(region::kMain);
    after_first();
    if (total == 1) return;
    StepSequence steps(options.seed, shape.processes, total - 2);
    StepPlan plan;
    while (steps.next(plan)) write_step(out, shape, plan, rank);
    out.start_slot(1, 1);
    out.exit();
}

}  // namespace

namespace {

// Existing directories are no error, and a failure ends the program with the system's reason.
void make_parent_directories(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A prefix without a directory part puts the files into the current directory, which needs no
    // creating.
    if (parent.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) tool_error(kProgram, "cannot create directory '%s': %s", parent.c_str(), error.message().c_str());
}

std::unique_ptr<TraceWriter> create_output(const std::string& path, uint8_t flag) {
    // Tried once here, so that a failure can be reported with its reason.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) tool_error(kProgram, "cannot create '%s': %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    // The file now exists and is empty, whatever it held before; the writer opens it anew by its
    // name.
    std::unique_ptr<TraceWriter> writer = open_writer(path, flag);
    if (!writer) tool_error(kProgram, "cannot create '%s'", path.c_str());
    return writer;
}

// tvx_merge's clean-up removes the internal directories right under the
// kivo_ archive directory; files that lie deeper (a prefix that goes on past
// the archive directory) leave their directories behind after a merge.
void warn_of_deeper_archive_files(const std::string& prefix) {
    const std::string archive = archive_path_of(prefix);
    if (archive.empty()) return;
    auto directory = [](const std::string& path) {
        // Spellings of the same directory have to compare equal: "kivo_a/." and "./kivo_a/" both
        // become "kivo_a". The size test keeps the root "/" from being emptied.
        std::string normal = std::filesystem::path(path).lexically_normal().string();
        while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
        return normal;
    };
    // The prefix ends with the archive directory itself, where the clean-up reaches.
    if (directory(prefix) == directory(archive)) return;
    std::fprintf(stderr,
                 "%s: warning: the files go under '%s/DFX' and '%s/TVX', but a merge's clean-up removes only "
                 "'%s/DFX' and '%s/TVX' and leaves these directories behind; a prefix that ends with the archive "
                 "directory, such as '%s', avoids that\n",
                 kProgram, prefix.c_str(), prefix.c_str(), archive.c_str(), archive.c_str(), archive.c_str());
}

}  // namespace

// Sets up what all processes share, then writes the files one process at a time, so that one file
// is open at any moment and memory does not add up over the ranks.
int main(int argc, char** argv) {
    const GenOptions options = parse_options(argc, argv);
    warn_of_deeper_archive_files(options.prefix);
    RunShape shape;
    shape.processes = options.processes;
    // Rounded up, so 10 processes need 2 nodes.
    shape.nodes = (options.processes + kProcessesPerNode - 1) / kProcessesPerNode;
    shape.flag = options.big_endian ? kBigEndianFlag : kLittleEndianFlag;
    shape.metrics = options.metrics;
    shape.regions = make_regions(options.regions);
    // Needs the regions and the metric count of shape, so it has to follow the lines that set
    // them.
    shape.shared_texts = make_shared_texts(shape);
    // One bit per process, rounded up to whole bytes: 10 processes take 2.
    shape.vector_bytes = (options.processes + 7) / 8;
    // A rough run length, for spreading the clock offset records over it.
    const double duration = static_cast<double>(options.events) * kEventSpacing * 3.0;

    uint64_t total_bytes = 0, files = 0;
    for (uint32_t rank = 0; rank < options.processes; ++rank) {
        const ProcessView view = make_view(shape, rank);
        const Clock clock = make_clock(options, rank, duration);
        if (!options.no_definitions) {
            std::string path = process_file_name(kDefinitionsFile, options.prefix, rank);
            // The files of all ranks lie in the same directory, so creating it for the first is
            // enough.
            if (rank == 0) make_parent_directories(path);
            std::unique_ptr<TraceWriter> writer = create_output(path, shape.flag);
            write_definitions(*writer, shape, view, clock);
            // Read before closing, because close_writer takes the writer over.
            total_bytes += writer_position(*writer);
            close_writer(std::move(writer));
            ++files;
        }
        std::string path = process_file_name(kEventTraceFile, options.prefix, rank);
        if (rank == 0) make_parent_directories(path);
        std::unique_ptr<TraceWriter> writer = create_output(path, shape.flag);
        // Without definitions files the definitions open the event-trace
        // file, except that a location-less file must begin with its first
        // event for the merge to recognise it.
        const bool definitions_here = options.no_definitions;
        const bool after_first = definitions_here && options.no_locations && options.events > 0;
        if (definitions_here && !after_first) write_definitions(*writer, shape, view, clock);
        // Holds references to the view and the clock of this round and to the writer, so a new one
        // is made for each rank.
        EventWriter out(*writer, options, shape, view, clock);
        // Called once, when the enter of main is complete, so the definitions land between the
        // first event and the second in a file whose events have no locations.
        write_events(out, options, shape, rank, [&] {
            if (after_first) write_definitions(*writer, shape, view, clock);
        });
        total_bytes += writer_position(*writer);
        // The event writer still refers to the closed writer from here on; nothing may be written
        // through it any more.
        close_writer(std::move(writer));
        ++files;
    }
    if (options.verbose)
        std::printf("%s: wrote %u processes x %" PRIu64 " events: %" PRIu64 " files, %" PRIu64 " bytes under %s\n",
                    kProgram, options.processes, options.events, files, total_bytes, options.prefix.c_str());
    return 0;
}
