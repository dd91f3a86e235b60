/* hypothesis.h -- tests and combinations of a saved fit's coefficients:
 * the restrictions of kestra test and the combination of kestra lincom,
 * parsed from the user's text, the Wald test of the restrictions, the
 * combination's estimate and interval, and the likelihood-ratio test of two
 * nested fits.  The plug-in has no such code; the linear algebra is its
 * sweep (src/matrix.cpp), called here rather than copied.
 */
#ifndef KESTRA_CLI_HYPOTHESIS_H
#define KESTRA_CLI_HYPOTHESIS_H

#include <string>
#include <vector>

#include "estimates.h"

namespace kcli {

/* A linear combination w'b + constant of a fit's coefficients b, and the
 * text it was read from. */
struct HypothesisLinear {
    std::vector<double> weights;
    double constant = 0.0;
    std::string text;
};

/* One restriction row'b = value, and its text ("x1 = x2", "2.race"). */
struct HypothesisRestriction {
    std::vector<double> row;
    double value = 0.0;
    std::string text;
};

/* Parses a linear expression of the coefficients names: sums and
 * differences of terms, a term a product of numbers, parentheses and at most
 * one coefficient (divided by numbers), a coefficient written by its name
 * ("x1", "2.race#c.age", "_cons") or, for a name holding an operator or a
 * blank, as _b[NAME] or [NAME].  table (the fit's rows) lets a base level or
 * an omitted column be named as such in the refusal.  Throws InputError,
 * one line: a name that is no coefficient (with the coefficients' names), a
 * product of two coefficients, a division by a coefficient or by 0, and
 * text that does not parse (quoted where it fails). */
HypothesisLinear hypothesisParse(const std::string &text, const std::vector<std::string> &names,
                                 const std::vector<TableEntry> &table);

/* The restrictions of kestra test's arguments: each argument is cut at its
 * commas (outside brackets) into parts; one with "=" is a chain
 * E1 = E2 [= E3 ...] of expressions, the restrictions E1 - E2 = 0, E1 - E3
 * = 0, ...; one without is a list of terms, each coefficient of each = 0:
 * a coefficient's name, or a term of the model language as fitted ("x",
 * "i.race" or "race" for every level of race but the base, "i.a#c.x",
 * "i.a##i.b" for a, b and a#b).  Throws InputError for an empty
 * part and for a term the fit lacks (with its terms and names). */
std::vector<HypothesisRestriction> hypothesisRestrictions(const std::vector<std::string> &arguments,
                                                          const EstimatesFit &fit);

/* A Wald test of q restrictions R b = r with the fit's covariance V:
 * W = (Rb - r)' (R V R')^-1 (Rb - r), chi2(q); or, when the fit has t
 * degrees of freedom (fit.df > 0: --small or --df), F = W / q on (q,
 * fit.df). */
struct HypothesisTest {
    std::vector<std::string> restrictions; /* their texts, in order */
    bool f = false;
    double statistic = 0.0, df1 = 0.0, df2 = 0.0, p = 0.0;
};

/* The Wald test of restrictions on fit.  Throws InputError, one line: a fit
 * without a covariance (--vce none); a restriction that restricts no
 * coefficient; restrictions that are linearly dependent (naming the first
 * that follows from those before it); an R V R' that is singular. */
HypothesisTest hypothesisWald(const EstimatesFit &fit, const std::vector<HypothesisRestriction> &restrictions);

/* A linear combination's estimate w'b + constant, its standard error
 * sqrt(w'Vw), statistic estimate / se (z, or t with df > 0), two-sided p
 * and the interval at level % (normal or t quantiles).  With eform the
 * estimate is exp(w'b + constant), se that times the standard error, and
 * the interval's ends exponentiated. */
struct HypothesisCombination {
    double estimate = 0.0, se = 0.0, statistic = 0.0, p = 0.0, lower = 0.0, upper = 0.0;
    double df = 0.0; /* 0: z */
    double level = 95.0;
    bool eform = false;
};

/* The combination on fit.  Throws InputError for a fit without a
 * covariance and for a combination of no coefficient. */
HypothesisCombination hypothesisCombination(const EstimatesFit &fit, const HypothesisLinear &combination,
                                            double level, bool eform);

/* The likelihood-ratio test of two nested GLM fits: LR = 2 (l_big -
 * l_small), chi2 with the difference of their likelihood parameters. */
struct HypothesisLr {
    double statistic = 0.0, df = 0.0, p = 0.0;
    bool firstIsSmaller = false; /* the first file's fit is the nested one */
};

/* The likelihood-ratio test of fits a and b (read from files named aName and
 * bName, which the refusals name).  Throws InputError, one line, with the
 * reason: a correction (rcal, simex, ivreg: their estimates maximize no
 * likelihood of the data), a sandwich or bootstrap covariance (the test
 * rests on the model being right), a family without a likelihood, fits of
 * other responses, families, links, weights, offsets or samples, fits that
 * are not nested (the smaller one's coefficients not all among the larger
 * one's), and fits with as many parameters. */
HypothesisLr hypothesisLikelihoodRatio(const EstimatesFit &a, const std::string &aName, const EstimatesFit &b,
                                       const std::string &bName);

} // namespace kcli

#endif
