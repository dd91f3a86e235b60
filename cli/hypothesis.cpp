/* hypothesis.cpp -- the restrictions and combinations of a saved fit's
 * coefficients read from text, their Wald test and interval, and the
 * likelihood-ratio test of nested fits (hypothesis.h).
 */
#include "hypothesis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "dist.h"
#include "echo.h"
#include "zel.h"

namespace kcli {

namespace {

/* Characters that end a name or number in an expression. */
const char OPERATORS[] = "+-*/()=,[]";

/* A square matrix in the 1-based row-pointer form of the plug-in's kernels
 * (row and column 0 spare). */
struct Square {
    // The storage has n + 1 rows of n + 1 doubles, all starting at 0. Its size stays fixed after
    // construction, because `pointers` holds the address of each row.
    std::vector<std::vector<double>> rows;
    std::vector<double *> pointers;
    // The row addresses are taken once here. A copied Square would carry pointers into the
    // source's rows, so pass it by reference.
    explicit Square(size_t n) : rows(n + 1, std::vector<double>(n + 1, 0.0)), pointers(n + 1, nullptr)
    {
        for (size_t i = 0; i <= n; ++i) pointers[i] = rows[i].data();
    }
    // Takes 0-based indices and shifts them past the spare row and column: at(0, 0) is rows[1][1],
    // which the kernels reached through data() address as [1][1].
    double &at(size_t i, size_t j) { return rows[i + 1][j + 1]; }
    double **data() { return pointers.data(); }
};

// Joins the names with single blanks for the error messages; an empty list gives an empty string.
std::string nameList(const std::vector<std::string> &names)
{
    std::string list;
    for (const std::string &name : names) list += (list.empty() ? "" : " ") + name;
    return list;
}

/* The recursive-descent reader of one linear expression. */
struct Parser {
    // The three references are borrowed, so text, names and table must outlive the parser.
    // Precedence comes from the call chain: sum() reads products, product() reads factors, and
    // factor() reads a word, a bracketed name, a signed factor or a parenthesized sum.
    const std::string &text;
    const std::vector<std::string> &names;
    const std::vector<TableEntry> &table;
    // Position of the next unread character. All reading methods share it and it moves only
    // forward, so a choice once made by a consumed character is not undone.
    size_t at = 0;

    // Does not return, and callers rely on that: the code after a failed check assumes the check
    // held.
    [[noreturn]] void fail(const std::string &why) const
    {
        throw InputError("cannot read " + echoQuoted(text) + ": " + why);
    }

    void blanks()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }

    // Skips blanks even when c is not there. That costs nothing, since the next attempt would skip
    // them as well.
    bool take(char c)
    {
        blanks();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }

    // Gives the weights one entry per coefficient name, even for a plain number, so that sum() and
    // product() can combine any two values index by index.
    HypothesisLinear constant(double value) const
    {
        HypothesisLinear out;
        out.weights.assign(names.size(), 0.0);
        out.constant = value;
        return out;
    }

    // Judged by the weights' values and not by the text: "x - x" has all weights 0 and so counts
    // as a number, which may multiply or divide another expression.
    bool isConstant(const HypothesisLinear &value) const
    {
        for (double w : value.weights)
            if (w != 0.0) return false;
        return true;
    }

    HypothesisLinear coefficient(const std::string &name) const
    {
        // An exact match on the fit's names comes first. The table is consulted only afterwards,
        // to explain why a base level or an omitted column cannot be used.
        for (size_t j = 0; j < names.size(); ++j)
            if (names[j] == name) {
                HypothesisLinear out = constant(0.0);
                out.weights[j] = 1.0;
                return out;
            }
        for (const TableEntry &entry : table)
            if (entry.name == name && entry.kind != ENTRY_COLUMN)
                throw InputError(echoName(name) + " is " +
                                 (entry.kind == ENTRY_BASE ? "a base level" : "omitted for collinearity") +
                                 " and has no coefficient; the fit's coefficients are " + nameList(names));
        throw InputError("the fit has no coefficient " + echoName(name) + "; its coefficients are " + nameList(names));
    }

