/* margins.h -- kestra margins: average marginal effects and predictive
 * margins of a fit read back from its estimates file, over a data set, with
 * delta-method standard errors from the fit's covariance (for rcal, simex
 * and ivreg the correction's own).
 */
#ifndef KESTRA_CLI_MARGINS_H
#define KESTRA_CLI_MARGINS_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "predict.h"

namespace kcli {

/* What kestra margins is asked for. */
struct MarginsRequest {
    std::string estimates, data;
    std::vector<std::string> dydx; /* --dydx: variables of the model */
    std::vector<std::string> at;   /* --at: "VAR=VALUES", each a list of values */
    std::string over;              /* --over VAR: "" none */
    double level = 0.0;            /* 0: the fit's level */
    bool json = false;
};

/* One margin.  kind "margin": the mean of mu over the rows; "dydx": the
 * mean of d mu / d VAR (a continuous variable, through every term that
 * holds it); "contrast": the mean change of mu from VAR's base level to
 * level (a factor).  at: the values set ("x=1 g=2", "" none); over: the
 * group ("g=2", "" all rows); n its rows. */
struct Margin {
    std::string kind, term, at, over;
    size_t n = 0;
    double estimate = 0.0, se = NAN, z = NAN, p = NAN, lower = NAN, upper = NAN;
};

struct MarginsResult {
    std::vector<Margin> margins;
    double level = 95.0;
    size_t n = 0;         /* rows of the data the model was evaluated at */
    std::string vce;      /* the fit's covariance */
    bool haveCov = false; /* it has one: the margins have standard errors */
    double df = 0.0;      /* the fit's t degrees of freedom: z is t (0: normal) */
    bool effects = false; /* --dydx: effects, else predictive margins */
};

/* The margins of request over the rows of data the model can be evaluated
 * at (predictData): for each combination of the --at values (the first
 * --at outermost; none: the data as they are), each --over group (in
 * ascending order) and each --dydx variable (or the predictive margin),
 * the estimate and by the delta method sqrt(g' V g), g its gradient in the
 * coefficients (the derivative of mu in eta by the plug-in's dInvLink, its
 * second derivative by a central difference of it), with z, its two-sided
 * p and the interval at level % (t with the fit's df where it has them).  Rows are averaged with equal weight.
 * Throws InputError for a --dydx, --at or --over variable the model lacks
 * (naming it and the model's variables), an --at value that is no number
 * or, for a factor, no level of the fit, and a group without rows. */
MarginsResult marginsCompute(const PredictModel &model, const Dataset &data, const MarginsRequest &request);

/* The table of the margins (title, observations, covariance, a row per
 * margin labelled "TERM at VALUES if GROUP"), and their JSON object {"command", "effects", "level", "n",
 * "vce", "df", "margins": [{"kind", "term", "at", "over", "n", "estimate", "se",
 * "z", "p", "lower", "upper"}]}. */
std::string marginsTable(const MarginsResult &result);
nlohmann::ordered_json marginsJson(const MarginsResult &result);

/* kestra margins from request to the text it prints.  Throws
 * InputError. */
std::string marginsRun(const MarginsRequest &request);

} // namespace kcli

#endif
