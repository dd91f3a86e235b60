/* plan.cpp -- the checks of a request that need no data, and the codes the
 * plug-in is given for it.
 */
#include "plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "echo.h"
#include "output.h"
#include "subset.h"
#include "zel.h"

namespace kcli {

namespace {

/* Longest replicate file name the plug-in keeps (199 characters behind one
 * leading character), less the suffix of the temporary name. */
const size_t BOOTFILE_ROOM = 198;
const size_t TEMP_SUFFIX = 12;

const int MAX_DEBUG = 11;
const double SUU_SYMMETRY_TOL = 1e-10; /* relative to the larger diagonal element */

/* An Suu eigenvalue below -SUU_PSD_TOL times the largest one in size is
 * negative beyond the rounding of the rotations that found it. */
const double SUU_PSD_TOL = 1e-12;
const int JACOBI_SWEEPS = 50; /* far more than a few rows ever need */

/* Why an error-prone or endogenous covariate stays a plain variable. */
const char PLAIN[] = "must stay a plain covariate: ";
const char PRONE_REASON[] =
    "a factor or product of it would have to be rebuilt inside every calibration or SIMEX draw";
const char ENDOGENOUS_REASON[] = "a factor or product of it is endogenous too and would need instruments of its own";

/* --delimiter names and the characters they stand for. */
const struct {
    const char *name;
    char delimiter;
} DELIMITERS[] = {{"comma", ','}, {"semicolon", ';'}, {"tab", '\t'}};

bool isSeparator(char c)
{
    return c == ',' || c == ' ' || c == '\t';
}

/* Splits text at commas and blanks, dropping empty pieces. */
std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (isSeparator(c)) {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

/* "%g" of a value, for messages. */
std::string shortNumber(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

bool parseNumber(const std::string &text, double *value)
{
    const char *start = text.c_str();
    char *end = nullptr;
    *value = strtod(start, &end);
    return !text.empty() && *end == '\0' && std::isfinite(*value);
}

/* Rows of numbers, one per line of text or per ';'-separated part. */
bool parseRows(const std::string &text, char rowEnd, std::vector<std::vector<double>> *rows)
{
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line, rowEnd)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells = split(line);
        if (cells.empty()) continue;
        std::vector<double> row;
        for (const std::string &cell : cells) {
            double value = 0.0;
            if (!parseNumber(cell, &value)) return false;
            row.push_back(value);
        }
        rows->push_back(row);
    }
    return !rows->empty();
}

/* The eigenvalues of the symmetric matrix A, by cyclic Jacobi rotations
 * (Golub and Van Loan, Matrix Computations, 4th ed., section 8.5.2): each
 * rotation zeroes one off-diagonal pair, and the sweeps repeat until none
 * is left.  For the few rows of an Suu. */
std::vector<double> eigenvalues(std::vector<std::vector<double>> A)
{
    const size_t m = A.size();
    for (int sweep = 0; sweep < JACOBI_SWEEPS; ++sweep) {
        bool rotated = false;
        for (size_t p = 0; p < m; ++p)
            for (size_t q = p + 1; q < m; ++q) {
                if (A[p][q] == 0.0) continue;
                rotated = true;
                /* the rotation (c, s) that makes the new A[p][q] zero */
                const double theta = (A[q][q] - A[p][p]) / (2.0 * A[p][q]);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (size_t k = 0; k < m; ++k) {
                    const double kp = A[k][p], kq = A[k][q];
                    A[k][p] = c * kp - s * kq;
                    A[k][q] = s * kp + c * kq;
                }
                for (size_t k = 0; k < m; ++k) {
                    const double pk = A[p][k], qk = A[q][k];
                    A[p][k] = c * pk - s * qk;
                    A[q][k] = s * pk + c * qk;
                }
                A[p][q] = A[q][p] = 0.0;
            }
        if (!rotated) break;
    }
    std::vector<double> values(m);
    for (size_t k = 0; k < m; ++k) values[k] = A[k][k];
    return values;
}

/* Refuses an Suu that is no covariance matrix: one with an eigenvalue
 * below zero (beyond rounding). */
void checkSemiDefinite(const std::vector<std::vector<double>> &suu)
{
    std::vector<std::vector<double>> symmetric = suu;
    for (size_t a = 0; a < suu.size(); ++a)
        for (size_t b = 0; b < suu.size(); ++b) symmetric[a][b] = 0.5 * (suu[a][b] + suu[b][a]);
    const std::vector<double> values = eigenvalues(symmetric);
    double smallest = 0.0, largest = 0.0;
    for (double value : values) {
        smallest = std::min(smallest, value);
        largest = std::max(largest, std::fabs(value));
    }
    if (smallest < -SUU_PSD_TOL * largest)
        throw InputError("--suu: the matrix is not positive semi-definite (its smallest eigenvalue is " +
                         shortNumber(smallest) + "), so it is no covariance matrix");
}

/* A matrix option's value: a file of rows of numbers (separated by commas
 * or blanks, one row per line), or the matrix written out with ';' between
 * its rows; example is such a matrix written out, for the refusal. */
std::vector<std::vector<double>> readMatrix(const std::string &option, const std::string &text,
                                            const char *example)
{
    std::vector<std::vector<double>> rows;
    std::error_code failure;
    if (std::filesystem::is_regular_file(text, failure)) {
        std::ifstream file(text);
        std::ostringstream content;
        content << file.rdbuf();
        if (!file || !parseRows(outputText(content), '\n', &rows))
            throw InputError(option + ": " + text + " does not hold rows of numbers");
    } else if (!parseRows(text, ';', &rows)) {
        throw InputError(option + ": " + echoQuoted(text) + " is neither a file nor a matrix such as " + example);
    }
    return rows;
}

/* "--suu": a file of px rows of px numbers, or the matrix written out
 * ("0.3" or "0.3,0.1;0.1,0.2").  It must be symmetric and positive
 * semi-definite. */
std::vector<std::vector<double>> readSuu(const std::string &text, size_t px)
{
    std::vector<std::vector<double>> rows = readMatrix("--suu", text, "\"0.3\" or \"0.3,0.1;0.1,0.2\"");
    bool square = rows.size() == px;
    for (const std::vector<double> &row : rows) square = square && row.size() == px;
    if (!square)
        throw InputError("--suu: the matrix must be " + std::to_string(px) + " x " +
                         std::to_string(px) + ", one row and column per error-prone covariate");
    for (size_t a = 0; a < px; ++a) {
        if (rows[a][a] < 0.0) throw InputError("--suu: a variance on the diagonal is negative");
        for (size_t b = 0; b < a; ++b) {
            double scale = std::max(std::fabs(rows[a][a]), std::fabs(rows[b][b]));
            if (std::fabs(rows[a][b] - rows[b][a]) > SUU_SYMMETRY_TOL * scale)
                throw InputError("--suu: the matrix is not symmetric");
        }
    }
    checkSemiDefinite(rows);
    return rows;
}

/* simex --me-var: one variable for every error-prone covariate, or one
 * "x=VAR" for each, into the variable of each covariate in --me order.
 * Refused with --suu, which they replace, and with the bootstrap, which
 * would not resample them with their rows. */
std::vector<std::string> meVariances(const Request &request, const Plan &plan)
{
    const std::vector<std::string> &given = request.meVariance;
    if (given.empty()) return {};
    if (!request.suu.empty())
        throw InputError("--me-var gives each row's error variance in place of --suu; give one of them");
    if (plan.vce.bootstrap)
        throw InputError("--me-var goes with --vce none or jackknife: the bootstrap would not "
                         "resample the rows' error variances with them");
    const size_t px = request.errorProne.size();
    if (given.size() == 1 && given[0].find('=') == std::string::npos)
        return std::vector<std::string>(px, given[0]);
    std::vector<std::string> names(px);
    for (const std::string &entry : given) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size())
            throw InputError("--me-var " + echoQuoted(entry) +
                             ": give one variable for every error-prone covariate, or X=VAR for each");
        const std::string x = entry.substr(0, equals);
        size_t j = 0;
        while (j < px && request.errorProne[j].name != x) ++j;
        if (j == px) throw InputError("--me-var: " + echoName(x) + " is not an error-prone covariate (--me)");
        if (!names[j].empty()) throw InputError("--me-var: " + echoName(x) + " is given twice");
        names[j] = entry.substr(equals + 1);
    }
    for (size_t j = 0; j < px; ++j)
        if (names[j].empty())
            throw InputError("--me-var: no error variance for " + echoName(request.errorProne[j].name));
    return names;
}

