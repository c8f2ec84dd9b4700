/*
 * Checks the trace files of one process or of a whole run and returns faults and counts. For each
 * process the definitions are read into an index, then every event is held against a plan for its
 * type: body length, timestamp order and ids that must exist. Metric count and location form are
 * known for the run only after all definitions are read, so check_run checks each process with its
 * own values first and repeats those that differ. It then compares the headers with process 0's
 * event file and joins the results in process order. Each task writes only to its own
 * ProcessCheck, so the checks need no lock.
 */
#include "tools/common/run_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "environment/configuration.hpp"
#include "environment/file_naming.hpp"
#include "environment/task_pool.hpp"
#include "record_io/record_catalogue.hpp"
#include "record_io/trace_reader.hpp"
#include "tools/common/definitions_index.hpp"
#include "tools/common/trace_input.hpp"

namespace {

constexpr size_t kEventBufferSize = 1 << 20;
constexpr size_t kDefinitionsBufferSize = 256 << 10;

// The faults of one file: the first kMaxKeptFaults are kept, the others
// counted.
class FileFaults {
public:
    // Path, list and summary are held by reference and must outlive this object. The limit on kept
    // faults counts per object, so each file starts with a fresh allowance even when several share
    // one list.
    FileFaults(const std::string& path, std::vector<CheckFault>& out, CheckSummary& summary)
        : path_(path), out_(out), summary_(summary) {}

    // The hidden this counts as the first argument in the attribute, hence 4 and 5 for the format
    // and its values.
    void record(uint64_t offset, uint8_t type, const char* format, ...) __attribute__((format(printf, 4, 5))) {
        va_list args;
        va_start(args, format);
        add(true, offset, type, false, format, args);
        va_end(args);
    }
    void file(bool warning, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        va_list args;
        va_start(args, format);
        add(false, 0, 0, warning, format, args);
        va_end(args);
    }
    // The index keeps only some of its faults but counts them all. The kept ones go through add;
    // the surplus raises both errors and unshown, so totals stay complete: 30 counted with 20 kept
    // adds 10 here. Messages are passed through "%s" because a percent sign in them must not act
    // as a format.
    void take(const DefinitionsIndex& index) {
        for (const RecordFault& f : index.faults()) {
            // Type 0: no record frame, the fault is the file's.
            if (f.type == 0) file(false, "%s", f.what.c_str());
            else record(f.offset, f.type, "%s", f.what.c_str());
        }
        const uint64_t more = index.fault_count() - index.faults().size();
        summary_.errors += more;
        summary_.unshown += more;
    }

private:
    void add(bool at_record, uint64_t offset, uint8_t type, bool warning, const char* format, va_list args) {
        if (warning) ++summary_.warnings;
        else ++summary_.errors;
        // Runs after the counting, so errors includes those not kept. Warnings are kept without
        // limit and use up none of the allowance.
        if (!warning && kept_ >= kMaxKeptFaults) {
            ++summary_.unshown;
            return;
        }
        if (!warning) ++kept_;
        char text[512];
        // Longer messages are cut at 511 characters; CheckFault receives the text only after
        // formatting, so dropped faults cost no formatting.
        std::vsnprintf(text, sizeof text, format, args);
        out_.push_back(CheckFault{path_, at_record, offset, type, warning, text});
    }

