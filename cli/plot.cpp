/* plot.cpp -- the SIMEX extrapolation picture as SVG: a grid of panels,
 * each with axes, ticks, the per-level estimates as points, the plug-in's
 * fitted extrapolant as a line (dashed where it extrapolates, below lambda = 0)
 * and the SIMEX estimate at lambda = -1 as a filled marker.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>

#include "echo.h"
#include "output.h"
#include "plan.h"
#include "report.h"

namespace kcli {

namespace {

const int PANEL_WIDTH = 340;
const int PANEL_HEIGHT = 260;
const int MAX_COLUMNS = 3;
const int MIN_COLUMNS = 2; /* the figure is at least this many panels wide, for its title */
const int HEADER_HEIGHT = 50;
const int MARGIN_LEFT = 64, MARGIN_RIGHT = 16, MARGIN_TOP = 30, MARGIN_BOTTOM = 44;
const int CURVE_POINTS = 120;
const int TICK_TARGET = 5;
const double RANGE_PAD = 0.08;    /* share of the value range added above and below */
const double LAMBDA_START = -1.0; /* the level at which the error vanishes */

/* The label of the SIMEX estimate: font size 11 at about 0.6 em a
 * character, 8 pixels right of the mark, and its box kept this far from
 * the curve and inside the plot area. */
const double LABEL_CHAR_WIDTH = 6.6;
const double LABEL_ASCENT = 9.0, LABEL_DESCENT = 3.0;
const double LABEL_OFFSET = 8.0;
const double LABEL_CLEARANCE = 3.0;
const double CAP_HALF_WIDTH = 5.0; /* of the bootstrap interval's end marks */


std::string num(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", value);
    return text;
}

/* Round tick positions covering [low, high]. */
std::vector<double> ticks(double low, double high)
{
    double span = high - low;
    double raw = span / TICK_TARGET;
    double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        step = factor * magnitude;
        if (step >= raw) break;
    }
    std::vector<double> positions;
    for (double t = std::ceil(low / step) * step; t <= high + step * 1e-9; t += step)
        positions.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
    return positions;
}

typedef std::optional<FormulaCurve> Curve;

struct Frame {
    double x0, y0;           /* panel origin */
    double xLow, xHigh, yLow, yHigh;
    double px(double l) const
    {
        return x0 + MARGIN_LEFT + (l - xLow) / (xHigh - xLow) * (PANEL_WIDTH - MARGIN_LEFT - MARGIN_RIGHT);
    }
    double py(double v) const
    {
        return y0 + PANEL_HEIGHT - MARGIN_BOTTOM -
               (v - yLow) / (yHigh - yLow) * (PANEL_HEIGHT - MARGIN_TOP - MARGIN_BOTTOM);
    }
};

void axes(std::ostringstream &out, const Frame &f, const std::string &name)
{
    const double left = f.px(f.xLow), right = f.px(f.xHigh);
    const double top = f.py(f.yHigh), bottom = f.py(f.yLow);
    out << "<rect class=\"plot-area\" x=\"" << num(left) << "\" y=\"" << num(top) << "\" width=\""
        << num(right - left) << "\" height=\"" << num(bottom - top)
        << "\" fill=\"white\" stroke=\"#444\"/>\n";
    for (double t : ticks(f.xLow, f.xHigh)) {
        out << "<line x1=\"" << num(f.px(t)) << "\" y1=\"" << num(bottom) << "\" x2=\"" << num(f.px(t))
            << "\" y2=\"" << num(bottom + 4) << "\" stroke=\"#444\"/>";
        out << "<text x=\"" << num(f.px(t)) << "\" y=\"" << num(bottom + 16)
            << "\" text-anchor=\"middle\">" << echoMarkup(reportNumber(t, 9)) << "</text>\n";
    }
    for (double t : ticks(f.yLow, f.yHigh)) {
        out << "<line x1=\"" << num(left - 4) << "\" y1=\"" << num(f.py(t)) << "\" x2=\"" << num(left)
            << "\" y2=\"" << num(f.py(t)) << "\" stroke=\"#444\"/>";
        out << "<text x=\"" << num(left - 7) << "\" y=\"" << num(f.py(t) + 4)
            << "\" text-anchor=\"end\">" << echoMarkup(reportNumber(t, 9)) << "</text>\n";
    }
    if (f.xLow < 0.0 && f.xHigh > 0.0)
        out << "<line x1=\"" << num(f.px(0.0)) << "\" y1=\"" << num(top) << "\" x2=\"" << num(f.px(0.0))
            << "\" y2=\"" << num(bottom) << "\" stroke=\"#ccc\"/>\n";
    out << "<text class=\"title\" x=\"" << num(f.x0 + PANEL_WIDTH / 2.0) << "\" y=\"" << num(f.y0 + 18)
        << "\" text-anchor=\"middle\" font-weight=\"bold\">" << echoMarkup(name) << "</text>\n";
    out << "<text x=\"" << num((left + right) / 2.0) << "\" y=\"" << num(bottom + 34)
        << "\" text-anchor=\"middle\">\xCE\xBB (added error, in units of Suu)</text>\n";
    out << "<text x=\"" << num(f.x0 + 14) << "\" y=\"" << num((top + bottom) / 2.0)
        << "\" text-anchor=\"middle\" transform=\"rotate(-90 " << num(f.x0 + 14) << ' '
        << num((top + bottom) / 2.0) << ")\">estimate</text>\n";
}