/* The SIMEX grid: the levels given, each positive and none twice, with the
 * naive level 0 put first; enough levels for the extrapolant. */
std::vector<double> simexGrid(const std::vector<double> &given, int extrapolant)
{
    std::vector<double> grid = {0.0};
    std::set<double> seen = {0.0};
    for (double level : given) {
        if (level < 0.0) throw InputError("--lambda: the levels must not be negative");
        if (level == 0.0) continue; /* the naive fit is always there */
        if (!seen.insert(level).second) throw InputError("--lambda: a level is given twice");
        grid.push_back(level);
    }
    size_t needed = extrapolant == SIMEX_LINEAR ? 1 : 2;
    if (grid.size() - 1 < needed)
        throw InputError(std::string("--lambda: the ") + planExtrapolantName(extrapolant) +
                         " extrapolant needs at least " + std::to_string(needed) +
                         " positive levels");
    return grid;
}

int extrapolantCode(const std::string &name)
{
    for (int code : {SIMEX_QUADRATIC, SIMEX_LINEAR, SIMEX_RATIONAL, SIMEX_RATIONAL_EACH})
        if (name == planExtrapolantName(code)) return code;
    throw InputError("--extrapolant: " + echoQuoted(name) + " is not quadratic, linear, rational or rational-each");
}

