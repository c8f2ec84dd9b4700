// Writes the fuzzer's seed corpus: small, valid measured runs in the input
// layout of fuzz_run.hpp, one file per run, into the directory given.
//
//   tvx_fuzz_corpus tests/fuzz/corpus
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_run.hpp"
#include "tests/trace_builder.hpp"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

using Bytes = std::vector<uint8_t>;

// Control byte: process count, byte order, version, definitions files.
uint8_t control(unsigned processes, bool big_endian, bool old_version, unsigned definitions_mask,
                bool own_headers = false) {
    return static_cast<uint8_t>((processes - 1) | (big_endian ? 4 : 0) | (old_version ? 8 : 0) |
                                ((definitions_mask & 7u) << 4) | (own_headers ? 0x80 : 0));
}

uint8_t options(unsigned metrics, bool numnodes = false, bool vt_mode = false, bool verbose = false) {
    return static_cast<uint8_t>((metrics & 0x1fu) | (numnodes ? 0x20 : 0) | (vt_mode ? 0x40 : 0) |
                                (verbose ? 0x80 : 0));
}

// The records of a file, without its header (the harness writes it).
Bytes records_of(const TraceFile& file) { return Bytes(file.bytes().begin() + 10, file.bytes().end()); }

// Events are composed field by field: location, timestamp, then the rest.
class Events {
public:
    Events(uint8_t flag, unsigned metrics, bool with_location = true)
        : file_(flag), metrics_(metrics), with_location_(with_location) {}

    Body head(double time, uint32_t location) const {
        Body b = file_.body();
        if (with_location_) b.u32(location);
        b.f64(time);
        return b;
    }
    Body& metric_values(Body& b, double base) const {
        for (unsigned m = 0; m < metrics_; ++m) b.f64(base + m);
        return b;
    }
    Events& add(uint8_t type, const Body& body) {
        file_.record(type, body);
        return *this;
    }
    // Region enter (101) and exit (102), with metric values.
    Events& enter(double t, uint32_t location, uint32_t region) {
        Body b = head(t, location);
        b.u32(region);
        return add(101, metric_values(b, t));
    }
    Events& leave(double t, uint32_t location, uint32_t region) {
        Body b = head(t, location);
        b.u32(region);
        return add(102, metric_values(b, t));
    }
    Events& fields(uint8_t type, double t, uint32_t location, std::initializer_list<uint32_t> values) {
        Body b = head(t, location);
        for (uint32_t v : values) b.u32(v);
        return add(type, b);
    }
    // Types whose fields follow the metric values (105, 117, 118, 129).
    Events& after_metrics(uint8_t type, double t, uint32_t location, std::initializer_list<uint32_t> values,
                          int flag_byte = -1) {
        Body b = head(t, location);
        metric_values(b, t);
        for (uint32_t v : values) b.u32(v);
        if (flag_byte >= 0) b.u8(static_cast<uint8_t>(flag_byte));
        return add(type, b);
    }
    TraceFile& file() { return file_; }

private:
    TraceFile file_;
    unsigned metrics_;
    bool with_location_;
};

// A string record with its continuation records for texts over 250 bytes.
void string_def(TraceFile& f, uint32_t id, const std::string& text) {
    if (text.size() < 250) {
        f.record(1, f.body().u32(id).u8(0).text(text));
        return;
    }
    std::vector<std::string> pieces;
    pieces.push_back(text.substr(250));
    while (pieces.back().size() >= 255) {
        std::string rest = pieces.back().substr(255);
        pieces.back().resize(255);
        pieces.push_back(rest);
    }
    f.record(1, f.body().u32(id).u8(static_cast<uint8_t>(pieces.size())).text(text.substr(0, 250), false));
    for (const std::string& piece : pieces) f.record(2, f.body().text(piece, piece.size() < 255));
}

// Machine, node, process, thread and location of one single-threaded process.
void system_tree(TraceFile& f, uint32_t rank, uint32_t name_string) {
    f.record(3, f.body().u32(0).u32(2).u32(name_string));
    f.record(4, f.body().u32(rank / 2).u32(0).u32(7).u32(name_string));
    f.record(5, f.body().u32(rank).u32(name_string));
    f.record(6, f.body().u32(0).u32(rank).u32(name_string));
    f.location_def(0, 0, rank / 2, rank, 0);
}

