// tvx_export run as a program: the JSON of generated and composed merged
// traces through a strict parser and a schema check, windows and location
// selection, the picture rendered by a real SVG renderer and checked by its
// pixels, and the errors (usage, files that are not merged, damaged files).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tool_runner.hpp"
#include "tests/trace_builder.hpp"
#include "tools/common/svg_timeline.hpp"

namespace {

// A program found on the PATH of the test, or "" when there is none.
std::string find_program(const char* name) {
    // An unset PATH falls back to the two usual directories, and empty entries between colons are
    // skipped rather than read as the current directory. The first directory with an executable
    // match wins, as in a shell.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Arguments name files relative to the scratch directory, which is why the tests pass plain names
// such as "m.tvx" after saving to dir.file("m.tvx").
ToolResult export_run(const ScratchDir& dir, const std::vector<std::string>& args) {
    return run_tool(tool_path("tvx_export"), args, dir.path());
}

// The strict parse and schema check; its summary line on success.
std::string checked_json(const ScratchDir& dir, const std::string& file, bool gzip = false) {
    // A missing python3 fails the test instead of skipping it, unlike a missing SVG renderer,
    // which callers of render() turn into a skip.
    const std::string python = find_program("python3");
    if (python.empty()) {
        ADD_FAILURE() << "python3 is needed to check the JSON";
        return "";
    }
    std::vector<std::string> args = {std::string(TVX_SOURCE_DIR) + "/tests/trace_event_check.py", file};
    if (gzip) args.push_back("--gzip");
    ToolResult r = run_tool(python, args, dir.path());
    // The ASSERT macros need a function that returns void, so a failed check is only recorded here
    // and the caller still gets whatever was printed.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
}

// ---- A composed merged trace ----

struct Span {
    uint32_t location;
    uint32_t region;
    double enter, exit;  // exit < 0: never exited
};

// Two processes with one location each, regions "solve" (0) and "wait" (1),
// a communicator of both, and the given spans and messages.
struct Message {
    // Both ends are location numbers. The receive time may lie before the send time, since each
    // end becomes an event of its own.
    uint32_t from, to;
    double send, receive;
};

// Writes the definitions first, then the event count, then the events in time order. Spans and
// messages may therefore be given in any order, but their locations must be below the locations
// argument.
TraceFile composed_trace(const std::vector<Span>& spans, const std::vector<Message>& messages,
                         uint32_t locations = 2, uint8_t flag = kLittleEndianFlag) {
    TraceFile f(flag);
    f.string_def(0, "solve");
    f.string_def(1, "wait");
    f.string_def(2, "rank \"0\"");
    f.string_def(3, "rank 1");
    f.string_def(4, "main thread");
    for (uint32_t p = 0; p < locations; ++p) {
        // Locations 0 and 1 take strings 2 and 3 as their names. From 2 on there is no string to
        // point at, so the all-ones number is written in its place.
        f.record(5, f.body().u32(p).u32(p < 2 ? 2 + p : 0xffffffffu));
        // Only location 0 gets a thread name. Location 1 goes without, so that one trace shows
        // both the given name "main thread" and the exporter's own "thread 0".
        if (p == 0) f.record(6, f.body().u32(0).u32(0).u32(4));
        f.location_def(p, 0, 0, p, 0);
    }
    f.record(9, f.body().u32(0).u32(0).i32(-1).u32(1).u32(9).i32(-1));
    f.record(9, f.body().u32(1).u32(1).i32(-1).u32(1).u32(9).i32(-1));
    f.record(11, f.body().u32(0).u8(0).u32(1).u8(0x03));
    struct Event {
        double time;
        int kind;  // 0 enter, 1 exit, 2 send, 3 receive
        uint32_t location, value;
        // Position in the list before sorting, filled in once all events are collected. It breaks
        // ties because std::sort does not keep equal elements in order.
        size_t order = 0;
    };
    std::vector<Event> events;
    for (const Span& s : spans) {
        events.push_back({s.enter, 0, s.location, s.region});
        // A negative exit leaves the enter event without a partner, which is how a test gets a
        // region that stays open.
        if (s.exit >= 0) events.push_back({s.exit, 1, s.location, 0});
    }
    for (const Message& m : messages) {
        events.push_back({m.send, 2, m.from, m.to});
        events.push_back({m.receive, 3, m.to, m.from});
    }
    // With equal times the insertion order decides, so a span of zero length still enters before
    // it exits, and spans come before messages.
    for (size_t i = 0; i < events.size(); ++i) events[i].order = i;
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.time != b.time ? a.time < b.time : a.order < b.order; });
    // The count precedes the events in the file, so all of them must be gathered before this
    // point. For kSpans and kMessages it is 2 enters + 2 exits + 1 send + 1 receive = 6.
    f.record(14, f.body().u32(static_cast<uint32_t>(events.size())));
    f.record(13, f.body());
    for (const Event& e : events) {
        // An exit carries no region number, so it closes whatever is open on its location. A send
        // or receive carries the location at its other end as the first value.
        if (e.kind == 0) f.event(101, e.location, e.time, {e.value});
        else if (e.kind == 1) f.event(102, e.location, e.time);
        else f.event(e.kind == 2 ? 103 : 104, e.location, e.time, {e.value, 0, 7, 64});
    }
    return f;
}

