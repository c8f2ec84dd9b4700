// tvx_export: turns a merged TRAVEX trace into something to look at: Trace
// Event Format JSON for the Perfetto UI and chrome://tracing (optionally
// gzip-compressed), or an SVG timeline picture.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/common/tool_cli.hpp"
#include "tools/common/trace_export.hpp"
#include "tools/common/trace_input.hpp"

namespace {

constexpr char kProgram[] = "tvx_export";

// The row limit in the text is taken from kMaxTimelineRows, so the two cannot drift apart.
void print_help() {
    std::printf(
        "Usage: %s [OPTION]... FILE OUT\n"
        "Export the merged TRAVEX trace FILE for viewing. The extension of OUT picks\n"
        "the format:\n"
        "  .json      Trace Event Format JSON, as the Perfetto UI (ui.perfetto.dev) and\n"
        "             chrome://tracing open it: a process per traced process, a thread\n"
        "             per location, regions as slices, messages and one-sided\n"
        "             transfers as flow arrows, collective operations as slices of\n"
        "             category \"collective\", metrics as counters; times in microseconds\n"
        "  .json.gz   the same, gzip-compressed\n"
        "  .svg       a timeline picture: a row per location (rows of several locations\n"
        "             beyond %zu), regions as coloured bars with a legend of the regions\n"
        "             that take the most time, messages as lines, a time axis\n"
        "\n"
        "  --from T       only what happens at time T (seconds) or later\n"
        "  --to T         only what happens at time T (seconds) or earlier\n"
        "                 (regions open at the window's edges are cut at them)\n"
        "  --location N   only location N; may be given several times\n"
        "  --help         display this help and exit\n"
        "  --version      output version information and exit\n"
        "\n"
        "OUT is written only when the export completes; until then an existing OUT\n"
        "stays as it was.\n"
        "\n"
        "Exit status: 0 on success, 1 for a usage error, a file that cannot be read,\n"
        "is not a merged trace or is damaged beyond the point where reading can go on,\n"
        "or an output that cannot be written.\n",
        kProgram, kMaxTimelineRows);
}

// Options and operands may come in any order. Checks that involve more than one of them therefore
// wait until the walk is over.
ExportOptions parse_options(int argc, char** argv) {
    ExportOptions options;
    int operands = 0;
    ArgWalker args(kProgram, argc, argv);
    while (args.next()) {
        if (!args.is_option()) {
            // The first operand is the input and the second the output; a third is refused.
            if (operands == 0) options.input_path = args.operand();
            else if (operands == 1) options.output_path = args.operand();
            else usage_error(kProgram, "extra operand '%s'", args.operand());
            ++operands;
            continue;
        }
        if (standard_option(args, kProgram, print_help)) continue;
        const std::string& name = args.name();
        if (name == "--from") {
            options.has_from = true;
            options.from = time_option_value(args, kProgram);
        } else if (name == "--location") {
            const char* text = args.value();
            uint64_t location = 0;
            // The bound of UINT32_MAX is what makes the narrowing cast below lossless.
            if (!parse_unsigned(text, UINT32_MAX, location))
                usage_error(kProgram, "invalid location '%s': a location id from 0 to 4294967295 expected", text);
            // Repeated options add up. A list left empty selects every location.
            options.locations.push_back(static_cast<uint32_t>(location));
        } else if (name == "--to") {
            options.has_to = true;
            options.to = time_option_value(args, kProgram);
        } else {
            usage_error(kProgram, "unrecognized option '%s'", args.operand());
        }
    }
    if (operands == 0) usage_error(kProgram, "missing file operand");
    if (operands == 1) usage_error(kProgram, "missing output operand after '%s'", options.input_path.c_str());
    // Besides checking the name, this call fills in options.format, which is not set anywhere else
    // in the parsing.
    if (!export_format_for(options.output_path, options.format))
        usage_error(kProgram, "cannot tell the format of '%s': its name must end in .json, .json.gz or .svg",
                    options.output_path.c_str());
    // Equal limits pass, for example --from 2 --to 2, because both ends belong to the window. With
    // just one limit given there is nothing to compare.
    if (options.has_from && options.has_to && options.from > options.to)
        usage_error(kProgram, "empty time window: --from %g is later than --to %g", options.from, options.to);
    return options;
}

}  // namespace

// Parses the options, opens the trace, exports it and reports the result. Warnings and notes go to
// standard error and leave the exit status at 0; a failed export ends with status 1.
int main(int argc, char** argv) {
    const ExportOptions options = parse_options(argc, argv);
    TraceInput input = open_trace_input(kProgram, options.input_path);
    const ExportReport report = export_trace(*input.reader, options);
    // The reader is given up before anything is reported; the messages below need just the report,
    // which holds its own strings.
    close_reader(std::move(input.reader));
    // Printed before the check for failure, so that the damage found on the way is named even when
    // the export did not complete.
    if (report.stepped_over > 0)
        std::fprintf(stderr, "%s: warning: %s: %" PRIu64 " damaged record%s stepped over; the first at %s\n", kProgram,
                     options.input_path.c_str(), report.stepped_over, report.stepped_over == 1 ? "" : "s",
                     report.first_stepped_over.c_str());
    // tool_error ends the program, so the notes below are reached after a completed export and
    // describe an output that exists.
    if (!report.ok) tool_error(kProgram, "%s", report.error.c_str());
    if (report.unmatched_messages > 0)
        std::fprintf(stderr, "%s: note: %" PRIu64 " message%s without the other end in the trace or window: no arrow\n",
                     kProgram, report.unmatched_messages, report.unmatched_messages == 1 ? "" : "s");
    // Such regions do not make the export fail: they are drawn up to the end of the trace, and the
    // user is told that their true end is unknown.
    if (report.unfinished_regions > 0)
        std::fprintf(stderr, "%s: note: %" PRIu64 " region%s still open at the end of the trace, shown up to its end\n",
                     kProgram, report.unfinished_regions, report.unfinished_regions == 1 ? "" : "s");
    return 0;
}
