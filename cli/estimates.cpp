/* estimates.cpp -- the estimates file: a fit's estimates, covariance and
 * model (terms, factor levels, family, link, sample) as JSON, and the reader
 * that every post-estimation command goes through.
 */
#include "estimates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "echo.h"
#include "plan.h"
#include "report.h"
#include "result.h"

namespace kcli {

using nlohmann::ordered_json;

// The reader accepts a file only when its "format" equals this text exactly, so a new number here
// makes it refuse all files written under the old one. The part up to the slash has to stay equal
// to FORMAT_KIND, or the message about another version is no longer given.
const char ESTIMATES_FORMAT[] = "kestra-estimates/1";

namespace {

/* The prefix of every format this reader knows; a file whose "format" starts
 * so but names another version is told apart from another kind of file. */
const char FORMAT_KIND[] = "kestra-estimates/";

// JSON has no NaN or infinity, so both become null. The way back is lossy: the reader turns null
// into NaN where it allows null, and an infinity therefore returns as NaN.
ordered_json number(double value)
{
    return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}

// Starting from array() matters for an empty vector: it is written as [], which Reader::reals
// accepts for size 0, while a default-made value would be null and be refused.
ordered_json numbers(const std::vector<double> &values)
{
    ordered_json array = ordered_json::array();
    for (double value : values) array.push_back(number(value));
    return array;
}

// One inner list per row, in row order. The shape is not checked here; Reader::square and
// Reader::rect check it when the file is read.
ordered_json matrix(const std::vector<std::vector<double>> &rows)
{
    ordered_json array = ordered_json::array();
    for (const std::vector<double> &row : rows) array.push_back(numbers(row));
    return array;
}

// Reader::fit turns these three words back into kinds and refuses any other word, so a new kind
// has to be added in both places.
const char *kindName(EntryKind kind)
{
    return kind == ENTRY_BASE ? "base" : kind == ENTRY_OMITTED ? "omitted" : "column";
}

/* The name of the base level of a factor part among the factor's levels. */
std::string baseName(const TermPart &part, const std::vector<FactorLevels> &factors)
{
    // The first entry for the variable that has levels decides. Entries without names are skipped,
    // so front() and back() below never meet an empty list; when nothing matches, the result is an
    // empty string.
    for (const FactorLevels &factor : factors) {
        if (factor.variable != part.variable || factor.names.empty()) continue;
        switch (part.base) {
        case BASE_FIRST:
            return factor.names.front();
        case BASE_LAST:
            return factor.names.back();
        case BASE_LEVEL: {
            if (factor.text) {
                // For a text factor baseLevel is a position counted from 1: 2 gives names[1],
                // while 0 or a position past the last name gives an empty string.
                const size_t at = static_cast<size_t>(part.baseLevel);
                return at >= 1 && at <= factor.names.size() ? factor.names[at - 1] : "";
            }
            // A numeric level is printed as a whole number, 3.0 as "3", without looking it up
            // among the factor's names. Negative zero compares equal to 0.0 and is replaced by it,
            // since it would otherwise print as "-0".
            char text[64];
            snprintf(text, sizeof text, "%.0f", part.baseLevel == 0.0 ? 0.0 : part.baseLevel);
            return text;
        }
        }
    }
    return "";
}

// Appends to out without clearing it, so that estimatesFitOf can call it for the covariates and
// again for the instruments, with role telling the two apart. The factors must already be filled
// in, because the base names are looked up there.
void addTerms(const std::vector<Term> &terms, const std::string &role, const std::vector<FactorLevels> &factors,
              std::vector<EstimatesTerm> *out)
{
    for (const Term &term : terms) {
        EstimatesTerm one;
        one.entry = term.entry;
        one.role = role;
        // A part that is no factor gets an empty base, which fitJson writes as null and the reader
        // turns back into an empty string.
        for (const TermPart &part : term.parts)
            one.parts.push_back({part.variable, part.factor, part.written, part.factor ? baseName(part, factors) : ""});
        out->push_back(one);
    }
}

/* The FNV-1a hash of the sample's data rows, ascending, each with its
 * response value where there is one (y in sample order beside rows), as 16
 * hexadecimal digits: two fits of one sample of one data set agree. */
const uint64_t FNV_OFFSET = 14695981039346656037ULL;
const uint64_t FNV_PRIME = 1099511628211ULL;

// Pairs each row with its response, sorts the pairs by row and hashes both numbers of each pair,
// so the order in which the rows arrive does not change the result.
std::string sampleFingerprint(const std::vector<size_t> &rows, const Column &y)
{
    std::vector<std::pair<size_t, double>> pairs;
    // The pairing happens before the sort because y follows the order of rows, not of the data
    // set. A row beyond the end of y counts as 0.0, so an empty y gives a hash of the rows with
    // zeros.
    for (size_t i = 0; i < rows.size(); ++i) pairs.push_back({rows[i], i < y.size() ? y[i] : 0.0});
    // Only the row numbers are compared, and std::sort does not keep equal elements in order, so
    // the result is settled only when no row occurs twice.
    std::sort(pairs.begin(), pairs.end(),
              [](const std::pair<size_t, double> &a, const std::pair<size_t, double> &b) { return a.first < b.first; });
    uint64_t hash = FNV_OFFSET;
    // Feeds a word in byte by byte, the lowest first, each byte xored in before the
    // multiplication, which wraps modulo 2^64. Shifting instead of reading memory keeps the result
    // the same on machines of either byte order. Row 258, for example, goes in as 2, 1 and six
    // zero bytes.
    auto mix = [&hash](uint64_t word) {
        for (int byte = 0; byte < 8; ++byte) {
            hash ^= (word >> (8 * byte)) & 0xFF;
            hash *= FNV_PRIME;
        }
    };
    for (const std::pair<size_t, double> &one : pairs) {
        mix(static_cast<uint64_t>(one.first));
        // The response enters by its exact bits, not by a rounded print: values that differ in the
        // last bit, or 0.0 and -0.0, give different fingerprints.
        uint64_t bits = 0;
        memcpy(&bits, &one.second, sizeof bits);
        mix(bits);
    }
    char text[32];
    // The zero padding keeps the width at 16 digits even when the hash has leading zeros. The cast
    // gives the argument the type that %llx expects, whichever type uint64_t stands for.
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The counterpart of Reader::fit: a key renamed or dropped here must change there too, since the
// reader refuses a file that lacks a key it requires. ordered_json keeps the keys in the order of
// these assignments. Quantities the fit does not have are written as null rather than left out.
ordered_json fitJson(const EstimatesFit &fit)
{
    ordered_json out = ordered_json::object();
    out["label"] = fit.label;
    out["routine"] = routineName(fit.routine);
    out["response"] = fit.response;
    out["family"] = fit.family;
    out["link"] = fit.link;
    out["constant"] = fit.intercept;
    ordered_json variables = ordered_json::object();
    const std::pair<const char *, const std::string *> named[] = {
        {"weight", &fit.weight}, {"rweight", &fit.rweight}, {"offset", &fit.offset},
        {"exposure", &fit.exposure}, {"trials", &fit.trials}, {"cluster", &fit.cluster}};
    // An empty name means that the fit used no such variable, and is written as null. Both
    // branches are wrapped in ordered_json because the conditional operator needs one common type.
    for (const auto &one : named) variables[one.first] = one.second->empty() ? ordered_json(nullptr) : ordered_json(*one.second);
    out["variables"] = variables;
    out["covariates"] = fit.covariates;
    out["instruments"] = fit.instruments;
    ordered_json terms = ordered_json::array();
    for (const EstimatesTerm &term : fit.terms) {
        ordered_json parts = ordered_json::array();
        // nlohmann's JSON library makes an object, not a list of lists, of a braced list in which
        // each element is a pair that starts with a string. The same form builds the terms,
        // factors and table rows below.
        for (const EstimatesPart &part : term.parts)
            parts.push_back({{"variable", part.variable},
                             {"factor", part.factor},
                             {"written", part.written},
                             {"base", part.factor ? ordered_json(part.base) : ordered_json(nullptr)}});
        terms.push_back({{"entry", term.entry}, {"role", term.role}, {"parts", parts}});
    }
    out["terms"] = terms;
    ordered_json factors = ordered_json::array();
    for (const FactorLevels &factor : fit.factors)
        factors.push_back({{"variable", factor.variable},
                           {"text", factor.text},
                           {"levels", factor.names},
                           {"shown", factor.shown}});
    out["factors"] = factors;
    ordered_json table = ordered_json::array();
    for (const TableEntry &entry : fit.table)
        table.push_back({{"name", entry.name}, {"label", entry.label}, {"group", entry.group},
                         {"kind", kindName(entry.kind)}});
    out["table"] = table;
    ordered_json correction = ordered_json::object();
    ordered_json errorProne = ordered_json::array();
    for (const ErrorProne &x : fit.correction.errorProne)
        errorProne.push_back({{"name", x.name}, {"replicates", x.replicates}});
    correction["error_prone"] = errorProne;
    correction["endogenous"] = fit.correction.endogenous;
    correction["instruments"] = fit.correction.instruments;
    correction["replaced_by"] = fit.correction.replacedBy;
    correction["suu"] = fit.correction.suu.empty() ? ordered_json(nullptr) : matrix(fit.correction.suu);
    const FormulaCalibration &calibration = fit.correction.calibration;
    // Suu is left out of this object because it already stands under "suu" of the correction;
    // Reader::calibrationOf copies it back from there.
    correction["calibration"] = !fit.correction.haveCalibration
                                    ? ordered_json(nullptr)
                                    : ordered_json({{"wm", numbers(calibration.wm)},
                                                    {"zm", numbers(calibration.zm)},
                                                    {"sxx", matrix(calibration.sxx)},
                                                    {"sxz", matrix(calibration.sxz)},
                                                    {"szz", matrix(calibration.szz)}});
    const EstimatesCalibrationModel &model = fit.correction.calibrationModel;
    correction["calibration_model"] =
        !fit.correction.haveCalibrationModel
            ? ordered_json(nullptr)
            : ordered_json({{"design", model.design},
                            {"validation", model.validation.empty() ? ordered_json(nullptr) : ordered_json(model.validation)},
                            {"true", model.truth},
                            {"calibrate_all", model.calibrateAll},
                            {"terms", model.terms},
                            {"gamma", matrix(model.gamma)}});
    correction["misclassified"] = fit.correction.misclassified;
    out["correction"] = correction;
    out["names"] = fit.names;
    out["beta"] = numbers(fit.beta);
    // There is no separate key for haveCov: the reader takes null to mean that there is no
    // covariance, so a fit without one must not write an empty list here.
    out["cov"] = fit.haveCov ? matrix(fit.cov) : ordered_json(nullptr);
    out["vce"] = fit.vce;
    out["vce_type"] = fit.vceType;
    out["scaled"] = fit.scaled;
    out["adjustment"] = fit.adjustment.empty() ? ordered_json(nullptr)
                                               : ordered_json({{"name", fit.adjustment}, {"factor", fit.adjustmentFactor}});
    out["level"] = fit.level;
    // Zero or less is written as null, and the reader turns null back into 0.0, so a negative
    // value would not survive the round trip.
    out["df"] = fit.df > 0.0 ? ordered_json(fit.df) : ordered_json(nullptr);
    out["n"] = fit.n;
    out["sample"] = fit.sample;
    out["nobs"] = fit.nobs;
    out["clusters"] = fit.clusters > 0 ? ordered_json(fit.clusters) : ordered_json(nullptr);
    out["df_residual"] = number(fit.dfResidual);
    // The have... flags of this and the following values are not stored. The reader rebuilds them
    // from whether the value is null, so a value that is flagged as present but is not finite
    // comes back as absent.
    out["deviance"] = fit.haveDeviance ? number(fit.deviance) : ordered_json(nullptr);
    out["dispersion"] = fit.haveDispersion ? number(fit.dispersion) : ordered_json(nullptr);
    out["log_likelihood"] = fit.haveLikelihood ? number(fit.logLikelihood) : ordered_json(nullptr);
    out["likelihood_parameters"] = fit.haveLikelihood ? ordered_json(fit.likelihoodParameters) : ordered_json(nullptr);
    out["aic"] = fit.haveLikelihood ? number(fit.aic) : ordered_json(nullptr);
    out["bic"] = fit.haveLikelihood ? number(fit.bic) : ordered_json(nullptr);
    return out;
}

/* ------------------------------------------------------------------------ */
/* The reader: every key is looked up through these, so that a missing or
 * garbled one is refused with its name. */

struct Reader {
    std::string path;

    // Being marked noreturn lets realValue and routine end in a call of it without a return
    // statement. The exception leaves estimatesRead, so no half-filled fit reaches a caller.
    [[noreturn]] void refuse(const std::string &what) const
    {
        throw InputError(echoQuoted(path) + " is not a usable estimates file: " + what);
    }

    // A key whose value is null counts as present; each caller decides whether null will do. The
    // result refers into the parsed document and is valid only as long as that lives.
    const ordered_json &at(const ordered_json &object, const char *key) const
    {
        if (!object.is_object() || !object.contains(key)) refuse("no \"" + std::string(key) + "\"");
        return object.at(key);
    }

    // With nullable set, null and an empty string give the same result, so a caller cannot tell
    // them apart.
    std::string text(const ordered_json &object, const char *key, bool nullable = false) const
    {
        const ordered_json &value = at(object, key);
        if (nullable && value.is_null()) return "";
        if (!value.is_string()) refuse("\"" + std::string(key) + "\" is not a text");
        return value.get<std::string>();
    }

    bool flag(const ordered_json &object, const char *key) const
    {
        const ordered_json &value = at(object, key);
        if (!value.is_boolean()) refuse("\"" + std::string(key) + "\" is not true or false");
        return value.get<bool>();
    }

    /* A number; null is NaN where nullable, else refused. */
    double realValue(const ordered_json &value, const std::string &key, bool nullable) const
    {
        if (value.is_number()) return value.get<double>();
        if (nullable && value.is_null()) return NAN;
        refuse("\"" + key + "\" is not a number");
    }

    double real(const ordered_json &object, const char *key, bool nullable = false) const
    {
        return realValue(at(object, key), key, nullable);
    }

    // The parser marks only whole numbers without a sign as unsigned, so -1 and 3.0 are both
    // refused. Null reads as 0, which is how fitJson writes a fit without clusters; "n" goes
    // through the same rule.
    size_t count(const ordered_json &object, const char *key) const
    {
        const ordered_json &value = at(object, key);
        if (value.is_null()) return 0;
        if (!value.is_number_unsigned()) refuse("\"" + std::string(key) + "\" is not a count");
        return value.get<size_t>();
    }

    // Takes the value itself, with the key only for the message; texts does the lookup first and
    // then comes here.
    std::vector<std::string> textList(const ordered_json &value, const std::string &key) const
    {
        if (!value.is_array()) refuse("\"" + key + "\" is not a list");
        std::vector<std::string> out;
        for (const ordered_json &one : value) {
            if (!one.is_string()) refuse("\"" + key + "\" holds a value that is not a text");
            out.push_back(one.get<std::string>());
        }
        return out;
    }

    std::vector<std::string> texts(const ordered_json &object, const char *key) const
    {
        return textList(at(object, key), key);
    }

    // The length must match exactly, but a null among the entries is accepted as NaN, because
    // number() writes values that are not finite that way.
    std::vector<double> reals(const ordered_json &value, const std::string &key, size_t size) const
    {
        if (!value.is_array() || value.size() != size)
            refuse("\"" + key + "\" does not hold " + std::to_string(size) + " numbers");
        std::vector<double> out;
        for (const ordered_json &one : value) out.push_back(realValue(one, key, true));
        return out;
    }

    // The outer length is tested here and each row's length by reals, so a ragged matrix is
    // refused as well. For size 3 that means three rows of three entries each.
    std::vector<std::vector<double>> square(const ordered_json &value, const std::string &key, size_t size) const
    {
        if (!value.is_array() || value.size() != size)
            refuse("\"" + key + "\" is not " + std::to_string(size) + " x " + std::to_string(size));
        std::vector<std::vector<double>> out;
        for (const ordered_json &row : value) out.push_back(reals(row, key, size));
        return out;
    }

    /* rows x columns numbers */
    std::vector<std::vector<double>> rect(const ordered_json &value, const std::string &key, size_t rows,
                                          size_t columns) const
    {
        // With rows equal to 0 only an empty list passes, and columns is then never looked at.
        if (!value.is_array() || value.size() != rows)
            refuse("\"" + key + "\" is not " + std::to_string(rows) + " x " + std::to_string(columns));
        std::vector<std::vector<double>> out;
        for (const ordered_json &row : value) out.push_back(reals(row, key, columns));
        return out;
    }

    /* The calibration of an rcal fit, its sizes those of Suu (px) and zm (pz). */
    void calibrationOf(const ordered_json &in, EstimatesCorrection &correction) const
    {
        // Suu has to be read before this runs, because its row count sets px; Reader::fit keeps
        // that order. With px = 1 and two entries in zm, sxx must be 1 x 1, sxz 1 x 2 and szz 2 x
        // 2.
        const size_t px = correction.suu.size();
        const ordered_json &zm = at(in, "zm");
        // The file states no size for zm, so its own length is taken. If it is not a list, pz is 0
        // and the call of reals below refuses it by name.
        const size_t pz = zm.is_array() ? zm.size() : 0;
        FormulaCalibration &calibration = correction.calibration;
        calibration.wm = reals(at(in, "wm"), "wm", px);
        calibration.zm = reals(zm, "zm", pz);
        calibration.sxx = rect(at(in, "sxx"), "sxx", px, px);
        calibration.sxz = rect(at(in, "sxz"), "sxz", px, pz);
        calibration.szz = rect(at(in, "szz"), "szz", pz, pz);
        calibration.suu = correction.suu;
        correction.haveCalibration = true;
    }

    /* rcal's calibration model, gamma one row per error-prone covariate
     * and one column per term. */
    void calibrationModelOf(const ordered_json &in, EstimatesCorrection &correction) const
    {
        // The error-prone covariates must have been read already, since their number fixes how
        // many rows gamma has.
        EstimatesCalibrationModel &model = correction.calibrationModel;
        model.design = text(in, "design");
        if (model.design != "validation" && model.design != "external")
            refuse("a calibration model of design " + echoQuoted(model.design));
        model.validation = text(in, "validation", true);
        model.truth = texts(in, "true");
        model.calibrateAll = flag(in, "calibrate_all");
        model.terms = texts(in, "terms");
        const size_t px = correction.errorProne.size();
        // Only the validation design is held to this count. estimatesFitOf leaves the list empty
        // for the external design, so demanding it there would refuse files written by this
        // program.
        if (model.design == "validation" && model.truth.size() != px)
            refuse("the calibration model's \"true\" does not name one variable per error-prone covariate");
        model.gamma = rect(at(in, "gamma"), "gamma", px, model.terms.size());
        correction.haveCalibrationModel = true;
    }

    Routine routine(const ordered_json &object) const
    {
        const std::string name = text(object, "routine");
        // Names are compared through routineName, which fitJson also writes with, so the two
        // cannot drift apart. A new routine must be added to this list, or its saved fits are
        // refused as unknown.
        const Routine known[] = {ROUTINE_GLM, ROUTINE_RCAL, ROUTINE_SIMEX, ROUTINE_IVREG, ROUTINE_MCSIMEX};
        for (Routine one : known)
            if (name == routineName(one)) return one;
        refuse("unknown routine " + echoQuoted(name));
    }

    // Reads the keys one after another and throws at the first that does not fit. The order
    // matters in two places: error_prone and suu come before the calibrations, whose sizes they
    // set, and names comes before beta and cov, which must have its length.
    EstimatesFit fit(const ordered_json &in) const
    {
        if (!in.is_object()) refuse("a fit is not an object");
        EstimatesFit fit;
        fit.label = text(in, "label");
        fit.routine = routine(in);
        fit.response = text(in, "response");
        fit.family = text(in, "family");
        fit.link = text(in, "link");
        fit.intercept = flag(in, "constant");
        const ordered_json &variables = at(in, "variables");
        fit.weight = text(variables, "weight", true);
        fit.rweight = text(variables, "rweight", true);
        fit.offset = text(variables, "offset", true);
        fit.exposure = text(variables, "exposure", true);
        fit.trials = text(variables, "trials", true);
        fit.cluster = text(variables, "cluster", true);
        fit.covariates = texts(in, "covariates");
        fit.instruments = texts(in, "instruments");
        const ordered_json &terms = at(in, "terms");
        if (!terms.is_array()) refuse("\"terms\" is not a list");
        for (const ordered_json &term : terms) {
            EstimatesTerm one;
            one.entry = text(term, "entry");
            one.role = text(term, "role");
            const ordered_json &parts = at(term, "parts");
            if (!parts.is_array()) refuse("\"parts\" is not a list");
            for (const ordered_json &part : parts)
                one.parts.push_back(
                    {text(part, "variable"), flag(part, "factor"), text(part, "written"), text(part, "base", true)});
            fit.terms.push_back(one);
        }
        const ordered_json &factors = at(in, "factors");
        if (!factors.is_array()) refuse("\"factors\" is not a list");
        for (const ordered_json &factor : factors) {
            // The values fill the fields of FactorLevels by position, so reordering that struct
            // would change what is stored here.
            FactorLevels one{text(factor, "variable"), flag(factor, "text"), texts(factor, "levels"),
                             texts(factor, "shown")};
            if (one.shown.size() != one.names.size()) refuse("a factor's \"shown\" and \"levels\" differ in length");
            fit.factors.push_back(one);
        }
        const ordered_json &table = at(in, "table");
        if (!table.is_array()) refuse("\"table\" is not a list");
        size_t columns = 0;
        for (const ordered_json &entry : table) {
            TableEntry one;
            one.name = text(entry, "name");
            one.label = text(entry, "label");
            one.group = text(entry, "group");
            const std::string kind = text(entry, "kind");
            // An unknown word is taken as a column only until the next line, which refuses it.
            one.kind = kind == "base" ? ENTRY_BASE : kind == "omitted" ? ENTRY_OMITTED : ENTRY_COLUMN;
            if (kind != "base" && kind != "omitted" && kind != "column") refuse("a table row of kind " + echoQuoted(kind));
            // Base and omitted rows carry no coefficient, so only column rows are counted. A table
            // of four rows with one base row therefore needs exactly three names below.
            columns += one.kind == ENTRY_COLUMN ? 1 : 0;
            fit.table.push_back(one);
        }
        const ordered_json &correction = at(in, "correction");
        const ordered_json &errorProne = at(correction, "error_prone");
        if (!errorProne.is_array()) refuse("\"error_prone\" is not a list");
        for (const ordered_json &x : errorProne) fit.correction.errorProne.push_back({text(x, "name"), texts(x, "replicates")});
        fit.correction.endogenous = texts(correction, "endogenous");
        fit.correction.instruments = texts(correction, "instruments");
        fit.correction.replacedBy = text(correction, "replaced_by");
        const ordered_json &suu = at(correction, "suu");
        // The matrix sets its own size: its row count becomes the length that each row must have.
        // Anything but a list gets size 0 and is refused inside square.
        if (!suu.is_null()) fit.correction.suu = square(suu, "suu", suu.is_array() ? suu.size() : 0);
        // These lookups use contains instead of at(), so that a file without the key is read like
        // one that holds null. The same goes for the two keys that follow.
        if (correction.contains("calibration") && !correction.at("calibration").is_null())
            calibrationOf(correction.at("calibration"), fit.correction);
        if (correction.contains("calibration_model") && !correction.at("calibration_model").is_null())
            calibrationModelOf(correction.at("calibration_model"), fit.correction);
        if (correction.contains("misclassified")) fit.correction.misclassified = texts(correction, "misclassified");
        fit.names = texts(in, "names");
        // The number of names is the reference for all sizes below: the column rows of the table,
        // beta, and both sides of cov.
        const size_t p = fit.names.size();
        if (p == 0) refuse("no coefficients");
        if (columns != p) refuse("\"table\" has " + std::to_string(columns) + " coefficient rows for " +
                                 std::to_string(p) + " names");
        fit.beta = reals(at(in, "beta"), "beta", p);
        const ordered_json &cov = at(in, "cov");
        fit.haveCov = !cov.is_null();
        if (fit.haveCov) fit.cov = square(cov, "cov", p);
        fit.vce = text(in, "vce");
        fit.vceType = text(in, "vce_type");
        fit.scaled = flag(in, "scaled");
        const ordered_json &adjustment = at(in, "adjustment");
        if (!adjustment.is_null()) {
            fit.adjustment = text(adjustment, "name");
            fit.adjustmentFactor = real(adjustment, "factor");
        }
        fit.level = real(in, "level");
        // Null comes back as NaN and is stored as 0.0, the value that fitJson writes as null
        // again.
        const double df = real(in, "df", true);
        fit.df = std::isnan(df) ? 0.0 : df;
        fit.n = count(in, "n");
        fit.sample = text(in, "sample");
        fit.nobs = real(in, "nobs");
        fit.clusters = count(in, "clusters");
        fit.dfResidual = real(in, "df_residual", true);
        fit.deviance = real(in, "deviance", true);
        fit.haveDeviance = !std::isnan(fit.deviance);
        fit.dispersion = real(in, "dispersion", true);
        fit.haveDispersion = !std::isnan(fit.dispersion);
        fit.logLikelihood = real(in, "log_likelihood", true);
        fit.haveLikelihood = !std::isnan(fit.logLikelihood);
        // The three values that go with the likelihood are read only when there is one; otherwise
        // they keep their defaults and their keys are not even required.
        if (fit.haveLikelihood) {
            fit.likelihoodParameters = static_cast<int>(real(in, "likelihood_parameters"));
            fit.aic = real(in, "aic", true);
            fit.bic = real(in, "bic", true);
        }
        return fit;
    }
};

} // namespace

EstimatesFit estimatesFitOf(const Request &request, const Plan &plan, const Result &result,
                            const std::vector<size_t> &rows, const std::string &label)
{
    EstimatesFit fit;
    fit.label = label;
    fit.routine = result.model.routine;
    fit.response = result.model.response;
    fit.family = result.model.family;
    fit.link = result.model.link;
    fit.intercept = plan.intercept;
    fit.weight = request.weight;
    fit.rweight = request.rweight;
    fit.offset = request.offset;
    fit.exposure = request.exposure;
    fit.trials = request.trials;
    // The variable the fit reports is preferred when it has clusters; without any, the name from
    // the request is kept, which may be empty.
    fit.cluster = result.model.clusters > 0 ? result.model.clusterVariable : request.cluster;
    fit.covariates = request.covariates;
    fit.instruments = request.instruments;
    fit.names = result.model.names;
    fit.table = result.model.table;
    // Must come before the two calls of addTerms, which look up the base names in fit.factors.
    fit.factors = result.model.factors;
    addTerms(plan.terms, "covariate", fit.factors, &fit.terms);
    addTerms(plan.instruments, "instrument", fit.factors, &fit.terms);
    // Only these three routines name what took the covariate's place; for the others the text
    // keeps its default.
    switch (fit.routine) {
    case ROUTINE_RCAL:
        fit.correction.replacedBy = "calibrated";
        break;
    case ROUTINE_SIMEX:
        fit.correction.replacedBy = "extrapolated";
        break;
    case ROUTINE_IVREG:
        fit.correction.replacedBy = "first-stage";
        break;
    default:
        break;
    }
    // A plain GLM fit leaves the whole correction at its defaults, whatever the request says about
    // error-prone or endogenous variables.
    if (fit.routine != ROUTINE_GLM) {
        fit.correction.errorProne = request.errorProne;
        fit.correction.endogenous = request.endogenous;
        fit.correction.instruments = request.instruments;
        fit.correction.suu = result.moments.suu;
        const ResultMoments &moments = result.moments;
        fit.correction.haveCalibration = fit.routine == ROUTINE_RCAL && !moments.wm.empty();
        // Filled by position, so the order must stay that of the fields of FormulaCalibration.
        if (fit.correction.haveCalibration)
            fit.correction.calibration = {moments.wm, moments.zm, moments.sxx, moments.sxz, moments.szz, moments.suu};
        const ResultCalibration &calibration = result.calibration;
        fit.correction.haveCalibrationModel =
            fit.routine == ROUTINE_RCAL && !calibration.design.empty() && !calibration.gamma.empty();
        if (fit.correction.haveCalibrationModel) {
            EstimatesCalibrationModel &model = fit.correction.calibrationModel;
            model.design = calibration.design;
            // The validation variable and the true covariates are recorded for this design alone;
            // for any other they stay empty, and the empty validation name is written as null.
            if (calibration.design == "validation") {
                model.validation = request.validation;
                model.truth = plan.truth;
            }
            model.calibrateAll = calibration.calibrateAll;
            model.terms = calibration.terms;
            model.gamma = calibration.gamma;
        }
        if (fit.routine == ROUTINE_MCSIMEX) fit.correction.misclassified = request.misclassified;
    }
    fit.beta = result.estimates.beta;
    // The covariance counts as present exactly when the result has standard errors. The matrix is
    // copied either way, but fitJson writes it only when this flag is set.
    fit.haveCov = result.estimates.haveSe;
    fit.cov = result.estimates.cov;
    fit.vce = result.model.vce;
    // The tests run in order of precedence: none wins over bootstrap, bootstrap over the
    // model-based kind, and sandwich is what remains.
    fit.vceType = plan.vce.none ? "none" : plan.vce.bootstrap ? "bootstrap" : plan.vce.modelBased ? "model" : "sandwich";
    fit.scaled = result.estimates.scaled;
    if (result.estimates.adjusted) {
        fit.adjustment = result.estimates.adjustment;
        fit.adjustmentFactor = result.estimates.adjustmentFactor;
    }
    fit.level = result.intervals.level;
    fit.n = result.model.n;
    // Without predictions the hash gets an empty response and uses 0.0 for each row. Fingerprints
    // are therefore comparable only between fits that both had predictions or both had none.
    fit.sample = sampleFingerprint(rows, result.predictions.present ? result.predictions.y : Column());
    fit.nobs = result.model.nobs;
    fit.clusters = result.model.clusters;
    fit.dfResidual = result.fit.dfResidual;
    fit.df = result.intervals.df;
    fit.haveDeviance = result.fit.haveDeviance;
    fit.deviance = result.fit.deviance;
    fit.haveDispersion = result.fit.haveDispersion;
    fit.dispersion = result.fit.dispersion;
    fit.haveLikelihood = result.fit.haveLikelihood;
    fit.logLikelihood = result.fit.logLikelihood;
    fit.likelihoodParameters = result.fit.likelihoodParameters;
    fit.aic = result.fit.aic;
    fit.bic = result.fit.bic;
    return fit;
}

// The "naive" key is written even when there is no such fit, because estimatesRead requires the
// key and takes null for its absence.
ordered_json estimatesJson(const Estimates &estimates)
{
    ordered_json out = ordered_json::object();
    out["format"] = estimates.format;
    out["command_line"] = estimates.commandLine;
    out["fit"] = fitJson(estimates.fit);
    out["naive"] = estimates.haveNaive ? fitJson(estimates.naive) : ordered_json(nullptr);
    return out;
}

// Names and the command line may hold bytes that are not valid UTF-8, on which dump would throw by
// default. The replace handler writes the replacement character instead, so such a name does not
// come back byte for byte.
std::string estimatesText(const Estimates &estimates)
{
    return estimatesJson(estimates).dump(REPORT_JSON_INDENT, ' ', false, ordered_json::error_handler_t::replace) +
           "\n";
}

Estimates estimatesRead(const std::string &path)
{
    Reader reader{path};
    std::ifstream file(path, std::ios::binary);
    if (!file) throw InputError("cannot read the estimates file " + echoQuoted(path));
    std::ostringstream bytes;
    // An empty file puts nothing into bytes; the parse below then fails and the file is refused as
    // not being JSON.
    bytes << file.rdbuf();
    if (file.bad()) throw InputError("cannot read the estimates file " + echoQuoted(path));
    // The last argument turns the parser's exceptions off: bad input gives a discarded value,
    // which is refused on the next line with the file's name.
    const ordered_json in = ordered_json::parse(bytes.str(), nullptr, false);
    if (in.is_discarded()) reader.refuse("it is not JSON (damaged or cut short?)");
    // Checked by hand rather than through reader.text, so that some other JSON file gets a message
    // saying what it is not, instead of one about a missing key.
    if (!in.is_object() || !in.contains("format") || !in.at("format").is_string())
        reader.refuse("it has no \"format\" (not written by kestra --save)");
    const std::string format = in.at("format").get<std::string>();
    if (format != ESTIMATES_FORMAT) {
        // The size less one drops the closing NUL, so the first 17 characters are compared.
        // "kestra-estimates/2" gets the message about another version, while a text with a
        // different start falls through to the refusal below.
        if (format.compare(0, sizeof FORMAT_KIND - 1, FORMAT_KIND) == 0)
            reader.refuse("its format " + echoQuoted(format) + " is another version than this kestra's " +
                          echoQuoted(ESTIMATES_FORMAT));
        reader.refuse("its format " + echoQuoted(format) + " is no kestra estimates format");
    }
    Estimates estimates;
    estimates.format = format;
    estimates.commandLine = reader.text(in, "command_line");
    estimates.fit = reader.fit(reader.at(in, "fit"));
    const ordered_json &naive = reader.at(in, "naive");
    // A naive fit that is present passes through the same checks as the main one, so a fault in
    // either makes the whole file unusable.
    estimates.haveNaive = !naive.is_null();
    if (estimates.haveNaive) estimates.naive = reader.fit(naive);
    return estimates;
}

} // namespace kcli
