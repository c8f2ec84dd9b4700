// A timeline picture as SVG, drawn from an abstract description: rows (one
// per location or per group of locations), the time each row spends in each
// region, lines between rows (messages, one-sided transfers), a time axis and
// a legend.
//
// The time a row spends in regions is gathered into pixel columns as it
// comes (TimelineCanvas), so memory is rows x columns whatever the length of
// the trace. Each column shows the region that took most of its time on that
// row; it keeps two candidates and, when a third region comes, the one with
// less time gives way (so a region that fills a column always shows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/export_output.hpp"

inline constexpr uint32_t kNoRegionKey = 0xffffffffu;

// Where things are drawn: the geometry of a picture with `rows` rows.
struct TimelineLayout {
    static constexpr double kPlotLeft = 180;
    static constexpr uint32_t kColumns = 1200;  // pixel columns of the plot
    static constexpr double kPlotTop = 44;
    double row_height = 16;
    double row_gap = 1;  // empty pixels below each row's bar
    double plot_height = 0;
    double width = 0;
    double height = 0;
    uint32_t legend_rows = 0;

    static TimelineLayout for_rows(size_t rows, size_t legend_entries);
    double row_top(size_t row) const { return kPlotTop + row_height * static_cast<double>(row); }
};

class TimelineCanvas {
public:
    TimelineCanvas(size_t rows, double start, double end);

    size_t rows() const { return rows_; }
    double start() const { return start_; }
    double end() const { return end_; }

    // Time [a, b) of the row spent in the region with key `key`.
    void add_time(size_t row, uint32_t key, double a, double b);

    // The key that shows in the column (kNoRegionKey when none).
    uint32_t shown(size_t row, uint32_t column) const;

    // x of a time in the picture.
    double x_of(double time) const;

private:
    struct Cell {
        uint32_t key[2] = {kNoRegionKey, kNoRegionKey};
        float weight[2] = {0, 0};
    };
    void add_cell(Cell& cell, uint32_t key, float weight);

    size_t rows_;
    double start_, end_, scale_;  // columns per second
    std::vector<Cell> cells_;
};

struct TimelineLine {
    size_t from_row = 0, to_row = 0;
    double from_time = 0, to_time = 0;
    bool one_sided = false;  // a one-sided transfer rather than a message
};

struct TimelineLegendEntry {
    uint32_t key = kNoRegionKey;
    std::string name;
    double seconds = 0;
};

struct TimelinePicture {
    std::string title;
    std::vector<std::string> row_labels;
    std::vector<TimelineLegendEntry> legend;  // the regions shown in colour, most time first
    double other_seconds = 0;                 // time of the regions drawn grey
    double total_seconds = 0;                 // time in any region
    std::vector<TimelineLine> lines;
    uint64_t lines_total = 0;  // lines of the trace; more than `lines` when some were left out
};

// Colours of the legend's entries, in order, and the grey of all other regions.
const char* timeline_colour(size_t legend_index);
inline constexpr char kOtherRegionsColour[] = "#bdbdbd";
inline constexpr size_t kLegendColours = 12;

// Text for SVG character data and attribute values.
std::string xml_escape(const std::string& text);

void render_svg(const TimelineCanvas& canvas, const TimelinePicture& picture, ExportOutput& out);