    /* A name or number up to the next operator or blank. */
    HypothesisLinear word()
    {
        blanks();
        const size_t start = at;
        // Stops at an operator as well as at a blank, so "2*x" splits without spaces. A name that
        // itself contains an operator character has to be written in brackets.
        while (at < text.size() && text[at] != ' ' && text[at] != '\t' &&
               std::string(OPERATORS).find(text[at]) == std::string::npos)
            ++at;
        const std::string token = text.substr(start, at - start);
        // Nothing was read, so the cursor is either at the end ("x +") or on an operator that
        // cannot start a value, as the ")" in "2*)".
        if (token.empty()) fail(at < text.size() ? "unexpected " + echoQuoted(text.substr(at, 1)) : "it ends too soon");
        /* _b[NAME] */
        if (token == "_b" && at < text.size() && text[at] == '[') {
            ++at;
            return bracketed();
        }
        char *end = nullptr;
        const double value = std::strtod(token.c_str(), &end);
        // The whole token must convert to a finite number. "2x" therefore goes on to the name
        // lookup, and so do "inf" and "nan", which strtod would accept.
        if (end != nullptr && *end == '\0' && std::isfinite(value)) return constant(value);
        return coefficient(token);
    }

    /* NAME] after the opening bracket. */
    HypothesisLinear bracketed()
    {
        // Everything up to the next "]" is the name, operators and blanks included. It skips the
        // number test of word(), so "[1]" asks for a coefficient named 1 while "1" is the number.
        const size_t close = text.find(']', at);
        if (close == std::string::npos) fail("a bracket is not closed");
        const std::string name = text.substr(at, close - at);
        at = close + 1;
        return coefficient(name);
    }

    HypothesisLinear factor()
    {
        if (take('(')) {
            // Recursing to the lowest precedence level lets a parenthesis hold a whole expression,
            // including further parentheses.
            HypothesisLinear inner = sum();
            if (!take(')')) fail("a parenthesis is not closed");
            return inner;
        }
        if (take('[')) return bracketed();
        if (take('-')) {
            // The sign applies to the next factor alone: "-x + y" negates x and leaves y, while
            // "-(x + y)" negates both weights and any constant inside.
            HypothesisLinear negated = factor();
            for (double &w : negated.weights) w = -w;
            negated.constant = -negated.constant;
            return negated;
        }
        if (take('+')) return factor();
        return word();
    }

    HypothesisLinear product()
    {
        // Equal operators group from the left: "x/2*3" is first 0.5 x and then 1.5 x, not x/6.
        HypothesisLinear left = factor();
        for (;;) {
            if (take('*')) {
                HypothesisLinear right = factor();
                if (!isConstant(left) && !isConstant(right))
                    fail("a product of two coefficients is not linear");
                // Leaves the number on the right and the expression to be scaled on the left. For
                // "2*(x + 3)" the swap gives c = 2, and the result is weight 2 on x with constant
                // 6.
                if (isConstant(left)) std::swap(left, right);
                const double c = right.constant;
                for (double &w : left.weights) w *= c;
                left.constant *= c;
            } else if (take('/')) {
                HypothesisLinear right = factor();
                if (!isConstant(right)) fail("a division by a coefficient is not linear");
                // Checked after the test for coefficients, so a divisor such as "(x - x)", which
                // counts as a number, is also refused here.
                if (right.constant == 0.0) fail("a division by 0");
                for (double &w : left.weights) w /= right.constant;
                left.constant /= right.constant;
            } else {
                return left;
            }
        }
    }

