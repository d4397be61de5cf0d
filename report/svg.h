// A small writer of line charts as inline SVG: axes (each linear or
// logarithmic), ticks, a line and markers per series, dashed vertical marks
// with a label, and a legend. Self-contained text, no script, no font
// fetched: the page's charts are drawn by it.
#ifndef MEMBW_REPORT_SVG_H
#define MEMBW_REPORT_SVG_H

#include <string>
#include <vector>

struct ChartSeries {
    std::string name;
    std::vector<std::pair<double, double>> points;  // (x, y); y <= 0 is left out on a logarithmic axis
};

struct ChartMark {
    double x;
    std::string label;
};

enum ChartTicks { TICKS_NUMBER, TICKS_BYTES };

struct Chart {
    std::string id;  // the svg element's id
    std::string title;
    std::string x_label;
    std::string y_label;
    bool log_x;
    bool log_y;
    ChartTicks x_ticks;
    std::vector<ChartSeries> series;
    std::vector<ChartMark> marks;
};

// The chart as one <svg> element, 720 by 360 user units, scaled to the
// page's width.
std::string chart_svg(const Chart& chart);

// text with &, <, > and " escaped, for HTML and SVG alike.
std::string escaped(const std::string& text);

#endif