void checkCommon(const Request &request, const Plan &plan)
{
    if (request.epsGiven && !(request.eps > 0.0)) throw InputError("--eps must be positive");
    if (request.iter < 1) throw InputError("--iter must be at least 1");
    if (request.debug < 0 || request.debug > MAX_DEBUG)
        throw InputError("--debug must lie in 0.." + std::to_string(MAX_DEBUG));
    if (plan.vce.bootstrap) {
        if (request.bootReps < 2) throw InputError("the bootstrap needs at least 2 replications");
        if (!(request.trim >= 0.0 && request.trim < 1.0))
            throw InputError("--trim must lie in [0, 1)");
        const double B = request.bootReps;
        /* the plug-in's own count of what its bootstrap keeps */
        const double left = B - bootTrimmed(request.trim, request.bootReps);
        if (left < static_cast<double>(BOOT_MIN_KEPT))
            throw InputError("--trim " + shortNumber(request.trim) + " leaves " + shortNumber(left) + " of the " +
                             shortNumber(B) + " bootstrap replications, and the covariance needs at least " +
                             std::to_string(BOOT_MIN_KEPT) + ": lower --trim or raise " +
                             (planSimex(request.routine) ? "--boot-reps" : "--reps"));
        /* The plug-in's bootstrap of observations resamples the response and
         * the covariates but keeps each position's weight, offset and
         * trials, so a resampled observation would be paired with
         * another's; a cluster resample copies them with their rows. */
        const std::pair<const std::string *, const char *> kept[] = {
            {&request.weight, "--weight"}, {&request.rweight, "--rweight"}, {&request.offset, "--offset"},
            {&request.exposure, "--exposure"}, {&request.trials, "--trials"}};
        for (const auto &option : kept)
            if (!option.first->empty() && !plan.clusterBootstrap)
                throw InputError(std::string("--vce bootstrap cannot be combined with ") + option.second +
                                 ": the bootstrap resamples y and the covariates but keeps each "
                                 "row's weights, offset and trials in place" +
                                 (request.routine == ROUTINE_GLM || request.routine == ROUTINE_IVREG
                                      ? " (with --cluster it resamples whole clusters, which carry theirs)"
                                      : ""));
    }
    if (!request.offset.empty() && !request.exposure.empty())
        throw InputError("--exposure sets the offset to the log of its variable; give --offset or --exposure, not both");
    if (!request.saving.empty()) {
        if (!plan.vce.bootstrap) throw InputError("--saving needs --vce bootstrap");
        if (request.saving.size() + TEMP_SUFFIX > BOOTFILE_ROOM)
            throw InputError("--saving: the file name is too long for the plug-in (" +
                             std::to_string(BOOTFILE_ROOM - TEMP_SUFFIX) + " characters at most)");
    }
    if (plan.vce.modelBased && plan.vce.code == COV_IRLS && request.standardize)
        throw InputError("--vce irls with --standardize would give the covariance of the "
                         "standardized covariates; use --vce eim or leave out --standardize");
    if (!request.cluster.empty() && !plan.vce.clustered && !plan.clusterBootstrap)
        throw InputError("--cluster is used only by a clustered sandwich (--vce " +
                         std::string(request.routine == ROUTINE_GLM ? "robust or robust-eim" : "sandwich") +
                         ")" +
                         (request.routine == ROUTINE_GLM || request.routine == ROUTINE_IVREG
                              ? " and the cluster bootstrap (--vce bootstrap)"
                              : ""));
    if (plan.family.code == FAMILY_BINOMIAL && plan.family.hasArg && !request.trials.empty())
        throw InputError("give the number of trials either as binomial:N or with --trials, not both");
    if (plan.family.code != FAMILY_BINOMIAL && !request.trials.empty())
        throw InputError("--trials goes with --family binomial");
}