    HypothesisLinear sum()
    {
        // Collects signed products from left to right, constants and weights separately: "3 - x +
        // 2" ends with weight -1 on x and constant 5.
        HypothesisLinear total = product();
        for (;;) {
            double sign = 0.0;
            if (take('+')) sign = 1.0;
            else if (take('-')) sign = -1.0;
            else return total;
            const HypothesisLinear term = product();
            for (size_t j = 0; j < names.size(); ++j) total.weights[j] += sign * term.weights[j];
            total.constant += sign * term.constant;
        }
    }
};

/* text cut at each char c outside brackets and parentheses, each piece
 * without its surrounding blanks. */
std::vector<std::string> cut(const std::string &text, char c)
{
    std::vector<std::string> pieces;
    std::string piece;
    // Nesting depth over both kinds of bracket, so a separator within "[a,b]" or "(a = b)" stays
    // in its piece.
    int depth = 0;
    for (char x : text) {
        if (x == '[' || x == '(') ++depth;
        if (x == ']' || x == ')') --depth;
        if (x == c && depth <= 0) {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += x;
        }
    }
    // The last piece is added even when empty, so the result has at least one piece, and "a,,b"
    // yields an empty middle piece that the caller can refuse or skip.
    pieces.push_back(piece);
    for (std::string &one : pieces) {
        const size_t first = one.find_first_not_of(" \t");
        const size_t last = one.find_last_not_of(" \t");
        one = first == std::string::npos ? "" : one.substr(first, last - first + 1);
    }
    return pieces;
}

/* The heading a term's columns carry in the table: the variable of a single
 * part, else the parts joined by "#" with "c." before the continuous ones;
 * it is the group of a term with a factor and the name of a continuous
 * one. */
std::string termHeading(const std::vector<std::pair<std::string, bool>> &parts)
{
    // A lone continuous variable keeps its bare name without "c.". A factor race with a continuous
    // age gives "race#c.age".
    if (parts.size() == 1) return parts[0].first;
    std::string text;
    for (const std::pair<std::string, bool> &part : parts)
        text += (text.empty() ? "" : "#") + std::string(part.second ? "" : "c.") + part.first;
    return text;
}

/* The coefficients of one word of a term list (see hypothesisRestrictions). */
std::vector<size_t> termCoefficients(const std::string &word, const EstimatesFit &fit)
{
    // Interpretations are tried in a fixed order: a coefficient's own name, a base or omitted
    // level (refused), a group heading, then a term in the term syntax. The earlier reading wins
    // when a word fits several.
    std::vector<size_t> found;
    for (size_t j = 0; j < fit.names.size(); ++j)
        if (fit.names[j] == word) return {j};
    for (const TableEntry &entry : fit.table)
        if (entry.name == word && entry.kind != ENTRY_COLUMN)
            throw InputError(echoName(word) + " is " +
                             (entry.kind == ENTRY_BASE ? "a base level" : "omitted for collinearity") +
                             " and has no coefficient; the fit's coefficients are " + nameList(fit.names));
    auto columnsOf = [&](const std::string &heading, bool grouped) {
        // j numbers the estimated columns only and is used as an index into fit.names and the
        // restriction row. It must therefore advance for unmatched columns too, and the table must
        // list its columns in the coefficients' order.
        size_t j = 0;
        for (const TableEntry &entry : fit.table) {
            if (entry.kind != ENTRY_COLUMN) continue;
            if (grouped ? entry.group == heading : entry.group.empty() && entry.name == heading) found.push_back(j);
            ++j;
        }
    };
    /* a group's heading as the table shows it ("race", "race#c.age") */
    for (const TableEntry &entry : fit.table)
        if (!entry.group.empty() && entry.group == word) {
            columnsOf(word, true);
            return found;
        }
    std::vector<Term> asked;
    try {
        asked = termsParse({word}, "test");
    } catch (const InputError &) {
        // A word that is not a valid term is treated as one that matches nothing, so the user gets
        // the message below that lists the fit's terms and coefficients.
        asked.clear();
    }
    for (const Term &term : asked) {
        // A multiset ignores the order of an interaction's parts but keeps repeats, so a variable
        // interacted with itself does not match the variable alone.
        std::multiset<std::pair<std::string, bool>> want;
        for (const TermPart &part : term.parts) want.insert({part.variable, part.factor});
        bool matched = false;
        for (const EstimatesTerm &fitted : fit.terms) {
            std::vector<std::pair<std::string, bool>> parts;
            for (const EstimatesPart &part : fitted.parts) parts.push_back({part.variable, part.factor});
            if (std::multiset<std::pair<std::string, bool>>(parts.begin(), parts.end()) != want) continue;
            bool factor = false;
            for (const std::pair<std::string, bool> &part : parts) factor = factor || part.second;
            // The heading is built from the fitted term's order of parts, not the order typed,
            // because the table was labelled that way. With any factor among the parts it is
            // looked up as a group, otherwise as a column name.
            columnsOf(termHeading(parts), factor);
            matched = true;
            break;
        }
        if (!matched) {
            // If one term of the word has no match, the matches of the others are dropped too: the
            // word is refused instead of being tested in part.
            found.clear();
            break;
        }
    }
    // Also reached when a term matched but none of its columns was estimated.
    if (found.empty()) {
        std::vector<std::string> headings;
        for (const EstimatesTerm &fitted : fit.terms) {
            std::vector<std::pair<std::string, bool>> parts;
            for (const EstimatesPart &part : fitted.parts) parts.push_back({part.variable, part.factor});
            headings.push_back(termHeading(parts));
        }
        throw InputError("the fit has no coefficient or term " + echoName(word) + "; its terms are " +
                         (headings.empty() ? std::string("none") : nameList(headings)) + " and its coefficients " +
                         nameList(fit.names));
    }
    // Terms from one word may lead to the same columns. A repeated index would give two equal
    // restrictions, which the Wald test refuses as dependent.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

/* The covariance's refusal for a fit without one. */
void needCovariance(const EstimatesFit &fit)
{
    if (!fit.haveCov)
        throw InputError("the fit has no covariance (--vce " + fit.vce + "): refit with standard errors");
}

/* The quantile of the interval at level % (t with df > 0, else normal). */
double intervalQuantile(double level, double df)
{
    // Converts a two-sided level in percent to an upper-tail point: 95 gives 0.5 + 0.475 = 0.975.
    // The level must lie strictly between 0 and 100 for a finite quantile.
    const double p = 0.5 + level / 200.0;
    return df > 0.0 ? distTPinv(p, df) : distNormalPinv(p);
}

} // namespace

HypothesisLinear hypothesisParse(const std::string &text, const std::vector<std::string> &names,
                                 const std::vector<TableEntry> &table)
{
    Parser parser{text, names, table};
    parser.blanks();
    if (parser.at == text.size()) throw InputError("an empty expression");
    HypothesisLinear out = parser.sum();
    parser.blanks();
    // sum() stops at the first thing it cannot continue with, so leftovers must be refused here:
    // "x y" would otherwise be read as x alone.
    if (parser.at < text.size()) parser.fail("unexpected " + echoQuoted(text.substr(parser.at)));
    out.text = text;
    return out;
}

// Each restriction is stored as row * beta = value. Commas separate restrictions first and "="
// splits each one into sides; the order of the output is the order in which hypothesisWald numbers
// them in its messages.
std::vector<HypothesisRestriction> hypothesisRestrictions(const std::vector<std::string> &arguments,
                                                          const EstimatesFit &fit)
{
    std::vector<HypothesisRestriction> out;
    for (const std::string &argument : arguments)
        for (const std::string &spec : cut(argument, ',')) {
            if (spec.empty()) throw InputError("an empty restriction in " + echoQuoted(argument));
            const std::vector<std::string> sides = cut(spec, '=');
            // Without "=" the piece is a list of coefficients and terms, not an expression, and
            // each coefficient found becomes its own "= 0" restriction.
            if (sides.size() == 1) {
                for (const std::string &word : cut(spec, ' ')) {
                    if (word.empty()) continue;
                    for (size_t j : termCoefficients(word, fit)) {
                        HypothesisRestriction one;
                        one.row.assign(fit.names.size(), 0.0);
                        one.row[j] = 1.0;
                        one.text = fit.names[j] + " = 0";
                        out.push_back(one);
                    }
                }
                continue;
            }
            std::vector<HypothesisLinear> parts;
            for (const std::string &side : sides) parts.push_back(hypothesisParse(side, fit.names, fit.table));
            // A chain compares every later side with the first: "a = b = c" gives a = b and a = c,
            // two restrictions and not three.
            for (size_t k = 1; k < parts.size(); ++k) {
                HypothesisRestriction one;
                for (size_t j = 0; j < fit.names.size(); ++j)
                    one.row.push_back(parts[0].weights[j] - parts[k].weights[j]);
                // Coefficients move to the left and constants to the right: "x + 1 = 2*y + 4"
                // gives weights 1 on x and -2 on y, with value 4 - 1 = 3.
                one.value = parts[k].constant - parts[0].constant;
                one.text = sides[0] + " = " + sides[k];
                out.push_back(one);
            }
        }
    if (out.empty()) throw InputError("no restriction to test");
    return out;
}

// Computes W = (R b - r)' (R V R')^-1 (R b - r). The rows are checked for dependence before the
// covariance is used, so that a redundant restriction is reported by name and not as a singular
// matrix.
HypothesisTest hypothesisWald(const EstimatesFit &fit, const std::vector<HypothesisRestriction> &restrictions)
{
    needCovariance(fit);
    const size_t q = restrictions.size(), p = fit.names.size();
    /* the rows scaled to length 1, so that the sweep's absolute pivot
     * tolerance judges their dependence whatever their size */
    std::vector<std::vector<double>> unit;
    for (const HypothesisRestriction &r : restrictions) {
        double norm = 0.0;
        for (double w : r.row) norm += w * w;
        norm = std::sqrt(norm);
        // A row of zeros arises when the coefficients cancel, as in "x = x". The negated
        // comparison also catches a NaN norm.
        if (!(norm > 0.0)) throw InputError("the restriction " + echoQuoted(r.text) + " restricts no coefficient");
        std::vector<double> row;
        for (double w : r.row) row.push_back(w / norm);
        unit.push_back(row);
    }
    Square gram(q);
    for (size_t a = 0; a < q; ++a)
        for (size_t c = 0; c < q; ++c) {
            double sum = 0.0;
            for (size_t j = 0; j < p; ++j) sum += unit[a][j] * unit[c][j];
            gram.at(a, c) = sum;
        }
    for (size_t k = 0; k < q; ++k) {
        const int pivot = static_cast<int>(k) + 1;
        // Sweeping the earlier rows leaves in pivot k the part of row k they do not explain. For
        // "x = 0, 2*x = 0" both unit rows are equal, the Gram matrix is all ones, and the second
        // pivot falls to 1 - 1 = 0. Going in order identifies the first dependent restriction.
        const int singular = sweep(gram.data(), static_cast<int>(q), pivot, pivot);
        if (singular != 0)
            throw InputError("the restrictions are dependent: " + echoQuoted(restrictions[k].text) + " (restriction " +
                             std::to_string(k + 1) + ") follows from " +
                             (k == 1 ? "restriction 1" : "restrictions 1-" + std::to_string(k)) + "; leave it out");
    }
    /* R V R' on the scale of its diagonal, inverted by the sweep */
    std::vector<double> d(q), rv(q);
    Square m(q);
    for (size_t a = 0; a < q; ++a)
        for (size_t c = 0; c < q; ++c) {
            double sum = 0.0;
            // Uses the restrictions as written, not the unit rows, so that the matrix matches the
            // residuals R b - r formed below.
            for (size_t j = 0; j < p; ++j)
                for (size_t k = 0; k < p; ++k) sum += restrictions[a].row[j] * fit.cov[j][k] * restrictions[c].row[k];
            m.at(a, c) = sum;
        }
    for (size_t a = 0; a < q; ++a) {
        // Must come before the square root and the division by d; the negated test refuses NaN as
        // well as zero and negative variances.
        if (!(m.at(a, a) > 0.0))
            throw InputError("the restriction " + echoQuoted(restrictions[a].text) +
                             " has no variance under the fit's covariance");
        d[a] = std::sqrt(m.at(a, a));
    }
    for (size_t a = 0; a < q; ++a)
        for (size_t c = 0; c < q; ++c) m.at(a, c) /= d[a] * d[c];
    // Works in place: from here on m holds the inverse.
    const int singular = inverse(m.data(), static_cast<int>(q));
    if (singular != 0)
        throw InputError("the covariance of the restrictions is singular: they cannot be tested jointly");
    for (size_t a = 0; a < q; ++a) {
        double sum = -restrictions[a].value;
        for (size_t j = 0; j < p; ++j) sum += restrictions[a].row[j] * fit.beta[j];
        // For one restriction b = 1 with estimate 3 and variance 0.25, d is 0.5, rv is (3 - 1)/0.5
        // = 4, and W is 16, the squared t or z statistic.
        rv[a] = sum / d[a];
    }
    double W = 0.0;
    for (size_t a = 0; a < q; ++a)
        for (size_t c = 0; c < q; ++c) W += rv[a] * m.at(a, c) * rv[c];
    HypothesisTest test;
    for (const HypothesisRestriction &r : restrictions) test.restrictions.push_back(r.text);
    test.df1 = static_cast<double>(q);
    // Positive residual degrees of freedom select the F test, with W averaged over the q
    // restrictions; otherwise W itself is referred to the chi-square with q degrees of freedom.
    if (fit.df > 0.0) {
        test.f = true;
        test.statistic = W / test.df1;
        test.df2 = fit.df;
        test.p = distFQ(test.statistic, test.df1, test.df2);
    } else {
        test.statistic = W;
        test.p = distChiSquareQ(W, test.df1);
    }
    return test;
}

HypothesisCombination hypothesisCombination(const EstimatesFit &fit, const HypothesisLinear &combination,
                                            double level, bool eform)
{
    needCovariance(fit);
    const size_t p = fit.names.size();
    bool any = false;
    for (double w : combination.weights) any = any || w != 0.0;
    // A pure number has variance 0, and the statistic below would divide by a zero standard error.
    if (!any) throw InputError(echoQuoted(combination.text) + " combines no coefficient");
    // The constant shifts the estimate but adds nothing to the variance, which is the quadratic
    // form w' V w.
    double estimate = combination.constant, variance = 0.0;
    for (size_t j = 0; j < p; ++j) {
        estimate += combination.weights[j] * fit.beta[j];
        for (size_t k = 0; k < p; ++k) variance += combination.weights[j] * fit.cov[j][k] * combination.weights[k];
    }
    HypothesisCombination out;
    out.df = fit.df;
    out.level = level;
    out.eform = eform;
    const double se = std::sqrt(variance);
    // Tests whether the combination is 0 on the linear scale. With eform this statistic and its
    // p-value are kept, and correspond to a ratio of 1.
    out.statistic = estimate / se;
    out.p = 2.0 * (fit.df > 0.0 ? distTQ(std::fabs(out.statistic), fit.df) : distNormalQ(std::fabs(out.statistic)));
    const double half = intervalQuantile(level, fit.df) * se;
    out.estimate = estimate;
    out.se = se;
    out.lower = estimate - half;
    out.upper = estimate + half;
    if (eform) {
        // The limits are exponentiated from the linear scale, so the interval is not symmetric
        // about the estimate. The standard error is the delta method's, exp(estimate) * se, and
        // needs out.estimate already exponentiated.
        out.estimate = std::exp(estimate);
        out.se = out.estimate * se;
        out.lower = std::exp(out.lower);
        out.upper = std::exp(out.upper);
    }
    return out;
}

HypothesisLr hypothesisLikelihoodRatio(const EstimatesFit &a, const std::string &aName, const EstimatesFit &b,
                                       const std::string &bName)
{
    // Pairs each fit with its file name so that both go through the same checks and a refusal
    // names the file at fault.
    const std::pair<const EstimatesFit *, const std::string *> both[] = {{&a, &aName}, {&b, &bName}};
    for (const auto &one : both) {
        const EstimatesFit &fit = *one.first;
        const std::string file = echoQuoted(*one.second);
        if (fit.routine == ROUTINE_RCAL || fit.routine == ROUTINE_SIMEX || fit.routine == ROUTINE_IVREG ||
            fit.routine == ROUTINE_MCSIMEX)
            throw InputError("lrtest: " + file + " holds a " + routineName(fit.routine) +
                             " fit, whose corrected estimates maximize no likelihood of the data: compare "
                             "corrected fits with kestra test");
        if (fit.vceType == "sandwich" || fit.vceType == "bootstrap")
            throw InputError("lrtest: " + file + " holds a fit with --vce " + fit.vce +
                             ", which does not assume the model is right, as the likelihood-ratio test does: "
                             "use kestra test");
        if (!fit.haveLikelihood)
            throw InputError("lrtest: " + file + " holds a fit without a likelihood (the " + fit.family +
                             " family has none)");
    }
    // The settings are compared as the saved text, and the first difference is reported.
    // Likelihoods of different responses, weights or offsets are not comparable, so the statistic
    // would mean nothing.
    const std::pair<const char *, std::pair<std::string, std::string>> same[] = {
        {"responses", {a.response, b.response}},   {"families", {a.family, b.family}},
        {"links", {a.link, b.link}},               {"weights", {a.weight, b.weight}},
        {"frequency weights", {a.rweight, b.rweight}}, {"offsets", {a.offset, b.offset}},
        {"exposures", {a.exposure, b.exposure}},   {"trials", {a.trials, b.trials}}};
    for (const auto &one : same)
        if (one.second.first != one.second.second)
            throw InputError(std::string("lrtest: the fits have different ") + one.first + " (" +
                             echoQuoted(one.second.first) + " and " + echoQuoted(one.second.second) + ")");
    // Equal counts are not enough: the sample fields must agree too, which is why the message has
    // a wording for fits with the same number of observations.
    if (a.n != b.n || a.nobs != b.nobs || a.sample != b.sample)
        throw InputError("lrtest: the fits are of different samples (" + std::to_string(a.n) + " and " +
                         std::to_string(b.n) + " observations" +
                         (a.n == b.n ? std::string(", other rows or values") : std::string()) +
                         "): the test needs one sample");
    if (a.likelihoodParameters == b.likelihoodParameters)
        throw InputError("lrtest: the fits have as many parameters (" + std::to_string(a.likelihoodParameters) +
                         "): one must be nested in the other");
    HypothesisLr out;
    // The fits may be given in either order; the one with fewer parameters becomes the restricted
    // model.
    out.firstIsSmaller = a.likelihoodParameters < b.likelihoodParameters;
    const EstimatesFit &small = out.firstIsSmaller ? a : b, &big = out.firstIsSmaller ? b : a;
    std::vector<std::string> missing;
    // Nesting is judged by coefficient names. A smaller model that spans a subspace of the larger
    // one under other names is refused.
    for (const std::string &name : small.names)
        if (std::find(big.names.begin(), big.names.end(), name) == big.names.end()) missing.push_back(name);
    if (!missing.empty())
        throw InputError("lrtest: the fits are not nested: " + nameList(missing) + " of " +
                         echoQuoted(out.firstIsSmaller ? aName : bName) + " " +
                         (missing.size() == 1 ? "is" : "are") + " not in " +
                         echoQuoted(out.firstIsSmaller ? bName : aName));
    // With log likelihoods -103.5 (small) and -100 (big) the statistic is 7; with 3 and 5
    // parameters it has 2 degrees of freedom and p = exp(-3.5), about 0.03. The equality check
    // above keeps the degrees of freedom positive.
    out.statistic = 2.0 * (big.logLikelihood - small.logLikelihood);
    out.df = static_cast<double>(big.likelihoodParameters - small.likelihoodParameters);
    out.p = distChiSquareQ(out.statistic, out.df);
    return out;
}

} // namespace kcli