// The communicator record of the file's version, continued as needed.
void comm_def(TraceFile& f, bool old_version, uint32_t id, const Bytes& members) {
    Body b = f.body();
    b.u32(id);
    if (!old_version) b.u8(0);
    b.u32(static_cast<uint32_t>(members.size()));
    size_t first = std::min<size_t>(members.size(), 246);
    for (size_t i = 0; i < first; ++i) b.u8(members[i]);
    f.record(11, b);
    for (size_t at = first; at < members.size(); at += 255) {
        Body c = f.body();
        for (size_t i = at; i < std::min(members.size(), at + 255); ++i) c.u8(members[i]);
        f.record(19, c);
    }
}

struct Seed {
    std::string name;
    FuzzRun run;
};

// One process whose definitions come from its event trace file.
Seed minimal() {
    Events e(kLittleEndianFlag, 0);
    e.file().string_def(0, "main");
    e.file().location_def(0, 0, 0, 0, 0);
    e.file().record(9, e.file().body().u32(0).u32(0).i32(-1).u32(1).u32(9).i32(-1));
    e.enter(1.0, 0, 0).leave(2.0, 0, 0);
    return {"minimal", {control(1, false, false, 0), options(0), {records_of(e.file())}}};
}

// Strings (one continued over three records, one shared by both processes),
// the system tree and regions in files; the second process defines the same
// things under other local ids.
Seed strings_and_system_tree(bool big_endian) {
    const uint8_t flag = big_endian ? kBigEndianFlag : kLittleEndianFlag;
    std::string long_text(600, 'x');
    for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);
    FuzzRun run{control(2, big_endian, false, 3), options(0, true), {}};
    for (uint32_t p = 0; p < 2; ++p) {
        TraceFile d(flag);
        const uint32_t shift = p * 10;
        string_def(d, shift + 0, "node name");
        string_def(d, shift + 1, long_text);
        string_def(d, shift + 2, p == 0 ? "main" : "Main");
        string_def(d, shift + 3, "source.c");
        system_tree(d, p, shift + 0);
        d.record(6, d.body().u32(1).u32(p).u32(shift + 0));  // a second thread
        d.location_def(1, 0, 0, p, 1);
        d.record(8, d.body().u32(shift + 5).u32(shift + 3));
        d.record(9, d.body().u32(shift + 7).u32(shift + 2).u32(shift + 5).u32(10).u32(20).u32(shift + 1));
        d.record(9, d.body().u32(shift + 8).u32(shift + 1).i32(-1).u32(0).u32(0).i32(-1).u32(99));
        Events e(flag, 0);
        e.enter(1.0 + p, 0, shift + 7).enter(1.5 + p, 1, shift + 8).leave(2.5 + p, 1, shift + 8).leave(3.0 + p, 0,
                                                                                                        shift + 7);
        run.segments.push_back(records_of(d));
        run.segments.push_back(records_of(e.file()));
    }
    return {big_endian ? "system_tree_big_endian" : "strings_and_system_tree", run};
}

// Files, regions and call sites, entered through call sites (111).
Seed regions_and_call_sites() {
    FuzzRun run{control(2, false, false, 3), options(0), {}};
    for (uint32_t p = 0; p < 2; ++p) {
        TraceFile d;
        string_def(d, 0, "a.c");
        string_def(d, 1, "f");
        string_def(d, 2, "g");
        system_tree(d, p, 1);
        d.record(8, d.body().u32(3).u32(0));
        d.record(8, d.body().u32(4).u32(0));  // the same file again
        d.record(9, d.body().u32(5).u32(1).u32(3).u32(1).u32(9).i32(-1));
        d.record(9, d.body().u32(6).u32(2).u32(4).u32(10).u32(19).u32(1));
        d.record(15, d.body().u32(2).u32(3).u32(5).u32(5).i32(-1));
        d.record(15, d.body().u32(3).u32(3).u32(7).u32(6).u32(5));
        Events e(kLittleEndianFlag, 0);
        e.enter(1.0, 0, 5).fields(111, 2.0 + p, 0, {3}).leave(3.0 + p, 0, 6).fields(111, 4.0, 0, {2});
        e.leave(5.0, 0, 5);
        run.segments.push_back(records_of(d));
        run.segments.push_back(records_of(e.file()));
    }
    return {"regions_and_call_sites", run};
}

