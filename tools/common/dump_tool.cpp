/*
 * Implements the command-line tool that lists, summarises or checks trace files. `parse_options`
 * settles one mode, and `run_tvx_dump` opens the file and calls the function for that mode.
 * Listing and summary first need `load_names`, which reads the definitions, rewinds the file if it
 * had to read it, and sets the metric count on which the decoding of events depends. `run_list`
 * and `run_check` pass the records in file order through `classify`, whose `Continuations` state
 * tells a new record from a piece of an earlier one. Per-process files and whole runs are checked
 * by `check_process_files` and `check_run`, and only reported here.
 */
#include "tools/common/dump_tool.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "record_io/byte_order.hpp"
#include "record_io/trace_reader.hpp"
#include "record_io/trace_record.hpp"
#include "record_io/record_catalogue.hpp"
#include "environment/messages.hpp"
#include "environment/task_pool.hpp"
#include "tools/common/definitions_index.hpp"
#include "tools/common/run_check.hpp"
#include "tools/common/tool_cli.hpp"
#include "tools/common/trace_input.hpp"

namespace {

constexpr char kProgram[] = "tvx_dump";

// Check covers merged and per-process files alike; `run_tvx_dump` picks the checker by the kind of
// the opened file.
enum class Mode { List, Summary, Check, CheckRun };

struct Options {
    Mode mode = Mode::List;
    // The three select flags are separate from their values because 0 is a valid location and a
    // valid time.
    bool select_location = false;
    uint32_t location = 0;
    bool select_from = false;
    double from = 0;
    bool select_to = false;
    double to = 0;
    int metrics = -1;  // the definitions' metric count unless given
    std::string definitions;  // the definitions file of a per-process event file, if given
    unsigned processes = 0;   // --check-run: the number of processes
    std::string path;         // the file, or with --check-run the prefix