void checkMeasurementError(const Request &request, Plan &plan)
{
    const char *routine = routineName(request.routine);
    if (request.errorProne.empty())
        throw InputError(std::string(routine) + " needs at least one --me \"x=w1 w2 ...\"");
    if (request.noconstant)
        throw InputError(std::string(routine) +
                         ": the plug-in reads the replicates of a model without a constant from "
                         "the wrong variables; --noconstant is not available");
    std::set<std::string> names;
    for (const ErrorProne &x : request.errorProne)
        if (!names.insert(x.name).second)
            throw InputError("--me: the covariate " + echoName(x.name) + " is given twice");
    if (request.suu.empty()) return;
    plan.suu = readSuu(request.suu, request.errorProne.size());
    bool zero = true;
    for (const std::vector<double> &row : plan.suu)
        for (double value : row) zero = zero && value == 0.0;
    if (zero)
        plan.notes.push_back("--suu is zero: the covariates are taken as measured without error, so "
                             "nothing is corrected and the estimates are the naive fit's on the "
                             "replicate means");
}

/* rcal's calibration model: from a validation subsample (--true, with
 * --validation or alone; --calibrate-all) or an external file
 * (--calibration).  Suu plays no part in either. */
void planCalibrationModel(const Request &request, Plan &plan)
{
    const bool validation = !request.validation.empty() || !request.truth.empty();
    if (!validation && request.calibrateAll) throw InputError("--calibrate-all goes with --true (a validation subsample)");
    if (!validation && request.calibration.empty()) return;
    if (validation && !request.calibration.empty())
        throw InputError("give a validation subsample (--validation, --true) or an external model (--calibration), not both");
    if (!request.suu.empty() || request.uuignore)
        throw InputError(std::string(request.suu.empty() ? "--uuignore" : "--suu") +
                         " is for the calibration from the replicates; a calibration model (--true, --calibration) "
                         "does not use Suu");
    if (!request.calibration.empty()) {
        plan.design = DESIGN_EXTERNAL;
        plan.calibration = calibRead(request.calibration);
        return;
    }
    plan.truth = planNames(request.truth);
    if (plan.truth.size() != request.errorProne.size())
        throw InputError("--true: give one variable of true values for each --me covariate, in their order (" +
                         std::to_string(request.errorProne.size()) + ", not " + std::to_string(plan.truth.size()) + ")");
    plan.design = DESIGN_VALIDATION | (request.calibrateAll ? DESIGN_CALIBRATE_ALL : 0);
}