// Two metrics (opening process 0's definitions), a third defined by process
// 1, clock offsets, and events carrying metric values.
Seed metrics_and_clock_offsets() {
    const unsigned m = 3;
    FuzzRun run{control(2, false, false, 3), options(2), {}};
    for (uint32_t p = 0; p < 2; ++p) {
        TraceFile d;
        string_def(d, 0, "cycles");
        string_def(d, 1, "#");
        d.record(10, d.body().u32(p == 0 ? 2 : 1).u32(0).u32(1).u32(5));  // process 1 repeats metric 1
        if (p == 1) d.record(10, d.body().u32(2).u32(0).u32(1));
        system_tree(d, p, 0);
        d.record(12, d.body().f64(0.0).f64(0.25 * p));
        if (p == 1) d.record(12, d.body().f64(100.0).f64(0.5));
        d.record(9, d.body().u32(4).u32(0).i32(-1).u32(1).u32(2).u32(1));
        Events e(kLittleEndianFlag, m);
        e.enter(1.0, 0, 4);
        e.after_metrics(105, 2.0, 0, {1 - p, 0});
        e.after_metrics(129, 3.0, 0, {kNone, 0});
        e.leave(4.0, 0, 4);
        run.segments.push_back(records_of(d));
        run.segments.push_back(records_of(e.file()));
    }
    return {"metrics_and_clock_offsets", run};
}

// Communicators (a world, a self per process and a member vector continued
// over a type-19 record), scoped records held until their location, and
// point-to-point and collective events.
Seed communicators(bool big_endian, bool old_version) {
    const uint8_t flag = big_endian ? kBigEndianFlag : kLittleEndianFlag;
    FuzzRun run{control(3, big_endian, old_version, 7), options(0, false, false, true), {}};
    Bytes big(300, 0);
    big[0] = 0x05;
    big[299] = 0x80;
    for (uint32_t p = 0; p < 3; ++p) {
        TraceFile d(flag, 1, old_version ? 2 : 4);
        string_def(d, 0, "rank");
        comm_def(d, old_version, 10 + p, {0x07});
        comm_def(d, old_version, 20, {static_cast<uint8_t>(1u << p)});
        comm_def(d, old_version, 30, big);
        d.record(16, d.body().u32(10 + p).u32(0).u32(0xAB));
        d.record(16, d.body().u32(kNone).u32(0).u32(0xCD));
        d.record(17, d.body().u32(20).u32(0).u32(p));  // held until location 0
        d.record(17, d.body().u32(kNone).u32(0).u32(p));
        system_tree(d, p, 0);
        Events e(flag, 0);
        e.fields(103, 1.0 + p, 0, {(p + 1) % 3, 10 + p, 5, 64});
        e.fields(104, 2.0 + p, 0, {(p + 2) % 3, 10 + p, 5, 64});
        e.fields(103, 2.5, 0, {kNone, 20, 0, 0});
        e.after_metrics(105, 4.0, 0, {0, 30});
        e.after_metrics(105, 4.5, 0, {kNone, 20});
        e.fields(106, 5.0, 0, {10 + p, 1, 2});
        e.fields(107, 6.0, 0, {10 + p});
        run.segments.push_back(records_of(d));
        run.segments.push_back(records_of(e.file()));
    }
    std::string name = "communicators";
    if (big_endian) name += "_big_endian";
    if (old_version) name += "_version_1_2";
    return {name, run};
}

