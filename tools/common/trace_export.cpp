/*
 * Turns a merged trace into trace event JSON or an SVG timeline by replaying its events in file
 * order. Exporter loads the definitions, sets up one state per location, and run_events then keeps
 * a stack of open regions per location, pairs message halves and hands slices, flows and counters
 * to a sink. JsonSink writes them out at once, while SvgSink gathers them for fill_picture and
 * render_svg after the pass. The order is read_definitions, set_up_locations, time_range for SVG,
 * then run_events; the location pointers shared by these steps all lead into one vector that must
 * not be resized afterwards.
 */
#include "tools/common/trace_export.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "record_io/record_catalogue.hpp"
#include "tools/common/definitions_index.hpp"
#include "tools/common/export_output.hpp"
#include "tools/common/svg_timeline.hpp"
#include "tools/common/trace_event_json.hpp"

// The name must be longer than the suffix, so a bare ".json" is refused, and case matters. When no
// suffix fits, `format` is left as it was.
bool export_format_for(const std::string& path, ExportFormat& format) {
    auto ends_with = [&](const char* suffix) {
        const size_t n = std::strlen(suffix);
        return path.size() > n && path.compare(path.size() - n, n, suffix) == 0;
    };
    if (ends_with(".json")) format = ExportFormat::Json;
    else if (ends_with(".json.gz")) format = ExportFormat::JsonGzip;
    else if (ends_with(".svg")) format = ExportFormat::Svg;
    else return false;
    return true;
}