/* mcsimex: the misclassified covariates, plain and each once, and what
 * gives their matrices: one --matrix each, square with at least two
 * categories (the plug-in checks that it is a misclassification matrix
 * and the sample that its size is the number of categories), or
 * --validation with one --true each. */
void checkMisclassified(const Request &request, Plan &plan)
{
    const size_t m = request.misclassified.size();
    if (m == 0) throw InputError("mcsimex needs at least one --mc covariate");
    if (request.noconstant)
        throw InputError("mcsimex: each misclassified covariate's first category is the base of its "
                         "indicators, which needs the constant; --noconstant is not available");
    std::set<std::string> names;
    for (const std::string &x : request.misclassified) {
        const std::vector<Term> terms = termsParse({x}, "--mc");
        if (terms.size() != 1 || !terms[0].plain)
            throw InputError("--mc " + echoQuoted(x) + ": name a variable; its categories are its values");
        if (!names.insert(x).second) throw InputError("--mc: the covariate " + echoName(x) + " is given twice");
    }
    const bool validated = !request.validation.empty() || !request.trueCategories.empty();
    if (validated && !request.misclassification.empty())
        throw InputError("give --matrix, or --validation with --true, not both");
    if (validated) {
        if (request.validation.empty()) throw InputError("--true needs --validation, the indicator of the validation rows");
        if (request.trueCategories.size() != m)
            throw InputError("--validation needs one --true per --mc covariate, in their order (" +
                             std::to_string(m) + ", not " + std::to_string(request.trueCategories.size()) + ")");
        return;
    }
    if (request.misclassification.size() != m)
        throw InputError("mcsimex needs one --matrix per --mc covariate, in their order (" + std::to_string(m) +
                         ", not " + std::to_string(request.misclassification.size()) +
                         "), or --validation with --true");
    for (const std::string &text : request.misclassification) {
        std::vector<std::vector<double>> rows = readMatrix("--matrix", text, "\"0.9,0.2;0.1,0.8\"");
        bool square = rows.size() >= 2;
        for (const std::vector<double> &row : rows) square = square && row.size() == rows.size();
        if (!square)
            throw InputError("--matrix " + echoQuoted(text) + ": the matrix must be K x K, K >= 2 the "
                             "categories (column c: P(observed | true c))");
        plan.misclassification.push_back(rows);
    }
}

/* The grid, the extrapolant and the simulations of simex and mcsimex, and
 * what their jackknife needs. */
void planSimulations(const Request &request, Plan &plan)
{
    plan.extrapolant = extrapolantCode(request.extrapolant);
    plan.lambda = simexGrid(request.lambda, plan.extrapolant);
    if (plan.vce.code == COV_JACKKNIFE && request.simexReps < 2)
        throw InputError("--vce jackknife needs at least two " + request.simexRepsName + " per level");
    if (plan.vce.code == COV_JACKKNIFE && request.median)
        throw InputError("--vce jackknife goes with the mean of each level, not --median");
    if (request.simexReps < 1) throw InputError(request.simexRepsName + " must be at least 1");
}

void checkInstruments(const Request &request)
{
    if (request.endogenous.empty()) throw InputError("ivreg needs --endog with at least one covariate");
    for (const std::string &name : request.endogenous) {
        const std::vector<Term> terms = termsParse({name}, "--endog");
        if (terms.size() != 1 || !terms[0].plain)
            throw InputError("--endog " + echoQuoted(name) + ": an endogenous covariate " + PLAIN + ENDOGENOUS_REASON);
    }
}

/* The error-prone (rcal, simex), endogenous (ivreg) or misclassified
 * (mcsimex) covariates. */
std::vector<std::string> proneNames(const Request &request)
{
    if (request.routine == ROUTINE_IVREG) return request.endogenous;
    if (request.routine == ROUTINE_MCSIMEX) return request.misclassified;
    std::vector<std::string> names;
    for (const ErrorProne &x : request.errorProne) names.push_back(x.name);
    return names;
}

/* The first of names that term uses, or "". */
std::string usedProne(const Term &term, const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        if (termsUses(term, name)) return name;
    return "";
}

