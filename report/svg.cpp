/*
 * Turns a Chart into the text of one SVG element. chart_svg first scans the points for their
 * range, widens it where needed and fixes two axes in pixels; ticks then picks the grid values and
 * place converts each value to a coordinate. Elements are appended in painting order: background,
 * grid, frame, marks, then each series with its legend row, so later ones cover earlier ones.
 * Texts from the chart pass through escaped before they enter the markup.
 */
#include "report/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/texts.h"

namespace {

constexpr double WIDTH = 720;
constexpr double HEIGHT = 360;
constexpr double LEFT = 70;
constexpr double RIGHT = 170;  // room for the legend
constexpr double TOP = 34;
constexpr double BOTTOM = 50;
const char* const COLOURS[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};
constexpr size_t COLOUR_COUNT = sizeof COLOURS / sizeof COLOURS[0];

// One decimal, a tenth of a user unit, keeps the many coordinates short.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A tick's label: "1.5K"-style sizes in binary units, or a short number.
std::string tick_label(double value, ChartTicks ticks) {
    if (ticks == TICKS_BYTES) {
        const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
        int unit = 0;
        // 1536 becomes 1.5 after one division and prints as "1.5 KiB". The limit on unit keeps the
        // index inside the table, so larger values stay in TiB.
        while (value >= 1024 && unit < 4) {
            value /= 1024;
            ++unit;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%g %s", value, units[unit]);
        return text;
    }
    char text[32];
    // Ten significant digits keep 1000000 written out, where plain %g would give 1e+06.
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// The value low lands on pixel from and high on pixel to. On a logarithmic axis both must be above
// 0, and on either kind they must differ, since place divides by their distance.
struct Axis {
    double low;
    double high;
    bool log;
    double from;  // pixels
    double to;
};

// Interpolates by the fraction t of the range, taken between logarithms on a logarithmic axis.
// With low 1, high 100 and pixels 70 to 550, the value 10 has t = 0.5 and lands on 310.
double place(const Axis& axis, double value) {
    const double t = axis.log ? (std::log(value) - std::log(axis.low)) / (std::log(axis.high) - std::log(axis.low))
                              : (value - axis.low) / (axis.high - axis.low);
    return axis.from + t * (axis.to - axis.from);
}

// Tick values: powers of 2 (bytes) or of 10 on a logarithmic axis, thinned
// to at most about 8; 1, 2 or 5 times a power of 10 on a linear one.
std::vector<double> ticks(const Axis& axis, ChartTicks kind) {
    std::vector<double> values;
    if (axis.log) {
        const double base = kind == TICKS_BYTES ? 2.0 : 10.0;
        // The power at or just below low. The loops start there and drop what lies outside the
        // axis; the factors 0.9999 and 1.0001 keep an end value that rounding has moved slightly.
        double first = std::pow(base, std::floor(std::log(axis.low) / std::log(base)));
        std::vector<double> all;
        for (double v = first; v <= axis.high * 1.0001; v *= base)
            if (v >= axis.low * 0.9999) all.push_back(v);
        // Doubling the stride keeps the ticks evenly spaced. Twenty powers give 10 at stride 2 and
        // 5 at stride 4, so every fourth is kept. The division rounds down, so 17 powers stop at
        // stride 2 and yield 9 ticks.
        size_t stride = 1;
        while (all.size() / stride > 8) stride *= 2;
        for (size_t i = 0; i < all.size(); i += stride) values.push_back(all[i]);
        // A range with fewer than two powers of 10 would leave the axis almost unlabelled. From 20
        // to 80 there is none, and the multiples 1, 2 and 5 supply 20 and 50.
        if (values.size() < 2 && kind != TICKS_BYTES) {
            values.clear();
            for (double v = first; v <= axis.high * 1.0001; v *= 10)
                for (double m : {1.0, 2.0, 5.0})
                    if (v * m >= axis.low * 0.9999 && v * m <= axis.high * 1.0001) values.push_back(v * m);
        }
        return values;
    }
    // Aims at about six intervals, rounding the step up to a round number. For 0 to 108 raw is 18
    // and power 10; 10 is too small, 20 fits, and the ticks run 0, 20, up to 100.
    const double span = axis.high - axis.low;
    const double raw = span / 6;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (power * m >= raw) {
            step = power * m;
            break;
        }
    // Starts at the first multiple of step inside the axis. The small allowance keeps a last tick
    // that repeated addition has pushed just past high.
    for (double v = std::ceil(axis.low / step) * step; v <= axis.high + step * 1e-9; v += step) values.push_back(v);
    return values;
}

}  // namespace

// Works character by character, so the ampersand of an inserted entity is not escaped again. The
// single quote passes unchanged, so attribute values holding such text need double quotes.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string chart_svg(const Chart& chart) {
    // Inverted infinities let the first accepted point set both ends, and still show afterwards
    // that none was accepted.
    double x_low = INFINITY, x_high = -INFINITY, y_low = INFINITY, y_high = -INFINITY;
    for (const ChartSeries& series : chart.series)
        for (const auto& point : series.points) {
            // The same test as in the drawing loop below, so that the range covers just the points
            // that are drawn; a logarithm needs a value above 0.
            if ((chart.log_x && point.first <= 0) || (chart.log_y && point.second <= 0)) continue;
            x_low = std::min(x_low, point.first);
            x_high = std::max(x_high, point.first);
            y_low = std::min(y_low, point.second);
            y_high = std::max(y_high, point.second);
        }
    // With no accepted point low is still above high, and a placeholder range of 1 to 2 lets an
    // empty chart draw its axes.
    if (!(x_low <= x_high)) x_low = 1, x_high = 2;
    if (!(y_low <= y_high)) y_low = 1, y_high = 2;
    // A single x of 8 becomes the range 4 to 16, which puts it in the middle of a logarithmic
    // axis.
    if (x_low == x_high) x_low *= 0.5, x_high *= 2;
    // A linear y axis includes 0 and gets 8% of headroom: values of 50 to 100 give 0 to 108. A
    // logarithmic one cannot hold 0 and is widened by a factor of 1.3 at both ends.
    if (!chart.log_y) y_low = std::min(0.0, y_low), y_high *= 1.08;
    else y_low /= 1.3, y_high *= 1.3;
    // Reached when all values are 0 on a linear axis, which then runs from 0 to 1.
    if (y_low == y_high) y_high = y_low + 1;
    const Axis x{x_low, x_high, chart.log_x, LEFT, WIDTH - RIGHT};
    // SVG counts y downwards, so from is the bottom edge, 310, and to the top edge, 34; larger
    // values stand higher.
    const Axis y{y_low, y_high, chart.log_y, HEIGHT - BOTTOM, TOP};

    std::string svg = "<svg id=\"" + escaped(chart.id) + "\" class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                      number(WIDTH) + " " + number(HEIGHT) + "\" role=\"img\" aria-label=\"" + escaped(chart.title) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<title>" + escaped(chart.title) + "</title>\n";
    svg += "<rect x=\"0\" y=\"0\" width=\"" + number(WIDTH) + "\" height=\"" + number(HEIGHT) + "\" fill=\"#fff\"/>\n";
    svg += "<text x=\"" + number(LEFT) + "\" y=\"20\" font-size=\"13\" font-weight=\"bold\">" + escaped(chart.title) +
           "</text>\n";
    // Grid and ticks.
    for (double v : ticks(x, chart.x_ticks)) {
        const double px = place(x, v);
        svg += "<line x1=\"" + number(px) + "\" y1=\"" + number(TOP) + "\" x2=\"" + number(px) + "\" y2=\"" +
               number(HEIGHT - BOTTOM) + "\" stroke=\"#e4e4e4\"/>\n";
        svg += "<text x=\"" + number(px) + "\" y=\"" + number(HEIGHT - BOTTOM + 15) + "\" text-anchor=\"middle\">" +
               escaped(tick_label(v, chart.x_ticks)) + "</text>\n";
    }
    for (double v : ticks(y, TICKS_NUMBER)) {
        const double py = place(y, v);
        svg += "<line x1=\"" + number(LEFT) + "\" y1=\"" + number(py) + "\" x2=\"" + number(WIDTH - RIGHT) + "\" y2=\"" +
               number(py) + "\" stroke=\"#e4e4e4\"/>\n";
        svg += "<text x=\"" + number(LEFT - 6) + "\" y=\"" + number(py + 4) + "\" text-anchor=\"end\">" +
               escaped(tick_label(v, TICKS_NUMBER)) + "</text>\n";
    }
    svg += "<rect x=\"" + number(LEFT) + "\" y=\"" + number(TOP) + "\" width=\"" + number(WIDTH - RIGHT - LEFT) +
           "\" height=\"" + number(HEIGHT - BOTTOM - TOP) + "\" fill=\"none\" stroke=\"#444\"/>\n";
    svg += "<text x=\"" + number((LEFT + WIDTH - RIGHT) / 2) + "\" y=\"" + number(HEIGHT - 12) +
           "\" text-anchor=\"middle\">" + escaped(chart.x_label) + "</text>\n";
    svg += "<text transform=\"translate(16 " + number((TOP + HEIGHT - BOTTOM) / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">" + escaped(chart.y_label) + "</text>\n";
    // The marks, behind the lines.
    for (const ChartMark& mark : chart.marks) {
        // Marks do not widen the range; one outside it is dropped, as it would fall outside the
        // plot frame.
        if ((chart.log_x && mark.x <= 0) || mark.x < x_low || mark.x > x_high) continue;
        const double px = place(x, mark.x);
        svg += "<line x1=\"" + number(px) + "\" y1=\"" + number(TOP) + "\" x2=\"" + number(px) + "\" y2=\"" +
               number(HEIGHT - BOTTOM) + "\" stroke=\"#888\" stroke-dasharray=\"4 3\"/>\n";
        svg += "<text x=\"" + number(px + 3) + "\" y=\"" + number(TOP + 12) + "\" fill=\"#555\">" + escaped(mark.label) +
               "</text>\n";
    }
    for (size_t s = 0; s < chart.series.size(); ++s) {
        const ChartSeries& series = chart.series[s];
        // The ninth series starts the colours over again. The line, the dots and the legend row
        // share the one picked here.
        const char* colour = COLOURS[s % COLOUR_COUNT];
        std::string path;
        std::string dots;
        for (const auto& point : series.points) {
            if ((chart.log_x && point.first <= 0) || (chart.log_y && point.second <= 0)) continue;
            const std::string at = number(place(x, point.first)) + "," + number(place(y, point.second));
            // The first point moves the pen and later ones draw to it. A skipped point leaves no
            // gap: its neighbours are joined directly.
            path += (path.empty() ? "M" : " L") + at;
            dots += "<circle cx=\"" + number(place(x, point.first)) + "\" cy=\"" + number(place(y, point.second)) +
                    "\" r=\"2.2\" fill=\"" + colour + "\"/>";
        }
        svg += "<g class=\"series\"><path d=\"" + path + "\" fill=\"none\" stroke=\"" + colour +
               "\" stroke-width=\"1.6\"/>" + dots + "</g>\n";
        // Legend rows are 16 units apart by series index: 42, 58, 74. A series without drawable
        // points still takes its row.
        const double ly = TOP + 8 + 16 * static_cast<double>(s);
        svg += "<line x1=\"" + number(WIDTH - RIGHT + 12) + "\" y1=\"" + number(ly) + "\" x2=\"" +
               number(WIDTH - RIGHT + 32) + "\" y2=\"" + number(ly) + "\" stroke=\"" + colour +
               "\" stroke-width=\"2\"/>\n";
        svg += "<text x=\"" + number(WIDTH - RIGHT + 36) + "\" y=\"" + number(ly + 4) + "\">" + escaped(series.name) +
               "</text>\n";
    }
    return svg + "</svg>\n";
}