    const std::string& path_;
    std::vector<CheckFault>& out_;
    CheckSummary& summary_;
    size_t kept_ = 0;
};

// Opens a file for the check: nullptr when it cannot be opened or has no
// TRAVEX header (the reason in `why`). Nothing is printed.
std::unique_ptr<TraceReader> open_quietly(const std::string& path, std::string& why) {
    // This descriptor is only a probe: it yields the system's reason for a failed open, which
    // keeps a missing file apart from one that opens but gives no reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    ::close(fd);
    std::unique_ptr<TraceReader> reader = open_reader(path);
    if (!reader) why = "no TRAVEX header";
    return reader;
}

// Version 1.2 gives 1002 and has no flag, 1.3 gives 1003 and has it. FileFacts::comm_flag repeats
// this test and must change with it.
bool has_comm_flag(const TraceReader& reader) { return reader.major_version * 1000 + reader.minor_version >= 1003; }

// What an event of each type must hold, for one metric count and location
// form: the body length its layout needs, where its timestamp lies and the
// id fields to look up.
struct EventPlan {
    uint16_t min_length = 0;  // above 255: the layout cannot fit a body
    uint8_t time_at = 0;
    uint8_t id_count = 0;
    // No event layout in the catalogue has more than three id fields, so four places suffice; a
    // row with more would lose the surplus unchecked.
    struct {
        uint8_t offset;
        IdSpace space;
    } ids[4];
};

// Decodes one zeroed body per event type, so that the loop over events needs only a table lookup.
// This works because no event layout has a field whose width depends on the contents. RMA_PUT with
// locations gives length 20, time at 4 and ids at 0, 12 and 16.
std::array<EventPlan, 256> make_plans(uint8_t num_metrics, bool locations_present) {
    std::array<EventPlan, 256> plans{};
    DecodeContext context;
    context.num_metrics = num_metrics;
    context.locations_present = locations_present;
    TraceRecord probe;
    std::memset(probe.body, 0, sizeof probe.body);
    probe.length = kMaxBodyLength;
    for (unsigned type = kFirstEventType; type < 256; ++type) {
        probe.type = static_cast<uint8_t>(type);
        const DecodedRecord decoded = decode_record(probe, context);
        EventPlan& plan = plans[type];
        // A layout that overruns even the longest body gets 256, so each event of that type is
        // reported as too short.
        plan.min_length = decoded.short_body ? 256 : static_cast<uint16_t>(decoded.end);
        for (uint32_t i = 0; i < decoded.field_count; ++i) {
            const DecodedField& field = decoded.fields[i];
            if (field.layout->kind == FieldKind::Time) plan.time_at = static_cast<uint8_t>(field.offset);
            // The location at the head has its own kind but is looked up like any other id.
            const bool id = field.layout->kind == FieldKind::Id || field.layout->kind == FieldKind::EventLocation;
            if (id && field.layout->space != IdSpace::None && plan.id_count < std::size(plan.ids))
                plan.ids[plan.id_count++] = {static_cast<uint8_t>(field.offset), field.layout->space};
        }
    }
    return plans;
}

// Partners are compared with the process count, not looked up in the index: with 4 processes 3
// passes and 4 does not, while -1 passes only as PartnerOrNone. A count of 0 means the run's size
// is unknown and accepts every partner. Spaces that event layouts do not use count as defined.
bool defined(const DefinitionsIndex& index, IdSpace space, uint32_t id, unsigned processes) {
    switch (space) {
        case IdSpace::Location: return index.location(id) != nullptr;
        case IdSpace::Region: return index.region(id) != nullptr;
        case IdSpace::CallSite: return index.call_site(id) != nullptr;
        case IdSpace::Comm: return index.communicator(id) != nullptr;
        case IdSpace::Window: return index.window(id) != nullptr;
        case IdSpace::PartnerOrNone:
            if (id == kNoId) return true;
            [[fallthrough]];
        case IdSpace::Partner: return processes == 0 || id < processes;
        default: return true;
    }
}

// Header values copied out of the reader, so that they can be compared after it is closed.
struct FileFacts {
    bool opened = false;
    uint8_t major = 0, minor = 0, byte_order = 0;
    void take(const TraceReader& reader) {
        opened = true;
        major = reader.major_version;
        minor = reader.minor_version;
        byte_order = reader.byte_order;
    }
    bool comm_flag() const { return major * 1000 + minor >= 1003; }
};

// One process's check and what the run-wide decisions need from it.
struct ProcessCheck {
    // Filled by check_process in a task and read by check_run once the tasks are done.
    std::string definitions_path, events_path;
    FileFacts definitions, events;
    bool definitions_from_events = false;
    std::vector<uint32_t> metric_ids;
    // The first record of the event file, for the location probe.
    bool has_first = false;
    uint8_t first_type = 0;
    uint16_t first_length = 0;
    // The metric count and location form the events were checked with.
    uint8_t num_metrics = 0;
    bool locations_present = true;
    std::vector<CheckFault> faults;
    CheckSummary summary;
};

// Expects the reader at the first record and an index already holding the definitions. One event
// can give several faults, one for its time and one for each bad id.
void check_events(ProcessCheck& check, TraceReader& reader, const DefinitionsIndex& index, unsigned processes,
                  FileFaults& faults) {
    const std::array<EventPlan, 256> plans = make_plans(check.num_metrics, check.locations_present);
    // Location and timestamp, or the timestamp alone; a shorter body has no whole timestamp to
    // read.
    const uint32_t head = check.locations_present ? 12 : 8;
    TraceRecord record;
    // Starts behind the header, so a file with a header and no records is not taken for a broken
    // one.
    uint64_t complete_end = kHeaderLength;
    bool have_time = false;
    double last_time = 0;
    uint64_t records = 0, events = 0;
    while (read_record(reader, record)) {
        const uint64_t offset = reader.record_offset;
        // Two bytes of frame precede the body: a record at offset 100 with length 20 ends at 122.
        // If the file has 125 bytes, the message after the loop reports 3 bytes at 122.
        complete_end = offset + 2 + record.length;
        ++records;
        if (!is_event(record)) continue;
        ++events;
        const EventPlan& plan = plans[record.type];
        if (record.length < plan.min_length || record.length < head) {
            faults.record(offset, record.type, "body of %u bytes is too short for the layout of its type",
                          record.length);
            continue;
        }
        const double time = record_f64_at(record, plan.time_at);
        // Such a value is not stored as last_time: every comparison with it is false, so the next
        // event's order would go unchecked.
        if (std::isnan(time)) {
            faults.record(offset, record.type, "timestamp is not a number");
        } else {
            if (have_time && time < last_time)
                faults.record(offset, record.type, "timestamp %.9f is earlier than the previous event's %.9f", time,
                              last_time);
            have_time = true;
            // The earlier time becomes the new reference, so one step back gives one fault: of 5,
            // 3, 4 only 3 is reported. Equal times pass.
            last_time = time;
        }
        for (uint8_t i = 0; i < plan.id_count; ++i) {
            const uint32_t id = record_u32_at(record, plan.ids[i].offset);
            const IdSpace space = plan.ids[i].space;
            if (defined(index, space, id, processes)) continue;
            if (space == IdSpace::Partner || space == IdSpace::PartnerOrNone)
                faults.record(offset, record.type, "partner %" PRId32 " is not one of the run's %u processes",
                              static_cast<int32_t>(id), processes);
            else
                faults.record(offset, record.type, "%s %" PRId32 " is not defined in the process's definitions",
                              id_space_name(space), static_cast<int32_t>(id));
        }
    }
    if (reader.file_size > complete_end)
        faults.file(false, "the file ends inside a record: %" PRIu64 " bytes at offset %" PRIu64
                           " do not form a whole record",
                    reader.file_size - complete_end, complete_end);
    // Adds to what check_process may already have counted for a separate definitions file.
    check.summary.records += records;
    check.summary.events += events;
}

// Reads one process's files: its definitions into an index, then its events
// with the metric count and location form given (-1: the process's own).
void check_process(ProcessCheck& check, int metrics, int locations_present, unsigned processes) {
    // Starts from empty results, so a second run for the same process replaces the first instead
    // of doubling its faults and counts.
    check.faults.clear();
    check.summary = CheckSummary{};
    DefinitionsIndex index;
    std::string why;
    std::unique_ptr<TraceReader> definitions;
    if (!check.definitions_path.empty()) {
        definitions = open_quietly(check.definitions_path, why);
        FileFaults faults(check.definitions_path, check.faults, check.summary);
        if (!definitions) {
            // Only a warning, because the event file can supply the definitions; an event file
            // that cannot be opened is an error.
            faults.file(true, "Cannot open %s file \"%s\" (%s): the merge reads this process's definitions from its "
                        "event trace file",
                        file_type_name(check.definitions_path), check.definitions_path.c_str(), why.c_str());
        } else {
            check.definitions.take(*definitions);
            reader_set_buffer_size(*definitions, buffer_size_for(*definitions, kDefinitionsBufferSize));
            index.read(*definitions, has_comm_flag(*definitions), false);
            faults.take(index);
            check.summary.records += index.definition_records();
            ++check.summary.files;
            close_reader(std::move(definitions));
        }
    }
    // Without an event path only the definitions are checked, and the metric ids and first-record
    // facts stay at their defaults.
    if (check.events_path.empty()) return;
    std::unique_ptr<TraceReader> events = open_quietly(check.events_path, why);
    FileFaults faults(check.events_path, check.faults, check.summary);
    if (!events) {
        faults.file(false, "Cannot open %s file \"%s\" (%s): the merge ends here", file_type_name(check.events_path),
                    check.events_path.c_str(), why.c_str());
        return;
    }
    ++check.summary.files;
    check.events.take(*events);
    reader_set_buffer_size(*events, buffer_size_for(*events, kEventBufferSize));
    // Also true when no definitions path was given. The definition records are not added to the
    // summary in this case, since check_events counts every record of the event file.
    check.definitions_from_events = !check.definitions.opened;
    if (check.definitions_from_events) {
        index.read(*events, has_comm_flag(*events), false);
        faults.take(index);
        // Reading the index moved the reader forward; the probe below needs the first record
        // again.
        rewind_reader(*events);
    }
    // Copied because the index ends with this function while the run-wide count needs the ids of
    // all processes.
    check.metric_ids = index.metric_ids();
    TraceRecord first;
    check.has_first = read_record(*events, first);
    check.first_type = first.type;
    check.first_length = first.length;
    // The probe consumed a record that check_events must see too.
    rewind_reader(*events);
    // The count must be settled before the location form, whose probe takes it as an argument.
    check.num_metrics = metrics >= 0 ? static_cast<uint8_t>(metrics) : index.num_metrics();
    check.locations_present =
        locations_present >= 0
            ? locations_present != 0
            : !events_lack_locations(check.has_first, check.first_type, check.first_length, check.num_metrics);
    check_events(check, *events, index, processes, faults);
    close_reader(std::move(events));
}

void add_summary(CheckSummary& total, const CheckSummary& part) {
    total.files += part.files;
    total.records += part.records;
    total.events += part.events;
    total.errors += part.errors;
    total.warnings += part.warnings;
    total.unshown += part.unshown;
}

const char* order_text(uint8_t flag) { return flag_is_big_endian(flag) ? "big-endian" : "little-endian"; }

// Faults of a file whose header does not agree with that of process 0's
// event file, whose byte order and version the merge takes for all.
void compare_header(const std::string& path, const FileFacts& file, bool definitions_source,
                    const FileFacts& reference, std::vector<CheckFault>& out, CheckSummary& summary) {
    // Files that could not be opened have no header to compare, and check_process has already
    // reported them.
    if (!file.opened || !reference.opened) return;
    FileFaults faults(path, out, summary);
    if (!same_byte_order(file.byte_order, reference.byte_order))
        faults.file(false, "byte order %u (%s) differs from that of process 0's event trace file (%u, %s)",
                    file.byte_order, order_text(file.byte_order), reference.byte_order,
                    order_text(reference.byte_order));
    // Matters only for the file that supplied the definitions. The flag rule is compared, not the
    // version itself: 1.3 and 1.4 agree, 1.2 and 1.3 do not.
    if (definitions_source && file.comm_flag() != reference.comm_flag())
        faults.file(false, "version %u.%u: its communicator records are read %s their flag byte, as the version "
                    "%u.%u of process 0's event trace file decides",
                    file.major, file.minor, reference.comm_flag() ? "with" : "without", reference.major,
                    reference.minor);
}

}  // namespace

