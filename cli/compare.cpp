/* compare.cpp -- several saved fits side by side (compare.h): the rows are
 * laid out once as a grid of texts, then written in the format asked for.
 */
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

#include "dist.h"
#include "echo.h"
#include "export.h"
#include "output.h"
#include "report.h"

namespace kcli {

namespace {

// Turns a list of saved fits into one finished string, a table with a column per fit. compareTable
// first has gridLines build rows of plain text that know nothing of the format: the fits'
// coefficient names are merged, each fit's estimate and what goes below it are worked out, and the
// statistics follow. The footer is made separately, and a writer for the chosen format then
// renders both, adding its own escapes and markup. Nothing is kept between calls. The writers
// count on two things about the rows: the statistics come last, and each row has a cell per fit.
const char CONSTANT_NAME[] = "_cons";
const int NUMBER_WIDTH = 9;  /* characters of a number (reportNumber) */
const int LABEL_WIDTH = 12;  /* the text table's first column, at least */
const int CELL_WIDTH = 12;   /* its other columns, at least */
// Fixed decimals, unlike the other numbers: with four of them a p of 0.00004 is shown as 0.0000.
const int Z_DECIMALS = 2, P_DECIMALS = 4;

/* The p-values of one, two and three stars. */
const double STAR_LEVELS[] = {0.05, 0.01, 0.001};

/* One row of the grid. */
enum LineKind {
    LINE_GROUP,       /* a term's heading: label only */
    LINE_COEFFICIENT, /* an estimate per fit */
    LINE_BELOW,       /* its se, interval, z or p: no label */
    LINE_STATISTIC    /* a statistic of the fits, after a rule */
};

// One row before any format is applied. The cells are in the order of the fits, with an empty text
// where a fit has nothing to show, so that later columns do not shift left. Label and cells are
// unescaped; each writer escapes them itself.
struct Line {
    LineKind kind = LINE_COEFFICIENT;
    std::string label;
    bool indented = false; /* a level under its term's heading */
    std::vector<std::string> cells;
};

// A value that is not finite becomes ".", so a z without a usable standard error does not print as
// nan or inf. With 2 decimals 1.959964 gives 1.96.
std::string fixedText(double value, int decimals)
{
    if (!std::isfinite(value)) return ".";
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string numberText(double value)
{
    return reportNumber(value, NUMBER_WIDTH);
}

/* The union of the fits' table rows: each name once, in order of first
 * appearance, a row of a term that is there already put after that term's
 * last row, _cons last. */
std::vector<TableEntry> unionRows(const std::vector<EstimatesFit> &fits)
{
    // The rows of _cons are held back in last and appended at the end, so that rows of later fits
    // still land before them. If the first fit has x, level 2 of a and _cons, and the second has
    // level 3 of a and w, the result is x, level 2, level 3, w, _cons.
    std::vector<TableEntry> rows, last;
    for (const EstimatesFit &fit : fits)
        for (const TableEntry &entry : fit.table) {
            // Rows are the same when their names are. The first fit to have a name supplies the
            // row's label and group; a later fit's entry for it is dropped here.
            auto same = [&](const TableEntry &row) { return row.name == entry.name; };
            if (std::any_of(rows.begin(), rows.end(), same) || std::any_of(last.begin(), last.end(), same)) continue;
            if (entry.name == CONSTANT_NAME) {
                last.push_back(entry);
                continue;
            }
            // A row without a group, or the first of its group, goes to the end. Otherwise the
            // loop leaves at just after the group's last row, which keeps the group in one piece:
            // gridLines writes a heading whenever the group changes, so a split group would be
            // headed twice.
            size_t at = rows.size();
            if (!entry.group.empty())
                for (size_t r = 0; r < rows.size(); ++r)
                    if (rows[r].group == entry.group) at = r + 1;
            rows.insert(rows.begin() + static_cast<long>(at), entry);
        }
    rows.insert(rows.end(), last.begin(), last.end());
    return rows;
}

/* The two cells of one coefficient of one fit: the estimate (with its
 * stars) and what is shown below it. */
void coefficientCells(const EstimatesFit &fit, const std::string &name, const CompareOptions &options,
                      std::string *estimate, std::string *below)
{
    *estimate = *below = "";
    // The place of the coefficient in beta, cov and names. These are indexed by estimated columns
    // alone, so base and omitted entries are passed over: in a table of x, a base level and a
    // second level, the second level has j = 1, not 2.
    size_t j = 0;
    for (const TableEntry &entry : fit.table) {
        if (entry.name == name) {
            if (entry.kind == ENTRY_BASE) *estimate = "(base)";
            if (entry.kind == ENTRY_OMITTED) *estimate = "(omitted)";
            // Base and omitted rows have no estimate to look up; they leave with their word above
            // and nothing below.
            if (entry.kind != ENTRY_COLUMN) return;
            break;
        }
        j += entry.kind == ENTRY_COLUMN ? 1 : 0;
    }
    // Also catches a name the fit's table lacks: the loop then ends with j past the table's last
    // column, and both cells stay empty. The comparison of names keeps a table and a beta that
    // disagree from showing another coefficient's number.
    if (j >= fit.names.size() || fit.names[j] != name) return;
    const double b = fit.beta[j];
    // Without a covariance the standard error is NAN, and z, p and the interval become NAN with
    // it. The estimate is still shown, but without stars.
    const double se = fit.haveCov ? std::sqrt(fit.cov[j][j]) : NAN;
    const double z = b / se;
    // Two-sided: twice the upper tail beyond |z|, from the t distribution when the fit has degrees
    // of freedom and from the normal when df is 0.
    const double p = 2.0 * (fit.df > 0.0 ? distTQ(std::fabs(z), fit.df) : distNormalQ(std::fabs(z)));
    const double level = options.level > 0.0 ? options.level : fit.level;
    // The quantile that leaves half of the remaining probability in each tail: a level of 95 gives
    // 0.5 + 0.475 = 0.975, about 1.96 for the normal.
    const double q = fit.df > 0.0 ? distTPinv(0.5 + level / 200.0, fit.df) : distNormalPinv(0.5 + level / 200.0);
    double lower = b - q * se, upper = b + q * se;
    double shown = b, shownSe = se;
    // z and p are already computed from b and se, so the exponential form does not change them or
    // the stars. The interval's ends are exponentiated after being formed around b, which makes it
    // lopsided: b = 0.5 and se = 0.1 show as 1.649 with se 0.165, and a normal 95% interval of
    // about 1.355 to 2.006.
    if (options.eform) {
        shown = std::exp(b);
        shownSe = shown * se;
        lower = std::exp(lower);
        upper = std::exp(upper);
    }
    *estimate = numberText(shown);
    // One star is added per level passed: p = 0.004 is below 0.05 and 0.01 but not 0.001, and gets
    // two.
    if (options.stars && std::isfinite(p))
        for (double star : STAR_LEVELS)
            if (p < star) *estimate += "*";
    if (!fit.haveCov) return;
    switch (options.below) {
    case BELOW_SE:
        *below = "(" + numberText(shownSe) + ")";
        break;
    case BELOW_CI:
        *below = "[" + numberText(lower) + ", " + numberText(upper) + "]";
        break;
    case BELOW_Z:
        *below = "(" + fixedText(z, Z_DECIMALS) + ")";
        break;
    case BELOW_P:
        *below = "(" + fixedText(p, P_DECIMALS) + ")";
        break;
    }
}

/* The grid's rows: the coefficients, then the statistics. */
std::vector<Line> gridLines(const std::vector<EstimatesFit> &fits, const CompareOptions &options)
{
    std::vector<Line> lines;
    std::string group;
    for (const TableEntry &row : unionRows(fits)) {
        // Works because unionRows keeps a group's rows together. A row without a group sets group
        // back to empty below, and so gets no heading itself.
        if (!row.group.empty() && row.group != group) {
            Line heading;
            heading.kind = LINE_GROUP;
            heading.label = row.group;
            // Empty cells, one per fit: the writers print just the cells a row has and do not fill
            // it up to the number of titles.
            heading.cells.assign(fits.size(), "");
            lines.push_back(heading);
        }
        group = row.group;
        Line estimate, below;
        // Under a heading the short label is enough; a row on its own needs its full name.
        estimate.label = row.group.empty() ? row.name : row.label;
        estimate.indented = !row.group.empty();
        below.kind = LINE_BELOW;
        bool anyBelow = false;
        for (const EstimatesFit &fit : fits) {
            std::string a, b;
            coefficientCells(fit, row.name, options, &a, &b);
            estimate.cells.push_back(a);
            below.cells.push_back(b);
            anyBelow = anyBelow || !b.empty();
        }
        lines.push_back(estimate);
        // The second row is left out when no fit has anything for it, as for a level that is the
        // base in every fit that has it.
        if (anyBelow) lines.push_back(below);
    }
    // Adds a statistic's row only if at least one fit has a text for it. The cells of the other
    // fits stay empty, so the columns still line up.
    auto statistic = [&](const std::string &label, const std::function<std::string(const EstimatesFit &)> &cell) {
        Line line;
        line.kind = LINE_STATISTIC;
        line.label = label;
        bool any = false;
        for (const EstimatesFit &fit : fits) {
            line.cells.push_back(cell(fit));
            any = any || !line.cells.back().empty();
        }
        if (any) lines.push_back(line);
    };
    statistic("N", [](const EstimatesFit &fit) { return std::to_string(fit.n); });
    statistic("Covariance", [](const EstimatesFit &fit) { return fit.vce; });
    statistic("Log likelihood",
              [](const EstimatesFit &fit) { return fit.haveLikelihood ? numberText(fit.logLikelihood) : ""; });
    statistic("AIC", [](const EstimatesFit &fit) { return fit.haveLikelihood ? numberText(fit.aic) : ""; });
    statistic("Clusters", [](const EstimatesFit &fit) { return fit.clusters > 0 ? std::to_string(fit.clusters) : ""; });
    return lines;
}

/* The notes under the table: what is below each estimate, and the stars. */
std::vector<std::string> notes(const std::vector<EstimatesFit> &fits, const CompareOptions &options)
{
    bool t = false;
    double level = options.level;
    for (const EstimatesFit &fit : fits) {
        // One fit with t degrees of freedom is enough for the note to name both statistics, since
        // the columns may mix the two.
        t = t || fit.df > 0.0;
        if (level <= 0.0) level = fit.level;
    }
    std::vector<std::string> out;
    const std::string what = options.eform ? "exp(b); " : "";
    switch (options.below) {
    case BELOW_SE:
        out.push_back(what + "standard errors in parentheses");
        break;
    case BELOW_CI:
        out.push_back(what + numberText(level) + "% confidence intervals in brackets");
        break;
    case BELOW_Z:
        out.push_back(what + (t ? "z (t) statistics in parentheses" : "z statistics in parentheses"));
        break;
    case BELOW_P:
        out.push_back(what + "p-values in parentheses");
        break;
    }
    // Repeats STAR_LEVELS in words; a change to the levels has to be made here as well.
    if (options.stars) out.push_back("* p < 0.05, ** p < 0.01, *** p < 0.001");
    return out;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): an é takes two
// bytes and counts as one. Padding by bytes would push columns after such a label out of line.
int width(const std::string &text)
{
    int count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// Text that is already as wide as size, or wider, comes back whole; it is not cut.
std::string padded(const std::string &text, int size, bool right)
{
    const int fill = size - width(text);
    if (fill <= 0) return text;
    return right ? std::string(static_cast<size_t>(fill), ' ') + text : text + std::string(static_cast<size_t>(fill), ' ');
}

std::string textTable(const std::vector<std::string> &titles, const std::vector<Line> &lines,
                      const std::vector<std::string> &footer)
{
    int labelWidth = LABEL_WIDTH, cellWidth = CELL_WIDTH;
    for (const Line &line : lines) {
        // The extra 1 is the blank put before an indented label when it is printed.
        labelWidth = std::max(labelWidth, width(line.label) + (line.indented ? 1 : 0));
        // All the fits' columns share one width, and the 2 keeps at least two blanks before each
        // cell: a cell of 11 characters widens the columns from 12 to 13.
        for (const std::string &cell : line.cells) cellWidth = std::max(cellWidth, width(cell) + 2);
    }
    for (const std::string &title : titles) cellWidth = std::max(cellWidth, width(title) + 2);
    const std::string rule(static_cast<size_t>(labelWidth + cellWidth * static_cast<int>(titles.size())), '-');
    std::ostringstream out;
    out << rule << '\n' << padded("", labelWidth, false);
    for (const std::string &title : titles) out << padded(title, cellWidth, true);
    out << '\n' << rule << '\n';
    bool statistics = false;
    for (const Line &line : lines) {
        // Draws the rule once, before the first statistic, which relies on gridLines putting all
        // statistics after the coefficients.
        if (line.kind == LINE_STATISTIC && !statistics) {
            out << rule << '\n';
            statistics = true;
        }
        out << padded((line.indented ? " " : "") + line.label, labelWidth, false);
        for (const std::string &cell : line.cells) out << padded(cell, cellWidth, true);
        out << '\n';
    }
    out << rule << '\n';
    for (const std::string &note : footer) out << note << '\n';
    std::string text = outputText(out);
    /* no blanks at the ends of lines */
    std::string trimmed;
    // Padding leaves blanks behind a label or title line that ends early. For a line of blanks
    // alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the line becomes empty.
    std::istringstream split(text);
    std::string one;
    while (std::getline(split, one)) trimmed += one.substr(0, one.find_last_not_of(' ') + 1) + '\n';
    return trimmed;
}

// An unescaped | would end the cell, and the stars of an estimate would be read as emphasis:
// 0.512** becomes 0.512\*\*. The brackets of intervals are escaped because they can start a link.
std::string markdownEscape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '|' || c == '*' || c == '_' || c == '\\' || c == '[' || c == ']') out += '\\';
        out += c;
    }
    return out;
}

std::string markdownTable(const std::vector<std::string> &titles, const std::vector<Line> &lines,
                          const std::vector<std::string> &footer)
{
    std::ostringstream out;
    out << "| |";
    for (const std::string &title : titles) out << ' ' << markdownEscape(title) << " |";
    out << "\n|:---|";
    for (size_t k = 0; k < titles.size(); ++k) out << "---:|";
    out << '\n';
    for (const Line &line : lines) {
        std::string label = markdownEscape(line.label);
        // The emphasis goes on after escaping, or its own stars would be escaped too.
        if (line.kind == LINE_GROUP) label = "*" + label + "*";
        if (line.kind == LINE_STATISTIC) label = "**" + label + "**";
        out << "| " << label << " |";
        for (const std::string &cell : line.cells) out << ' ' << markdownEscape(cell) << " |";
        out << '\n';
    }
    // The blank line ends the table; without it the notes could be read as further rows. The two
    // blanks after each note force a line break.
    out << '\n';
    for (const std::string &note : footer) out << markdownEscape(note) << "  \n";
    return outputText(out);
}

// Works in one pass over the input, so the backslashes and braces it adds are not escaped again.
// The {} after a command ends its name, which keeps a following letter out of it and a following
// blank from being swallowed.
std::string latexEscape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\textbackslash{}";
            break;
        case '~':
            out += "\\textasciitilde{}";
            break;
        case '^':
            out += "\\textasciicircum{}";
            break;
        case '<':
            out += "\\textless{}";
            break;
        case '>':
            out += "\\textgreater{}";
            break;
        case '&': case '%': case '$': case '#': case '_': case '{': case '}':
            out += '\\';
            out += c;
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string latexTable(const std::vector<std::string> &titles, const std::vector<Line> &lines,
                       const std::vector<std::string> &footer)
{
    std::ostringstream out;
    // One left-aligned column for the labels and a right-aligned one per fit: three titles give
    // lrrr.
    out << "\\begin{tabular}{l" << std::string(titles.size(), 'r') << "}\n\\hline\n";
    for (const std::string &title : titles) out << " & " << latexEscape(title);
    out << " \\\\\n\\hline\n";
    bool statistics = false;
    for (const Line &line : lines) {
        if (line.kind == LINE_STATISTIC && !statistics) {
            out << "\\hline\n";
            statistics = true;
        }
        std::string label = latexEscape(line.label);
        if (line.kind == LINE_GROUP) label = "\\textit{" + label + "}";
        if (line.indented) label = "\\quad " + label;
        out << label;
        for (const std::string &cell : line.cells) out << " & " << latexEscape(cell);
        out << " \\\\\n";
    }
    out << "\\hline\n";
    // A note spans the label column and all the fits' columns, hence the titles plus one.
    for (const std::string &note : footer)
        out << "\\multicolumn{" << titles.size() + 1 << "}{l}{\\footnotesize " << latexEscape(note) << "} \\\\\n";
    out << "\\end{tabular}\n";
    return outputText(out);
}

// Takes no footer, so that every record has the same fields, a label and one per fit. Indentation
// is dropped too, and a row below an estimate has an empty label.
std::string csvTable(const std::vector<std::string> &titles, const std::vector<Line> &lines)
{
    std::ostringstream out;
    out << "\"\"";
    for (const std::string &title : titles) out << ',' << exportCsvField(title);
    out << '\n';
    for (const Line &line : lines) {
        out << exportCsvField(line.label);
        for (const std::string &cell : line.cells) out << ',' << exportCsvField(cell);
        out << '\n';
    }
    return outputText(out);
}

std::string htmlEscape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string htmlTable(const std::vector<std::string> &titles, const std::vector<Line> &lines,
                      const std::vector<std::string> &footer)
{
    std::ostringstream out;
    out << "<table>\n<thead>\n<tr><th></th>";
    for (const std::string &title : titles) out << "<th>" << htmlEscape(title) << "</th>";
    out << "</tr>\n</thead>\n<tbody>\n";
    bool statistics = false;
    for (const Line &line : lines) {
        if (line.kind == LINE_STATISTIC && !statistics) {
            // Starts a second table body, so that the statistics form a group of their own; the
            // closing tag after the loop ends whichever body is open.
            out << "</tbody>\n<tbody>\n";
            statistics = true;
        }
        std::string label = htmlEscape(line.label);
        if (line.kind == LINE_GROUP) label = "<em>" + label + "</em>";
        // Added after htmlEscape, which would turn the & of the entity into &amp;.
        if (line.indented) label = "&nbsp;&nbsp;" + label;
        out << "<tr><th scope=\"row\">" << label << "</th>";
        for (const std::string &cell : line.cells) out << "<td>" << htmlEscape(cell) << "</td>";
        out << "</tr>\n";
    }
    out << "</tbody>\n";
    if (!footer.empty()) {
        out << "<tfoot>\n";
        for (const std::string &note : footer)
            out << "<tr><td colspan=\"" << titles.size() + 1 << "\">" << htmlEscape(note) << "</td></tr>\n";
        out << "</tfoot>\n";
    }
    out << "</table>\n";
    return outputText(out);
}

} // namespace