/* Refuses a covariate term that uses a replicate of an error-prone
 * covariate: the replicates enter the model through their covariate. */
void checkNoReplicate(const Term &term, const std::vector<ErrorProne> &errorProne)
{
    for (const ErrorProne &x : errorProne)
        for (const std::string &replicate : x.replicates)
            if (termsUses(term, replicate))
                throw InputError("covariate " + echoQuoted(term.entry) + ": " + echoName(replicate) +
                                 " is a replicate of " + echoName(x.name) +
                                 " (--me), which enters the model through " + echoName(x.name) +
                                 "; it cannot be a covariate too");
}

/* The covariate and instrument terms: an error-prone covariate listed
 * among the covariates (rcal, simex) is taken out, a factor or product of
 * an error-prone or endogenous one is refused, and so is a term of a
 * replicate. */
void planTerms(const Request &request, Plan &plan)
{
    const std::vector<std::string> prone = proneNames(request);
    const bool ivreg = request.routine == ROUTINE_IVREG;
    for (Term &term : termsParse(request.covariates, "covariate")) {
        checkNoReplicate(term, request.errorProne);
        const std::string x = usedProne(term, prone);
        if (x.empty() || (ivreg && term.plain)) {
            plan.terms.push_back(std::move(term));
            continue;
        }
        if (request.routine == ROUTINE_MCSIMEX)
            throw InputError("covariate " + echoQuoted(term.entry) + ": " + echoName(x) +
                             " is misclassified (--mc), which enters the model as its categories' "
                             "indicators; it cannot be a covariate too");
        if (!ivreg && termsContinuousMainEffect(term)) continue;
        throw InputError("covariate " + echoQuoted(term.entry) + ": " + echoName(x) +
                         (ivreg ? " is endogenous (--endog), so it " : " is measured with error (--me), so it ") +
                         PLAIN + (ivreg ? ENDOGENOUS_REASON : PRONE_REASON));
    }
    /* a misclassified covariate's indicators come last, in the order the
     * plug-in numbers them */
    if (request.routine == ROUTINE_MCSIMEX)
        for (const std::string &x : request.misclassified)
            for (Term &term : termsParse({"i." + x}, "--mc")) plan.terms.push_back(std::move(term));
    if (!ivreg) return;
    for (Term &term : termsParse(request.instruments, "--inst")) {
        const std::string x = usedProne(term, prone);
        if (!x.empty() && !term.plain)
            throw InputError("--inst " + echoQuoted(term.entry) + ": " + echoName(x) +
                             " is endogenous (--endog), so no instrument can be made of it");
        plan.instruments.push_back(std::move(term));
    }
}

/* "--delimiter": comma, semicolon, tab or one character that cannot be
 * part of a number, a name or a quoted field. */
char planDelimiter(const std::string &text)
{
    if (text.empty()) return 0;
    for (const auto &known : DELIMITERS)
        if (text == known.name) return known.delimiter;
    const char c = text[0];
    const bool usable = text.size() == 1 && !std::isalnum(static_cast<unsigned char>(c)) &&
                        std::string("\"'.-+\r\n").find(c) == std::string::npos;
    if (!usable)
        throw InputError("--delimiter " + echoQuoted(text) +
                         ": write comma, semicolon, tab or one character that is no letter, digit, quote, "
                         "sign, point or line end");
    return c;
}

