/* sample.h -- the observations a request uses: the rows of the data set
 * that --if and --in keep and that are complete, in the order the plug-in
 * needs, with the covariate terms expanded into the design's columns,
 * every other model variable taken out as a column and the defaults filled
 * in where a variable is not given.
 */
#ifndef KESTRA_CLI_SAMPLE_H
#define KESTRA_CLI_SAMPLE_H

#include <string>
#include <vector>

#include "cli.h"
#include "data.h"
#include "plan.h"
#include "terms.h"

namespace kcli {

/* The invariants: every column has n() values; zNames and z, xNames and
 * (ivreg) x, tNames and t have one entry per column; zTable lists the rows
 * of the table for the error-free terms, with exactly one ENTRY_COLUMN per
 * column of z, in the same order; no column of z, x or t lies in the span
 * of the constant and the columns before it (the collinearity screen). */
struct Sample {
    std::vector<size_t> rows; /* data row (0-based) of each observation, in host order */
    bool subset = false;      /* --if or --in was given */
    size_t excluded = 0;      /* rows left out by --if or --in */
    size_t dropped = 0;       /* rows of those kept left out for a missing value */

    std::string response;
    Column y;
    std::vector<std::string> zNames; /* error-free columns, by their coefficient names */
    std::vector<Column> z;
    std::vector<TableEntry> zTable;  /* the table's rows of the error-free terms */
    std::vector<FactorLevels> factors; /* of the error-free terms, then ivreg's instruments */
    std::vector<std::string> xNames; /* error-prone or endogenous covariates */
    std::vector<Column> x;           /* ivreg: the endogenous covariates */
    std::vector<std::string> tNames; /* ivreg: the instrument columns */
    std::vector<Column> t;

    /* rcal and simex: replicates[j][r] is replicate r of covariate j, NaN
     * where missing; count[i] the replicates observation i has of each. */
    std::vector<std::vector<Column>> replicates;
    std::vector<int> count;
    /* simex --me-var: meVariance[j] is each row's error variance of
     * covariate j; empty: none */
    std::vector<Column> meVariance;

    /* rcal from a validation subsample: validation 1 on its rows, 0 on the
     * others (at least one of each); truth[j] the true values of covariate
     * j, present on every validation row (NaN on the others).  From an
     * external model: gamma (px x (1 + px + pz)) and gammaCov, in the
     * plug-in's order (calib.h). */
    Column validation;
    std::vector<Column> truth;
    size_t validationRows = 0;
    std::vector<std::vector<double>> gamma, gammaCov;

    /* mcsimex: each misclassified covariate's categories (their labels in
     * ascending order; its indicators of categories 2..K are the last
     * columns of z, covariate by covariate), its observed category codes
     * 1..K and, with --validation, the indicator (1 a validation row) and
     * the true codes (1 on the other rows) */
    std::vector<std::string> mcNames;
    std::vector<std::vector<std::string>> mcLevels;
    std::vector<Column> mcCodes, mcTrue;
    Column mcValidation;
    Column weight, rweight, offset, trials; /* 1, 1, 0 and 1 when not given; the
                                               offset of --exposure E is log E */
    Column cluster;  /* cluster numbers 1, 2, ... in the order of the values */
    bool sortedByCluster = false;

    std::vector<std::string> notes;    /* remarks on the design for the user */
    std::vector<std::string> warnings; /* remarks on the data for the user */