// Tries the archive layout, then the plain one, and leaves definitions_path unchanged when neither
// fits.
bool definitions_file_beside(const std::string& events_path, std::string& definitions_path) {
    // Takes the prefix before `prefix_end` and the rank in the digits from
    // `digits_at`, if the merge derives exactly this name from them.
    auto derive = [&](size_t prefix_end, size_t digits_at) {
        const size_t end = events_path.find_first_not_of("0123456789", digits_at);
        const size_t count = (end == std::string::npos ? events_path.size() : end) - digits_at;
        // At least one digit keeps stoul from throwing, and at most nine keep the rank within 32
        // bits.
        if (count == 0 || count > 9) return false;
        const unsigned rank = static_cast<unsigned>(std::stoul(events_path.substr(digits_at, count)));
        const std::string prefix = events_path.substr(0, prefix_end);
        // Rebuilding the name and comparing it rejects paths that merely look alike, for example
        // with other text after the digits.
        if (process_file_name(kEventTraceFile, prefix, rank) != events_path) return false;
        definitions_path = process_file_name(kDefinitionsFile, prefix, rank);
        return true;
    };
    // The archive layout: <prefix>/TVX/<rank>
    const std::string internal = std::string("/") + file_type(kEventTraceFile).upper_suffix + "/";
    // The last occurrence counts, as the prefix itself may contain the same directory name.
    const size_t slash = events_path.rfind(internal);
    if (slash != std::string::npos && derive(slash, slash + internal.size())) return true;
    // The plain layout: <prefix>.<rank>.tvx
    if (events_path.size() < 7) return false;
    // The search starts just before the four characters of the suffix and so skips its dot: in
    // "run.12.tvx" it finds the dot at 3, giving prefix "run" and rank 12. The size test above
    // also keeps the subtraction from wrapping.
    const size_t dot = events_path.rfind('.', events_path.size() - 5);
    return dot != std::string::npos && derive(dot, dot + 1);
}