// One-sided communication whose transfers are held and released: 143
// regions give the ids that open and close epochs, two processes share a
// window on their world communicator.
Seed held_transfers() {
    FuzzRun run{control(2, false, false, 3), options(0, false, false, true), {}};
    for (uint32_t p = 0; p < 2; ++p) {
        TraceFile d;
        system_tree(d, p, kNone);
        // Process 1 defines only the regions it enters, under other local ids.
        for (uint32_t r = 0; r < 143; ++r) {
            if (p == 0 || r == 132 || r == 138 || r == 142) {
                d.record(9, d.body().u32(p == 0 ? r : r + 1000).i32(-1).i32(-1).u32(r).u32(r).i32(-1));
            }
        }
        comm_def(d, false, 0, {0x03});
        d.record(18, d.body().u32(4).u32(0));
        run.segments.push_back(records_of(d));
    }
    Events e0(kLittleEndianFlag, 0), e1(kLittleEndianFlag, 0);
    e0.enter(1, 0, 139).after_metrics(117, 2, 0, {4, 0}, 0);   // access epochs towards both
    e0.enter(3, 0, 138).after_metrics(117, 4, 0, {4, 0}, 0);   // exposure epochs for both
    e1.enter(3.5, 0, 1138).after_metrics(117, 4.5, 0, {4, 0}, 0);
    e0.fields(121, 5, 0, {1, 4, 8});                             // held at process 1
    e1.fields(121, 5.5, 0, {0, 4, 8});                           // held at process 0
    e0.enter(6, 0, 141).fields(120, 7, 0, {1, 4});               // releases process 0's 121
    e0.fields(115, 8, 0, {1, 4});                                // held locally
    e0.enter(9, 0, 134).after_metrics(118, 10, 0, {4});          // releases the 115
    e1.enter(11, 0, 1132).fields(120, 12, 0, {0, 4});             // releases process 1's 121
    e1.enter(13, 0, 1142).after_metrics(117, 14, 0, {4, 0}, 1);   // exposure-closing, nothing left
    e0.enter(13, 0, 140).after_metrics(117, 15, 0, {4, 0}, 1);
    run.segments.insert(run.segments.begin() + 1, records_of(e0.file()));
    run.segments.push_back(records_of(e1.file()));
    return {"held_transfers", run};
}

// Every other one-sided event, moved and created events, window exits, and
// event types the merge passes through; windows on two communicators.
Seed one_sided_events(bool vt_mode) {
    const unsigned m = 1;
    FuzzRun run{control(2, false, false, 3), options(m, true, vt_mode, true), {}};
    for (uint32_t p = 0; p < 2; ++p) {
        TraceFile d;
        system_tree(d, p, kNone);
        comm_def(d, false, 0, {0x03});
        comm_def(d, false, 1, {static_cast<uint8_t>(1u << p)});
        d.record(18, d.body().u32(7).u32(p == 0 ? 0 : 1).u32(0x11));
        d.record(18, d.body().u32(8).u32(p == 0 ? 1 : 0));
        run.segments.push_back(records_of(d));
        Events e(kLittleEndianFlag, m);
        const uint32_t other = 1 - p;
        double t = 1.0 + 0.1 * p;
        e.after_metrics(117, t++, 0, {7, 0}, 0);
        e.fields(112, t++, 0, {other, 7, 16});
        e.fields(113, t++, 0, {other, 7, 16});
        e.fields(114, t++, 0, {other, 8, 16});
        e.fields(116, t++, 0, {99});
        e.fields(119, t++, 0, {other, 7});
        e.fields(120, t++, 0, {other, 7});
        e.fields(122, t++, 0, {other, 8, 77});
        for (uint8_t type = 123; type <= 128; ++type) e.fields(type, t++, 0, {other, 3});
        e.after_metrics(118, t++, 0, {8});
        if (vt_mode) {  // held outside VT mode, and never released here
            e.fields(115, t++, 0, {other, 7});
            e.fields(121, t++, 0, {other, 8, 32});
        }
        for (uint8_t type : {108, 109, 110, 130, 200, 255}) e.fields(type, t++, 0, {1, 2, 3});
        e.add(131, e.head(t++, 0));  // nothing after the timestamp
        e.after_metrics(117, t++, 0, {8, 1}, 1);
        run.segments.push_back(records_of(e.file()));
    }
    return {vt_mode ? "one_sided_vt_mode" : "one_sided_events", run};
}

