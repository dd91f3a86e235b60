/* report.cpp -- the coefficient table with its header and the routine's own
 * results as text, and the JSON object of the command's contract.
 */
#include "report.h"
#include "dist.h"
#include "output.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <sstream>

namespace kcli {

using nlohmann::ordered_json;

namespace {

const int MAX_DIGITS = 7;       /* significant digits shown */
const int NAME_WIDTH = 12;      /* the row-name column */
const int NUMBER_WIDTH = 9;     /* a number in the table */
const int LEFT_WIDTH = 48;      /* the left half of the header */
const int KEY_WIDTH = 18;       /* keys of the right half */
const int VALUE_WIDTH = 10;     /* values of the right half */
const int MATRIX_COLUMNS = 6;   /* matrix columns per block */

/* After the 0 of a row without an estimate. */
const char BASE_MARK[] = "  (base)";
const char OMITTED_MARK[] = "  (omitted)";

/* Column widths of the coefficient table after " |". */
const int W_COEF = 11, W_SE = 12, W_Z = 9, W_P = 8, W_LO = 13, W_HI = 12;
const int RULE_WIDTH = NAME_WIDTH + 2 + W_COEF + W_SE + W_Z + W_P + W_LO + W_HI;

/* Displayed characters of a UTF-8 text: its bytes less the continuation
 * bytes. */
int displayWidth(const std::string &text)
{
    int width = 0;
    for (char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return width;
}

/* The first count displayed characters of a UTF-8 text. */
std::string leading(const std::string &text, int count)
{
    size_t end = 0;
    for (int seen = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
    }
    return text.substr(0, end);
}

std::string pad(const std::string &text, int width, bool right)
{
    int fill = width - displayWidth(text);
    if (fill <= 0) return text;
    return right ? std::string(static_cast<size_t>(fill), ' ') + text
                 : text + std::string(static_cast<size_t>(fill), ' ');
}

std::string rule(char c, int width)
{
    return std::string(static_cast<size_t>(width), c);
}

/* The labels of the table's long names that share their cut form, each
 * given a number after the "~" instead ("a_very_l~1", "a_very_l~2"). */
typedef std::map<std::string, std::string> Cuts;

/* A row name cut to the name column, "~" marking the cut (its label in
 * cuts where it has one). */
std::string rowName(const std::string &name, const Cuts &cuts)
{
    if (displayWidth(name) <= NAME_WIDTH) return pad(name, NAME_WIDTH, true);
    auto found = cuts.find(name);
    if (found != cuts.end()) return found->second;
    return leading(name, NAME_WIDTH - 1) + "~";
}

/* The cuts of the names shown in result's coefficient table, its response
 * and its entries (a factor's by its heading), by which every part of the
 * report labels its rows. */
Cuts tableCuts(const Result &result)
{
    std::vector<std::string> names = {result.model.response};
    for (const TableEntry &entry : result.model.table)
        names.push_back(entry.group.empty() ? entry.name : entry.group);
    Cuts cuts;
    std::map<std::string, std::vector<std::string>> byCut;
    for (const std::string &name : names)
        if (displayWidth(name) > NAME_WIDTH) {
            std::vector<std::string> &same = byCut[leading(name, NAME_WIDTH - 1)];
            if (std::find(same.begin(), same.end(), name) == same.end()) same.push_back(name);
        }
    for (const auto &[cut, same] : byCut) {
        if (same.size() < 2) continue;
        for (size_t k = 0; k < same.size(); ++k) {
            const std::string number = std::to_string(k + 1);
            cuts[same[k]] = leading(same[k], NAME_WIDTH - 1 - static_cast<int>(number.size())) + "~" + number;
        }
    }
    return cuts;
}

std::string fixed(double value, int decimals, int width)
{
    if (!std::isfinite(value)) return pad(".", width, true);
    char text[64];
    snprintf(text, sizeof text, "%*.*f", width, decimals, value);
    return text;
}

/* The z statistic in its column with at least one blank before it: two
 * decimals while they fit, otherwise as many significant digits as do
 * ("1.2e+16"), so that no value runs into the standard error. */
std::string zText(double z)
{
    std::string shown = fixed(z, 2, 0);
    if (static_cast<int>(shown.size()) >= W_Z) shown = reportNumber(z, W_Z - 1);
    return pad(shown, W_Z, true);
}

const char *title(Routine routine)
{
    switch (routine) {
    case ROUTINE_RCAL:
        return "Regression calibration";
    case ROUTINE_SIMEX:
        return "SIMEX (simulation-extrapolation)";
    case ROUTINE_IVREG:
        return "Instrumental-variable GLM";
    case ROUTINE_MCSIMEX:
        return "MC-SIMEX (misclassification simulation-extrapolation)";
    default:
        return "Generalized linear model";
    }
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

std::string levels(const std::vector<double> &lambda)
{
    std::string text;
    for (double level : lambda) text += (text.empty() ? "" : ", ") + reportNumber(level, NUMBER_WIDTH);
    return text;
}

struct Line {
    std::string left, key, value;
};

/* A count that may be a sum of frequency weights: whole numbers as such. */
std::string countText(double value)
{
    if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    return reportNumber(value, VALUE_WIDTH);
}

/* The calibration model of an rcal design, for the header. */
std::string calibrationText(const ResultCalibration &c)
{
    if (c.design == "external") return "external model";
    return std::string("validation, ") + (c.calibrateAll ? "all rows calibrated" : "true X kept");
}

/* The covariance's name, with what it leaves out where that is not plain
 * from the name. */
std::string covarianceLabel(const Result &result)
{
    if (result.model.routine == ROUTINE_IVREG && result.model.vce == "irls")
        return "irls (naive: no first stage)";
    if (result.draws.clusters > 0)
        return result.model.vce + " over " + std::to_string(result.draws.clusters) + " clusters";
    return result.model.vce;
}

std::string headerText(const Result &result)
{
    std::vector<std::pair<std::string, std::string>> left = {{"Family:", result.model.family},
                                                             {"Link:", result.model.link},
                                                             {"Covariance:", covarianceLabel(result)}};
    std::vector<std::pair<std::string, std::string>> right = {
        {"Number of obs", countText(result.model.nobs)}};
    if (result.model.frequencyWeighted) right.push_back({"Rows", std::to_string(result.model.n)});
    if (result.model.subset) right.push_back({"Excluded (if/in)", std::to_string(result.model.excluded)});
    right.push_back({"Dropped (missing)", std::to_string(result.model.dropped)});
    if (result.estimates.ok && result.fit.haveDeviance)
        right.push_back({"Residual df", countText(result.fit.dfResidual)});
    right.push_back({"Iterations", std::to_string(result.fit.iterations)});
    if (result.fit.haveDeviance)
        right.push_back({"Deviance", reportNumber(result.fit.deviance, VALUE_WIDTH)});
    if (result.fit.haveNullDeviance)
        right.push_back({"Null deviance", reportNumber(result.fit.nullDeviance, VALUE_WIDTH)});
    if (result.fit.havePearson)
        right.push_back({"Pearson chi2", reportNumber(result.fit.pearson, VALUE_WIDTH)});
    if (result.fit.haveDispersion) {
        if (result.fit.fixedScale)
            right.push_back({"Scale", "1"});
        else
            right.push_back({"Dispersion", reportNumber(result.fit.dispersion, VALUE_WIDTH)});
    }
    if (result.fit.haveLikelihood) {
        right.push_back({"Log likelihood", reportNumber(result.fit.logLikelihood, VALUE_WIDTH)});
        right.push_back({"AIC", reportNumber(result.fit.aic, VALUE_WIDTH)});
        right.push_back({"BIC", reportNumber(result.fit.bic, VALUE_WIDTH)});
    }
    if (result.model.clusters > 0) right.push_back({"Clusters", std::to_string(result.model.clusters)});
    if (result.ivreg.haveMtdisp)
        right.push_back({"Murphy-Topel s2", reportNumber(result.ivreg.mtdisp, VALUE_WIDTH)});
    if (result.draws.bootstrap) {
        right.push_back({"Replications", std::to_string(result.draws.repsKept) +
                                             (result.draws.repsKept != result.draws.repsAsked
                                                  ? " of " + std::to_string(result.draws.repsAsked)
                                                  : "")});
    }
    if (result.draws.random && result.draws.seedFromClock)
        right.push_back({"Seed (clock)", std::to_string(result.draws.seed)});
    if (result.model.routine == ROUTINE_RCAL || result.model.routine == ROUTINE_SIMEX)
        left.push_back({"Error-prone:", joined(result.model.errorProne)});
    if (!result.calibration.design.empty()) left.push_back({"Calibration:", calibrationText(result.calibration)});
    if (result.calibration.design == "validation")
        right.push_back({"Validation obs", std::to_string(result.calibration.validationRows)});
    if (result.model.routine == ROUTINE_IVREG) {
        left.push_back({"Endogenous:", joined(result.model.errorProne)});
        left.push_back({"Instruments:", joined(result.ivreg.instruments)});
    }
    if (result.model.routine == ROUTINE_MCSIMEX) left.push_back({"Misclass.:", joined(result.model.errorProne)});
    if (planSimex(result.model.routine)) {
        left.push_back({"Extrapolant:", result.simex.extrapolant});
        left.push_back({"Lambda:", levels(result.simex.lambda)});
        left.push_back({"Simulations:", std::to_string(result.simex.reps) + " per level, " +
                                            (result.simex.median ? "median" : "mean")});
        if (!result.simex.meVariance.empty())
            left.push_back({"Error var.:", "per row, " + joined(result.simex.meVariance)});
        if (result.simex.jackknife)
            left.push_back({"Jackknife:", result.simex.jkExtrapolant +
                                              (result.simex.jkDefinite ? "" : ", not pos. definite")});
    }
    if (result.draws.bootstrap) left.push_back({"Std. err.:", "rms of replications about b"});
    if (result.draws.bootstrap && result.intervals.method != "normal")
        left.push_back(
            {"Interval:", result.intervals.method == "bc" ? "bias-corrected percentile" : "percentile"});

    std::ostringstream out;
    out << title(result.model.routine) << '\n';
    size_t lines = std::max(left.size(), right.size());
    for (size_t i = 0; i < lines; ++i) {
        std::string line;
        if (i < left.size()) line = pad(left[i].first, 13, false) + left[i].second;
        if (i < right.size()) {
            line = pad(line, LEFT_WIDTH, false) + " ";
            line += pad(right[i].first, KEY_WIDTH, false) + "= " + pad(right[i].second, VALUE_WIDTH, true);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
    if (result.estimates.adjusted && result.model.clusters > 0)
        out << "\n"
            << pad("(Std. err. adjusted for " + std::to_string(result.model.clusters) + " clusters in " +
                       result.model.clusterVariable + ")",
                   RULE_WIDTH, true)
            << '\n';
    return outputText(out);
}

std::string coefficientRow(const Result &result, size_t j, const std::string &label, const Cuts &cuts)
{
    /* the intervals and exp(b) are there for every coefficient (resultMake) */
    const bool eform = !result.intervals.eform.empty();
    std::string row = rowName(label, cuts) + " |";
    row += pad(reportNumber(eform ? result.intervals.eb[j] : result.estimates.beta[j], NUMBER_WIDTH), W_COEF,
               true);
    if (result.estimates.haveSe) {
        const double se = result.estimates.se[j];
        /* resultMake's statistic and p (t with --small), else z */
        const bool made = j < result.intervals.statistic.size();
        const double z = made ? result.intervals.statistic[j] : result.estimates.beta[j] / se;
        const double p = made ? result.intervals.p[j] : 2.0 * distNormalQ(std::fabs(z));
        row += pad(reportNumber(eform ? result.intervals.ese[j] : se, NUMBER_WIDTH), W_SE, true);
        row += zText(z);
        row += fixed(p, 3, W_P);
        row += pad(reportNumber(eform ? result.intervals.elower[j] : result.intervals.lower[j], NUMBER_WIDTH),
                   W_LO, true);
        row += pad(reportNumber(eform ? result.intervals.eupper[j] : result.intervals.upper[j], NUMBER_WIDTH),
                   W_HI, true);
    }
    return row;
}

/* "[95% Conf. Interval]", the level without needless decimals. */
std::string intervalTitle(double level)
{
    return "[" + reportNumber(level, VALUE_WIDTH) + "% Conf. Interval]";
}

std::string coefficientTable(const Result &result, const Cuts &cuts)
{
    std::ostringstream out;
    out << rule('-', RULE_WIDTH) << '\n';
    out << rowName(result.model.response, cuts) << " |"
        << pad(result.intervals.eform.empty() ? "Coef." : result.intervals.eform, W_COEF, true);
    if (result.estimates.haveSe)
        out << pad("Std. Err.", W_SE, true) << pad(result.intervals.df > 0.0 ? "t" : "z", W_Z, true)
            << pad(result.intervals.df > 0.0 ? "P>|t|" : "P>|z|", W_P, true)
            << pad(intervalTitle(result.intervals.level), W_LO + W_HI, true);
    out << '\n' << rule('-', NAME_WIDTH + 1) << '+' << rule('-', RULE_WIDTH - NAME_WIDTH - 2) << '\n';
    /* a term with a factor is shown as its heading, then a row per column
     * labelled by its levels and set in by one blank; a blank row sets the
     * term apart from the rows before and after it */
    size_t j = 0;
    for (size_t r = 0; r < result.model.table.size(); ++r) {
        const TableEntry &entry = result.model.table[r];
        const bool newGroup = r == 0 || entry.group != result.model.table[r - 1].group;
        if (r > 0 && newGroup) out << rowName("", cuts) << " |\n";
        if (newGroup && !entry.group.empty()) out << rowName(entry.group, cuts) << " |\n";
        const std::string label = entry.group.empty() ? entry.name : entry.label + " ";
        switch (entry.kind) {
        case ENTRY_COLUMN:
            out << coefficientRow(result, j++, label, cuts) << '\n';
            break;
        case ENTRY_BASE:
            out << rowName(label, cuts) << " |"
                << pad(result.intervals.eform.empty() ? "0" : "1", W_COEF, true) << BASE_MARK << '\n';
            break;
        case ENTRY_OMITTED:
            out << rowName(label, cuts) << " |"
                << pad(result.intervals.eform.empty() ? "0" : "1", W_COEF, true) << OMITTED_MARK << '\n';
            break;
        }
    }
    out << rule('-', RULE_WIDTH) << '\n';
    return outputText(out);
}

/* A matrix with named rows and columns, in blocks of MATRIX_COLUMNS. */
std::string matrixText(const std::string &heading, const std::vector<std::string> &rowNames,
                       const std::vector<std::string> &colNames, const Rows &values, const Cuts &cuts)
{
    std::ostringstream out;
    out << heading << '\n';
    for (size_t first = 0; first < colNames.size(); first += MATRIX_COLUMNS) {
        size_t last = std::min(colNames.size(), first + MATRIX_COLUMNS);
        out << rowName("", cuts) << " |";
        for (size_t c = first; c < last; ++c) out << pad(rowName(colNames[c], cuts).substr(0), W_SE, true);
        out << '\n';
        for (size_t r = 0; r < rowNames.size(); ++r) {
            out << rowName(rowNames[r], cuts) << " |";
            for (size_t c = first; c < last; ++c) out << pad(reportNumber(values[r][c], NUMBER_WIDTH), W_SE, true);
            out << '\n';
        }
    }
    return outputText(out);
}

std::vector<std::string> slice(const std::vector<std::string> &names, size_t first, size_t count)
{
    return std::vector<std::string>(names.begin() + static_cast<long>(first),
                                    names.begin() + static_cast<long>(first + count));
}

/* rcal's calibration model: its coefficients, one row per error-prone
 * covariate, and their standard errors. */
std::string calibrationModelText(const Result &result, const Cuts &cuts)
{
    const ResultCalibration &c = result.calibration;
    const size_t m = c.terms.size();
    Rows se(c.gamma.size(), std::vector<double>(m));
    for (size_t a = 0; a < c.gamma.size(); ++a)
        for (size_t l = 0; l < m; ++l) se[a][l] = std::sqrt(c.cov[a * m + l][a * m + l]);
    std::ostringstream out;
    const std::string what = c.design == "external" ? "the external model" : "fitted on the validation rows";
    out << '\n' << matrixText("Calibration model of X on the replicate means and Z (" + what + "):",
                              result.model.errorProne, c.terms, c.gamma, cuts);
    out << '\n' << matrixText("Its standard errors:", result.model.errorProne, c.terms, se, cuts);
    return outputText(out);
}

std::string rcalText(const Result &result, const Cuts &cuts)
{
    const ResultMoments &m = result.moments;
    const size_t pz = m.szz.size();
    std::vector<std::string> z = slice(result.model.names, 0, pz), x = result.model.errorProne;
    std::ostringstream out;
    out << '\n' << matrixText("Measurement-error covariance Suu:", x, x, m.suu, cuts);
    out << '\n' << matrixText("Covariance of the error-prone covariates (sxx):", x, x, m.sxx, cuts);
    if (pz > 0) {
        out << '\n' << matrixText("Covariance with the error-free covariates (sxz):", x, z, m.sxz, cuts);
        out << '\n' << matrixText("Covariance of the error-free covariates (szz):", z, z, m.szz, cuts);
    }
    out << "\nReplicate degrees of freedom nu = " << reportNumber(m.nu, VALUE_WIDTH) << '\n';
    return outputText(out);
}

std::string simexText(const Result &result, const Cuts &cuts)
{
    const std::vector<std::string> &x = result.model.errorProne;
    std::ostringstream out;
    if (!result.simex.lbeta.empty()) {
        std::vector<std::string> rows;
        for (double level : result.simex.lambda) rows.push_back(reportNumber(level, NUMBER_WIDTH));
        out << '\n'
            << matrixText(std::string("Estimates per level of lambda (") +
                              (result.simex.median ? "median" : "mean") + " of " +
                              std::to_string(result.simex.reps) + " simulations; 0 is the naive fit):",
                          rows, result.model.names, result.simex.lbeta, cuts);
    }
    if (result.model.routine == ROUTINE_MCSIMEX) {
        for (size_t l = 0; l < result.simex.pi.size() && l < x.size(); ++l)
            out << '\n'
                << matrixText("Misclassification matrix of " + x[l] + ", P(observed row | true column):",
                              result.simex.categories[l], result.simex.categories[l], result.simex.pi[l], cuts);
    } else {
        out << '\n'
            << matrixText(result.simex.meVariance.empty() ? "Measurement-error covariance Suu:"
                                                           : "Mean of the rows' error variances (--me-var):",
                          x, x, result.moments.suu, cuts);
    }
    if (!result.estimates.haveSe)
        out << "\nNo standard errors: " << (result.model.routine == ROUTINE_MCSIMEX ? "MC-SIMEX" : "SIMEX")
            << " gives them by the bootstrap (--vce bootstrap, with\n"
               "--boot-reps B replications) or the jackknife (--vce jackknife).\n";
    return outputText(out);
}


/* "F(2, 45) = 12.3, Prob > F = .0001" or "chi2(1) = .33, Prob > chi2 = .56",
 * or the reason the test is not there. */
std::string testText(const DiagnosticTest &test)
{
    if (!test.defined) return "not available (" + test.note + ")";
    const bool f = test.df2 > 0.0;
    std::string df = reportNumber(test.df1, NUMBER_WIDTH);
    if (f) df += ", " + reportNumber(test.df2, NUMBER_WIDTH);
    return std::string(f ? "F(" : "chi2(") + df + ") = " + reportNumber(test.statistic, NUMBER_WIDTH) +
           ", Prob > " + (f ? "F" : "chi2") + " = " + reportNumber(test.p, NUMBER_WIDTH);
}

std::string ivregText(const Result &result, const Cuts &cuts)
{
    const Diagnostics &d = result.diagnostics;
    std::ostringstream out;
    for (const FirstStage &stage : d.firstStages) {
        out << "\nFirst stage: " << stage.endogenous << " on the covariates and instruments (Gaussian):\n";
        if (!stage.ok) {
            out << "  the plug-in could not fit it\n";
            continue;
        }
        out << rowName("", cuts) << " |" << pad("Coef.", W_COEF, true) << pad("Std. Err.", W_SE, true)
            << '\n';
        for (size_t j = 0; j < stage.names.size(); ++j)
            out << rowName(stage.names[j], cuts) << " |"
                << pad(reportNumber(stage.beta[j], NUMBER_WIDTH), W_COEF, true)
                << pad(reportNumber(stage.se[j], NUMBER_WIDTH), W_SE, true) << '\n';
        out << "  Partial R2 of the excluded instruments = " << reportNumber(stage.partialR2, NUMBER_WIDTH) << '\n';
        out << "  Instruments: " << testText(stage.f) << '\n';
        if (stage.robustF.defined || !stage.robustF.note.empty())
            out << "  Instruments, robust Wald: " << testText(stage.robustF) << '\n';
    }
    out << "\nWu-Hausman test of endogeneity (" << (d.wuHausmanSandwich ? "sandwich" : "model-based")
        << " Wald): " << testText(d.wuHausman) << '\n';
    out << (d.gaussianIdentity ? "Sargan" : "Score (Pearson residuals)") << " test of over-identification: "
        << testText(d.sargan) << '\n';
    return outputText(out);
}

/* One row per replicate count and the mean over the observations, per
 * error-prone covariate. */
std::string reliabilityText(const Result &result, const Cuts &cuts)
{
    std::ostringstream out;
    out << "\nReliability of a mean of k replicates, sxx / (sxx + Suu / k):\n";
    out << rowName("", cuts) << " |" << pad("k", W_COEF, true) << pad("Obs.", W_SE, true)
        << pad("Reliability", W_SE, true) << '\n';
    for (const Reliability &rel : result.diagnostics.reliability) {
        bool first = true;
        for (const ReliabilityCount &count : rel.counts) {
            out << rowName(first ? rel.name : "", cuts) << " |"
                << pad(std::to_string(count.replicates), W_COEF, true)
                << pad(std::to_string(count.observations), W_SE, true)
                << pad(reportNumber(count.reliability, NUMBER_WIDTH), W_SE, true) << '\n';
            first = false;
        }
        out << rowName("", cuts) << " |" << pad("mean", W_COEF, true)
            << pad(std::to_string(result.model.n), W_SE, true)
            << pad(reportNumber(rel.mean, NUMBER_WIDTH), W_SE, true) << '\n';
    }
    if (result.model.routine == ROUTINE_SIMEX)
        out << "\nReplicate degrees of freedom nu = " << reportNumber(result.diagnostics.nu, VALUE_WIDTH) << '\n';
    return outputText(out);
}

ordered_json numberJson(double value)
{
    return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}

ordered_json vectorJson(const std::vector<double> &values)
{
    ordered_json array = ordered_json::array();
    for (double value : values) array.push_back(numberJson(value));
    return array;
}

ordered_json rowsJson(const Rows &rows)
{
    ordered_json array = ordered_json::array();
    for (const std::vector<double> &row : rows) array.push_back(vectorJson(row));
    return array;
}

ordered_json testJson(const DiagnosticTest &test)
{
    if (!test.defined) return ordered_json{{"statistic", nullptr}, {"note", test.note}};
    ordered_json out = ordered_json::object();
    out["statistic"] = numberJson(test.statistic);
    out["df1"] = test.df1;
    out["df2"] = test.df2 > 0.0 ? ordered_json(test.df2) : ordered_json(nullptr);
    out["p"] = numberJson(test.p);
    return out;
}

/* ivreg: {"first_stage": [{"endogenous", "names", "beta", "se",
 * "partial_r2", "f", "robust_f"}], "wu_hausman" (with "form": "sandwich" or
 * "model", the covariance it was tested with), "sargan"}; rcal and simex:
 * {"reliability": [{"name", "sxx", "suu", "mean", "counts": [{"replicates",
 * "observations", "reliability"}]}]}; each test {"statistic", "df1", "df2"
 * (null for chi2), "p"}, or {"statistic": null, "note"}. */
ordered_json diagnosticsJson(const Result &result)
{
    const Diagnostics &d = result.diagnostics;
    ordered_json out = ordered_json::object();
    if (!result.estimates.ok) return out;
    if (result.model.routine == ROUTINE_IVREG) {
        ordered_json stages = ordered_json::array();
        for (const FirstStage &stage : d.firstStages) {
            ordered_json one = ordered_json::object();
            one["endogenous"] = stage.endogenous;
            one["names"] = stage.names;
            one["beta"] = stage.ok ? vectorJson(stage.beta) : ordered_json(nullptr);
            one["se"] = stage.ok ? vectorJson(stage.se) : ordered_json(nullptr);
            one["partial_r2"] = stage.ok ? numberJson(stage.partialR2) : ordered_json(nullptr);
            one["f"] = testJson(stage.f);
            one["robust_f"] = stage.robustF.defined || !stage.robustF.note.empty() ? testJson(stage.robustF)
                                                                                   : ordered_json(nullptr);
            stages.push_back(one);
        }
        out["first_stage"] = stages;
        out["wu_hausman"] = testJson(d.wuHausman);
        out["wu_hausman"]["form"] = d.wuHausmanSandwich ? "sandwich" : "model";
        out["sargan"] = testJson(d.sargan);
    }
    if (result.model.routine == ROUTINE_RCAL || result.model.routine == ROUTINE_SIMEX) {
        ordered_json all = ordered_json::array();
        for (const Reliability &rel : d.reliability) {
            ordered_json one = ordered_json::object();
            one["name"] = rel.name;
            one["sxx"] = numberJson(rel.sxx);
            one["suu"] = numberJson(rel.suu);
            one["mean"] = numberJson(rel.mean);
            ordered_json counts = ordered_json::array();
            for (const ReliabilityCount &count : rel.counts)
                counts.push_back({{"replicates", count.replicates}, {"observations", count.observations},
                                  {"reliability", numberJson(count.reliability)}});
            one["counts"] = counts;
            all.push_back(one);
        }
        out["reliability"] = all;
        out["nu"] = numberJson(d.nu);
    }
    return out;
}

/* The names of the table's rows of one kind. */
ordered_json entryNames(const Result &result, EntryKind kind)
{
    ordered_json names = ordered_json::array();
    for (const TableEntry &entry : result.model.table)
        if (entry.kind == kind) names.push_back(entry.name);
    return names;
}

/* The extrapolant of each coefficient, so that the curve can be redrawn:
 * {"name", "form", "a", "b", "c"}, the form "a + b*lambda" (linear),
 * "a + b*lambda + c*lambda^2" (quadratic) or "a + b/(c + lambda)"
 * (rational), and under rational-each "extrapolant", the form's name;
 * null without per-level estimates. */
ordered_json curvesJson(const Result &result)
{
    if (result.simex.lbeta.empty() || result.simex.curves.size() != result.model.names.size()) return nullptr;
    const bool eachForm = result.simex.extrapolant == planExtrapolantName(SIMEX_RATIONAL_EACH);
    ordered_json curves = ordered_json::array();
    for (size_t j = 0; j < result.model.names.size(); ++j) {
        const std::optional<FormulaCurve> &curve = result.simex.curves[j];
        ordered_json one = ordered_json::object();
        one["name"] = result.model.names[j];
        one["form"] = !curve                            ? ordered_json(nullptr)
                      : curve->form == SIMEX_LINEAR   ? ordered_json("a + b*lambda")
                      : curve->form == SIMEX_RATIONAL ? ordered_json("a + b/(c + lambda)")
                                                      : ordered_json("a + b*lambda + c*lambda^2");
        if (eachForm) one["extrapolant"] = curve ? ordered_json(planExtrapolantName(curve->form)) : ordered_json(nullptr);
        one["a"] = curve ? numberJson(curve->a) : ordered_json(nullptr);
        one["b"] = curve ? numberJson(curve->b) : ordered_json(nullptr);
        one["c"] = curve && curve->form != SIMEX_LINEAR ? numberJson(curve->c) : ordered_json(nullptr);
        curves.push_back(one);
    }
    return curves;
}

ordered_json extraJson(const Result &result)
{
    ordered_json extra = ordered_json::object();
    if (!result.estimates.ok) return extra;
    switch (result.model.routine) {
    case ROUTINE_RCAL:
        if (!result.calibration.design.empty()) {
            extra["design"] = result.calibration.design;
            if (result.calibration.design == "validation") {
                extra["validation_rows"] = result.calibration.validationRows;
                extra["validation_covariates"] = result.calibration.calibrateAll ? "calibrated" : "true";
            }
            extra["calibration_terms"] = result.calibration.terms;
            extra["calibration_model"] = rowsJson(result.calibration.gamma);
            extra["calibration_cov"] = rowsJson(result.calibration.cov);
            break;
        }
        extra["suu"] = rowsJson(result.moments.suu);
        extra["sxx"] = rowsJson(result.moments.sxx);
        extra["sxz"] = rowsJson(result.moments.sxz);
        extra["szz"] = rowsJson(result.moments.szz);
        extra["nu"] = numberJson(result.moments.nu);
        break;
    case ROUTINE_SIMEX:
        extra["lambda"] = vectorJson(result.simex.lambda);
        extra["lbeta"] = result.simex.lbeta.empty() ? ordered_json(nullptr) : rowsJson(result.simex.lbeta);
        extra["extrapolant"] = result.simex.extrapolant;
        extra["simulations"] = result.simex.reps;
        extra["curves"] = curvesJson(result);
        extra["suu"] = rowsJson(result.moments.suu);
        extra["me_variance"] = result.simex.meVariance.empty() ? ordered_json(nullptr)
                                                               : ordered_json(result.simex.meVariance);
        extra["jackknife"] = result.simex.jackknife
                                 ? ordered_json{{"extrapolant", result.simex.jkExtrapolant},
                                                {"positive_definite", result.simex.jkDefinite}}
                                 : ordered_json(nullptr);
        break;
    case ROUTINE_MCSIMEX: {
        extra["lambda"] = vectorJson(result.simex.lambda);
        extra["lbeta"] = result.simex.lbeta.empty() ? ordered_json(nullptr) : rowsJson(result.simex.lbeta);
        extra["extrapolant"] = result.simex.extrapolant;
        extra["simulations"] = result.simex.reps;
        extra["curves"] = curvesJson(result);
        ordered_json misclassified = ordered_json::array();
        for (size_t l = 0; l < result.simex.pi.size(); ++l)
            misclassified.push_back({{"name", result.model.errorProne[l]},
                                     {"categories", result.simex.categories[l]},
                                     {"pi", rowsJson(result.simex.pi[l])}});
        extra["misclassified"] = misclassified;
        break;
    }
    case ROUTINE_IVREG:
        if (result.ivreg.haveMtdisp) extra["mtdisp"] = numberJson(result.ivreg.mtdisp);
        break;
    default:
        break;
    }
    return extra;
}

} // namespace

std::string reportNumber(double value, int width)
{
    if (!std::isfinite(value)) return ".";
    char text[64];
    for (int digits = MAX_DIGITS; digits >= 1; --digits) {
        snprintf(text, sizeof text, "%.*g", digits, value);
        std::string shown = text;
        if (shown.compare(0, 2, "0.") == 0) shown.erase(0, 1);
        if (shown.compare(0, 3, "-0.") == 0) shown.erase(1, 1);
        if (static_cast<int>(shown.size()) <= width) return shown;
    }
    return text;
}

std::string reportTable(const Result &result)
{
    std::ostringstream out;
    const Cuts cuts = tableCuts(result);
    out << headerText(result) << '\n' << coefficientTable(result, cuts);
    if (result.estimates.scaled) out << "Standard errors are scaled by the Pearson dispersion.\n";
    if (result.model.routine == ROUTINE_RCAL && result.calibration.design.empty()) out << rcalText(result, cuts);
    if (result.estimates.ok && !result.calibration.gamma.empty()) out << calibrationModelText(result, cuts);
    if (planSimex(result.model.routine)) out << simexText(result, cuts);
    if (result.estimates.ok && result.model.routine == ROUTINE_IVREG) out << ivregText(result, cuts);
    if (result.estimates.ok && result.calibration.design.empty() &&
        (result.model.routine == ROUTINE_RCAL || result.model.routine == ROUTINE_SIMEX))
        out << reliabilityText(result, cuts);
    return outputText(out);
}

ordered_json reportJson(const Result &result)
{
    ordered_json out = ordered_json::object();
    out["routine"] = routineName(result.model.routine);
    out["status"] = result.run.status;
    out["exit_code"] = result.run.status == 0 ? EXIT_OK : EXIT_PLUGIN;
    out["message"] = result.run.message;
    out["n"] = result.model.n;
    out["dropped"] = result.model.dropped;
    out["excluded"] = result.model.excluded;
    out["family"] = result.model.family;
    out["link"] = result.model.link;
    out["vce"] = result.model.vce;
    out["names"] = result.model.names;
    out["base"] = entryNames(result, ENTRY_BASE);
    out["omitted"] = entryNames(result, ENTRY_OMITTED);
    out["beta"] = result.estimates.ok ? vectorJson(result.estimates.beta) : ordered_json(nullptr);
    if (result.estimates.ok && result.estimates.haveSe) {
        out["se"] = vectorJson(result.estimates.se);
        out["cov"] = rowsJson(result.estimates.cov);
    } else if (result.estimates.ok) {
        out["se"] = vectorJson(std::vector<double>(result.model.names.size(), NAN));
        out["cov"] = nullptr;
    } else {
        out["se"] = nullptr;
        out["cov"] = nullptr;
    }
    out["dispersion"] = result.estimates.ok && result.fit.haveDispersion ? numberJson(result.fit.dispersion)
                                                                         : ordered_json(nullptr);
    out["deviance"] = result.estimates.ok && result.fit.haveDeviance ? numberJson(result.fit.deviance)
                                                                     : ordered_json(nullptr);
    out["iterations"] = result.estimates.ok ? ordered_json(result.fit.iterations) : ordered_json(nullptr);
    out["extra"] = extraJson(result);
    out["diagnostics"] = diagnosticsJson(result);
    out["response"] = result.model.response;
    out["nobs"] = result.model.nobs;
    out["df_residual"] = result.estimates.ok ? numberJson(result.fit.dfResidual) : ordered_json(nullptr);
    out["null_deviance"] = result.estimates.ok && result.fit.haveNullDeviance
                               ? numberJson(result.fit.nullDeviance)
                               : ordered_json(nullptr);
    out["pearson_chi2"] = result.estimates.ok && result.fit.havePearson ? numberJson(result.fit.pearson)
                                                                        : ordered_json(nullptr);
    out["scale"] = !result.estimates.ok || !result.fit.haveDispersion ? ordered_json(nullptr)
                   : result.fit.fixedScale                            ? ordered_json(1.0)
                                                                      : numberJson(result.fit.dispersion);
    out["log_likelihood"] = result.estimates.ok && result.fit.haveLikelihood
                                ? numberJson(result.fit.logLikelihood)
                                : ordered_json(nullptr);
    out["aic"] =
        result.estimates.ok && result.fit.haveLikelihood ? numberJson(result.fit.aic) : ordered_json(nullptr);
    out["bic"] =
        result.estimates.ok && result.fit.haveLikelihood ? numberJson(result.fit.bic) : ordered_json(nullptr);
    out["level"] = result.intervals.level;
    out["interval"] = result.intervals.method;
    const bool intervals = result.estimates.ok && result.estimates.haveSe;
    const bool t = result.intervals.df > 0.0;
    out["z"] = intervals && !t ? vectorJson(result.intervals.statistic) : ordered_json(nullptr);
    out["t"] = intervals && t ? vectorJson(result.intervals.statistic) : ordered_json(nullptr);
    out["t_df"] = t ? ordered_json(result.intervals.df) : ordered_json(nullptr);
    out["p"] = intervals ? vectorJson(result.intervals.p) : ordered_json(nullptr);
    out["lower"] = intervals ? vectorJson(result.intervals.lower) : ordered_json(nullptr);
    out["upper"] = intervals ? vectorJson(result.intervals.upper) : ordered_json(nullptr);
    if (result.estimates.ok && !result.intervals.eform.empty()) {
        ordered_json eform = ordered_json::object();
        eform["title"] = result.intervals.eform;
        eform["b"] = vectorJson(result.intervals.eb);
        eform["se"] = intervals ? vectorJson(result.intervals.ese) : ordered_json(nullptr);
        eform["lower"] = intervals ? vectorJson(result.intervals.elower) : ordered_json(nullptr);
        eform["upper"] = intervals ? vectorJson(result.intervals.eupper) : ordered_json(nullptr);
        out["eform"] = eform;
    } else {
        out["eform"] = nullptr;
    }
    out["clusters"] = result.model.clusters > 0 ? ordered_json(result.model.clusters) : ordered_json(nullptr);
    out["cluster_variable"] =
        result.model.clusters > 0 ? ordered_json(result.model.clusterVariable) : ordered_json(nullptr);
    if (result.estimates.adjusted) {
        ordered_json adjustment = ordered_json::object();
        adjustment["name"] = result.estimates.adjustment;
        adjustment["factor"] = result.estimates.adjustmentFactor;
        out["adjustment"] = adjustment;
    } else {
        out["adjustment"] = nullptr;
    }
    out["seed"] = result.draws.random ? ordered_json(result.draws.seed) : ordered_json(nullptr);
    if (result.draws.bootstrap) {
        ordered_json reps = ordered_json::object();
        reps["asked"] = result.draws.repsAsked;
        reps["kept"] = result.draws.repsKept;
        reps["failed"] = result.draws.repsFailed;
        reps["clusters"] =
            result.draws.clusters > 0 ? ordered_json(result.draws.clusters) : ordered_json(nullptr);
        reps["se_rms"] = result.estimates.ok && result.estimates.haveSe ? vectorJson(result.estimates.se)
                                                                        : ordered_json(nullptr);
        reps["se_sd"] = result.estimates.ok && !result.draws.seSd.empty() ? vectorJson(result.draws.seSd)
                                                                          : ordered_json(nullptr);
        out["replications"] = reps;
    } else {
        out["replications"] = nullptr;
    }
    ordered_json remarks = ordered_json::array();
    for (const std::string &note : result.remarks.notes) remarks.push_back("note: " + note);
    for (const std::string &warning : result.remarks.warnings) remarks.push_back("warning: " + warning);
    out["warnings"] = remarks;
    return out;
}

std::string reportFailureJson(const char *routine, int exitCode, const std::string &message)
{
    ordered_json out = ordered_json::object();
    out["routine"] = routine != nullptr ? ordered_json(routine) : ordered_json(nullptr);
    out["status"] = "error";
    out["exit_code"] = exitCode;
    out["message"] = message;
    return out.dump(REPORT_JSON_INDENT, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace kcli