// The spans overlap only from 1.25 to 2.0, so each location also has a time when just the other
// one is busy. The message below falls inside the overlap.
const std::vector<Span> kSpans = {{0, 0, 1.0, 2.0}, {1, 1, 1.25, 2.5}};
const std::vector<Message> kMessages = {{0, 1, 1.5, 1.75}};

TEST(TvxExport, GeneratedRunPassesTheStrictParserAndTheSchema) {
    ScratchDir dir("export_gen");
    // The generator leaves one set of per-process files under the prefix "s", the merge turns them
    // into m.tvx, and only that is exported. Each step needs the files of the one before, hence
    // ASSERT.
    ASSERT_EQ(run_tool(tool_path("tvx_gen"),
                       {"--processes", "4", "--events", "3000", "--prefix", "s", "--metrics", "2", "--seed", "3"},
                       dir.path())
                  .status,
              0);
    ASSERT_EQ(run_tool(tool_path("tvx_merge"), {"4", "s"}, dir.path(), {{"TVX_FILE_PREFIX", "m"}}).status, 0);
    for (const char* out : {"m.json", "m.json.gz"}) {
        ToolResult r = export_run(dir, {"m.tvx", out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string summary = checked_json(dir, out, std::strcmp(out, "m.json.gz") == 0);
        // Four processes and threads, arrows, collectives on every member, one
        // counter track per metric and location.
        EXPECT_NE(summary.find("\"processes\": 4"), std::string::npos) << summary;
        EXPECT_NE(summary.find("\"threads\": 4"), std::string::npos) << summary;
        // Two metrics on four locations give 2 * 4 = 8 tracks.
        EXPECT_NE(summary.find("\"counter_tracks\": 8"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("\"flows\": 0,"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("\"collectives\": 0,"), std::string::npos) << summary;
    }
    // The same document, compressed or not.
    const std::string plain = read_file(dir.file("m.json"));
    const std::string packed = read_file(dir.file("m.json.gz"));
    // A gzip file has at least 10 bytes of header and 8 of trailer. The check also has to stop the
    // test before the first two bytes are indexed below.
    ASSERT_GT(packed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    // One byte more than the plain document, so that a longer compressed one spills into it and
    // fails the comparison instead of being cut to a matching length.
    std::string unpacked(plain.size() + 1, '\0');
    z_stream z{};
    // 15 is the largest window size, and adding 16 makes zlib expect a gzip wrapper instead of its
    // own.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(unpacked.data());
    z.avail_out = static_cast<uInt>(unpacked.size());
    // With all input and enough room given at once, a single call must reach the end of the
    // stream. That result also means the checksum and length in the gzip trailer matched.
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    unpacked.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(unpacked, plain);
}

// The events of the composed trace, in microseconds, for each selection.
TEST(TvxExport, ComposedTraceGivesItsSlicesArrowsAndWindows) {
    ScratchDir dir("export_composed");
    composed_trace(kSpans, kMessages).save(dir.file("m.tvx"));
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> present, absent;
    };
    // Process and thread numbers in the JSON are one above the location, and seconds become
    // microseconds: 1.25 gives 1250000.000. In the window from 1.6 to 2.2, "solve" keeps 2.0 - 1.6
    // = 0.4 s and "wait" the full 0.6 s. The message sent at 1.5 loses both arrow ends there,
    // although its receive at 1.75 is inside. Selecting location 0 drops the arrow too, as its
    // other end is on location 1.
    const std::vector<Case> cases = {
        {{},
         {"{\"ph\":\"M\",\"pid\":1,\"name\":\"process_name\",\"args\":{\"name\":\"rank \\\"0\\\"\"}}",
          "\"tid\":1,\"name\":\"thread_name\",\"args\":{\"name\":\"rank \\\"0\\\" main thread (location 0)\"}",
          "\"args\":{\"name\":\"rank 1 thread 0 (location 1)\"}",
          "{\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":1000000.000,\"dur\":1000000.000,\"name\":\"solve\"}",
          "{\"ph\":\"X\",\"pid\":2,\"tid\":2,\"ts\":1250000.000,\"dur\":1250000.000,\"name\":\"wait\"}",
          "{\"ph\":\"s\",\"pid\":1,\"tid\":1,\"ts\":1500000.000,\"id\":1,\"name\":\"message\"",
          "{\"ph\":\"f\",\"pid\":2,\"tid\":2,\"ts\":1750000.000,\"id\":1,\"name\":\"message\""},
         {}},
        // Regions open at the window's edges are cut there; the arrow starts
        // before the window.
        {{"--from", "1.6", "--to", "2.2"},
         {"\"ts\":1600000.000,\"dur\":400000.000,\"name\":\"solve\"",
          "\"ts\":1600000.000,\"dur\":600000.000,\"name\":\"wait\""},
         {"\"ph\":\"s\"", "\"ph\":\"f\""}},
        {{"--location", "0"}, {"\"name\":\"solve\""}, {"\"name\":\"wait\"", "\"ph\":\"s\"", "\"pid\":2"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"m.tvx", "m.json"});
        ToolResult r = export_run(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        checked_json(dir, "m.json");
        const std::string json = read_file(dir.file("m.json"));
        for (const std::string& p : c.present) EXPECT_NE(json.find(p), std::string::npos) << p << "\n" << json;
        for (const std::string& a : c.absent) EXPECT_EQ(json.find(a), std::string::npos) << a << "\n" << json;
    }
    // The same trace in big-endian byte order gives the same document.
    const std::string little = read_file(dir.file("m.json"));
    composed_trace(kSpans, kMessages, 2, kBigEndianFlag).save(dir.file("b.tvx"));
    ASSERT_EQ(export_run(dir, {"--location", "0", "b.tvx", "b.json"}).status, 0);
    EXPECT_EQ(read_file(dir.file("b.json")), little);
}

TEST(TvxExport, RegionsLeftOpenAndMessagesWithoutAnEndStayWellFormed) {
    ScratchDir dir("export_open");
    // Location 1 never leaves "wait"; location 0 leaves more than it entered;
    // a receive comes before its send (clocks apart); a send has no receive.
    TraceFile f = composed_trace({{0, 0, 1.0, 2.0}, {1, 1, 1.25, -1}}, {{0, 1, 1.8, 1.7}});
    // "solve" was already left at 2.0, so this exit has nothing to close. The exporter reports it,
    // steps over it and still ends with status 0.
    f.event(102, 0, 2.6);
    // Also the last event of the trace, which sets the end of the open "wait": 2.7 - 1.25 = 1.45
    // s, the 1450000.000 expected below.
    f.event(103, 0, 2.7, {1, 0, 9, 8});
    f.save(dir.file("m.tvx"));
    ToolResult r = export_run(dir, {"m.tvx", "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("1 damaged record stepped over; the first at offset"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("region exit on location 0 without an open region"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 message without the other end"), std::string::npos) << r.err;
    const std::string summary = checked_json(dir, "m.json");
    // Only the paired message counts as a flow; the send at 2.7 draws no arrow.
    EXPECT_NE(summary.find("\"flows\": 1"), std::string::npos) << summary;
    const std::string json = read_file(dir.file("m.json"));
    // Open until the last event of the trace.
    EXPECT_NE(json.find("\"ts\":1250000.000,\"dur\":1450000.000,\"name\":\"wait\",\"args\":{\"unfinished\":true}"),
              std::string::npos)
        << json;
    // The receive keeps its own time of 1.7 even though the send is at 1.8, so the arrow points
    // backwards instead of being moved or dropped.
    EXPECT_NE(json.find("{\"ph\":\"f\",\"pid\":2,\"tid\":2,\"ts\":1700000.000"), std::string::npos) << json;
}

// ---- Errors ----

TEST(TvxExport, RefusesWhatItCannotExport) {
    ScratchDir dir("export_errors");
    composed_trace(kSpans, kMessages).save(dir.file("m.tvx"));
    TraceFile per_process;
    // Holds a string, a location and an event, but none of the other definitions that
    // composed_trace writes.
    per_process.string_def(0, "solve").location_def(0, 0, 0, 0, 0).event(101, 0, 1.0, {0});
    per_process.save(dir.file("p.tvx"));
    // Cut inside the last event (a region exit of 12 body bytes).
    const std::string whole = read_file(dir.file("m.tvx"));
    TraceFile cut(kLittleEndianFlag);
    {
        // The inner block closes the stream, so the shortened file is complete on disk before the
        // tool opens it.
        std::ofstream out(dir.file("cut.tvx"), std::ios::binary);
        out.write(whole.data(), static_cast<std::streamsize>(whole.size() - 5));
    }
    // The last record is the exit of "wait" at 2.5: 12 body bytes after 2 bytes in front, 14 in
    // all. Cutting 5 bytes leaves 9 of them, and the error must name the offset where the record
    // starts, not where the file ends.
    const uint64_t last_offset = whole.size() - 14;
    struct Case {
        std::vector<std::string> args;
        // Part of the expected error text; empty marks a run that must succeed.
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"m.tvx", "m.txt"}, "cannot tell the format of 'm.txt'"},
        {{"m.tvx"}, "missing output operand"},
        {{"--from", "2", "--to", "1", "m.tvx", "o.json"}, "empty time window"},
        {{"--location", "5", "m.tvx", "o.json"}, "defines no location 5"},
        {{"nothing.tvx", "o.json"}, "cannot open 'nothing.tvx'"},
        {{"p.tvx", "o.json"}, "'p.tvx' is not a merged trace"},
        {{"cut.tvx", "o.json"},
         "cut.tvx: damaged at offset " + std::to_string(last_offset) +
             ", record type 102 REGION_EXIT: the file ends inside a record"},
        {{"m.tvx", "m.tvx.json"}, ""},  // works: for the next case
    };
    for (const Case& c : cases) {
        // Whatever was at the output before an error is kept.
        {
            // Written afresh for each case, so that a case which replaced the file cannot affect
            // the next one.
            std::ofstream before(dir.file("o.json"));
            before << "earlier";
        }
        ToolResult r = export_run(dir, c.args);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir.file("o.json")), "earlier") << c.message;
    }
    // No temporary files are left behind.
    size_t files = 0;
    // Counts every entry, so a leftover temporary file or an m.txt created before its format was
    // refused would raise the number.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 5u);  // m.tvx, p.tvx, cut.tvx, o.json, m.tvx.json
}

// ---- The picture ----

// The pixels of a PNG as rsvg-convert writes it (8-bit RGB or RGBA, not
// interlaced).
struct Png {
    // The pixels are stored row by row without gaps or filter bytes, 3 or 4 bytes each, so they
    // take width * height * channels bytes.
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
    // Gives lower-case "#rrggbb", the form compared with the palette and the SVG; alpha is
    // ignored. x and y must lie inside the picture.
    std::string colour(uint32_t x, uint32_t y) const {
        const uint8_t* p = &pixels[(size_t{y} * width + x) * channels];
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
        return text;
    }
};

// PNG stores its numbers with the high byte first. Each char goes through uint8_t because a signed
// char of 0x80 or more would otherwise extend its sign over the higher bytes. The bytes 00 00 01
// 2c give 300.
uint32_t be32(const std::string& s, size_t at) {
    return uint32_t{static_cast<uint8_t>(s[at])} << 24 | uint32_t{static_cast<uint8_t>(s[at + 1])} << 16 |
           uint32_t{static_cast<uint8_t>(s[at + 2])} << 8 | static_cast<uint8_t>(s[at + 3]);
}

// Walks the chunks to collect the size and the compressed data, inflates that in one go, then
// undoes the filter of each row. Any format other than the expected one gives false.
bool decode_png(const std::string& file, Png& png) {
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return false;
    std::string data;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so 12 bytes
    // surround the data, and the length does not include them.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = be32(file, at);
        const std::string type = file.substr(at + 4, 4);
        if (at + 12 + length > file.size()) return false;
        if (type == "IHDR") {
            png.width = be32(file, at + 8);
            png.height = be32(file, at + 12);
            const uint8_t depth = static_cast<uint8_t>(file[at + 16]), colour = static_cast<uint8_t>(file[at + 17]);
            // Colour type 2 is RGB and 6 is RGBA. The byte at offset 20 is the interlace method,
            // where 0 means plain rows from top to bottom, the only order the loop below can read.
            if (depth != 8 || (colour != 2 && colour != 6) || file[at + 20] != 0) return false;
            png.channels = colour == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            // The compressed stream may be split over several IDAT chunks at any byte, so the
            // parts are joined before inflating.
            data += file.substr(at + 8, length);
        }
        at += 12 + length;
    }
    const size_t stride = size_t{png.width} * png.channels;
    // Each row starts with one byte naming its filter, hence stride + 1. A row of 10 RGBA pixels
    // takes 41 bytes.
    std::vector<uint8_t> raw((stride + 1) * png.height);
    uLongf size = raw.size();
    // size goes in as the room available and comes back as the bytes written. A stream too long
    // for the buffer makes uncompress fail, and one too short is caught by the comparison.
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK ||
        size != raw.size())
        return false;
    png.pixels.assign(stride * png.height, 0);
    // Filters work on bytes, not pixels: the left neighbour of a byte is the same channel of the
    // pixel before, this many bytes back.
    const size_t bpp = png.channels;
    for (uint32_t y = 0; y < png.height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* in = &raw[y * (stride + 1) + 1];
        uint8_t* row = &png.pixels[y * stride];
        const uint8_t* up = y > 0 ? &png.pixels[(y - 1) * stride] : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // a is the byte to the left, b the one above, c the one above left, and 0 stands for
            // those outside the picture. They are read from finished output, so rows must be
            // decoded top down and bytes left to right.
            const int a = i >= bpp ? row[i - bpp] : 0, b = up ? up[i] : 0, c = (up && i >= bpp) ? up[i - bpp] : 0;
            int predictor = 0;
            switch (filter) {
                case 0: break;
                case 1: predictor = a; break;
                case 2: predictor = b; break;
                case 3: predictor = (a + b) / 2; break;
                case 4: {
                    // The Paeth predictor takes the neighbour closest to a + b - c, with ties
                    // going to a, then b. For a = 10, b = 20, c = 12 the estimate is 18, the
                    // distances are 8, 2 and 6, and b is chosen.
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: return false;
            }
            // The sum wraps modulo 256, as the format requires: 250 + 10 gives 4.
            row[i] = static_cast<uint8_t>(in[i] + predictor);
        }
    }
    return true;
}

