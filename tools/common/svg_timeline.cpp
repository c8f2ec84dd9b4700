/*
 * Draws a timeline in two stages. TimelineCanvas::add_time clips each interval to the window and
 * spreads it over the row's 1200 columns, where add_cell keeps two competing keys per column.
 * After that filling, render_svg asks shown for the winning key of each column and writes bars,
 * message lines, time axis and legend to the output in that order. Bars, lines and ticks share one
 * horizontal scale, set by the canvas, while TimelineLayout::for_rows derives the vertical sizes
 * from the number of rows.
 */
#include "tools/common/svg_timeline.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <unordered_map>

namespace {

const char* const kPalette[kLegendColours] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                                              "#e377c2", "#17becf", "#bcbd22", "#7f7f7f", "#aec7e8", "#ffbb78"};

// The attribute stands on a separate declaration because GCC does not take it in this position on
// a function definition; with it the compiler checks the arguments against the format.
void printf_out(ExportOutput& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void printf_out(ExportOutput& out, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, which can exceed the buffer, so
    // the count is capped at the 1023 characters really stored. A negative result writes nothing.
    if (n > 0) out.put(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

// A step of 1, 2 or 5 times a power of ten giving about `ticks` ticks.
double nice_step(double span, int ticks) {
    // The span must be above zero for the logarithm. For a span of 3 and 8 ticks, raw is 0.375 and
    // power 0.1; 0.1 and 0.2 are too small, so the step is 0.5.
    const double raw = span / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double f : {1.0, 2.0, 5.0})
        if (f * power >= raw) return f * power;
    // Reached when raw lies above 5 times the power: a span of 6 with 8 ticks gives raw 0.75 and
    // power 0.1, hence a step of 1.
    return 10 * power;
}

struct TimeUnit {
    const char* name;
    double seconds;
};

// The unit follows the length of the window, not the tick values: a window of 2 ms that starts at
// 5 s has its first tick labelled 5000 ms.
TimeUnit unit_for(double span) {
    if (span >= 1) return {"s", 1};
    if (span >= 1e-3) return {"ms", 1e-3};
    if (span >= 1e-6) return {"\xc2\xb5s", 1e-6};
    return {"ns", 1e-9};
}

}  // namespace

const char* timeline_colour(size_t legend_index) { return kPalette[legend_index % kLegendColours]; }

std::string xml_escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    escaped += '?';
                } else if (c < 0x80) {
                    escaped += static_cast<char>(c);
                } else {
                    // Well-formed UTF-8 sequences stay; other bytes become '?'.
                    size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
                    // A sequence cut off by the end of the text is invalid; testing this first
                    // keeps the loop below from reading past the end.
                    bool valid = length > 0 && i + length <= text.size();
                    for (size_t k = 1; valid && k < length; ++k)
                        valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
                    if (valid && length == 3) {
                        const unsigned char d = static_cast<unsigned char>(text[i + 1]);
                        // After 0xe0 a second byte below 0xa0 would be an overlong form; after
                        // 0xed one from 0xa0 up would encode a surrogate, such as ED A0 80 for
                        // U+D800.
                        valid = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
                    }
                    if (valid && length == 4) {
                        const unsigned char d = static_cast<unsigned char>(text[i + 1]);
                        // After 0xf0 a second byte below 0x90 is overlong, and after 0xf4 one from
                        // 0x90 up lies beyond U+10FFFF.
                        valid = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
                    }
                    if (valid) {
                        escaped.append(text, i, length);
                        // The loop's own increment steps over the last byte of the sequence.
                        i += length - 1;
                    } else {
                        // Only this byte is replaced and scanning resumes at the next one, so
                        // stray continuation bytes each give a '?' of their own.
                        escaped += '?';
                    }
                }
        }
    }
    return escaped;
}

// Up to 40 rows are 16 pixels high; more rows share about 640 pixels, but none gets below 2. So
// 100 rows are 6 pixels each (600 in all), while 400 rows are 2 pixels each without a gap and the
// plot grows to 800.
TimelineLayout TimelineLayout::for_rows(size_t rows, size_t legend_entries) {
    TimelineLayout layout;
    if (rows <= 40) layout.row_height = 16;
    else layout.row_height = std::max(2.0, std::floor(640.0 / static_cast<double>(rows)));
    layout.row_gap = layout.row_height >= 6 ? 1 : 0;
    layout.plot_height = layout.row_height * static_cast<double>(rows);
    layout.width = kPlotLeft + kColumns + 30;
    // Two items are added for "other regions" and the message line, and the other 2 rounds the
    // division by 3 up: 12 entries make 14 items in 5 rows.
    layout.legend_rows = static_cast<uint32_t>((legend_entries + 2 + 2) / 3);
    layout.height = kPlotTop + layout.plot_height + 50 + 20.0 * layout.legend_rows + 20;
    return layout;
}

// An empty or reversed window is widened by a nanosecond so that the scale does not divide by
// zero. scale_ reads end_ and start_, so it must stay declared after them in the class.
TimelineCanvas::TimelineCanvas(size_t rows, double start, double end)
    : rows_(rows), start_(start), end_(end > start ? end : start + 1e-9),
      scale_(TimelineLayout::kColumns / (end_ - start_)), cells_(rows * TimelineLayout::kColumns) {}