    size_t n() const { return rows.size(); }
    size_t coefficients(bool intercept) const
    {
        return z.size() + xNames.size() + (intercept ? 1 : 0);
    }
};

/* Picks the observations of the request from data: the rows --if and --in
 * keep, less those where any model variable is missing or an error-prone
 * covariate has no replicate at all.  For a clustered sandwich the rows are
 * sorted (stably) by cluster, so that every cluster is one run.  The
 * factors' levels are those of the rows picked.  The design (the constant,
 * the error-free columns, then the error-prone or endogenous ones, weighted
 * by weight x rweight) is screened for collinearity: an error-free column
 * in the span of those before it is omitted, with a note; an error-prone
 * or endogenous one is refused.  ivreg's instruments are screened after
 * the constant and the error-free columns, and must identify every
 * endogenous covariate.  Checks the names, the weights, the exposure, the
 * trials and the response's range, that there are more observations than
 * coefficients, that a clustered sandwich has two clusters or more, and
 * that an rcal Suu leaves the true covariates a positive definite
 * covariance.  Warns (in warnings) about a clustered sandwich with no more
 * clusters than coefficients and a SIMEX Suu above the variance of a single
 * replicate.  Throws InputError. */
Sample samplePick(const Request &request, const Plan &plan, const Dataset &data);

/* The collinearity screen of columns in order, weighted by weight (one
 * value per row, not negative): aliased[j] is 1 when column j lies in the
 * span of the columns before it that are not aliased, to the relative
 * tolerance of the screen (a column of zeros is aliased), else 0. */
std::vector<char> sampleAliased(const std::vector<Column> &columns, const Column &weight);

/* The means of the replicates each observation has of error-prone
 * covariate j. */
Column sampleReplicateMeans(const Sample &sample, size_t j);

struct Conditioning;

/* The separation screen of a bernoulli or binomial fit that did not
 * converge: the first covariate column (error-free, then error-prone as
 * replicate means, or endogenous) on which the observations with failures
 * (y < trials) and those with successes (y > 0) lie on the two sides of a
 * cut, touching at most at it, so that the likelihood grows without end as
 * its coefficient does.  Values are those of the data (conditioning taken
 * back); observations of weight 0 are left out.  Returns one sentence
 * naming the column and the cut, or "" when no single column separates
 * the outcome (or the family is another). */
std::string sampleSeparation(const Plan &plan, const Sample &sample, const Conditioning &conditioning);

/* How a sample was made easier for the plug-in, whose convergence and
 * singularity tests are absolute (a change of the deviance below --eps, a
 * pivot of X'WX above 1e-10): covariates and instruments divided by a power
 * of two near their root mean square, and, with an intercept, a constant
 * shift added to the offset that brings the linear predictor near 0.  It
 * is the same model: the estimates b' and covariance V' of the conditioned
 * sample give the sample's as
 *   b_j = b'_j / scale_j,  V_jk = V'_jk / (scale_j scale_k),  b_0 = b'_0 + shift
 * (the intercept's scale is 1), for every covariance the routines return:
 * each is equivariant under a linear change of the parameters.  The
 * division by a power of two changes no digit of the values, so a column
 * of the error-free covariates of rcal and simex can be divided too: the
 * calibrated covariates and the SIMEX draws are those of the sample, and
 * sxz and szz are scaled as the columns are. */
struct Conditioning {
    bool applied = false;
    std::vector<double> scale; /* per coefficient, in the plug-in's order (intercept first) */
    double shift = 0.0;        /* added to every offset; the intercept takes it back */
};

/* Which columns sampleCondition divides. */
enum ConditionScope {
    /* before the first fit of any routine: only the columns whose scale lies
     * outside 2^-20..2^20, so that every other fit stays bit for bit what it
     * was; glm and ivreg: every covariate, endogenous covariate and
     * instrument; rcal and simex: the error-free covariates; no shift */
    CONDITION_FAR,
    /* the refit of a glm or ivreg the plug-in could not fit: every column,
     * and the shift, the link at the weighted mean of y / k (0 for the
     * probit link, whose linear predictor stays near 0 anyway) */
    CONDITION_ALL
};

/* Conditions sample in place as scope says, and records in *conditioning
 * (which may hold an earlier conditioning of the same sample: the scales
 * multiply, the shifts add) how to take its estimates back. */
void sampleCondition(const Plan &plan, Sample &sample, ConditionScope scope, Conditioning *conditioning);

} // namespace kcli

#endif