/* The curve as two paths: solid over the grid, dashed below lambda = 0. */
void curvePaths(std::ostringstream &out, const Frame &f, const FormulaCurve &curve, const std::string &clip)
{
    std::string solid, dashed;
    for (int i = 0; i <= CURVE_POINTS; ++i) {
        double l = f.xLow + (f.xHigh - f.xLow) * i / CURVE_POINTS;
        double v = formulaCurveAt(curve, l);
        if (!std::isfinite(v)) continue;
        std::string point = num(f.px(l)) + "," + num(f.py(v)) + " ";
        if (l <= 0.0) dashed += point;
        if (l >= 0.0 - (f.xHigh - f.xLow) / CURVE_POINTS) solid += point;
    }
    out << "<g clip-path=\"url(#" << clip << ")\">\n";
    out << "<polyline class=\"extrapolant\" points=\"" << solid
        << "\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.8\"/>\n";
    out << "<polyline class=\"extrapolation\" points=\"" << dashed
        << "\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.8\" stroke-dasharray=\"5,4\"/>\n";
    out << "</g>\n";
}

/* The nearest distance, in pixels, between the curve and the box from
 * left to left + width and from baseline - LABEL_ASCENT to baseline +
 * LABEL_DESCENT (negative when the curve enters it). */
double labelClearance(const Frame &f, const Curve &curve, double left, double width, double baseline)
{
    double nearest = 1e300;
    if (!curve) return nearest;
    const double top = baseline - LABEL_ASCENT, bottom = baseline + LABEL_DESCENT;
    for (int i = 0; i <= CURVE_POINTS; ++i) {
        const double l = f.xLow + (f.xHigh - f.xLow) * i / CURVE_POINTS;
        const double x = f.px(l), y = f.py(formulaCurveAt(*curve, l));
        if (!std::isfinite(y) || x < left - LABEL_CLEARANCE || x > left + width + LABEL_CLEARANCE) continue;
        const double distance = y < top ? top - y : y > bottom ? y - bottom : -1.0;
        nearest = std::min(nearest, distance);
    }
    return nearest;
}

/* The baseline of the estimate's label beside its mark at height markY:
 * just above or just below the mark, whichever keeps clear of the curve
 * (the one further from it when neither does), or, when neither clears,
 * the row inside the plot area furthest from it; always inside the plot
 * area. */
double labelBaseline(const Frame &f, const Curve &curve, double left, double width, double markY)
{
    const double top = f.py(f.yHigh) + LABEL_ASCENT + LABEL_CLEARANCE;
    const double bottom = f.py(f.yLow) - LABEL_DESCENT - LABEL_CLEARANCE;
    auto inside = [&](double y) { return std::min(std::max(y, top), bottom); };
    double best = inside(markY - 6.0), bestClearance = labelClearance(f, curve, left, width, best);
    const double below = inside(markY + LABEL_ASCENT + 6.0);
    const double belowClearance = labelClearance(f, curve, left, width, below);
    if (belowClearance > bestClearance) {
        best = below;
        bestClearance = belowClearance;
    }
    if (bestClearance >= LABEL_CLEARANCE) return best;
    /* scan the rows of the plot area */
    for (double y = top; y <= bottom; y += 1.0) {
        const double clearance = labelClearance(f, curve, left, width, y);
        if (clearance > bestClearance) {
            best = y;
            bestClearance = clearance;
        }
    }
    return best;
}