std::string format_fault(const CheckFault& fault) {
    char head[128];
    if (fault.at_record) {
        // May be nullptr for a type the catalogue does not name; a dash is printed then.
        const char* name = record_type_name(fault.type);
        std::snprintf(head, sizeof head, "%s at offset %" PRIu64 " (type %u %s)", fault.warning ? "WARNING" : "FAULT",
                      fault.offset, fault.type, name ? name : "-");
    } else {
        std::snprintf(head, sizeof head, "%s", fault.warning ? "WARNING" : "FAULT");
    }
    return fault.path + ": " + head + ": " + fault.what;
}

CheckSummary check_process_files(const std::string& definitions_path, const std::string& events_path, int metrics,
                                 std::vector<CheckFault>& faults) {
    ProcessCheck check;
    check.definitions_path = definitions_path;
    check.events_path = events_path;
    // -1 lets the event file decide its location form, and 0 processes turns off the partner
    // check. Faults are appended to the caller's list, not put in place of its contents.
    check_process(check, metrics, -1, 0);
    faults.insert(faults.end(), check.faults.begin(), check.faults.end());
    return check.summary;
}

CheckSummary check_run(unsigned processes, const std::string& prefix, TaskPool& pool,
                       std::vector<CheckFault>& faults) {
    // The readers' messages consult the configuration: loaded here, before
    // the tasks start, so that no task loads it.
    ensure_configuration_loaded();
    // Sized before any task starts and never resized, so the references the tasks hold stay valid.
    std::vector<ProcessCheck> checks(processes);
    for (unsigned p = 0; p < processes; ++p) {
        checks[p].definitions_path = process_file_name(kDefinitionsFile, prefix, p);
        checks[p].events_path = process_file_name(kEventTraceFile, prefix, p);
    }
    // Each process with its own metric count and location form first; the
    // run-wide ones are known only when every definition has been read.
    auto check_all = [&](const std::vector<unsigned>& which, int metrics, int locations) {
        // The code after each call reads the results, so it relies on this returning only when all
        // tasks are done. No process may appear twice in `which`, or two tasks would write to one
        // element.
        for_each_index(pool, which.size(),
                       [&](size_t i) { check_process(checks[which[i]], metrics, locations, processes); });
    };
    std::vector<unsigned> all(processes);
    for (unsigned p = 0; p < processes; ++p) all[p] = p;
    check_all(all, -1, -1);

    // The merge counts the distinct metric ids of all processes (in 8 bits)
    // and probes process 0's event file for its location form.
    std::unordered_set<uint32_t> metric_ids;
    for (ProcessCheck& check : checks) {
        // An id defined by several processes counts once: {1, 2} and {2, 3} make 3.
        metric_ids.insert(check.metric_ids.begin(), check.metric_ids.end());
        check.metric_ids = {};
    }
    // The cast wraps as an 8-bit count does: 300 ids count as 44.
    const uint8_t num_metrics = static_cast<uint8_t>(metric_ids.size());
    const bool locations_present =
        processes == 0 || !events_lack_locations(checks[0].has_first, checks[0].first_type, checks[0].first_length,
                                                 num_metrics);
    // With ids {1, 2} and {2, 3} each process was checked with 2 metrics but the run has 3, so
    // both are repeated. Processes without an open event file are left out, as neither value
    // affects their definitions.
    std::vector<unsigned> again;
    for (unsigned p = 0; p < processes; ++p)
        if (checks[p].events.opened &&
            (checks[p].num_metrics != num_metrics || checks[p].locations_present != locations_present))
            again.push_back(p);
    if (!again.empty()) check_all(again, num_metrics, locations_present ? 1 : 0);

    CheckSummary total;
    // The conditional yields a temporary copy whose life the reference extends. That copy is
    // needed: the loop below resets checks[0] in its first round while later rounds still compare
    // with it.
    const FileFacts& reference = processes > 0 ? checks[0].events : FileFacts{};
    for (ProcessCheck& check : checks) {
        CheckSummary header;
        // Collected apart so that header faults come before the process's other faults. Going
        // through the processes by number makes the order independent of how the tasks ran.
        std::vector<CheckFault> header_faults;
        compare_header(check.definitions_path, check.definitions, true, reference, header_faults, header);
        compare_header(check.events_path, check.events, check.definitions_from_events, reference, header_faults,
                       header);
        faults.insert(faults.end(), header_faults.begin(), header_faults.end());
        faults.insert(faults.end(), check.faults.begin(), check.faults.end());
        add_summary(total, header);
        add_summary(total, check.summary);
        // Releases the faults just copied, so that the two lists do not both grow to full size.
        check = ProcessCheck{};
    }
    return total;
}