void addName(std::vector<std::string> &names, const std::string &name)
{
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

/* How to read the data: the reader's options, and every variable the
 * request names, so that no other column is kept.  --na and --delimiter
 * go with CSV files only: for a statistical file a note says they are
 * ignored. */
ReadOptions planRead(const Request &request, Plan &plan)
{
    ReadOptions read;
    read.delimiter = planDelimiter(request.delimiter);
    read.missing = request.missingCodes;
    read.threads = request.threads;
    if (const char *format = dataStatisticalFormat(request.data)) {
        if (!request.missingCodes.empty())
            plan.notes.push_back(std::string("--na is for CSV files: ") + format +
                                 " marks its own missing values, so --na is ignored");
        if (!request.delimiter.empty())
            plan.notes.push_back(std::string("--delimiter is for CSV files: ") + format +
                                 " has no delimiter, so --delimiter is ignored");
    }
    std::vector<std::string> &keep = read.keep;
    addName(keep, request.response);
    for (const std::string &name : termsVariables(plan.terms)) addName(keep, name);
    for (const std::string &name : proneNames(request)) addName(keep, name);
    for (const std::string &name : termsVariables(plan.instruments)) addName(keep, name);
    /* columns named as a prefixed part is written, to tell it ambiguous */
    for (const std::vector<Term> *terms : {&plan.terms, &plan.instruments})
        for (const std::string &name : termsWritten(*terms)) addName(keep, name);
    for (const ErrorProne &x : request.errorProne)
        for (const std::string &name : x.replicates) addName(keep, name);
    for (const std::string &name : request.trueCategories) addName(keep, name);
    for (const std::string &name : plan.meVariance) addName(keep, name);
    for (const std::string *name : {&request.weight, &request.rweight, &request.offset, &request.exposure,
                                    &request.trials, &request.cluster, &request.validation})
        addName(keep, *name);
    for (const std::string &name : plan.truth) addName(keep, name);
    for (const std::string &name : subsetNames(request.condition)) addName(keep, name);
    return read;
}

const char *const ADJUSTMENT_NAMES[] = {"ml", "none", "hc1"};
const char *const INTERVAL_NAMES[] = {"normal", "percentile", "bc"};

/* Confidence levels accepted, in %. */
const double LEVEL_MIN = 10.0, LEVEL_MAX = 99.99;

/* The reporting options: the level, exp(b), the sandwich's adjustment and
 * the bootstrap interval. */
void planReport(const Request &request, Plan &plan)
{
    if (!(request.level >= LEVEL_MIN && request.level <= LEVEL_MAX))
        throw InputError("--level must lie in 10..99.99");
    plan.level = request.level;
    const int family = plan.family.code;
    if (request.eform == "--or") {
        if (family != FAMILY_BERNOULLI && family != FAMILY_BINOMIAL)
            throw InputError("--or (odds ratios) goes with --family bernoulli or binomial; --eform gives exp(b) of any model");
        plan.eform = "Odds ratio";
    } else if (request.eform == "--irr") {
        if (family != FAMILY_POISSON && family != FAMILY_NBINOMIAL)
            throw InputError("--irr (incidence-rate ratios) goes with --family poisson or nbinomial; --eform gives exp(b) of any model");
        plan.eform = "IRR";
    } else if (!request.eform.empty()) {
        plan.eform = "exp(b)";
    }
    bool found = false;
    for (int a = ADJUST_ML; a <= ADJUST_HC1; ++a)
        if (request.vceAdjust == ADJUSTMENT_NAMES[a]) {
            plan.adjust = static_cast<Adjustment>(a);
            found = true;
        }
    if (!found) throw InputError("--vce-adjust: " + echoQuoted(request.vceAdjust) + " is not one of ml, none, hc1");
    found = false;
    for (int c = INTERVAL_NORMAL; c <= INTERVAL_BC; ++c)
        if (request.ci == INTERVAL_NAMES[c]) {
            plan.ci = static_cast<Interval>(c);
            found = true;
        }
    if (!found) throw InputError("--ci: " + echoQuoted(request.ci) + " is not one of normal, percentile, bc");
    if (plan.ci != INTERVAL_NORMAL && !plan.vce.bootstrap)
        throw InputError("--ci " + request.ci + " takes its interval from the bootstrap replications: give --vce bootstrap");
    if (request.small && request.df > 0.0) throw InputError("give one of --small and --df");
    plan.small = request.small;
    plan.df = request.df;
}

} // namespace

const char *routineName(Routine routine)
{
    switch (routine) {
    case ROUTINE_RCAL:
        return "rcal";
    case ROUTINE_SIMEX:
        return "simex";
    case ROUTINE_IVREG:
        return "ivreg";
    case ROUTINE_MCSIMEX:
        return "mcsimex";
    default:
        return "glm";
    }
}

