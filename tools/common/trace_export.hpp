// Export of a merged TRAVEX trace for people to look at: Trace Event Format
// JSON (plain or gzip-compressed) for the Perfetto UI and chrome://tracing,
// or an SVG timeline picture.
//
// One pass over the events, in file order, with bounded state: per location
// the stack of open regions (at most kMaxRegionDepth deep), and the messages
// whose other end has not come yet (at most kMaxPendingMessages; beyond that
// further messages get no arrow and are counted). Neither grows with the
// length of a sound trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record_io/trace_reader.hpp"

enum class ExportFormat { Json, JsonGzip, Svg };

// The format that the extension of `path` asks for (".json", ".json.gz",
// ".svg"); false for any other.
bool export_format_for(const std::string& path, ExportFormat& format);

inline constexpr uint32_t kMaxRegionDepth = 1000;
inline constexpr uint64_t kMaxPendingMessages = 1u << 20;
inline constexpr size_t kMaxTimelineRows = 300;
inline constexpr size_t kMaxTimelineLines = 5000;

struct ExportOptions {
    std::string input_path;  // as named in messages
    std::string output_path;
    ExportFormat format = ExportFormat::Json;
    bool has_from = false, has_to = false;
    double from = 0, to = 0;          // seconds of the trace's time
    std::vector<uint32_t> locations;  // only these locations; empty: all
};

struct ExportReport {
    bool ok = false;
    std::string error;  // why the export failed (the output was not written)
    // Damaged records that were stepped over: how many, and the first.
    uint64_t stepped_over = 0;
    std::string first_stepped_over;
    uint64_t unmatched_messages = 0;  // messages without their other end: no arrow
    uint64_t unfinished_regions = 0;  // still open at the end of the trace
    uint64_t events = 0;
    uint64_t output_bytes = 0;  // before compression
};

// Exports the trace that `reader` has open (positioned on its first record).
// Never ends the program: every failure is reported in the result, and the
// output file is then left as it was.
ExportReport export_trace(TraceReader& reader, const ExportOptions& options);