    // True as soon as one filter is given; `run_list` then leaves out definition records and
    // continuation pieces.
    bool selects() const { return select_location || select_from || select_to; }
};

void print_help() {
    std::printf(
        "Usage: %s [OPTION]... FILE\n"
        "  or:  %s --check-run N PREFIX\n"
        "Show the records of the TRAVEX trace file FILE: its header, then one line per\n"
        "record with its index, file offset, type, body length and decoded fields\n"
        "(bytes outside the known layouts in hex). Ids are shown with what the\n"
        "definitions give them: names in quotes, locations as process/thread.\n"
        "FILE may be a merged trace or a per-process definitions or event file; the\n"
        "definitions of a per-process event file come from the definitions file\n"
        "beside it (run.3.dfx for run.3.tvx, kivo_run/DFX/00003 for\n"
        "kivo_run/TVX/00003), else from the event file itself.\n"
        "\n"
        "  --location N   list only the events of location N\n"
        "  --from T       list only the events at time T or later\n"
        "  --to T         list only the events at time T or earlier\n"
        "                 (with any of these three, definition records are not listed)\n"
        "  --definitions DFX  take the definitions of a per-process event file from DFX\n"
        "  --metrics M    take M as the metric count instead of the number of distinct\n"
        "                 metric ids in the definitions' metric records\n"
        "  --summary      count the records per type, compare the NUM_EVENT record with\n"
        "                 the events present and show the range of event timestamps\n"
        "  --check        verify a merged trace: one NUM_EVENT record equal to the number\n"
        "                 of events, one end-of-definitions record before the first\n"
        "                 event, every id of an event defined in the definition section,\n"
        "                 timestamps non-decreasing; exit status 1 names the first fault.\n"
        "                 A per-process definitions or event file is checked as the\n"
        "                 merge reads it (see --check-run), every fault named\n"
        "  --check-run N PREFIX  check the N processes' files under PREFIX as the merge\n"
        "                 reads them (plain run.<p>.dfx/.tvx or kivo_ archive layout):\n"
        "                 every file present (a missing definitions file is a warning),\n"
        "                 byte orders agreeing, every record whole, event timestamps in\n"
        "                 order, every id an event uses defined; names every fault\n"
        "  --help         display this help and exit\n"
        "  --version      output version information and exit\n"
        "\n"
        "The metric count places the fields behind metric values; unless --metrics is\n"
        "given it is the number of distinct metric ids in the definitions. An event\n"
        "file whose first record is a region enter without location field is decoded\n"
        "as such. On a merged trace, --to stops reading at the first event past it.\n"
        "\n"
        "Exit status: 0 on success, 1 for a usage error, a file that cannot be read,\n"
        "or a trace that fails --check or --check-run.\n",
        kProgram, kProgram);
}

// Reads the arguments in one loop and tests combinations only afterwards, so the order of options
// does not matter. The code behind each `usage_error` call relies on that call not returning.
Options parse_options(int argc, char** argv) {
    Options options;
    bool have_path = false;
    bool have_mode = false;
    auto set_mode = [&](Mode mode) {
        // Giving the same mode twice is accepted; only two different modes clash.
        if (have_mode && options.mode != mode)
            usage_error(kProgram, "--summary, --check and --check-run exclude each other");
        options.mode = mode;
        have_mode = true;
    };
    ArgWalker args(kProgram, argc, argv);
    while (args.next()) {
        if (!args.is_option()) {
            if (have_path) usage_error(kProgram, "extra operand '%s'", args.operand());
            options.path = args.operand();
            have_path = true;
            continue;
        }
        if (standard_option(args, kProgram, print_help)) continue;
        const std::string& name = args.name();
        if (name == "--summary") {
            args.no_value();
            set_mode(Mode::Summary);
        } else if (name == "--check") {
            args.no_value();
            set_mode(Mode::Check);
        } else if (name == "--check-run") {
            const char* text = args.value();
            uint64_t processes = 0;
            // The limit keeps the later cast to unsigned lossless, and 0 is refused because a run
            // needs at least one process.
            if (!parse_unsigned(text, UINT32_MAX, processes) || processes == 0)
                usage_error(kProgram, "invalid process count '%s': a whole number from 1 to 4294967295 expected",
                            text);
            set_mode(Mode::CheckRun);
            options.processes = static_cast<unsigned>(processes);
        } else if (name == "--definitions") {
            options.definitions = args.value();
        } else if (name == "--location") {
            const char* text = args.value();
            uint64_t location = 0;
            if (!parse_unsigned(text, UINT32_MAX, location))
                usage_error(kProgram, "invalid location '%s': a location id from 0 to 4294967295 expected", text);
            options.select_location = true;
            options.location = static_cast<uint32_t>(location);
        } else if (name == "--metrics") {
            const char* text = args.value();
            uint64_t metrics = 0;
            // 255 is the largest count that fits the 8 bits in which the index also gives its own
            // count, see `num_metrics`.
            if (!parse_unsigned(text, 255, metrics))
                usage_error(kProgram, "invalid metric count '%s': a whole number from 0 to 255 expected", text);
            // 0 is a real choice here and differs from -1, which leaves the count to the
            // definitions.
            options.metrics = static_cast<int>(metrics);
        } else if (name == "--from" || name == "--to") {
            const char* text = args.value();
            double time = 0;
            if (!parse_finite_double(text, time))
                usage_error(kProgram, "invalid time '%s' for %s: a number expected", text, name.c_str());
            if (name == "--from") {
                options.select_from = true;
                options.from = time;
            } else {
                options.select_to = true;
                options.to = time;
            }
        } else {
            usage_error(kProgram, "unrecognized option '%s'", args.operand());
        }
    }
    if (!have_path) usage_error(kProgram, options.mode == Mode::CheckRun ? "missing prefix operand" : "missing file operand");
    if (options.mode == Mode::CheckRun && (options.metrics >= 0 || !options.definitions.empty()))
        usage_error(kProgram, "--check-run takes the metric count and definitions from the run itself");
    if (options.selects() && options.mode != Mode::List)
        usage_error(kProgram, "--location, --from and --to select records to list; they do not go with --%s",
                    options.mode == Mode::Summary ? "summary" : options.mode == Mode::Check ? "check" : "check-run");
    // Equal bounds are allowed: --from 2 --to 2 selects the events at exactly time 2.
    if (options.select_from && options.select_to && options.from > options.to)
        usage_error(kProgram, "empty time window: --from %g is later than --to %g", options.from, options.to);
    return options;
}

// A flag with neither known value is still described, because the header shows the raw number
// beside this text.
const char* byte_order_text(uint8_t flag) {
    if (flag == kLittleEndianFlag) return "little-endian";
    if (flag == kBigEndianFlag) return "big-endian";
    return "read as little-endian";
}

const char* type_name_or_dash(uint8_t type) {
    const char* name = record_type_name(type);
    return name ? name : "-";
}

// The definitions that ids are named from, and where they came from.
struct Names {
    DefinitionsIndex index;
    std::string source;  // path of the file they were read from
    bool merged = false;  // ids are global; partners are locations
};

void print_header(const TraceInput& input, const char* path, const Names& names) {
    const TraceReader& reader = *input.reader;
    std::printf("file: %s\n", path);
    std::printf("kind: %s\n", trace_kind_name(input.kind));
    // `load_names` sets `source` to the path itself when the ids are named from the file being
    // shown, so equal strings mean the same file.
    std::printf("definitions: %s\n", names.source == path ? "this file" : names.source.c_str());
    std::printf("magic: \"TRAVEX\\0\"\n");
    std::printf("version: %u.%u\n", reader.major_version, reader.minor_version);
    std::printf("byte order: %u (%s)\n", reader.byte_order, byte_order_text(reader.byte_order));
    std::printf("metrics: %u\n", input.context.num_metrics);
    std::printf("event location fields: %s\n", input.context.locations_present ? "present" : "absent");
}

// ---- Field values ----

uint32_t u32_at(const TraceRecord& record, uint32_t offset) { return load_u32(record.body + offset, record.byte_order); }
// Reads in the record's own byte order and does not test the length; callers make sure that offset
// + 8 lies within the body.
double f64_at(const TraceRecord& record, uint32_t offset) { return load_f64(record.body + offset, record.byte_order); }
// Borrows the 8-byte load of `load_f64` for its byte order handling and takes back the bit pattern
// unchanged. Little-endian bytes 05 00 00 00 00 00 00 00 give the integer 5, not a converted
// floating-point value.
uint64_t u64_at(const TraceRecord& record, uint32_t offset) {
    return std::bit_cast<uint64_t>(load_f64(record.body + offset, record.byte_order));
}

// Returns the first field of the kind, or nullptr if the layout has none. The pointer leads into
// `decoded`, which must outlive its use.
const DecodedField* find_field(const DecodedRecord& decoded, FieldKind kind) {
    for (uint32_t i = 0; i < decoded.field_count; ++i)
        if (decoded.fields[i].layout->kind == kind) return &decoded.fields[i];
    return nullptr;
}

// Prints up to the first NUL or the given length. Everything outside printable ASCII becomes \x
// and two hex digits, so a newline shows as \x0a and cannot break the one line per record.
void print_text(const uint8_t* bytes, uint32_t length) {
    std::putchar('"');
    for (uint32_t i = 0; i < length && bytes[i] != 0; ++i) {
        uint8_t c = bytes[i];
        if (c == '"' || c == '\\') std::printf("\\%c", c);
        else if (c >= 0x20 && c < 0x7f) std::putchar(c);
        else std::printf("\\x%02x", c);
    }
    std::putchar('"');
}

void print_hex(const uint8_t* bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) std::printf("%02x", bytes[i]);
}