Plan planMake(const Request &request)
{
    Plan plan;
    plan.routine = request.routine;
    plan.family = modelFamily(request.family);
    plan.link = modelLink(request.link, plan.family);
    plan.vce = modelCovariance(request.routine, request.vce);
    plan.intercept = !request.noconstant;
    plan.debug = std::max(request.debug, 1);
    plan.clusterBootstrap = plan.vce.bootstrap && !request.cluster.empty() &&
                            (request.routine == ROUTINE_GLM || request.routine == ROUTINE_IVREG);
    checkCommon(request, plan);
    planReport(request, plan);
    switch (request.routine) {
    case ROUTINE_RCAL:
        planCalibrationModel(request, plan);
        checkMeasurementError(request, plan);
        break;
    case ROUTINE_SIMEX:
        checkMeasurementError(request, plan);
        planSimulations(request, plan);
        plan.meVariance = meVariances(request, plan);
        if (!plan.meVariance.empty()) plan.design |= DESIGN_ME_VARIANCE;
        if (request.simexRepsName != "--simulations")
            plan.notes.push_back("simex " + request.simexRepsName + " is now --simulations (simulated data sets "
                                 "per level); " + request.simexRepsName + " will stop working in a later release");
        break;
    case ROUTINE_MCSIMEX:
        checkMisclassified(request, plan);
        planSimulations(request, plan);
        break;
    case ROUTINE_IVREG:
        checkInstruments(request);
        if (request.noconstant && !plan.vce.bootstrap && plan.vce.code != COV_IRLS)
            throw InputError("ivreg: the " + plan.vce.name +
                             " covariance needs the constant; --noconstant goes only with --vce "
                             "irls or bootstrap");
        break;
    default:
        break;
    }
    planTerms(request, plan);
    plan.read = planRead(request, plan);
    return plan;
}

ErrorProne planErrorProne(const std::string &text)
{
    size_t equals = text.find('=');
    ErrorProne x;
    if (equals != std::string::npos) {
        x.name = text.substr(0, equals);
        x.replicates = split(text.substr(equals + 1));
    }
    while (!x.name.empty() && isSeparator(x.name.back())) x.name.pop_back();
    while (!x.name.empty() && isSeparator(x.name.front())) x.name.erase(0, 1);
    if (x.name.empty() || x.replicates.empty())
        throw InputError("--me " + echoQuoted(text) + ": write the covariate and its replicates as \"x=w1 w2 w3\"");
    const std::vector<Term> terms = termsParse({x.name}, "--me");
    if (terms.size() != 1 || !terms[0].plain)
        throw InputError("--me " + echoQuoted(text) + ": an error-prone covariate " + PLAIN + PRONE_REASON);
    return x;
}

std::vector<double> planLambda(const std::string &text)
{
    std::vector<double> levels;
    for (const std::string &piece : split(text)) {
        double value = 0.0;
        if (!parseNumber(piece, &value))
            throw InputError("--lambda: " + echoQuoted(piece) + " is not a number");
        levels.push_back(value);
    }
    if (levels.empty()) throw InputError("--lambda: no levels given");
    return levels;
}

const char *planAdjustmentName(Adjustment adjust)
{
    return ADJUSTMENT_NAMES[adjust];
}

const char *planIntervalName(Interval ci)
{
    return INTERVAL_NAMES[ci];
}

bool planSimex(Routine routine)
{
    return routine == ROUTINE_SIMEX || routine == ROUTINE_MCSIMEX;
}

const char *planExtrapolantName(int code)
{
    switch (code) {
    case SIMEX_LINEAR:
        return "linear";
    case SIMEX_RATIONAL:
        return "rational";
    case SIMEX_RATIONAL_EACH:
        return "rational-each";
    default:
        return "quadratic";
    }
}

std::vector<std::string> planNames(const std::vector<std::string> &values)
{
    std::vector<std::string> names;
    for (const std::string &value : values)
        for (const std::string &name : split(value)) names.push_back(name);
    return names;
}

} // namespace kcli