// Times are not clipped here: one before the start lands left of the plot.
double TimelineCanvas::x_of(double time) const { return TimelineLayout::kPlotLeft + (time - start_) * scale_; }

// Slots fill in order, so an empty second slot means at most one candidate. With A at 0.4 and B at
// 0.3, a C of 0.2 only lowers B to 0.2; a further C of 0.25 then replaces B and starts from 0.25,
// its earlier time being lost.
void TimelineCanvas::add_cell(Cell& cell, uint32_t key, float weight) {
    for (int i = 0; i < 2; ++i)
        if (cell.key[i] == key) {
            cell.weight[i] += weight;
            return;
        }
    for (int i = 0; i < 2; ++i)
        if (cell.key[i] == kNoRegionKey) {
            cell.key[i] = key;
            cell.weight[i] = weight;
            return;
        }
    const int low = cell.weight[0] <= cell.weight[1] ? 0 : 1;
    if (cell.weight[low] < weight) {
        cell.key[low] = key;
        cell.weight[low] = weight;
    } else {
        // The incumbent's weight is at least the newcomer's here, so taking off half of the latter
        // cannot bring it below zero.
        cell.weight[low] -= weight * 0.5f;  // the incumbent loses some ground
    }
}

void TimelineCanvas::add_time(size_t row, uint32_t key, double a, double b) {
    // Written as a negated comparison so that a NaN time is rejected too. The same test is
    // repeated after clipping to drop intervals wholly outside the window.
    if (row >= rows_ || !(b > a)) return;
    a = std::max(a, start_);
    b = std::min(b, end_);
    if (!(b > a)) return;
    const double ca = (a - start_) * scale_, cb = (b - start_) * scale_;
    const uint32_t last = TimelineLayout::kColumns - 1;
    // An interval ending at the window's end has cb = 1200, one past the last column, so both
    // indices are capped at 1199.
    uint32_t first_column = std::min(static_cast<uint32_t>(ca), last);
    uint32_t last_column = std::min(static_cast<uint32_t>(cb), last);
    Cell* cells = &cells_[row * TimelineLayout::kColumns];
    if (first_column == last_column) {
        add_cell(cells[first_column], key, static_cast<float>(cb - ca));
        return;
    }
    // Partial columns count by the fraction covered: from 2.3 to 5.5, column 2 gets 0.7, columns 3
    // and 4 get 1 each and column 5 gets 0.5.
    add_cell(cells[first_column], key, static_cast<float>(first_column + 1 - ca));
    for (uint32_t c = first_column + 1; c < last_column; ++c) add_cell(cells[c], key, 1.0f);
    // An interval that ends exactly on a column's left edge must not enter it: even a weight of 0
    // would claim a free slot and could colour an empty column.
    if (cb > last_column) add_cell(cells[last_column], key, static_cast<float>(cb - last_column));
}

uint32_t TimelineCanvas::shown(size_t row, uint32_t column) const {
    const Cell& cell = cells_[row * TimelineLayout::kColumns + column];
    // A tie goes to the first slot, and an untouched cell returns kNoRegionKey from it.
    if (cell.key[1] == kNoRegionKey || cell.weight[0] >= cell.weight[1]) return cell.key[0];
    return cell.key[1];
}