namespace {

// Timestamps beyond this many seconds cannot be given in nanoseconds.
constexpr double kMaxSeconds = 1e9;

// The attribute lets the compiler check the arguments against the format.
std::string text_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text_printf(const char* format, ...) {
    // Longer results are cut to 1023 bytes, so text of unbounded length, such as names, is better
    // joined with std::string.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Event times are limited to kMaxSeconds before they get here, so the product is at most 1e18 and
// fits int64_t, which reaches about 9.2e18.
int64_t to_ns(double seconds) { return std::llround(seconds * 1e9); }

// A metric value: 8 bytes in the file's byte order.
uint64_t load_u64_bits(const TraceRecord& record, uint32_t offset) {
    // The bits are reinterpreted, not converted: the value is an integer that was only fetched as
    // a double, and a numeric conversion would change it.
    return std::bit_cast<uint64_t>(record_f64_at(record, offset));
}

// A region's name in both forms, so that the quoting is done once per region rather than once per
// slice.
struct RegionInfo {
    uint32_t id = kNoRegionKey;
    std::string name;
    std::string quoted;
};

// One open region on a location's stack. `region` points into Exporter::regions_ or at its
// overflow entry, both of which outlive the frame.
struct Frame {
    double enter = 0;
    const RegionInfo* region = nullptr;
    // Set when another region is entered inside this one; a collective record then no longer marks
    // this frame.
    bool had_child = false;
    bool collective = false;
    uint32_t comm = 0;
    // kNoId means the collective has no root to show, and the "root" field is left out.
    uint32_t root = kNoId;
};

// What the pass remembers of one location. The heads are built in advance because they are the
// same for all of its events.
struct LocationState {
    uint32_t id = 0;
    bool selected = false;
    uint64_t pid = 0, tid = 0;
    std::string label;  // "<process> <thread>"
    std::string head_x, head_s, head_f;
    std::vector<std::string> counter_heads;  // per metric, made at first use
    std::vector<Frame> stack;
    uint32_t overflow = 0;  // enters beyond the depth limit not yet exited
    // Up to this time the location's time has been handed out as segments; the next segment starts
    // here.
    double last_change = 0;
    // Assigned by export_trace for the SVG only; several locations share a row when there are too
    // many.
    size_t row = 0;
};

// One half of a message, waiting for the half recorded at the other location.
struct PendingMessage {
    double time;
    uint32_t tag;
    bool is_send;
};

// The direction counts: 1 to 2 and 2 to 1 are separate queues. The tag isn't part of the key but
// is compared while searching the queue.
struct MessageKey {
    uint32_t sender, receiver, comm;
    bool operator==(const MessageKey&) const = default;
};
struct MessageKeyHash {
    size_t operator()(const MessageKey& k) const {
        uint64_t h = (uint64_t{k.sender} << 32 | k.receiver) * 0x9e3779b97f4a7c15ull;
        return static_cast<size_t>(h ^ (uint64_t{k.comm} * 0xc2b2ae3d27d4eb4full) ^ (h >> 29));
    }
};
// Items before `head` are already matched. Moving `head` forward avoids shifting the vector at
// every match at the front.
struct MessageQueue {
    std::vector<PendingMessage> items;
    size_t head = 0;
};

// The values index the names table in JsonSink::flow, so the two must keep the same order.
enum class FlowKind { Message, Put, Get, LocalTransfer };

// What the JSON document receives from the pass.
class JsonSink {
public:
    JsonSink(ExportOutput& out) : json_(out) {}
    void begin(const std::vector<LocationState*>& order, const DefinitionsIndex& index) {
        json_.begin();
        std::unordered_set<uint64_t> named;
        for (const LocationState* l : order) {
            // Locations of one process share a pid; the insertion succeeds only for the first, so
            // a process is named once.
            if (named.insert(l->pid).second) {
                const DefinitionsIndex::Location* loc = index.location(l->id);
                const uint32_t process = loc ? loc->process : 0;
                const DefinitionsIndex::Process* p = index.process(process);
                const std::string* name = p ? index.name(p->name) : nullptr;
                json_.process_name(l->pid, json_quote(name ? *name : text_printf("process %" PRIu32, process)),
                                   process);
            }
            json_.thread_name(l->pid, l->tid, json_quote(l->label), l->id);
        }
    }
    void slice(const LocationState& l, const Frame& f, double start, double end, bool unfinished,
               const DefinitionsIndex& index) {
        const int64_t s = to_ns(start);
        // The duration is the difference of the rounded ends, so that a slice ends exactly where
        // one starting at the same time begins. From 1.4 ns to 2.6 ns gives 1 and 3, hence 2,
        // where rounding 1.2 would give 1.
        const int64_t d = to_ns(end) - s;
        // Ordinary slices need no extra fields and leave before a string is built.
        if (!f.collective && !unfinished) {
            json_.complete(l.head_x, s, d, f.region->quoted);
            return;
        }
        std::string extra;
        if (f.collective) {
            // The communicator may be undefined; its size is then given as 0. The args object
            // stays open until the optional fields have been added.
            const DefinitionsIndex::Communicator* comm = index.communicator(f.comm);
            extra = text_printf(",\"cat\":\"collective\",\"args\":{\"comm\":%" PRIu32 ",\"members\":%zu", f.comm,
                                comm ? comm->member_count() : size_t{0});
            if (f.root != kNoId) extra += text_printf(",\"root\":%" PRIu32, f.root);
            if (unfinished) extra += ",\"unfinished\":true";
            extra += '}';
        } else {
            extra = ",\"args\":{\"unfinished\":true}";
        }
        json_.complete(l.head_x, s, d, f.region->quoted, extra);
    }
    // Used when no open region can carry the collective: it becomes a slice of zero duration.
    void collective_point(const LocationState& l, double t, uint32_t comm, uint32_t root) {
        std::string extra = text_printf(",\"cat\":\"collective\",\"args\":{\"comm\":%" PRIu32, comm);
        if (root != kNoId) extra += text_printf(",\"root\":%" PRIu32, root);
        extra += '}';
        static const std::string name = "\"collective\"";
        json_.complete(l.head_x, to_ns(t), 0, name, extra);
    }
    void segment(const LocationState&, uint32_t, double, double) {}
    void flow(FlowKind kind, const LocationState& from, double t0, const LocationState& to, double t1) {
        static const char* const names[] = {",\"name\":\"message\",\"cat\":\"message\"",
                                            ",\"name\":\"put\",\"cat\":\"one-sided\"",
                                            ",\"name\":\"get\",\"cat\":\"one-sided\"",
                                            ",\"name\":\"local transfer\",\"cat\":\"one-sided\""};
        const char* name = names[static_cast<int>(kind)];
        // Start and end share one id, and a new one is taken for every pair, so arrows don't get
        // joined to each other.
        ++flow_id_;
        json_.flow(from.head_s, to_ns(t0), flow_id_, name);
        json_.flow(to.head_f, to_ns(t1), flow_id_, name);
    }
    void counter(LocationState& l, size_t metric, const std::string& metric_name, double t, uint64_t value) {
        if (l.counter_heads.size() <= metric) l.counter_heads.resize(metric + 1);
        std::string& head = l.counter_heads[metric];
        // Built at the first value of this metric here. Counters carry no tid, so the label in the
        // name is what keeps the locations of one process apart.
        if (head.empty())
            head = TraceEventJson::event_head('C', l.pid, -1) + ",\"name\":" + json_quote(metric_name + " " + l.label);
        json_.counter(head, to_ns(t), value);
    }
    void end() { json_.end(); }
    static constexpr bool kWantsSegments = false;

private:
    TraceEventJson json_;
    uint64_t flow_id_ = 0;
};

// What the picture gathers from the pass.
class SvgSink {
public:
    SvgSink(size_t rows, double start, double end) : canvas_(rows, start, end) {}
    void begin(const std::vector<LocationState*>&, const DefinitionsIndex&) {}
    void slice(const LocationState&, const Frame&, double, double, bool, const DefinitionsIndex&) {}
    void collective_point(const LocationState&, double, uint32_t, uint32_t) {}
    void segment(const LocationState& l, uint32_t region, double a, double b) {
        // Time outside the picture is cut off before it is added, so region_seconds_ covers only
        // the visible range.
        a = std::max(a, canvas_.start());
        b = std::min(b, canvas_.end());
        // Segments that are empty, reversed or wholly outside the range end here.
        if (!(b > a)) return;
        canvas_.add_time(l.row, region, a, b);
        region_seconds_[region] += b - a;
    }
    void flow(FlowKind kind, const LocationState& from, double t0, const LocationState& to, double t1) {
        // Within one row such a line would join the row to itself. Messages, puts and gets are
        // still accepted there.
        if (kind == FlowKind::LocalTransfer && from.row == to.row) return;
        // Counted before the limit and the duplicate check, so the total can be larger than the
        // number of lines kept.
        ++picture_.lines_total;
        if (picture_.lines.size() >= kMaxTimelineLines) return;
        // One line per pair of rows and pair of pixel columns.
        const uint64_t key = (uint64_t{static_cast<uint32_t>(from.row)} << 44) ^
                             (uint64_t{static_cast<uint32_t>(to.row)} << 24) ^
                             (static_cast<uint64_t>(std::max(0.0, canvas_.x_of(t0))) << 12) ^
                             static_cast<uint64_t>(std::max(0.0, canvas_.x_of(t1)));
        // A line that would fall on the same rows and columns as an earlier one is dropped; the
        // first one stays.
        if (!drawn_.insert(key).second) return;
        picture_.lines.push_back(TimelineLine{from.row, to.row, t0, t1, kind != FlowKind::Message});
    }
    void counter(LocationState&, size_t, const std::string&, double, uint64_t) {}
    static constexpr bool kWantsSegments = true;

    TimelineCanvas& canvas() { return canvas_; }
    TimelinePicture& picture() { return picture_; }
    const std::unordered_map<uint32_t, double>& region_seconds() const { return region_seconds_; }

private:
    TimelineCanvas canvas_;
    TimelinePicture picture_;
    std::unordered_map<uint32_t, double> region_seconds_;
    std::unordered_set<uint64_t> drawn_;
};

class Exporter {
public:
    Exporter(TraceReader& reader, const ExportOptions& options, ExportReport& report)
        : reader_(reader), options_(options), report_(report) {}

    bool read_definitions();
    void set_up_locations();
    bool time_range(double& start, double& end);
    template <typename Sink>
    bool run_events(Sink& sink);
    std::vector<LocationState*>& order() { return order_; }
    const DefinitionsIndex& index() const { return index_; }
    const RegionInfo& region_info(uint32_t id);
    bool fail(const std::string& text) {
        report_.error = text;
        return false;
    }

private:
    // Counts a record that is skipped without ending the export. The description is stored only
    // when the count was still zero.
    void step_over(uint64_t offset, uint8_t type, const std::string& what) {
        if (report_.stepped_over++ == 0) report_.first_stepped_over = describe(offset, type) + ": " + what;
    }
    std::string describe(uint64_t offset, uint8_t type) const {
        const char* name = record_type_name(type);
        return text_printf("offset %" PRIu64 ", record type %u%s%s", offset, type, name ? " " : "", name ? name : "");
    }
    bool truncation_fault();
    LocationState* location(uint32_t id) {
        // A non-empty dense_ holds every id and sparse_ stays empty, so an id past its end falls
        // through to a failed lookup. In a dense slot, -1 means undefined.
        if (id < dense_.size()) {
            const int32_t slot = dense_[id];
            return slot < 0 ? nullptr : &states_[static_cast<size_t>(slot)];
        }
        auto it = sparse_.find(id);
        return it == sparse_.end() ? nullptr : &states_[it->second];
    }
    // Both limits are inclusive, and a side without a limit accepts every time.
    bool in_window(double t) const {
        return (!options_.has_from || t >= options_.from) && (!options_.has_to || t <= options_.to);
    }
    template <typename Sink>
    void emit_slice(Sink& sink, LocationState& l, const Frame& f, double end, bool unfinished);
    template <typename Sink>
    void message(Sink& sink, LocationState& self, uint32_t partner, uint32_t comm, uint32_t tag, double t,
                 bool is_send);

    TraceReader& reader_;
    const ExportOptions& options_;
    ExportReport& report_;
    DefinitionsIndex index_;
    // Sized once in set_up_locations; order_ and the pointers from location() lead into it.
    std::vector<LocationState> states_;
    std::vector<LocationState*> order_;
    std::vector<int32_t> dense_;
    std::unordered_map<uint32_t, uint32_t> sparse_;
    // Frames keep pointers to these entries. Growth of an unordered_map doesn't move its elements,
    // so another container would need the same guarantee.
    std::unordered_map<uint32_t, RegionInfo> regions_;
    RegionInfo overflow_region_;
    // Indexed by the position of a value within an event, not by metric id.
    std::vector<std::string> metric_names_;
    std::unordered_map<MessageKey, MessageQueue, MessageKeyHash> messages_;
    // Waiting halves over all queues together; it must change with every addition and removal, as
    // the limit in message() relies on it.
    uint64_t pending_ = 0;
    // The offset just after the last complete record. Bytes of the file beyond it belong to a
    // record that is cut off.
    uint64_t complete_end_ = kHeaderLength;
};

// To be called once the read loop has stopped: the loop ends in the same way at the end of the
// file and at a cut-off record, and comparing offsets tells them apart.
bool Exporter::truncation_fault() {
    if (reader_.file_size <= complete_end_) return false;
    uint8_t frame[2] = {0, 0};
    int fd = ::open(reader_.path.c_str(), O_RDONLY | O_CLOEXEC);
    // A record starts with its body length and its type. With a length byte of 40 and 10 bytes
    // left, the message says that 10 of its 42 bytes are there.
    ssize_t got = fd >= 0 ? ::pread(fd, frame, 2, static_cast<off_t>(complete_end_)) : -1;
    if (fd >= 0) ::close(fd);
    const uint64_t left = reader_.file_size - complete_end_;
    std::string text = options_.input_path + ": damaged at ";
    if (got == 2) text += describe(complete_end_, frame[1]);
    else text += text_printf("offset %" PRIu64 " (no record type: only the length byte is there)", complete_end_);
    text += text_printf(": the file ends inside a record (%" PRIu64 " of its %u bytes are there)", left,
                        got == 2 ? frame[0] + 2u : 2u);
    report_.error = text;
    return true;
}

bool Exporter::read_definitions() {
    // Versions are compared as one number: 1.3 becomes 1003 and 2.0 becomes 2000.
    const bool has_comm_flag = reader_.major_version * 1000 + reader_.minor_version >= 1003;
    index_.read(reader_, has_comm_flag, true);
    for (const RecordFault& fault : index_.faults()) {
        // A file that ends inside a record stops the export, while other faults are stepped over.
        // It is recognised by type 0 and these opening words, which must stay in step with the
        // text the index produces.
        if (fault.type == 0 && fault.what.rfind("the file ends inside a record", 0) == 0)
            return fail(options_.input_path + ": damaged at offset " + std::to_string(fault.offset) + ": " +
                        fault.what);
    }
    if (index_.end_of_definitions_offset() < 0)
        return fail("'" + options_.input_path +
                    "' is not a merged trace: it has no end-of-definitions record (per-process files are merged "
                    "with tvx_merge first)");
    if (!index_.faults().empty()) {
        const RecordFault& first = index_.faults().front();
        report_.stepped_over += index_.fault_count() - 1;
        step_over(first.offset, first.type, first.what);
    }
    // Moves past the length and type bytes of the end-of-definitions record, so a trace without
    // events is not taken for a cut-off one.
    complete_end_ = static_cast<uint64_t>(index_.end_of_definitions_offset()) + 2;
    std::vector<uint32_t> metric_ids;
    for (const auto& [id, metric] : index_.metrics()) metric_ids.push_back(id);
    // The map has no useful order. Events carry their metric values without ids, so the values are
    // assigned to the metrics in ascending order of id.
    std::sort(metric_ids.begin(), metric_ids.end());
    for (uint32_t id : metric_ids) {
        const std::string* name = index_.name(index_.metric(id)->name);
        metric_names_.push_back(name ? *name : text_printf("metric %" PRIu32, id));
    }
    return true;
}

void Exporter::set_up_locations() {
    std::vector<uint32_t> ids;
    for (const auto& [id, loc] : index_.locations()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    // The full size is set before pointers to elements are stored in order_; growing the vector
    // later would leave them dangling.
    states_.resize(ids.size());
    const uint32_t max_id = ids.empty() ? 0 : ids.back();
    // A direct table is used while the ids are reasonably compact, otherwise the hash map. With
    // 100 locations the largest id may be 1423; one id of four billion doesn't lead to a huge
    // table.
    if (!ids.empty() && max_id < 4 * ids.size() + 1024) dense_.assign(max_id + 1, -1);
    std::unordered_set<uint32_t> wanted(options_.locations.begin(), options_.locations.end());
    for (size_t i = 0; i < ids.size(); ++i) {
        LocationState& l = states_[i];
        const uint32_t id = ids[i];
        const DefinitionsIndex::Location& loc = *index_.location(id);
        l.id = id;
        // An empty selection means all locations.
        l.selected = wanted.empty() || wanted.count(id);
        // Moved up by one so that neither number is 0; widening first keeps the largest 32-bit id
        // from wrapping round.
        l.pid = uint64_t{loc.process} + 1;
        l.tid = uint64_t{id} + 1;
        const DefinitionsIndex::Process* p = index_.process(loc.process);
        const std::string* process_name = p ? index_.name(p->name) : nullptr;
        const DefinitionsIndex::Thread* t = index_.thread(loc.thread, loc.process);
        const std::string* thread_name = t ? index_.name(t->name) : nullptr;
        l.label = (process_name ? *process_name : text_printf("process %" PRIu32, loc.process)) + " " +
                  (thread_name ? *thread_name : text_printf("thread %" PRIu32, loc.thread));
        // Names may repeat, so the id is added to tell locations apart, except when there is only
        // one.
        if (index_.locations().size() > 1) l.label += text_printf(" (location %" PRIu32 ")", id);
        l.head_x = TraceEventJson::event_head('X', l.pid, static_cast<int64_t>(l.tid));
        l.head_s = TraceEventJson::event_head('s', l.pid, static_cast<int64_t>(l.tid));
        l.head_f = TraceEventJson::event_head('f', l.pid, static_cast<int64_t>(l.tid));
        l.stack.reserve(16);
        if (!dense_.empty()) dense_[id] = static_cast<int32_t>(i);
        else sparse_[id] = static_cast<uint32_t>(i);
        // The ids were sorted, so order_ runs by ascending id, which also sets the order of the
        // rows in the picture.
        if (l.selected) order_.push_back(&l);
    }
    overflow_region_.name = "(regions beyond the depth limit)";
    overflow_region_.quoted = json_quote(overflow_region_.name);
}

// Looks up a region or adds it at first use. The returned reference stays valid for the whole
// export, as entries are not removed.
const RegionInfo& Exporter::region_info(uint32_t id) {
    auto it = regions_.find(id);
    if (it != regions_.end()) return it->second;
    // A limit of 1048576 distinct ids bounds the memory; further ids share one entry.
    if (regions_.size() >= (1u << 20)) return overflow_region_;
    RegionInfo info;
    info.id = id;
    const DefinitionsIndex::Region* region = index_.region(id);
    const std::string* name = region ? index_.name(region->name) : nullptr;
    // An id without a definition still gets a name, so its slices are kept.
    info.name = name ? *name : text_printf(region ? "region %" PRIu32 : "region %" PRIu32 " (undefined)", id);
    info.quoted = json_quote(info.name);
    return regions_.emplace(id, std::move(info)).first->second;
}

// The least body length of each event type, for the metric count of the file.
struct RequiredLengths {
    uint16_t length[256];
    // Finds the lengths by decoding a zeroed body of the greatest length for each type and noting
    // how far the layout reaches, so they follow the decoder instead of a second table.
    RequiredLengths(uint8_t num_metrics, bool has_comm_flag) {
        DecodeContext context;
        context.num_metrics = num_metrics;
        context.has_comm_flag = has_comm_flag;
        TraceRecord probe;
        probe.length = kMaxBodyLength;
        std::memset(probe.body, 0, sizeof probe.body);
        for (int type = 0; type < 256; ++type) {
            // Twelve bytes hold the location id and the time; the fields of the particular type
            // start after them.
            length[type] = 12;
            probe.type = static_cast<uint8_t>(type);
            if (type < kFirstEventType || !record_layout(probe.type)) continue;
            const DecodedRecord decoded = decode_record(probe, context);
            // A layout that doesn't fit even the longest body gets 256. A one-byte length can't
            // reach that, so such records are always stepped over.
            length[type] = decoded.short_body ? 256 : static_cast<uint16_t>(std::max<uint32_t>(decoded.end, 12));
        }
    }
};

// An extra pass, needed because the canvas must know its range before the first segment. It counts
// nothing in the report, as run_events meets the same records again.
bool Exporter::time_range(double& start, double& end) {
    bool any = false;
    double lo = 0, hi = 0;
    TraceRecord record;
    while (read_record_where(reader_, [](uint8_t type) { return type >= kFirstEventType; }, record)) {
        // The id and the time can only be read if these bytes are there.
        if (record.length < 12) continue;
        const LocationState* l = location(record_u32_at(record, 0));
        if (!l || !l->selected) continue;
        const double t = record_time(record);
        // Written as a negation so that NaN, for which every comparison is false, is skipped too.
        if (!(std::fabs(t) <= kMaxSeconds)) continue;
        if (!any || t < lo) lo = t;
        if (!any || t > hi) hi = t;
        any = true;
    }
    // The scan has used up the reader, and run_events expects it to stand just behind the
    // definitions.
    rewind_reader(reader_);
    // Back to the first event: past the end-of-definitions record.
    if (!read_record_where(reader_, [](uint8_t type) { return type == kEndOfDefinitions; }, record))
        return fail(options_.input_path + ": cannot read the file again");
    // A limit given by the user arrived in the argument and is left alone; only a missing one is
    // taken from the events.
    if (!options_.has_from) start = any ? lo : 0;
    if (!options_.has_to) end = any ? hi : start;
    return true;
}

template <typename Sink>
void Exporter::emit_slice(Sink& sink, LocationState& l, const Frame& f, double end, bool unfinished) {
    // Counted before the window is applied, so the report also includes unfinished regions outside
    // it.
    if (unfinished) ++report_.unfinished_regions;
    if (options_.has_to && f.enter > options_.to) return;
    if (options_.has_from && end < options_.from) return;
    // Cuts the slice to the window: a region from 1 to 9 in a window from 2 to 5 is shown from 2
    // to 5.
    const double start = options_.has_from ? std::max(f.enter, options_.from) : f.enter;
    const double stop = options_.has_to ? std::min(end, options_.to) : end;
    // If the time runs backwards at a location, the slice gets zero length instead of a negative
    // duration.
    sink.slice(l, f, start, std::max(start, stop), unfinished, index_);
}

// Called for both halves of a message. Whichever comes first in the file waits in the queue, and
// the second one finds it and emits the flow.
template <typename Sink>
void Exporter::message(Sink& sink, LocationState& self, uint32_t partner, uint32_t comm, uint32_t tag, double t,
                       bool is_send) {
    if (partner == kNoId) return;
    LocationState* other = location(partner);
    if (!other || !other->selected) return;
    LocationState& sender = is_send ? self : *other;
    LocationState& receiver = is_send ? *other : self;
    // Both halves arrive at the same key because the sender always stands first, whichever side
    // recorded the event.
    MessageQueue& queue = messages_[MessageKey{sender.id, receiver.id, comm}];
    for (size_t i = queue.head; i < queue.items.size(); ++i) {
        const PendingMessage& p = queue.items[i];
        // The search runs from the oldest item, so messages with equal tags are paired in the
        // order they were recorded.
        if (p.is_send == is_send || p.tag != tag) continue;
        const double other_time = p.time;
        if (i == queue.head) ++queue.head;
        else queue.items.erase(queue.items.begin() + static_cast<std::ptrdiff_t>(i));
        if (queue.head == queue.items.size()) {
            queue.items.clear();
            queue.head = 0;
        } else if (queue.head > 64 && 2 * queue.head > queue.items.size()) {
            // Matched items are removed in bulk once they are more than 64 and more than half of
            // the vector: with head 65 of 100 items, 35 remain. This bounds the waste without
            // shifting at every match.
            queue.items.erase(queue.items.begin(), queue.items.begin() + static_cast<std::ptrdiff_t>(queue.head));
            queue.head = 0;
        }
        --pending_;
        const double send_time = is_send ? t : other_time;
        const double receive_time = is_send ? other_time : t;
        // The pair is used up even when it isn't drawn; otherwise its halves would be counted as
        // unmatched.
        if (in_window(send_time) && in_window(receive_time))
            sink.flow(FlowKind::Message, sender, send_time, receiver, receive_time);
        return;
    }
    // At the limit the half is counted as unmatched at once and not stored, which bounds the
    // memory.
    if (pending_ >= kMaxPendingMessages) {
        ++report_.unmatched_messages;
        return;
    }
    queue.items.push_back(PendingMessage{t, tag, is_send});
    ++pending_;
}

template <typename Sink>
bool Exporter::run_events(Sink& sink) {
    const uint8_t m = index_.num_metrics();
    // Computed once before the loop, so the length check for an event is a single table lookup.
    const RequiredLengths required(m, true);
    const uint32_t metrics_bytes = 8u * m;
    sink.begin(order_, index_);
    double last_time = 0;
    bool any_time = false;
    TraceRecord record;
    while (read_record(reader_, record)) {
        const uint64_t offset = reader_.record_offset;
        // Updated before the checks below, because a record that is stepped over is still complete
        // as far as truncation_fault is concerned.
        complete_end_ = offset + 2 + record.length;
        if (!is_event(record)) {
            step_over(offset, record.type, "definition record after the end-of-definitions record");
            continue;
        }
        ++report_.events;
        // From here on the fields of the layout can be read without further length checks.
        if (record.length < required.length[record.type]) {
            step_over(offset, record.type,
                      text_printf("body of %u bytes is too short for the layout of its type", record.length));
            continue;
        }
        const uint32_t location_id = record_u32_at(record, 0);
        LocationState* lp = location(location_id);
        if (!lp) {
            step_over(offset, record.type, text_printf("location %" PRIu32 " is not defined", location_id));
            continue;
        }
        const double t = record_time(record);
        if (!(std::fabs(t) <= kMaxSeconds)) {
            step_over(offset, record.type, text_printf("timestamp %g is not a time", t));
            continue;
        }
        LocationState& l = *lp;
        // Leaving out a location by choice is no fault, so nothing is recorded in the report.
        if (!l.selected) continue;
        // Keeps the latest time over all selected locations, not the latest record; regions left
        // open are ended there.
        if (!any_time || t > last_time) last_time = t;
        any_time = true;
        switch (record.type) {
            case record_type::kEnter:
            case record_type::kCallSiteEnter: {
                uint32_t region = record_u32_at(record, 12);
                if (record.type == record_type::kCallSiteEnter) {
                    const DefinitionsIndex::CallSite* site = index_.call_site(region);
                    // A call-site record names its call site, which leads to the region. An
                    // undefined site gives kNoRegionKey, and the frame is still pushed so that the
                    // matching exit finds it.
                    region = site ? site->region : kNoRegionKey;
                }
                if (l.stack.size() >= kMaxRegionDepth) {
                    // Enters beyond the limit are only counted, and reported once until the count
                    // is back at zero. Without the count, their exits would close regions further
                    // out.
                    if (l.overflow++ == 0)
                        step_over(offset, record.type,
                                  text_printf("regions nested deeper than %" PRIu32 " on location %" PRIu32,
                                              kMaxRegionDepth, l.id));
                    break;
                }
                if (!l.stack.empty()) {
                    // The time since the last change belongs to the region that was on top until
                    // now, so it must be handed out before the new frame is pushed.
                    if (Sink::kWantsSegments) sink.segment(l, l.stack.back().region->id, l.last_change, t);
                    l.stack.back().had_child = true;
                }
                l.last_change = t;
                Frame frame;
                frame.enter = t;
                frame.region = &region_info(region);
                l.stack.push_back(frame);
                // Metric values follow the region id, hence offset 16. They are read for plain
                // enters only.
                if (record.type == record_type::kEnter && m > 0 && in_window(t))
                    for (uint32_t i = 0; i < m; ++i)
                        sink.counter(l, i, metric_names_[i], t, load_u64_bits(record, 16 + 8 * i));
                break;
            }
            case record_type::kExit: {
                // Exits first cancel the enters that were not pushed. Two levels above the limit,
                // the next two exits change only this count and the third closes a real frame.
                if (l.overflow > 0) {
                    --l.overflow;
                    break;
                }
                if (l.stack.empty()) {
                    step_over(offset, record.type,
                              text_printf("region exit on location %" PRIu32 " without an open region", l.id));
                    break;
                }
                // Copied, because the pop destroys the element.
                const Frame frame = l.stack.back();
                l.stack.pop_back();
                // Segments carry a region's own time without its children. With A from 0 to 9 and
                // B inside it from 2 to 5, A gets 0 to 2 and 5 to 9, and B gets 2 to 5.
                if (Sink::kWantsSegments) sink.segment(l, frame.region->id, l.last_change, t);
                l.last_change = t;
                emit_slice(sink, l, frame, t, false);
                break;
            }
            case record_type::kMessageSend:
            case record_type::kMessageReceive: {
                // The tag is present only in bodies of at least 24 bytes; without it, 0 takes part
                // in the matching.
                const uint32_t tag = record.length >= 24 ? record_u32_at(record, 20) : 0;
                message(sink, l, record_u32_at(record, 12), record_u32_at(record, 16), tag, t,
                        record.type == record_type::kMessageSend);
                break;
            }
            case record_type::kCollective:
            case record_type::kCollectiveB: {
                // These fields come after the metric values: with two metrics, root is at offset
                // 28 and comm at 32.
                const uint32_t root = record_u32_at(record, 12 + metrics_bytes);
                const uint32_t comm = record_u32_at(record, 16 + metrics_bytes);
                // The record describes the innermost open region if nothing was entered inside it.
                // The frame is only marked here, and the details appear with its slice at the
                // exit.
                if (!l.stack.empty() && !l.stack.back().had_child) {
                    Frame& top = l.stack.back();
                    top.collective = true;
                    top.comm = comm;
                    top.root = root;
                } else if (in_window(t)) {
                    sink.collective_point(l, t, comm, root);
                }
                if (m > 0 && in_window(t))
                    for (uint32_t i = 0; i < m; ++i)
                        sink.counter(l, i, metric_names_[i], t, load_u64_bits(record, 12 + 8 * i));
                break;
            }
            case record_type::kPutAtTarget:
            case record_type::kGetAtTarget:
            case record_type::kLocalTransfer: {
                // Such a record stands at one location and names the other, so a single event
                // supplies both ends of the flow, at the same time.
                LocationState* other = location(record_u32_at(record, 12));
                if (!other || !other->selected || !in_window(t)) break;
                // Arrows follow the data: a put runs from the named location to this one, a get
                // from this one to the named one.
                if (record.type == record_type::kPutAtTarget) sink.flow(FlowKind::Put, *other, t, l, t);
                else if (record.type == record_type::kGetAtTarget) sink.flow(FlowKind::Get, l, t, *other, t);
                else if (other != &l) sink.flow(FlowKind::LocalTransfer, l, t, *other, t);
                break;
            }
            case record_type::kWindowExit:
            case record_type::kWindowSync:
                if (m > 0 && in_window(t))
                    for (uint32_t i = 0; i < m; ++i)
                        sink.counter(l, i, metric_names_[i], t, load_u64_bits(record, 12 + 8 * i));
                break;
            default: break;
        }
    }
    // Checked before open regions are closed, since a cut-off file makes the export fail.
    if (truncation_fault()) return false;
    // Regions still open: they end with the trace (or the window).
    for (LocationState* l : order_) {
        // Frames are closed from the inside out. The innermost gets the time up to last_time; the
        // outer ones then start at last_time and add nothing to the segments.
        while (!l->stack.empty()) {
            const Frame frame = l->stack.back();
            l->stack.pop_back();
            if (Sink::kWantsSegments) sink.segment(*l, frame.region->id, l->last_change, last_time);
            l->last_change = last_time;
            emit_slice(sink, *l, frame, std::max(last_time, frame.enter), true);
        }
    }
    // Halves still waiting never found a partner; those refused at the limit were added earlier.
    report_.unmatched_messages += pending_;
    return true;
}

// Must follow run_events, whose region times it ranks. `group` has to be the value used to assign
// the rows, or the labels won't match them.
void fill_picture(SvgSink& sink, Exporter& exporter, const ExportOptions& options, size_t group) {
    TimelinePicture& picture = sink.picture();
    const std::vector<LocationState*>& order = exporter.order();
    for (size_t first = 0; first < order.size(); first += group) {
        // The last row may be smaller: seven locations in groups of three give 0 to 2, 3 to 5 and
        // 6 alone, which then keeps its own label.
        const size_t last = std::min(order.size(), first + group) - 1;
        if (first == last) picture.row_labels.push_back(order[first]->label);
        else
            picture.row_labels.push_back(
                text_printf("locations %" PRIu32 "\xe2\x80\x93%" PRIu32, order[first]->id, order[last]->id));
    }
    std::vector<std::pair<double, uint32_t>> by_time;
    for (const auto& [key, seconds] : sink.region_seconds()) {
        by_time.emplace_back(seconds, key);
        picture.total_seconds += seconds;
    }
    // Longest time first, and equal times by id, so the result doesn't depend on the order of the
    // hash map.
    std::sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (size_t i = 0; i < by_time.size(); ++i) {
        // Regions without a colour of their own are summed up as other time; total_seconds
        // includes both.
        if (i < kLegendColours)
            picture.legend.push_back(
                TimelineLegendEntry{by_time[i].second, exporter.region_info(by_time[i].second).name, by_time[i].first});
        else picture.other_seconds += by_time[i].first;
    }
    const TimelineCanvas& canvas = sink.canvas();
    picture.title = text_printf("%s: %zu location%s, %.9g s to %.9g s", options.input_path.c_str(), order.size(),
                                order.size() == 1 ? "" : "s", canvas.start(), canvas.end());
}

}  // namespace

// Runs the steps in their required order. Errors are returned in the report, and `ok` is set only
// after finish() has succeeded.
ExportReport export_trace(TraceReader& reader, const ExportOptions& options) {
    ExportReport report;
    Exporter exporter(reader, options, report);
    if (!exporter.read_definitions()) return report;
    exporter.set_up_locations();
    for (uint32_t id : options.locations)
        if (!exporter.index().location(id)) {
            report.error = text_printf("'%s' defines no location %" PRIu32, options.input_path.c_str(), id);
            return report;
        }
    // Refuse to replace the input.
    struct stat info;
    // Compares device and inode, not paths, so another spelling or a hard link is noticed too. It
    // has to happen before the output is opened; a path that doesn't exist yet passes.
    if (::stat(options.output_path.c_str(), &info) == 0 && info.st_dev == reader.device &&
        info.st_ino == reader.inode) {
        report.error = "'" + options.output_path + "' is the input file";
        return report;
    }
    ExportOutput out;
    if (options.format == ExportFormat::Svg) {
        double start = options.from, end = options.to;
        if (!exporter.time_range(start, end)) return report;
        const size_t locations = exporter.order().size();
        // Rounds up so that the rows stay within the limit: if that were 100, 250 locations would
        // go three to a row and fill 84 rows.
        const size_t group = locations <= kMaxTimelineRows ? 1 : (locations + kMaxTimelineRows - 1) / kMaxTimelineRows;
        // The sink reads the row for every segment and flow, so the rows must be set before the
        // pass.
        for (size_t i = 0; i < locations; ++i) exporter.order()[i]->row = i / group;
        const size_t rows = locations == 0 ? 0 : (locations + group - 1) / group;
        auto sink = std::make_unique<SvgSink>(rows, start, end);
        if (!exporter.run_events(*sink)) return report;
        fill_picture(*sink, exporter, options, group);
        // The picture is complete before its file is opened, so a damaged trace ends the export
        // without touching the output path.
        if (!out.open(options.output_path, false)) {
            report.error = out.error();
            return report;
        }
        render_svg(sink->canvas(), sink->picture(), out);
    } else {
        // JSON is written while the trace is read, so here the output must be open before the pass
        // begins.
        if (!out.open(options.output_path, options.format == ExportFormat::JsonGzip)) {
            report.error = out.error();
            return report;
        }
        JsonSink sink(out);
        if (!exporter.run_events(sink)) return report;
        // Closes the document only after a successful pass; on failure the function has already
        // returned without finish().
        sink.end();
    }
    report.output_bytes = out.bytes_written();
    if (!out.finish()) {
        report.error = out.error();
        return report;
    }
    report.ok = true;
    return report;
}