// Event files without location fields (the first event decides), one
// process reading its definitions from its event file.
Seed without_locations() {
    const unsigned m = 1;
    FuzzRun run{control(2, false, false, 1), options(m), {}};
    TraceFile d;
    string_def(d, 0, "f");
    system_tree(d, 0, 0);
    d.record(9, d.body().u32(3).u32(0).i32(-1).u32(1).u32(2).i32(-1));
    run.segments.push_back(records_of(d));
    Events e0(kLittleEndianFlag, m, false);
    e0.enter(1.0, 0, 3).fields(110, 1.5, 0, {4}).leave(2.0, 0, 3);
    run.segments.push_back(records_of(e0.file()));
    Events e1(kLittleEndianFlag, m, false);
    e1.file().string_def(0, "f");
    e1.file().location_def(5, 0, 0, 1, 0);
    e1.file().record(9, e1.file().body().u32(0).u32(0).i32(-1).u32(1).u32(2).i32(-1));
    e1.enter(0.5, 0, 0).leave(3.0, 0, 0);
    run.segments.push_back(records_of(e1.file()));
    return {"without_location_fields", run};
}

// Windows defined in an event trace file that also holds the definitions:
// the window exits are met among them.
Seed windows_in_event_file() {
    FuzzRun run{control(2, false, false, 1), options(0), {}};
    TraceFile d;
    system_tree(d, 0, kNone);
    comm_def(d, false, 3, {0x03});
    d.record(18, d.body().u32(0).u32(3));
    run.segments.push_back(records_of(d));
    Events e0(kLittleEndianFlag, 0);
    e0.after_metrics(117, 1.0, 0, {0, 3}, 0).after_metrics(118, 2.0, 0, {0});
    run.segments.push_back(records_of(e0.file()));
    Events e1(kLittleEndianFlag, 0);
    TraceFile& f = e1.file();
    f.location_def(0, 0, 0, 1, 0);
    comm_def(f, false, 9, {0x03});
    f.record(18, f.body().u32(2).u32(9));
    e1.after_metrics(117, 1.5, 0, {2, 9}, 1);
    e1.fields(101, 2.5, 0, {0});
    run.segments.push_back(records_of(e1.file()));
    return {"windows_in_event_file", run};
}

// Every file carries its own header (version 1.3, flag 0 read as
// little-endian).
Seed own_headers() {
    FuzzRun run{control(1, false, false, 1, true), options(1), {}};
    TraceFile d(0, 1, 3);
    d.string_def(0, "x");
    system_tree(d, 0, 0);
    comm_def(d, false, 0, {0x01});
    TraceFile e(0, 1, 3);
    e.event(101, 0, 1.0, {0, 0, 0}).event(102, 0, 2.0, {0, 0, 0}).event(103, 0, 3.0, {0, 0});
    run.segments = {d.bytes(), e.bytes()};
    return {"own_headers", run};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::vector<Seed> seeds = {
        minimal(),
        strings_and_system_tree(false),
        strings_and_system_tree(true),
        regions_and_call_sites(),
        metrics_and_clock_offsets(),
        communicators(false, false),
        communicators(true, true),
        held_transfers(),
        one_sided_events(false),
        one_sided_events(true),
        without_locations(),
        windows_in_event_file(),
        own_headers(),
    };
    for (const Seed& seed : seeds) {
        for (const Bytes& segment : seed.run.segments) {
            for (size_t i = 0; i + kFuzzSeparatorLength <= segment.size(); ++i) {
                if (std::memcmp(&segment[i], kFuzzSeparator, kFuzzSeparatorLength) == 0) {
                    std::fprintf(stderr, "%s: a file holds the separator\n", seed.name.c_str());
                    return 1;
                }
            }
        }
        Bytes bytes = encode_fuzz_run(seed.run);
        std::string path = std::string(argv[1]) + "/" + seed.name;
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