// Members as ranks, bit i of the bytes standing for rank base + i; runs of
// ranks are shown as ranges.
void print_members(const uint8_t* bytes, uint32_t length, uint64_t base) {
    // Walks the bits from rank `base` upward and prints each run of set bits once. The byte 0x2e
    // has bits 1, 2, 3 and 5 set, which gives {1-3,5} with base 0 and {17-19,21} with base 16. No
    // set bit gives {}.
    std::putchar('{');
    bool first = true;
    uint64_t bits = 8ull * length;
    uint64_t i = 0;
    while (i < bits) {
        if (!(bytes[i / 8] >> (i % 8) & 1)) {
            ++i;
            continue;
        }
        // `j` moves to the last set bit of the run that starts at `i`; the bound keeps it from
        // reading past the last byte.
        uint64_t j = i;
        while (j + 1 < bits && (bytes[(j + 1) / 8] >> ((j + 1) % 8) & 1)) ++j;
        std::printf(first ? "" : ",");
        first = false;
        if (j == i) std::printf("%" PRIu64, base + i);
        else std::printf("%" PRIu64 "-%" PRIu64, base + i, base + j);
        i = j + 1;
    }
    std::putchar('}');
}

// ---- Records that continue an earlier one ----

struct Continuations {
    // String continuation pieces still due, and the string they belong to.
    uint32_t string_left = 0;
    // Stays at the announced number while `string_left` falls, so that a listing can show
    // "continuation 2/3".
    uint32_t string_total = 0;
    uint32_t string_id = 0;
    // Member bytes of a communicator still due in MPI_COMM_CNT records.
    uint64_t comm_left = 0;
    // `classify` sets this for a new communicator; `run_list` moves it on after printing a piece.
    uint64_t comm_base = 0;  // rank of the first bit still due
    uint32_t comm_id = 0;
    // Index and offset of the communicator record, kept so that a fault found later can point back
    // to it.
    uint64_t comm_record_index = 0;
    uint64_t comm_record_offset = 0;
};

// The two piece roles mark bodies that are raw continuation bytes and must not be decoded as
// fields. CommPieceMissing marks a record that stands where a communicator piece was due and is
// decoded on its own.
enum class Role { Plain, StringPiece, CommPiece, CommPieceMissing };

// Decides whether the record continues an earlier one and updates the state.
// For a communicator continuation, `taken` receives the member bytes it
// contributes.
Role classify(Continuations& state, const TraceRecord& record, const DecodeContext& context, uint64_t index,
              uint64_t offset, uint32_t& taken) {
    taken = 0;
    // String pieces are taken by number alone, whatever type they carry, because the leading
    // record says how many follow.
    if (state.string_left > 0) {
        --state.string_left;
        return Role::StringPiece;
    }
    Role role = Role::Plain;
    if (state.comm_left > 0) {
        if (record.type == record_type::kCommContinuation) {
            // The last piece may be longer than what is still due; only the due bytes count as
            // members, and `run_list` shows the others as rest.
            taken = static_cast<uint32_t>(state.comm_left < record.length ? state.comm_left : record.length);
            state.comm_left -= taken;
            return Role::CommPiece;
        }
        // The continuation is missing; the record itself is taken as it is.
        state.comm_left = 0;
        // No return here: this record may itself open a string or a communicator, and its
        // continuations must then be tracked.
        role = Role::CommPieceMissing;
    }
    // Five bytes are the least that hold the id and, at offset 4, the number of pieces.
    if (record.type == record_type::kString && record.length >= 5) {
        state.string_left = state.string_total = record.body[4];
        state.string_id = u32_at(record, 0);
    } else if (record.type == record_type::kCommunicator) {
        DecodedRecord decoded = decode_record(record, context);
        const DecodedField* members = find_field(decoded, FieldKind::Members);
        // The flag byte sits between the id and n, which moves n from offset 4 to 5.
        uint32_t n_offset = context.has_comm_flag ? 5 : 4;
        if (members && record.length >= n_offset + 4) {
            uint64_t n = u32_at(record, n_offset);
            // For n = 300 and 246 member bytes in this record, 54 bytes stay due and the first of
            // them starts at rank 8 * 246 = 1968. If the record holds all n bytes, `comm_left` is
            // 0 and no piece is expected.
            uint64_t here = n < members->width ? n : members->width;
            state.comm_left = n - here;
            state.comm_base = 8 * here;
            state.comm_id = u32_at(record, 0);
            state.comm_record_index = index;
            state.comm_record_offset = offset;
        }
    }
    return role;
}

// ---- Names ----