void render_svg(const TimelineCanvas& canvas, const TimelinePicture& picture, ExportOutput& out) {
    const TimelineLayout layout = TimelineLayout::for_rows(canvas.rows(), picture.legend.size());
    const double plot_left = TimelineLayout::kPlotLeft;
    const double plot_right = plot_left + TimelineLayout::kColumns;
    printf_out(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
               "font-family=\"sans-serif\" font-size=\"11\">\n",
               layout.width, layout.height, layout.width, layout.height);
    printf_out(out, "<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n", layout.width,
               layout.height);
    // Titles, labels and names bypass printf_out, which would cut long text at its buffer size,
    // perhaps in the middle of an escape.
    out.put("<text x=\"10\" y=\"22\" font-size=\"14\">");
    out.put(xml_escape(picture.title));
    out.put("</text>\n");

    // Colours by key: the legend's regions in colour, every other region grey.
    std::unordered_map<uint32_t, const char*> colours;
    // The position in the legend decides the colour both here and in the legend drawn below, so
    // the two loops must number the entries alike.
    for (size_t i = 0; i < picture.legend.size(); ++i) colours[picture.legend[i].key] = timeline_colour(i);

    // Rows: labels and bars, one rectangle per run of columns of one colour.
    const double label_size = std::min(11.0, std::max(layout.row_height - 1, 1.0));
    // Rows of at least 7 pixels, which means up to 91 rows, are labelled; beyond that the text
    // would be too small.
    const bool labels = layout.row_height >= 7;
    out.put("<g shape-rendering=\"crispEdges\">\n");
    for (size_t row = 0; row < canvas.rows(); ++row) {
        const double top = layout.row_top(row);
        const double bar = layout.row_height - layout.row_gap;
        if (labels && row < picture.row_labels.size()) {
            printf_out(out, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\" font-size=\"%.0f\">", plot_left - 6,
                       top + bar * 0.5 + label_size * 0.35, label_size);
            out.put(xml_escape(picture.row_labels[row]));
            out.put("</text>\n");
        }
        uint32_t column = 0;
        while (column < TimelineLayout::kColumns) {
            const uint32_t key = canvas.shown(row, column);
            uint32_t end = column + 1;
            // Colours are compared as pointers, not keys, so neighbouring columns of different
            // grey regions join into one rectangle. Null marks a column without time; such runs
            // are skipped and leave the background white.
            auto colour_of = [&](uint32_t k) -> const char* {
                if (k == kNoRegionKey) return nullptr;
                auto it = colours.find(k);
                return it == colours.end() ? kOtherRegionsColour : it->second;
            };
            const char* colour = colour_of(key);
            while (end < TimelineLayout::kColumns && colour_of(canvas.shown(row, end)) == colour) ++end;
            if (colour)
                printf_out(out, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%u\" height=\"%.0f\" fill=\"%s\"/>\n",
                           plot_left + column, top, end - column, bar, colour);
            column = end;
        }
    }
    out.put("</g>\n");

    // Lines from sender to receiver.
    out.put("<g stroke-width=\"1\">\n");
    // SVG paints in document order, so writing the lines after the bars puts them on top.
    for (const TimelineLine& line : picture.lines) {
        const double y0 = layout.row_top(line.from_row) + (layout.row_height - layout.row_gap) * 0.5;
        const double y1 = layout.row_top(line.to_row) + (layout.row_height - layout.row_gap) * 0.5;
        printf_out(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n",
                   canvas.x_of(line.from_time), y0, canvas.x_of(line.to_time), y1,
                   line.one_sided ? "#1a237e" : "#000000");
    }
    out.put("</g>\n");

    // The time axis, in the unit that suits the window.
    const double axis_y = TimelineLayout::kPlotTop + layout.plot_height + 6;
    const double span = canvas.end() - canvas.start();
    const TimeUnit unit = unit_for(span);
    printf_out(out, "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"#000000\"/>\n", plot_left, axis_y,
               plot_right, axis_y);
    const double step = nice_step(span, 8);
    // The first multiple of the step inside the window: from 0.3 to 3.3 the step is 0.5 and ticks
    // run from 0.5 to 3. The small tolerance keeps a tick at the very start when rounding lifts
    // the quotient slightly.
    const double first_tick = std::ceil(canvas.start() / step - 1e-9) * step;
    for (int i = 0;; ++i) {
        // Multiplying instead of adding the step repeatedly keeps rounding errors from piling up.
        const double tick = first_tick + i * step;
        if (tick > canvas.end() + step * 1e-9) break;
        const double x = canvas.x_of(tick);
        printf_out(out, "<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"#000000\"/>", x, axis_y, x,
                   axis_y + 5);
        printf_out(out, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%.6g %s</text>\n", x, axis_y + 17,
                   tick / unit.seconds, unit.name);
    }

    // The legend: the regions that take the most time, then the rest.
    const double legend_top = axis_y + 34;
    // Items fill three columns 390 pixels apart, row by row: index 4 goes to x = 400 in the second
    // row.
    auto legend_item = [&](size_t index, const char* colour, const std::string& text, bool is_line) {
        const double x = 10 + 390.0 * static_cast<double>(index % 3);
        const double y = legend_top + 20.0 * static_cast<double>(index / 3);
        if (is_line)
            printf_out(out, "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"%s\"/>", x, y + 6, x + 12,
                       y + 6, colour);
        else printf_out(out, "<rect x=\"%.0f\" y=\"%.0f\" width=\"12\" height=\"12\" fill=\"%s\"/>", x, y, colour);
        printf_out(out, "<text x=\"%.0f\" y=\"%.0f\">", x + 18, y + 10);
        out.put(xml_escape(text));
        out.put("</text>\n");
    };
    auto share = [&](double seconds) {
        char text[64];
        std::snprintf(text, sizeof text, " (%.1f%%)",
                      picture.total_seconds > 0 ? 100.0 * seconds / picture.total_seconds : 0.0);
        return std::string(text);
    };
    // One running index serves all kinds of items, so the message item moves up when there is no
    // grey entry.
    size_t index = 0;
    for (size_t i = 0; i < picture.legend.size(); ++i)
        legend_item(index++, timeline_colour(i), picture.legend[i].name + share(picture.legend[i].seconds), false);
    if (picture.other_seconds > 0)
        legend_item(index++, kOtherRegionsColour, "other regions" + share(picture.other_seconds), false);
    char text[128];
    if (picture.lines_total > picture.lines.size())
        std::snprintf(text, sizeof text, "messages and transfers (%zu of %" PRIu64 " drawn)", picture.lines.size(),
                      picture.lines_total);
    else std::snprintf(text, sizeof text, "messages and transfers (%" PRIu64 ")", picture.lines_total);
    legend_item(index++, "#000000", text, true);
    out.put("</svg>\n");
}