void panel(std::ostringstream &out, const Result &result, size_t j, double x0, double y0)
{
    const ResultSimex &simex = result.simex;
    std::vector<double> values;
    for (const std::vector<double> &row : simex.lbeta) values.push_back(row[j]);
    const Curve curve = j < simex.curves.size() ? simex.curves[j] : std::nullopt;

    Frame f{x0, y0, LAMBDA_START, *std::max_element(simex.lambda.begin(), simex.lambda.end()), 0.0, 0.0};
    double low = result.estimates.beta[j], high = result.estimates.beta[j];
    for (double v : values) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (curve)
        for (int i = 0; i <= CURVE_POINTS; ++i) {
            double v = formulaCurveAt(*curve, f.xLow + (f.xHigh - f.xLow) * i / CURVE_POINTS);
            if (std::isfinite(v) && std::fabs(v - (low + high) / 2.0) < 10.0 * (high - low + 1e-12)) {
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
    const bool interval = result.draws.bootstrap && result.estimates.haveSe &&
                          j < result.intervals.lower.size() && std::isfinite(result.intervals.lower[j]) &&
                          std::isfinite(result.intervals.upper[j]);
    if (interval) {
        low = std::min(low, result.intervals.lower[j]);
        high = std::max(high, result.intervals.upper[j]);
    }
    double span = high - low;
    if (!(span > 0.0)) span = std::max(std::fabs(high), 1.0) * 0.1;
    f.yLow = low - RANGE_PAD * span;
    f.yHigh = high + RANGE_PAD * span;

    const std::string clip = "clip" + std::to_string(j);
    out << "<g class=\"panel\" data-coefficient=\"" << echoMarkup(result.model.names[j]) << "\">\n";
    out << "<clipPath id=\"" << clip << "\"><rect x=\"" << num(f.px(f.xLow)) << "\" y=\""
        << num(f.py(f.yHigh)) << "\" width=\"" << num(f.px(f.xHigh) - f.px(f.xLow)) << "\" height=\""
        << num(f.py(f.yLow) - f.py(f.yHigh)) << "\"/></clipPath>\n";
    /* under rational-each each panel names the form its curve took */
    const bool eachForm = simex.extrapolant == planExtrapolantName(SIMEX_RATIONAL_EACH) && curve;
    axes(out, f,
         result.model.names[j] +
             (eachForm ? std::string(" (") + planExtrapolantName(curve->form) + ")" : ""));
    if (curve) curvePaths(out, f, *curve, clip);
    for (size_t k = 0; k < values.size(); ++k)
        out << "<circle class=\"level\" cx=\"" << num(f.px(simex.lambda[k])) << "\" cy=\""
            << num(f.py(values[k])) << "\" r=\"3.5\" fill=\"white\" stroke=\"#1f5fa8\" stroke-width=\"1.5\"/>\n";
    if (interval) {
        const double x = f.px(LAMBDA_START), top = f.py(result.intervals.upper[j]),
                     bottom = f.py(result.intervals.lower[j]);
        out << "<g class=\"interval\" stroke=\"#c0392b\" stroke-width=\"1.5\">"
            << "<line x1=\"" << num(x) << "\" y1=\"" << num(top) << "\" x2=\"" << num(x) << "\" y2=\""
            << num(bottom) << "\"/><line x1=\"" << num(x - CAP_HALF_WIDTH) << "\" y1=\"" << num(top)
            << "\" x2=\"" << num(x + CAP_HALF_WIDTH) << "\" y2=\"" << num(top) << "\"/><line x1=\""
            << num(x - CAP_HALF_WIDTH) << "\" y1=\"" << num(bottom) << "\" x2=\"" << num(x + CAP_HALF_WIDTH)
            << "\" y2=\"" << num(bottom) << "\"/></g>\n";
    }
    out << "<rect class=\"simex\" x=\"" << num(f.px(LAMBDA_START) - 4) << "\" y=\""
        << num(f.py(result.estimates.beta[j]) - 4) << "\" width=\"8\" height=\"8\" fill=\"#c0392b\"/>\n";
    const std::string label = reportNumber(result.estimates.beta[j], 9);
    const double labelX = f.px(LAMBDA_START) + LABEL_OFFSET;
    out << "<text class=\"estimate\" x=\"" << num(labelX) << "\" y=\""
        << num(labelBaseline(f, curve, labelX, static_cast<double>(label.size()) * LABEL_CHAR_WIDTH,
                             f.py(result.estimates.beta[j])))
        << "\" fill=\"#c0392b\">" << echoMarkup(label) << "</text>\n";
    out << "</g>\n";
}

} // namespace

std::string plotSimex(const Result &result)
{
    const size_t p = result.model.names.size();
    const size_t columns = std::min<size_t>(p, MAX_COLUMNS);
    const size_t rows = (p + columns - 1) / columns;
    const int width = std::max(static_cast<int>(columns), MIN_COLUMNS) * PANEL_WIDTH;
    const int height = static_cast<int>(rows) * PANEL_HEIGHT + HEADER_HEIGHT;
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height
        << "\" font-family=\"Helvetica, Arial, sans-serif\" font-size=\"11\">\n";
    out << "<title>SIMEX extrapolation of " << echoMarkup(result.model.response) << "</title>\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out << "<text x=\"" << width / 2 << "\" y=\"20\" text-anchor=\"middle\" font-size=\"14\">SIMEX: "
        << echoMarkup(result.model.response) << " (" << echoMarkup(result.model.family) << ", "
        << echoMarkup(result.model.link) << "), " << echoMarkup(result.simex.extrapolant) << " extrapolant</text>\n";
    out << "<text x=\"" << width / 2 << "\" y=\"38\" text-anchor=\"middle\" fill=\"#555\">circles: "
        << "per-level estimates; line: the extrapolant, dashed below 0; square: the SIMEX estimate at "
        << "\xCE\xBB = -1"
        << (result.draws.bootstrap && result.estimates.haveSe ? "; bar: its bootstrap interval" : "")
        << "</text>\n";
    for (size_t j = 0; j < p; ++j) {
        double x0 = static_cast<double>(j % columns) * PANEL_WIDTH;
        double y0 = HEADER_HEIGHT + static_cast<double>(j / columns) * PANEL_HEIGHT;
        panel(out, result, j, x0, y0);
    }
    out << "</svg>\n";
    return outputText(out);
}

} // namespace kcli