CompareFormat compareFormat(const std::string &name)
{
    const std::pair<const char *, CompareFormat> known[] = {{"text", COMPARE_TEXT},
                                                            {"markdown", COMPARE_MARKDOWN},
                                                            {"latex", COMPARE_LATEX},
                                                            {"csv", COMPARE_CSV},
                                                            {"html", COMPARE_HTML}};
    // The match is exact, case included: "CSV" is refused.
    for (const auto &one : known)
        if (name == one.first) return one.second;
    // The formats are spelled out here apart from the table above; a new one has to be added to
    // both.
    throw InputError("--format " + echoQuoted(name) + ": the formats are text, markdown, latex, csv and html");
}

// Needs one title per fit, in the same order: the writers take the number of columns from titles,
// while the cells in each row come from fits.
std::string compareTable(const std::vector<EstimatesFit> &fits, const std::vector<std::string> &titles,
                         const CompareOptions &options)
{
    const std::vector<Line> lines = gridLines(fits, options);
    const std::vector<std::string> footer = notes(fits, options);
    switch (options.format) {
    case COMPARE_MARKDOWN:
        return markdownTable(titles, lines, footer);
    case COMPARE_LATEX:
        return latexTable(titles, lines, footer);
    case COMPARE_CSV:
        return csvTable(titles, lines);
    case COMPARE_HTML:
        return htmlTable(titles, lines, footer);
    // Text leaves the switch for the return after it, which also gives the function a result for
    // any value without a case of its own.
    case COMPARE_TEXT:
        break;
    }
    return textTable(titles, lines, footer);
}

} // namespace kcli