// Renders OUT.svg of the trace and decodes the PNG, or skips the test when
// there is no renderer.
bool render(const ScratchDir& dir, const std::vector<std::string>& options, Png& png) {
    // The export runs and is checked even where no renderer is installed. False stands only for
    // the missing renderer; failures of the export, the rendering or the decoding are recorded as
    // test failures.
    std::vector<std::string> args = options;
    args.insert(args.end(), {"m.tvx", "m.svg"});
    ToolResult r = export_run(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string renderer = find_program("rsvg-convert");
    if (renderer.empty()) return false;
    ToolResult rendered = run_tool(renderer, {"-o", "m.png", "m.svg"}, dir.path());
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_TRUE(decode_png(read_file(dir.file("m.png")), png));
    return true;
}

// The colour the legend gives the region.
std::string legend_colour(const std::string& svg, const std::string& region) {
    // Legend entries read "name (share%)", so the bracket tells them from other text with the same
    // name. The nearest fill attribute before the entry holds its colour: 6 characters of fill="
    // are skipped and the 7 of "#rrggbb" taken.
    const size_t text = svg.find(">" + region + " (");
    if (text == std::string::npos) return "";
    const size_t fill = svg.rfind("fill=\"", text);
    return fill == std::string::npos ? "" : svg.substr(fill + 6, 7);
}

// Maps a time in the window linearly onto the plot's columns and cuts to a whole pixel. In the
// window [1, 2.5], time 1.75 lies at kPlotLeft plus half of kColumns.
int x_of(double time, double start, double end) {
    return static_cast<int>(TimelineLayout::kPlotLeft + (time - start) / (end - start) * TimelineLayout::kColumns);
}

TEST(TvxExport, PictureShowsEachRegionInItsRowAndSpan) {
    ScratchDir dir("export_svg");
    // Location 0: "solve" over [1, 2]; location 1: "wait" over [1.25, 2.5],
    // so the window is [1, 2.5]; "wait" takes more time and gets the first
    // colour, "solve" the second.
    composed_trace(kSpans, kMessages).save(dir.file("m.tvx"));
    Png png;
    if (!render(dir, {}, png)) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    const TimelineLayout layout = TimelineLayout::for_rows(2, 2);
    // Equal widths mean that one layout unit is one pixel, which lets the probes use layout
    // coordinates directly.
    EXPECT_EQ(png.width, static_cast<uint32_t>(layout.width));
    const int row0 = static_cast<int>(layout.row_top(0) + 4), row1 = static_cast<int>(layout.row_top(1) + 4);
    const std::string wait = timeline_colour(0), solve = timeline_colour(1);
    struct Probe {
        double time;
        int y;
        std::string colour;
    };
    // Coloured probes sit just inside the ends of each region. The white ones lie after "solve"
    // has ended and before "wait" has begun.
    const std::vector<Probe> probes = {
        {1.05, row0, solve}, {1.95, row0, solve}, {2.2, row0, "#ffffff"},
        {1.15, row1, "#ffffff"}, {1.3, row1, wait}, {2.45, row1, wait},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.colour(static_cast<uint32_t>(x_of(p.time, 1.0, 2.5)), static_cast<uint32_t>(p.y)), p.colour)
            << "at time " << p.time << ", y " << p.y;
    const std::string svg = read_file(dir.file("m.svg"));
    // 1.25 s of "wait" out of 1.25 + 1.0 s in all regions is 55.6%.
    EXPECT_NE(svg.find(">wait (55.6%)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">messages and transfers (1)</text>"), std::string::npos);
    EXPECT_EQ(legend_colour(svg, "solve"), solve);
    EXPECT_NE(svg.find(">2 s</text>"), std::string::npos);  // the axis has units

    // A window: only its part of each region is drawn, across the whole plot.
    ASSERT_TRUE(render(dir, {"--from", "1.5", "--to", "2.0"}, png));
    const std::string window_svg = read_file(dir.file("m.svg"));
    EXPECT_NE(window_svg.find(">1500 ms</text>"), std::string::npos);
    for (double t : {1.52, 1.98}) {
        const uint32_t x = static_cast<uint32_t>(x_of(t, 1.5, 2.0));
        // Inside this window both regions last 0.5 s, so neither is clearly first in the colour
        // order. The expected colours are therefore read from the picture's own legend.
        EXPECT_EQ(png.colour(x, static_cast<uint32_t>(row0)), legend_colour(window_svg, "solve")) << t;
        EXPECT_EQ(png.colour(x, static_cast<uint32_t>(row1)), legend_colour(window_svg, "wait")) << t;
    }
}

TEST(TvxExport, PictureGroupsRowsBeyondItsLimit) {
    ScratchDir dir("export_svg_groups");
    // 400 locations: two per row. Only the last location is in a region.
    composed_trace({{399, 0, 0.0, 1.0}, {0, 1, 0.0, 0.001}}, {}, 400).save(dir.file("m.tvx"));
    Png png;
    if (!render(dir, {}, png)) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    // 400 locations at two per row make 200 rows, and row 199 holds locations 398 and 399.
    const TimelineLayout layout = TimelineLayout::for_rows(200, 2);
    // At 0.5 the short "wait" on location 0 is long over. "solve" has the most time and so the
    // first colour, while row 198 with locations 396 and 397 stays white.
    const uint32_t x = static_cast<uint32_t>(x_of(0.5, 0.0, 1.0));
    EXPECT_EQ(png.colour(x, static_cast<uint32_t>(layout.row_top(199) + 1)), timeline_colour(0));
    EXPECT_EQ(png.colour(x, static_cast<uint32_t>(layout.row_top(198) + 1)), "#ffffff");
}

}  // namespace