void print_string(const std::string& text) {
    print_text(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// " \"text\"" for a defined string; nothing for -1 or an undefined one.
bool print_name_of(const DefinitionsIndex& index, uint32_t string_id) {
    // The result tells the caller whether anything was printed, so that it can put "(not defined)"
    // or a bare number in its place.
    const std::string* text = index.name(string_id);
    if (!text) return false;
    std::putchar(' ');
    print_string(*text);
    return true;
}

// Gives the process number with its name, if it has one, and the thread by number, as in (process
// 3 "solver"/thread 0).
void print_location(const DefinitionsIndex& index, uint32_t id) {
    const DefinitionsIndex::Location* location = index.location(id);
    if (!location) {
        std::printf(" (not defined)");
        return;
    }
    std::printf(" (process %" PRIu32, location->process);
    if (const DefinitionsIndex::Process* process = index.process(location->process)) print_name_of(index, process->name);
    std::printf("/thread %" PRIu32 ")", location->thread);
}

// What the definitions give an id field, after its number: a name in quotes,
// a location as process/thread, or "(not defined)".
void print_meaning(const Names& names, IdSpace space, uint32_t id) {
    const DefinitionsIndex& index = names.index;
    // Works for any definition type with a `name` field. A missing definition is reported, while a
    // definition whose name has no text prints nothing more than its id.
    auto named = [&](const auto* definition) {
        if (!definition) std::printf(" (not defined)");
        else print_name_of(index, definition->name);
    };
    switch (space) {
        case IdSpace::String:
            if (id != kNoId && !print_name_of(index, id)) std::printf(" (not defined)");
            break;
        case IdSpace::Machine: named(index.machine(id)); break;
        case IdSpace::Node: named(index.node(id)); break;
        case IdSpace::Process: named(index.process(id)); break;
        case IdSpace::File:
            if (id != kNoId) named(index.file(id));
            break;
        case IdSpace::Region:
            if (id != kNoId) named(index.region(id));  // -1: no second region
            break;
        case IdSpace::Metric: named(index.metric(id)); break;
        case IdSpace::CallSite:
            // A complete call site reads like "solve" at "main.c":42. Each part may be missing on
            // its own: an unknown region leaves out the name, and an unknown file or file name
            // falls back to the file id.
            if (const DefinitionsIndex::CallSite* site = index.call_site(id)) {
                if (const DefinitionsIndex::Region* region = index.region(site->region)) print_name_of(index, region->name);
                std::printf(" at");
                const DefinitionsIndex::File* file = index.file(site->file);
                if (!file || !print_name_of(index, file->name)) std::printf(" file %" PRId32, static_cast<int32_t>(site->file));
                std::printf(":%" PRIu32, site->line);
            } else {
                std::printf(" (not defined)");
            }
            break;
        case IdSpace::Location: print_location(index, id); break;
        case IdSpace::PartnerOrNone:
        case IdSpace::Partner:
            // In a per-process file a partner is a process number.
            if (names.merged && !(space == IdSpace::PartnerOrNone && id == kNoId)) print_location(index, id);
            break;
        case IdSpace::Comm:
            // Counts the set bits, not the bytes, so it gives the processes that belong to the
            // communicator.
            if (const DefinitionsIndex::Communicator* comm = index.communicator(id))
                std::printf(" (%zu members)", comm->member_count());
            else
                std::printf(" (not defined)");
            break;
        case IdSpace::Window:
            if (const DefinitionsIndex::Window* window = index.window(id))
                std::printf(" (communicator %" PRId32 ")", static_cast<int32_t>(window->comm));
            else
                std::printf(" (not defined)");
            break;
        // Fields of these two spaces show their number only.
        case IdSpace::Scoped:
        case IdSpace::None: break;
    }
}

// ---- Listing ----

void print_fields(const TraceRecord& record, const DecodedRecord& decoded, const DecodeContext& context,
                  const Names& names) {
    // Prints the fields in layout order as name=value, then whatever bytes the layout does not
    // cover, so that no byte behind the decoded part goes unseen.
    for (uint32_t i = 0; i < decoded.field_count; ++i) {
        const DecodedField& field = decoded.fields[i];
        const FieldLayout& layout = *field.layout;
        // With a metric count of 0 the field is left out instead of being shown as an empty list.
        if (layout.kind == FieldKind::Metrics && field.width == 0) continue;
        std::printf(" %s=", layout.name);
        switch (layout.kind) {
            case FieldKind::EventLocation:
            case FieldKind::Id: {
                const uint32_t id = u32_at(record, field.offset);
                // Ids are printed as signed numbers, so 0xffffffff appears as -1, the value for
                // "none".
                std::printf("%" PRId32, static_cast<int32_t>(id));
                // The id a definition introduces is not named again.
                if (!(i == 0 && decoded.layout->defines != IdSpace::None)) print_meaning(names, layout.space, id);
                break;
            }
            case FieldKind::Count: std::printf("%" PRIu32, u32_at(record, field.offset)); break;
            case FieldKind::Time:
            case FieldKind::Double: std::printf("%.9f", f64_at(record, field.offset)); break;
            case FieldKind::Byte:
            case FieldKind::CommFlag: std::printf("%u", record.body[field.offset]); break;
            case FieldKind::Text: print_text(record.body + field.offset, field.width); break;
            case FieldKind::Metrics:
                std::putchar('[');
                // Each metric value takes 8 bytes and is printed as an unsigned integer.
                for (uint32_t k = 0; k < context.num_metrics; ++k)
                    std::printf(k ? ",%" PRIu64 : "%" PRIu64, u64_at(record, field.offset + 8 * k));
                std::putchar(']');
                break;
            case FieldKind::Members: {
                if (record.type != record_type::kCommunicator) {
                    print_members(record.body + field.offset, field.width, 0);
                    break;
                }
                uint32_t n_offset = context.has_comm_flag ? 5 : 4;
                uint64_t n = record.length >= n_offset + 4 ? u32_at(record, n_offset) : 0;
                // The body may hold more bytes than n asks for. With n = 2 and a field of 4 bytes,
                // the first two are shown as ranks and the other two in hex as rest.
                uint32_t width = static_cast<uint32_t>(n < field.width ? n : field.width);
                print_members(record.body + field.offset, width, 0);
                if (width < field.width) {
                    std::printf(" rest=");
                    print_hex(record.body + field.offset + width, field.width - width);
                }
                break;
            }
        }
    }
    if (decoded.end < record.length) {
        std::printf(" rest=");
        print_hex(record.body + decoded.end, record.length - decoded.end);
    }
    if (decoded.short_body) std::printf(" (body too short for its layout)");
}

// Applies the filters together: an event must pass each one that is set. An event too short to
// hold the field a filter needs is not selected.
bool event_selected(const Options& options, const TraceRecord& record, const DecodeContext& context) {
    if (!is_event(record)) return false;
    if (options.select_location) {
        if (!context.locations_present || record.length < 4) return false;
        if (u32_at(record, 0) != options.location) return false;
    }
    if (options.select_from || options.select_to) {
        // The time's place depends on whether events carry a location field, so it is taken from
        // the context.
        uint32_t at = time_offset(context);
        if (record.length < at + 8) return false;
        double time = f64_at(record, at);
        // Written as a negated comparison so that a timestamp that is not a number fails it and
        // the event is left out.
        if (options.select_from && !(time >= options.from)) return false;
        if (options.select_to && !(time <= options.to)) return false;
    }
    return true;
}

int run_list(const Options& options, TraceInput& input, const Names& names) {
    // Refused up front, since no event could match and an empty listing would look like a valid
    // answer.
    if (options.select_location && !input.context.locations_present)
        tool_error(kProgram, "'%s' holds events without location fields; --location cannot select among them",
                   options.path.c_str());
    print_header(input, options.path.c_str(), names);
    std::printf("\n");
    // A merged trace is ordered by time: nothing after an event past --to is listed.
    const bool stop_after_to = options.select_to && input.kind == TraceKind::Merged;
    TraceReader& reader = *input.reader;
    const DecodeContext& context = input.context;
    Continuations state;
    TraceRecord record;
    uint64_t index = 0;
    CompleteRecords complete;
    for (; read_record(reader, record); ++index) {
        complete.add(reader, record);
        // This and the piece number below are taken before `classify` changes the state. With 3
        // pieces announced and 3 left, the record at hand is piece 3 - 3 + 1 = 1.
        uint64_t base_before = state.comm_base;
        uint32_t string_piece = state.string_total - state.string_left + 1;
        uint32_t taken = 0;
        Role role = classify(state, record, context, index, reader.record_offset, taken);
        // Only a plain record may end the listing, because the bytes of a continuation piece could
        // be mistaken for a time. The return skips the test for trailing bytes, as the rest of the
        // file has not been read.
        if (stop_after_to && role == Role::Plain && is_event(record) && record.length >= time_offset(context) + 8 &&
            f64_at(record, time_offset(context)) > options.to)
            return 0;
        bool selected = options.selects() ? (role == Role::Plain && event_selected(options, record, context)) : true;
        // The loop still advances `index`, so the number shown is the record's place in the file,
        // not in the listing.
        if (!selected) continue;
        std::printf("#%" PRIu64 " @%" PRIu64 " type %u %s len %u:", index, reader.record_offset, record.type,
                    type_name_or_dash(record.type), record.length);
        if (role == Role::StringPiece) {
            std::printf(" continuation %u/%u of string %" PRId32 " text=", string_piece, state.string_total,
                        static_cast<int32_t>(state.string_id));
            print_text(record.body, record.length);
        } else if (role == Role::CommPiece) {
            std::printf(" continuation of communicator %" PRId32 " members=", static_cast<int32_t>(state.comm_id));
            print_members(record.body, taken, base_before);
            // Each byte stands for 8 ranks: after a piece of 54 bytes that began at rank 1968, the
            // next one begins at 2400.
            state.comm_base += 8ull * taken;
            if (taken < record.length) {
                std::printf(" rest=");
                print_hex(record.body + taken, record.length - taken);
            }
        } else {
            if (role == Role::CommPieceMissing)
                std::printf(" (communicator %" PRId32 " still lacks member bytes)", static_cast<int32_t>(state.comm_id));
            DecodedRecord decoded = decode_record(record, context);
            // A type without a known layout has its whole body shown in hex.
            if (decoded.layout) {
                print_fields(record, decoded, context, names);
            } else if (record.length > 0) {
                std::printf(" body=");
                print_hex(record.body, record.length);
            }
        }
        std::putchar('\n');
    }
    const uint64_t end = complete.end;
    // Bytes behind the last whole record are noted in the listing itself before they are raised as
    // an error.
    if (input.file_size > end) {
        std::printf("@%" PRIu64 ": %" PRIu64 " bytes that do not form a complete record\n", end, input.file_size - end);
        cut_record_error(kProgram, options.path, end, input.file_size);
    }
    return 0;
}

// ---- Summary ----

int run_summary(const Options& options, TraceInput& input, const Names& names) {
    // Needs `load_names` to have run, both for the header and because the metric count must be
    // settled. Records are counted by their type byte alone, so a continuation piece counts under
    // the type it carries.
    print_header(input, options.path.c_str(), names);
    TraceReader& reader = *input.reader;
    const uint32_t at = time_offset(input.context);
    uint64_t counts[256] = {};
    uint64_t records = 0, events = 0;
    std::vector<uint32_t> num_event_values;
    bool any_time = false;
    double min_time = 0, max_time = 0;
    uint64_t out_of_order = 0;
    bool have_last = false;
    double last_time = 0;
    CompleteRecords complete;
    TraceRecord record;
    while (read_record(reader, record)) {
        complete.add(reader, record);
        ++records;
        ++counts[record.type];
        // All values are collected, not just the first, so that a file with several NUM_EVENT
        // records shows how each compares.
        if (record.type == record_type::kNumEvent && record.length >= 4) num_event_values.push_back(u32_at(record, 0));
        if (!is_event(record)) continue;
        ++events;
        // An event too short to hold a time still counts as an event, but stays out of the time
        // range.
        if (record.length < at + 8) continue;
        double time = f64_at(record, at);
        // Comparisons with a value that is not a number are false, so as the first timestamp it
        // would stay as minimum and maximum for good.
        if (std::isnan(time)) continue;
        if (!any_time || time < min_time) min_time = time;
        if (!any_time || time > max_time) max_time = time;
        any_time = true;
        // Compares with the event just before, not with the latest time so far: the times 5, 3, 4
        // count once, for the 3.
        if (have_last && time < last_time) ++out_of_order;
        have_last = true;
        last_time = time;
    }
    std::printf("\nrecords: %" PRIu64 " (%" PRIu64 " definition records, %" PRIu64 " events)\n", records,
                records - events, events);
    std::printf("%6s  %-20s %12s\n", "type", "name", "count");
    for (int type = 0; type < 256; ++type)
        if (counts[type])
            std::printf("%6d  %-20s %12" PRIu64 "\n", type, type_name_or_dash(static_cast<uint8_t>(type)), counts[type]);
    if (num_event_values.empty()) {
        std::printf("NUM_EVENT: none (events present: %" PRIu64 ")\n", events);
    } else {
        for (uint32_t value : num_event_values)
            std::printf("NUM_EVENT: %" PRIu32 " (events present: %" PRIu64 ", %s)\n", value, events,
                        value == events ? "equal" : "DIFFERENT");
        if (num_event_values.size() > 1) std::printf("NUM_EVENT records: %zu\n", num_event_values.size());
    }
    if (any_time) std::printf("timestamps: %.9f .. %.9f\n", min_time, max_time);
    else std::printf("timestamps: none\n");
    if (out_of_order) std::printf("timestamps earlier than their predecessor: %" PRIu64 "\n", out_of_order);
    const uint64_t end = complete.end;
    if (input.file_size > end) {
        std::printf("trailing bytes: %" PRIu64 " at offset %" PRIu64 " (not a complete record)\n",
                    input.file_size - end, end);
        cut_record_error(kProgram, options.path, end, input.file_size);
    }
    return 0;
}

// ---- Check ----

// Ids of one kind of definition: dense ids in a byte table, others in a set.
class IdSet {
public:
    void add(uint32_t id) {
        if (id < kDenseLimit) {
            // Grows at least to twice the old size, so that ids in rising order do not cause a
            // resize each: a table of 1000 entries that meets id 1000 grows to 2000.
            if (id >= dense_.size()) dense_.resize(std::max<size_t>(id + 1, dense_.size() * 2), 0);
            dense_[id] = 1;
        } else {
            // Large ids go to the set, because one id near the 32-bit limit would otherwise need a
            // table of about 4 GB.
            sparse_.insert(id);
        }
    }
    bool has(uint32_t id) const {
        // An id behind the end of the table was not added, so the length test comes before the
        // access.
        if (id < kDenseLimit) return id < dense_.size() && dense_[id];
        return sparse_.count(id) != 0;
    }

private:
    // 16777216 ids; with the doubling in `add`, the table stays below 32 MiB.
    static constexpr uint32_t kDenseLimit = 1u << 24;
    std::vector<uint8_t> dense_;
    std::unordered_set<uint32_t> sparse_;
};

// What `run_check` has learned so far: the ids defined, the marker records seen with their offsets
// for later messages, and the times of the first and the latest event.
struct Checker {
    IdSet locations, regions, call_sites, comms, windows;
    uint64_t events = 0;
    uint64_t records = 0;
    bool seen_end_of_definitions = false;
    uint64_t end_of_definitions_offset = 0;
    bool seen_num_event = false;
    uint64_t num_event_offset = 0;
    uint32_t num_event_value = 0;
    bool have_time = false;
    double last_time = 0;
    double first_time = 0;

    // Maps the space of a field to the ids it must be found in. Partners share the set of
    // locations, because in a merged trace a partner is a location. nullptr means that ids of this
    // space are not checked.
    IdSet* set_for(IdSpace space) {
        switch (space) {
            case IdSpace::Location:
            case IdSpace::Partner:
            case IdSpace::PartnerOrNone: return &locations;
            case IdSpace::Region: return &regions;
            case IdSpace::CallSite: return &call_sites;
            case IdSpace::Comm: return &comms;
            case IdSpace::Window: return &windows;
            default: return nullptr;
        }
    }
};

// Ends the check of a merged trace: the head already printed, then the text
// and status 1.
[[noreturn]] void end_with_fault(const char* text) {
    std::printf("%s\n", text);
    tool_exit(1);
}

// Declared apart from its definition because GCC does not accept the format attribute on a
// function definition. The attribute has the compiler check the arguments from the sixth on
// against the format, which is the fifth.
[[noreturn]] void record_fault(const Options& options, uint64_t index, uint64_t offset, const TraceRecord& record,
                               const char* format, ...) __attribute__((format(printf, 5, 6)));

void record_fault(const Options& options, uint64_t index, uint64_t offset, const TraceRecord& record,
                  const char* format, ...) {
    std::printf("%s: FAULT at record %" PRIu64 " (offset %" PRIu64 ", type %u %s): ", options.path.c_str(), index,
                offset, record.type, type_name_or_dash(record.type));
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    end_with_fault(text);
}

[[noreturn]] void file_fault(const Options& options, const char* format, ...) __attribute__((format(printf, 2, 3)));

void file_fault(const Options& options, const char* format, ...) {
    std::printf("%s: FAULT: ", options.path.c_str());
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    end_with_fault(text);
}

// Checks in file order and ends the program at the first fault, so the code behind each fault call
// may assume that the tested condition holds. What can be judged only from the whole file comes
// after the loop.
int run_check(const Options& options, TraceInput& input) {
    TraceReader& reader = *input.reader;
    Checker check;
    Continuations state;
    TraceRecord record;
    uint64_t index = 0;
    CompleteRecords complete;
    for (; read_record(reader, record); ++index) {
        complete.add(reader, record);
        const uint64_t offset = reader.record_offset;
        ++check.records;
        uint32_t taken = 0;
        Role role = classify(state, record, input.context, index, offset, taken);
        if (role == Role::CommPieceMissing)
            record_fault(options, index, offset, record,
                         "communicator %" PRId32 " (record %" PRIu64 " at offset %" PRIu64
                         ") still lacks member bytes, but this record is no MPI_COMM_CNT record",
                         static_cast<int32_t>(state.comm_id), state.comm_record_index, state.comm_record_offset);

        if (!is_event(record)) {
            // Tested before the general rule below, which would also match and name the fault less
            // precisely.
            if (check.seen_end_of_definitions && record.type == record_type::kEndOfDefinitions)
                record_fault(options, index, offset, record,
                             "a second end-of-definitions record (the first is at offset %" PRIu64 ")",
                             check.end_of_definitions_offset);
            if (check.seen_end_of_definitions)
                record_fault(options, index, offset, record,
                             "definition record after the end-of-definitions record at offset %" PRIu64,
                             check.end_of_definitions_offset);
            // A continuation piece has no id of its own to note; it only had to lie before the end
            // of the definitions.
            if (role != Role::Plain) continue;
            if (record.type == record_type::kEndOfDefinitions) {
                check.seen_end_of_definitions = true;
                check.end_of_definitions_offset = offset;
                continue;
            }
            if (record.type == record_type::kNumEvent) {
                if (check.seen_num_event)
                    record_fault(options, index, offset, record,
                                 "a second NUM_EVENT record (the first is at offset %" PRIu64 ")",
                                 check.num_event_offset);
                // Must come before the value is read, as that takes 4 bytes of the body.
                if (record.length < 4)
                    record_fault(options, index, offset, record, "NUM_EVENT body of %u bytes, 4 expected",
                                 record.length);
                check.seen_num_event = true;
                check.num_event_offset = offset;
                check.num_event_value = u32_at(record, 0);
                continue;
            }
            const RecordLayout* layout = record_layout(record.type);
            if (layout && layout->defines != IdSpace::None) {
                if (record.length < 4)
                    record_fault(options, index, offset, record, "body of %u bytes holds no id", record.length);
                // Only ids that events can refer to here are kept; for other definitions `set_for`
                // gives nullptr and the id is passed over.
                if (IdSet* set = check.set_for(layout->defines)) set->add(u32_at(record, 0));
            }
            continue;
        }

        ++check.events;
        // Ids are looked up as events arrive, so the definitions must be complete by then; this
        // order is what makes a missing id a real fault.
        if (!check.seen_end_of_definitions)
            record_fault(options, index, offset, record, "event before the end-of-definitions record");
        DecodedRecord decoded = decode_record(record, input.context);
        // Ends the check before the loop below reads fields that a short body might not hold.
        if (decoded.short_body)
            record_fault(options, index, offset, record, "body of %u bytes is too short for the layout of its type",
                         record.length);
        for (uint32_t i = 0; i < decoded.field_count; ++i) {
            const DecodedField& field = decoded.fields[i];
            if (field.layout->kind == FieldKind::Time) {
                double time = f64_at(record, field.offset);
                // Must precede the order test: a value that is not a number is never earlier than
                // another and would slip through.
                if (std::isnan(time)) record_fault(options, index, offset, record, "timestamp is not a number");
                // Equal timestamps pass; only a step back is a fault.
                if (check.have_time && time < check.last_time)
                    record_fault(options, index, offset, record,
                                 "timestamp %.9f is earlier than the previous event's %.9f", time, check.last_time);
                if (!check.have_time) check.first_time = time;
                check.have_time = true;
                check.last_time = time;
                continue;
            }
            IdSet* set = check.set_for(field.layout->space);
            if (!set) continue;
            uint32_t id = u32_at(record, field.offset);
            // -1 stands for "no partner" in this space and needs no definition. In the plain
            // partner space it is looked up like any other id.
            if (field.layout->space == IdSpace::PartnerOrNone && id == UINT32_MAX) continue;
            if (!set->has(id))
                record_fault(options, index, offset, record, "%s %" PRId32 " is not defined",
                             id_space_name(field.layout->space), static_cast<int32_t>(id));
        }
    }
    const uint64_t end = complete.end;
    // Tested first, since a file cut off inside a record may also lack what the tests below look
    // for.
    if (input.file_size > end)
        file_fault(options, "the file ends inside a record: %" PRIu64 " bytes at offset %" PRIu64,
                   input.file_size - end, end);
    // Inside the loop a missing piece shows only when another record follows, so a communicator
    // left open by the last record is caught here.
    if (state.comm_left > 0)
        file_fault(options, "communicator %" PRId32 " at offset %" PRIu64 " lacks %" PRIu64
                            " member bytes at the end of the file",
                   static_cast<int32_t>(state.comm_id), state.comm_record_offset, state.comm_left);
    // Must come before the comparison of the counts, where an absent record would look like one
    // holding 0.
    if (!check.seen_num_event) file_fault(options, "no NUM_EVENT record");
    if (!check.seen_end_of_definitions) file_fault(options, "no end-of-definitions record");
    // The comparison is done in 64 bits, so a file with more events than 32 bits can count is
    // reported as different and does not wrap to a match.
    if (check.num_event_value != check.events)
        file_fault(options, "NUM_EVENT holds %" PRIu32 " but the file holds %" PRIu64 " events",
                   check.num_event_value, check.events);
    if (check.have_time)
        std::printf("%s: OK: %" PRIu64 " records, %" PRIu64 " events, timestamps %.9f .. %.9f\n",
                    options.path.c_str(), check.records, check.events, check.first_time, check.last_time);
    else
        std::printf("%s: OK: %" PRIu64 " records, no events\n", options.path.c_str(), check.records);
    return 0;
}

// ---- Per-process files and whole runs ----

// Prints every fault and the closing line; 1 if any fault (warnings aside).
int report_faults(const std::string& what, const std::vector<CheckFault>& faults, const CheckSummary& summary) {
    for (const CheckFault& fault : faults) std::printf("%s\n", format_fault(fault).c_str());
    // The faults left out are still part of the totals; this line tells the reader that the list
    // is not complete.
    if (summary.unshown > 0)
        std::printf("%s: %" PRIu64 " more faults not shown (each file shows its first %zu)\n", what.c_str(),
                    summary.unshown, kMaxKeptFaults);
    // Warnings are counted in the closing line but change neither the verdict nor the exit status.
    const char* verdict = summary.errors > 0 ? "FAULTS" : "OK";
    std::printf("%s: %s: %" PRIu64 " files, %" PRIu64 " records, %" PRIu64 " events, %" PRIu64 " faults, %" PRIu64
                " warnings\n",
                what.c_str(), verdict, summary.files, summary.records, summary.events, summary.errors,
                summary.warnings);
    return summary.errors > 0 ? 1 : 0;
}

// The definitions file that names the ids of a per-process event file: the
// one given, else the one beside it, else none (the event file's own).
std::string companion_definitions(const Options& options) {
    if (!options.definitions.empty()) {
        // A file named by the user must be usable, so this does not fall back to another one as
        // the search below does.
        open_trace_input(kProgram, options.definitions);  // ends with a clear error if unusable
        return options.definitions;
    }
    std::string beside;
    // An empty result is no error: it tells the callers to do without a companion. A file that is
    // absent, not readable or not opened as a trace is treated alike.
    if (!definitions_file_beside(options.path, beside) || ::access(beside.c_str(), R_OK) != 0) return "";
    std::unique_ptr<TraceReader> reader = open_reader(beside);
    if (!reader) return "";
    close_reader(std::move(reader));
    return beside;
}

// Passes the definitions path first and the event path second, with an empty string for the one
// that is absent: a definitions file is checked alone, and an event file goes with its companion
// if there is one.
int run_process_check(const Options& options, const TraceInput& input) {
    std::vector<CheckFault> faults;
    CheckSummary summary;
    if (input.kind == TraceKind::Definitions)
        summary = check_process_files(options.path, "", options.metrics, faults);
    else
        summary = check_process_files(companion_definitions(options), options.path, options.metrics, faults);
    return report_faults(options.path + " (" + trace_kind_name(input.kind) + ")", faults, summary);
}

int run_check_run(const Options& options) {
    std::vector<CheckFault> faults;
    TaskPool& pool = run_pool();
    CheckSummary summary;
    // An error raised while the run is checked arrives here as an exception and is turned into the
    // tool's usual message, so no partial report is printed.
    try {
        summary = check_run(options.processes, options.path, pool, faults);
    } catch (const DeferredError& error) {
        tool_error(kProgram, "%s", error.text.c_str());
    } catch (const std::bad_alloc&) {
        tool_error(kProgram, "not enough memory to check the files of %u processes", options.processes);
    }
    // The longest text, for 4294967295 processes, has 23 characters and fits easily.
    char what[64];
    std::snprintf(what, sizeof what, " (%u processes)", options.processes);
    return report_faults(options.path + what, faults, summary);
}

// Reads the definitions that name the file's ids and, unless --metrics is
// given, takes their metric count.
void load_names(const Options& options, TraceInput& input, Names& names) {
    // Decides how partner ids are shown later: as locations in a merged trace, as bare process
    // numbers otherwise.
    names.merged = input.kind == TraceKind::Merged;
    names.source = options.path;
    if (input.kind == TraceKind::Events) {
        std::string companion = companion_definitions(options);
        if (!companion.empty()) {
            TraceInput definitions = open_trace_input(kProgram, companion);
            // Read to the end of the file, because a separate definitions file has no events
            // behind an end marker to be spared.
            names.index.read(*definitions.reader, definitions.context.has_comm_flag, false);
            close_reader(std::move(definitions.reader));
            names.source = companion;
        }
    }
    // Still true when no companion was found, so an event file then names its ids from its own
    // records. A merged trace is read only up to its end-of-definitions record, which saves going
    // through the events.
    if (names.source == options.path) {
        names.index.read(*input.reader, input.context.has_comm_flag, input.kind == TraceKind::Merged);
        // The pass has moved the reader on; without the rewind a listing or summary would miss the
        // records already read.
        rewind_reader(*input.reader);
    }
    // Events decode wrongly with another count, as the fields behind the metric values shift by 8
    // bytes per metric. The count must therefore be set before the first event is decoded.
    if (options.metrics < 0) set_metric_count(input, names.index.num_metrics());
}

}  // namespace

int run_tvx_dump(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    int status = 0;
    // Handled before anything is opened, because the operand is then a prefix and not a file.
    if (options.mode == Mode::CheckRun) {
        status = run_check_run(options);
        std::fflush(stdout);
        return status;
    }
    if (!options.definitions.empty() && options.mode != Mode::List && options.mode != Mode::Check)
        usage_error(kProgram, "--definitions names the ids of a listing or checks an event file");
    TraceInput input = open_trace_input(kProgram, options.path, options.metrics);
    // The kind is known only once the file is open, so this test cannot be made with the other
    // option checks.
    if (!options.definitions.empty() && input.kind != TraceKind::Events)
        tool_error(kProgram, "'%s' is a %s; --definitions goes with a per-process event file", options.path.c_str(),
                   trace_kind_name(input.kind));
    Names names;
    switch (options.mode) {
        case Mode::List:
            load_names(options, input, names);
            status = run_list(options, input, names);
            break;
        case Mode::Summary:
            load_names(options, input, names);
            status = run_summary(options, input, names);
            break;
        case Mode::Check:
            // A merged trace stops at its first fault, while a per-process file gets its faults
            // collected and reported together.
            status = input.kind == TraceKind::Merged ? run_check(options, input) : run_process_check(options, input);
            break;
        // Already handled above; listed so that the switch names each mode.
        case Mode::CheckRun: break;
    }
    std::fflush(stdout);
    close_reader(std::move(input.reader));
    return status;
}
