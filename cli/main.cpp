/* main.cpp -- the kestra command: runs the plug-in's estimators on a CSV or
 * Stata data file and prints a coefficient table or one JSON object.
 *
 *   kestra glm|rcal|simex|ivreg|mcsimex DATA y x1 x2 ... [options]
 */
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "data.h"
#include "diagnostics.h"
#include "echo.h"
#include "estimates.h"
#include "export.h"
#include "fit.h"
#include "formula.h"
#include "host.h"
#include "layout.h"
#include "output.h"
#include "plan.h"
#include "plot.h"
#include "post.h"
#include "report.h"
#include "result.h"
#include "run.h"
#include "sample.h"
#include "zel.h"

namespace {

using namespace kcli;

const char PROGRAM[] = "kestra";

/* message as one line of a readable length. */
std::string oneLine(const std::string &message)
{
    std::string line = echoLine(message);
    for (char &c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

/* How a failed run is told on stdout with --json: whether --json was
 * asked for (from the command line as parsed, or from a scan of the words
 * when it could not be parsed), the routine (nullptr before it is known),
 * the last error said, and whether anything went to stdout already, in
 * which case nothing more is written there. */
struct Failure {
    bool json;
    const char *routine;
    bool outOfMemory;
    bool written;
};
/* constant-initialized, so that the scan of the arguments before the
 * static objects are made (scanArgumentsEarly) is kept */
Failure runFailure = {false, nullptr, false, false};
std::string failureMessage;

/* Prints "kestra: message", an error, as one line on stderr, and keeps it
 * for the JSON object of the failure. */
void say(const std::string &message)
{
    std::string line = oneLine(message);
    std::cerr << PROGRAM << ": " << line << '\n';
    failureMessage = std::move(line);
}

/* What the command was doing, for the line that says memory ran out. */
const char *memoryStage = "to start";

/* "kestra: not enough memory <stage>" on stderr, without allocating. */
void sayOutOfMemory()
{
    fprintf(stderr, "%s: not enough memory %s\n", PROGRAM, memoryStage);
    runFailure.outOfMemory = true;
}

/* With --json, the object of a failed run on stdout, unless something went
 * there already: {"routine", "status": "error", "exit_code", "message"},
 * the message the last line said on stderr.  When memory ran out it is
 * written without allocating (the stage is a constant text). */
void writeFailure(int status)
{
    if (!runFailure.json || runFailure.written || status == EXIT_OK) return;
    runFailure.written = true;
    if (runFailure.outOfMemory) {
        if (runFailure.routine != nullptr)
            printf("{\n  \"routine\": \"%s\",\n", runFailure.routine);
        else
            printf("{\n  \"routine\": null,\n");
        printf("  \"status\": \"error\",\n  \"exit_code\": %d,\n  \"message\": \"not enough memory %s\"\n}\n",
               status, memoryStage);
        fflush(stdout);
        return;
    }
    const std::string text = reportFailureJson(runFailure.routine, status, failureMessage) + "\n";
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

/* Memory can run out where no handler of the command sees it: in the
 * constructors of static objects before main (CLI11's validators), or
 * inside a library function that may not throw.  The terminate handler
 * ends such a run as any other that ran out of memory; every other
 * exception goes on to the standard handler. */
std::terminate_handler standardTerminate = nullptr;

[[noreturn]] void terminateOutOfMemory()
{
    if (std::current_exception() != nullptr) {
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::bad_alloc &) {
            outputDiscardAll();
            sayOutOfMemory();
            writeFailure(EXIT_INPUT);
            _exit(EXIT_INPUT);
        } catch (...) {
        }
    }
    if (standardTerminate != nullptr) standardTerminate();
    abort();
}

/* Installs terminateOutOfMemory before any other static object of the
 * command is made. */
struct TerminateGuard {
    TerminateGuard() { standardTerminate = std::set_terminate(terminateOutOfMemory); }
};
__attribute__((init_priority(101))) TerminateGuard terminateGuard;

/* ------------------------------------------------------------------------ */
/* The command line */

struct Texts {
    std::vector<std::string> variables, me, endog, inst;
    std::string lambda;
    std::vector<CLI::Option *> lambdaOptions; /* simex's and mcsimex's --lambda: given, even as an
                                                 empty list */
    std::vector<CLI::Option *> epsOptions; /* each estimator's --eps */
    CLI::Option *simulations = nullptr, *simulationsFormer = nullptr; /* simex's --simulations, --reps */
    bool eform = false, oddsRatios = false, rateRatios = false;
};

const char FAMILY_HELP[] =
    "gaussian, bernoulli, binomial[:N], poisson, gamma, igaussian, nbinomial[:a] (a = 1), "
    "power[:a] (variance mu^a, a = 1.5)";
/* The model language and the row selection, under every estimator's
 * options. */
const char MODEL_HELP[] =
    "\n\nCovariates (and ivreg's --inst instruments) are terms:\n"
    "  x            x as it is (a text column must be written i.x)\n"
    "  c.x          x continuous\n"
    "  i.x          x a factor: an indicator per level but the base, the lowest level\n"
    "  ib2.x        the base level 2 (of a text factor: its 2nd level in sorted order);\n"
    "               ib(first).x and ib(last).x the first or the last\n"
    "  a#b          the product alone; a part without c. is a factor, so c.x#c.x is\n"
    "               the square of x and i.g#c.x a slope of x for every level of g\n"
    "  a##b         a, b and a#b (a##b##c: every product of its parts, smallest first)\n"
    "The columns follow the terms as listed (a##b: a, b, a#b); a factor's levels come\n"
    "from the rows used, ascending (texts as R's factor() sorts them), the first\n"
    "factor's levels outermost in a product. A factor drops its base level in a term\n"
    "whose other parts are an earlier term or none (with the constant), else it takes\n"
    "every level, as R's model.matrix codes it. Coefficients are named 2.g,\n"
    "black.race, 2.g#c.x, c.x#c.x, 1.a#2.b; the table shows value labels,\n"
    "base levels as (base), and a column in the span of those before it as (omitted).\n"
    "Error-prone (--me) and endogenous (--endog) covariates stay plain variables.\n"
    "Rows: --if and --in pick them, then rows with a missing model variable are dropped.\n"
    "Examples of terms:\n"
    "  kestra glm examples/example.csv y i.z2##c.w1 c.z1#c.z1 --if \"cl <= 12 & !missing(w2)\"\n"
    "  kestra glm data.dta count \"ib(last).race\" age --family poisson --exposure years --in 1/500";

/* What ivreg prints under its table. */
const char IVREG_DIAGNOSTICS_HELP[] =
    "\n\nUnder the table (JSON: \"diagnostics\"):\n"
    "  First stage    each endogenous covariate's Gaussian regression on the covariates, the\n"
    "                 instruments and the constant (coefficients, classical standard errors);\n"
    "                 with --noconstant the constant counts as an excluded instrument\n"
    "  Partial R2     the share of its variance left by the covariates that the excluded\n"
    "                 instruments explain\n"
    "  Instruments F  F test of the excluded instruments (below 10: weak, and warned); with\n"
    "                 --vce sandwich also the Wald F with the first stage's sandwich\n"
    "  Wu-Hausman     the first-stage residuals added to the second stage and tested jointly:\n"
    "                 F for a Gaussian identity model, else the control function's Wald chi2;\n"
    "                 with --vce sandwich or bootstrap by that fit's sandwich (HC0, clustered\n"
    "                 with --cluster, times the --vce-adjust factor), else its model-based\n"
    "                 covariance (shown as \"sandwich Wald\" or \"model-based Wald\")\n"
    "  Sargan         over-identification (more instruments than endogenous covariates): N R2\n"
    "                 of the residuals (Pearson residuals outside the Gaussian identity model)\n"
    "                 at the estimates with the observed covariates, on every instrument";

/* What rcal and simex print under their table. */
const char RELIABILITY_HELP[] =
    "\n\nUnder the table (JSON: \"diagnostics\"):\n"
    "  Reliability    of each error-prone covariate, sxx / (sxx + Suu / k) for a mean of\n"
    "                 k replicates: per replicate count k with its observations, and the\n"
    "                 mean over the observations (below 0.2 is warned, as is an Suu that\n"
    "                 leaves sxx not positive); nu the replicate degrees of freedom";

const char LINK_HELP[] =
    "identity, logit, log, nbinomial[:b], logc, loglog, cloglog, probit, reciprocal, "
    "power[:b], opower[:b] (default: the family's canonical link)";

void commonOptions(CLI::App *app, Request &request, Texts &texts)
{
    app->add_option("data", request.data,
                    "data file: CSV (header row; an empty cell or . is missing), Stata .dta, "
                    "SPSS .sav/.por, SAS .sas7bdat/.xpt")
        ->type_name("FILE")
        ->required();
    app->add_option("variables", texts.variables,
                    "the response, then the covariates: VAR, c.VAR, i.VAR (a factor), ibN.VAR, "
                    "ib(first).VAR, ib(last).VAR, A#B (a product), A##B (A, B and A#B); see below")
        ->type_name("TERM")
        ->required();
    app->add_option("--if", request.condition,
                    "use only the rows where the condition holds: comparisons == != < <= > >= of "
                    "variables, numbers and \"texts\", & | ! ( ) and missing(VAR)")
        ->type_name("EXPR");
    app->add_option("--in", request.range, "use only the rows FIRST to LAST of the data (L: the last)")
        ->type_name("FIRST/LAST");
    app->add_option("--na", request.missingCodes,
                    "a further CSV cell that is missing (beside an empty cell, ., NA, NaN and .a-.z); "
                    "repeatable")
        ->type_name("TEXT")
        ->allow_extra_args(false);
    app->add_option("--delimiter", request.delimiter,
                    "the CSV delimiter: comma, semicolon, tab or one character (default: taken from "
                    "the header line)")
        ->type_name("NAME");
    app->add_option("--family", request.family, FAMILY_HELP)->type_name("NAME")->capture_default_str();
    app->add_option("--link", request.link, LINK_HELP)->type_name("NAME");
    app->add_flag("--standardize", request.standardize,
                  "standardize the covariates during the fit (the estimates are reported on "
                  "the original scale)");
    texts.epsOptions.push_back(app->add_option("--eps", request.eps,
                    "the plug-in's own absolute tolerance on the change of the deviance, alone "
                    "(default: 1e-11 times the deviance of the constant mean and, besides, no "
                    "coefficient changing by more than 1e-10 of its size, so that the estimates "
                    "reach 1e-8 relative for every family and link)"));
    app->add_option("--iter", request.iter, "iteration limit of each fit")->capture_default_str();
    app->add_option("--seed", request.seed,
                    "seed of the random numbers (0: one drawn from the clock, shown in the header as "
                    "\"Seed (clock)\" and in the JSON's \"seed\", to repeat the run with)")
        ->capture_default_str();
    app->add_option("--saving", request.saving,
                    "write every bootstrap replication's estimates to FILE: a header row of the "
                    "coefficients' names and \"iterations\", then one line per replication, "
                    "separated by \", \" (the columns in the table's order, _cons last; with "
                    "--noconstant the first coefficient last)")
        ->type_name("FILE");
    app->add_option("--debug", request.debug,
                    "the plug-in's message level 1-11 (0: quiet); its display goes to stderr")
        ->type_name("N")
        ->capture_default_str();
    app->add_option("--level", request.level, "confidence level of every interval, in %")
        ->capture_default_str();
    app->add_flag("--eform", texts.eform,
                  "report exp(b), its delta-method standard error exp(b) se and the interval's ends "
                  "exponentiated (JSON: beta stays b, \"eform\" adds these)");
    app->add_flag("--or", texts.oddsRatios, "odds ratios: --eform of --family bernoulli or binomial");
    app->add_flag("--irr", texts.rateRatios, "incidence-rate ratios: --eform of --family poisson or nbinomial");
    app->add_option("--predict", request.predict,
                    "write one row per data row to FILE (CSV, or a Stata data set when FILE ends in .dta): the "
                    "linear predictor eta, the mean mu, its standard error, y, the Pearson and "
                    "deviance residuals; empty for rows outside the sample.  rcal predicts from the "
                    "calibrated covariates E[X | Wbar, Z], simex from the replicate means, both at "
                    "the corrected estimates; ivreg from the endogenous covariates as observed")
        ->type_name("FILE");
    app->add_option("--save", request.save,
                    "write the estimates file FILE (JSON: estimates, covariance, terms with their factor "
                    "levels, family, link, sample; see cli/ESTIMATES.md), which kestra test, lincom, "
                    "lrtest, table, predict and margins read")
        ->type_name("FILE");
    app->add_flag("--small", request.small,
                  "t intervals and p-values with the residual degrees of freedom (N - p), and F tests "
                  "with them in kestra test (as Stata's small option)");
    app->add_option("--df", request.df, "t intervals and p-values, and F tests, with N degrees of freedom")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    app->add_flag("--json", request.json,
                  "print one JSON object instead of the table; a run that fails before it has "
                  "results prints {\"routine\", \"status\": \"error\", \"exit_code\", \"message\"}");
    app->add_option("--threads", request.threads,
                    "threads the plug-in fits with (sets KESTRA_THREADS; default: the available "
                    "cores, at most 16; results are the same for any number)")
        ->type_name("N")
        ->check(CLI::Range(1, 64));
    app->add_option("--plugin", request.plugin,
                    "the plug-in to load (default: kestra.plugin beside this program)")
        ->type_name("PATH");
}

void bootstrapOptions(CLI::App *app, Request &request, const char *repsName)
{
    app->add_option(repsName, request.bootReps,
                    "bootstrap replications B; the standard error is the plug-in's root mean square of "
                    "the kept replications about b (divisor: their count), not their standard "
                    "deviation (divisor B - 1, over all B: JSON replications.se_sd)")
        ->capture_default_str();
    app->add_option("--trim", request.trim,
                    "share of the bootstrap replications furthest from the bulk to leave out")
        ->capture_default_str();
    app->add_option("--ci", request.ci,
                    "interval of --vce bootstrap: normal (b -/+ z se), percentile (of the "
                    "replications) or bc (percentiles corrected for bias)")
        ->capture_default_str();
}

/* --weight, --rweight, --offset, --exposure, --cluster and, for a routine
 * whose sandwich takes a small-sample factor (adjust), --vce-adjust. */
void weightOptions(CLI::App *app, Request &request, bool adjust)
{
    app->add_option("--weight", request.weight,
                    "weight variable (multiplies each observation's part of the fit, like R's prior "
                    "weights)")
        ->type_name("VAR");
    app->add_option("--rweight", request.rweight,
                    "frequency weight variable (an observation counts as that many in the degrees "
                    "of freedom)")
        ->type_name("VAR");
    app->add_option("--offset", request.offset, "offset variable (added to the linear predictor)")
        ->type_name("VAR");
    app->add_option("--exposure", request.exposure,
                    "exposure variable: its log is the offset (values must be positive)")
        ->type_name("VAR");
    app->add_option("--cluster", request.cluster,
                    "cluster variable of the clustered sandwich and, with --vce bootstrap, of the "
                    "cluster bootstrap, which resamples whole clusters; numbers or texts (the data "
                    "need not be sorted)")
        ->type_name("VAR");
    if (!adjust) return;
    app->add_option("--vce-adjust", request.vceAdjust,
                    "small-sample factor of the sandwich: ml (G/(G-1) over G clusters, N/(N-1) "
                    "without, N the frequency-weighted count), none (the plain sandwich) or hc1 "
                    "(ml times (N-1)/(N-p), R's vcovCL default)")
        ->capture_default_str();
}

void trialsOption(CLI::App *app, Request &request)
{
    app->add_option("--trials", request.trials,
                    "binomial denominators (number of trials of each observation)")
        ->type_name("VAR");
}

void noconstantOption(CLI::App *app, Request &request)
{
    app->add_flag("--noconstant", request.noconstant, "fit without the constant _cons");
}

void measurementErrorOptions(CLI::App *app, Request &request, Texts &texts)
{
    app->add_option("--me", texts.me,
                    "an error-prone covariate and its replicate variables as one argument, "
                    "\"x=w1 w2 w3\" or x=w1,w2,w3 (one --me per covariate; replicates may be "
                    "missing and are no covariates)")
        ->type_name("\"X=W1 W2 ...\"")
        ->allow_extra_args(false)
        ->required();
    app->add_option("--suu", request.suu,
                    "measurement-error covariance of one replicate: a file of rows of numbers, or "
                    "written out as \"0.3\" or \"0.3,0.1;0.1,0.2\" (default: estimated from the "
                    "replicates)")
        ->type_name("FILE|MATRIX");
    app->add_flag("--naive", request.naive,
                  "also fit the naive GLM (the error-prone covariates replaced by their replicate means, "
                  "the default covariance) on the same observations: its table after the correction's, "
                  "\"naive\" in the JSON and in the --save file");
}

/* rcal's own options, before its --vce. */
void rcalOptions(CLI::App *rcal, Request &request, Texts &)
{
    rcal->add_flag("--uuignore", request.uuignore,
                   "leave the estimation of Suu out of the sandwich (always left out with --suu)");
    rcal->add_option("--validation", request.validation,
                     "the validation subsample: 1 where the true covariates were measured, 0 elsewhere; "
                     "the calibration model of X on the replicate means and Z is fitted on those rows "
                     "(needs --true)")
        ->type_name("VAR");
    rcal->add_option("--true", request.truth,
                     "the true values of the --me covariates, one variable each in their order (used on "
                     "the validation rows; alone, the validation rows are those where they are present)")
        ->type_name("VAR ...")
        ->delimiter(',')
        ->allow_extra_args(false);
    rcal->add_flag("--calibrate-all", request.calibrateAll,
                   "give the validation rows the calibrated covariates too (default: their true ones)");
    rcal->add_option("--calibration", request.calibration,
                     "an external calibration model: a CSV file with the columns coefficient, estimate "
                     "and one column per coefficient (its covariance row), the coefficients named "
                     "X:_cons, X:W and X:Z for every --me covariate X, every --me covariate W (its "
                     "replicate mean) and every covariate column Z")
        ->type_name("FILE");
}

/* simex's own options, before its --vce. */
void simexOptions(CLI::App *simex, Request &request, Texts &texts)
{
    texts.lambdaOptions.push_back(simex->add_option("--lambda", texts.lambda,
                      "levels of added error, comma-separated (the naive level 0 is always added)")
        ->type_name("LIST")
        ->default_str("0.5,1,1.5,2"));
    texts.simulations = simex->add_option("--simulations", request.simexReps,
                                          "simulated data sets per level (R's simex: B)")
                            ->capture_default_str();
    texts.simulationsFormer = simex->add_option("--reps", request.simexReps,
                                                "the former name of --simulations (bootstrap replications "
                                                "are --boot-reps)");
    simex->add_option("--extrapolant", request.extrapolant,
                      "quadratic, linear, rational (a + b/(c + lambda); where one coefficient's fit does not "
                      "converge, every one takes the quadratic) or rational-each (the rational where it "
                      "converges, the quadratic for each coefficient where not)")
        ->capture_default_str();
    simex->add_flag("--median", request.median, "summarize each level by the median, not the mean");
    simex->add_option("--me-var", request.meVariance,
                      "each row's own error variance of the replicate mean: one variable for every "
                      "error-prone covariate, or X=VAR for each (in place of Suu / k; not with --suu "
                      "or --vce bootstrap)")
        ->type_name("VAR|X=VAR")
        ->allow_extra_args(false);
}

/* mcsimex's own options, before its --vce. */
void mcsimexOptions(CLI::App *mc, Request &request, Texts &texts)
{
    mc->add_option("--mc", request.misclassified,
                   "a misclassified categorical covariate (one --mc per covariate; not listed among the "
                   "covariates): its categories are its values in the rows used, ascending, the first "
                   "the base of its indicators")
        ->type_name("VAR")
        ->allow_extra_args(false)
        ->required();
    mc->add_option("--matrix", request.misclassification,
                   "the misclassification matrix of each --mc, in their order: a CSV file of K rows of K "
                   "numbers, or written out as \"0.9,0.2;0.1,0.8\"; row j, column c is P(observed j | "
                   "true c), so every column sums to 1 (R's simex orientation), categories in ascending order")
        ->type_name("FILE|MATRIX")
        ->allow_extra_args(false);
    mc->add_option("--validation", request.validation,
                   "instead of --matrix: the indicator (1 or 0) of the validation rows, where --true is "
                   "known; each matrix is then their cross-tabulation P(observed | true), estimated again "
                   "in every bootstrap replication")
        ->type_name("VAR");
    mc->add_option("--true", request.trueCategories,
                   "with --validation: the true categories of each --mc, in their order (read on the "
                   "validation rows only; elsewhere they may be missing)")
        ->type_name("VAR")
        ->allow_extra_args(false);
    texts.lambdaOptions.push_back(mc->add_option("--lambda", texts.lambda,
                                                 "levels of added misclassification, Pi^lambda, comma-separated "
                                                 "(the naive level 0 is always added)")
                                      ->type_name("LIST")
                                      ->default_str("0.5,1,1.5,2"));
    mc->add_option("--simulations", request.simexReps, "simulated data sets per level (R's simex: B)")
        ->capture_default_str();
    mc->add_option("--extrapolant", request.extrapolant,
                   "quadratic, linear, rational or rational-each, as simex's")
        ->capture_default_str();
    mc->add_flag("--median", request.median, "summarize each level by the median, not the mean");
}

/* simex's options after its bootstrap options. */
void simexOutputs(CLI::App *simex, Request &request, Texts &)
{
    simex->add_option("--plot", request.plot,
                      "draw the extrapolation of every coefficient into FILE.svg (with --vce "
                      "bootstrap, the interval at lambda = -1 too)")
        ->type_name("FILE");
}

/* ivreg's own options, before its --vce. */
void ivregOptions(CLI::App *ivreg, Request &, Texts &texts)
{
    ivreg->add_option("--endog", texts.endog,
                      "the error-prone (endogenous) covariates (not listed again among the covariates)")
        ->required();
    ivreg->add_option("--inst", texts.inst, "the instruments (at least as many as --endog)")->required();
}

/* Options of one subcommand beside its groups. */
typedef void (*CommandOptions)(CLI::App *, Request &, Texts &);

/* One subcommand of the command: its routine (whose name it takes), what
 * it fits, its option groups in the order of its --help (the common
 * options, then --noconstant, the weights, --trials, the measurement
 * error, its own options, --vce, the bootstrap's with the replications'
 * option name, its late options), the --vce help (the routine's
 * covariance names first when listed) and the footer: the example, then
 * what it prints under its table, then the model language. */
struct Subcommand {
    Routine routine;
    const char *description;
    bool noconstant, weights, trials, measurementError;
    CommandOptions options;     /* nullptr: none */
    bool vceNamesListed;
    const char *vceHelp;        /* after the names */
    const char *repsName;       /* the bootstrap replications' option */
    CommandOptions lateOptions; /* nullptr: none */
    const char *example;
    const char *underTable;     /* "": nothing under the table */
};

const Subcommand SUBCOMMANDS[] = {
    {ROUTINE_GLM, "generalized linear model by IRLS", true, true, true, false, nullptr, true, " (default oim)",
     "--reps", nullptr,
     "kestra glm examples/example.csv y z1 z2 w1 --family gaussian --vce robust --cluster cl", ""},
    {ROUTINE_RCAL, "regression calibration for covariates measured with error", false, true, true, true,
     rcalOptions, true,
     " (default sandwich). "
     "sandwich: the empirical meat, right for every family; sandwich-model: the model's meat, right when the "
     "outcome model on the calibrated "
     "covariates is exactly right, as for Gaussian and logistic outcomes (too small for "
     "a Poisson one); eim and irls: the naive GLM covariances, which ignore the "
     "calibration; bootstrap: right for every family",
     "--reps", nullptr,
     "kestra rcal examples/example.csv d z1 z2 x --me \"x=w1 w2 w3\" --family bernoulli", RELIABILITY_HELP},
    {ROUTINE_SIMEX, "simulation-extrapolation for covariates measured with error", false, true, true, true,
     simexOptions, false, "none (no standard errors), bootstrap, or jackknife: the simulation-extrapolation variance of Stefanski and Cook, "
     "each level's mean model-based covariance of its fits less their sample covariance, extrapolated as the "
     "estimates are (default none)", "--boot-reps", simexOutputs,
     "kestra simex examples/example.csv d z1 z2 x --me \"x=w1 w2 w3\" --family bernoulli --plot simex.svg",
     RELIABILITY_HELP},
    {ROUTINE_IVREG, "GLM with instrumental variables for error-prone covariates", true, true, true, false,
     ivregOptions, true,
     " (default sandwich). "
     "sandwich: the stacked sandwich of both stages, right for every family; murphy-topel: the two-step "
     "correction, right only when the "
     "second-stage model is exactly right, as for a Gaussian one (too large for a "
     "Poisson one); irls: the naive second-stage covariance, which ignores the first "
     "stage and takes the residual variance from y - Xhat b; bootstrap: both stages "
     "resampled, right for every family",
     "--reps", nullptr, "kestra ivreg examples/example.csv y z1 z2 --endog w1 --inst t1 t2", IVREG_DIAGNOSTICS_HELP},
    {ROUTINE_MCSIMEX, "MC-SIMEX for misclassified categorical covariates", false, true, true, false,
     mcsimexOptions, false,
     "none (no standard errors), bootstrap, or jackknife (the simulation-extrapolation variance: the "
     "simulated fits' mean model-based covariance less their spread, extrapolated; default none)",
     "--boot-reps", simexOutputs,
     "kestra mcsimex examples/example.csv d z1 --mc z2 --matrix \"0.85,0.1;0.15,0.9\" --family bernoulli", ""},
};

/* Adds the subcommand of row to app. */
CLI::App *addSubcommand(CLI::App &app, const Subcommand &row, Request &request, Texts &texts)
{
    CLI::App *command = app.add_subcommand(routineName(row.routine), row.description);
    commonOptions(command, request, texts);
    if (row.noconstant) noconstantOption(command, request);
    if (row.weights)
        weightOptions(command, request, row.routine == ROUTINE_GLM || row.routine == ROUTINE_IVREG);
    if (row.trials) trialsOption(command, request);
    if (row.measurementError) measurementErrorOptions(command, request, texts);
    if (row.options != nullptr) row.options(command, request, texts);
    command
        ->add_option("--vce", request.vce,
                     "covariance: " + (row.vceNamesListed ? modelCovarianceNames(row.routine) : std::string()) +
                         row.vceHelp)
        ->type_name("NAME");
    bootstrapOptions(command, request, row.repsName);
    if (row.lateOptions != nullptr) row.lateOptions(command, request, texts);
    command->footer(std::string("Example:\n  ") + row.example + row.underTable + MODEL_HELP);
    return command;
}

/* Before the command line is parsed (which may fail or run out of
 * memory): whether --json is among its words, and the routine its first
 * word names.  Allocates nothing. */
void scanForJson(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) break;
        if (strcmp(argv[i], "--json") == 0 || strncmp(argv[i], "--json=", strlen("--json=")) == 0)
            runFailure.json = true;
    }
    for (const Subcommand &row : SUBCOMMANDS)
        if (argc > 1 && strcmp(argv[1], routineName(row.routine)) == 0) runFailure.routine = routineName(row.routine);
}

/* glibc hands the functions of .init_array the program's arguments, so
 * that they are scanned before any static object that may run out of
 * memory is made. */
__attribute__((constructor(101))) void scanArgumentsEarly(int argc, char **argv, char **)
{
    scanForJson(argc, argv);
}

/* "glm, rcal, simex, ivreg, mcsimex, test, ... and table": the subcommands'
 * names. */
std::string subcommandNames()
{
    std::vector<std::string> all;
    for (const Subcommand &row : SUBCOMMANDS) all.push_back(routineName(row.routine));
    for (const std::string &name : postCommandNames()) all.push_back(name);
    std::string names;
    for (size_t k = 0; k < all.size(); ++k)
        names += std::string(k == 0 ? "" : k + 1 == all.size() ? " and " : ", ") + all[k];
    return names;
}

/* The first word of the command line that is no option and no option's
 * value (options as the subcommands define them): the command, when one
 * is given; "" when there is none. */
std::string commandWord(int argc, char **argv, const std::vector<CLI::App *> &commands)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (word.empty() || word[0] != '-') return word;
        if (word.find('=') != std::string::npos) continue;
        for (const CLI::App *command : commands) {
            const CLI::Option *option = command->get_option_no_throw(word);
            if (option != nullptr && option->get_items_expected_min() > 0) {
                ++i;
                break;
            }
        }
    }
    return "";
}

/* Refuses a covariate that came right after an --me value with no blank
 * in it: the shell splits an unquoted --me x=w1 w2 w3 at its spaces, and
 * w2 and w3 would be taken for covariates.  command is the parsed rcal or
 * simex (nullptr for the others), whose parse order says which word came
 * after which. */
void checkAfterMe(const CLI::App *command, const Texts &texts)
{
    if (command == nullptr) return;
    const CLI::Option *me = command->get_option_no_throw("--me");
    const CLI::Option *variables = command->get_option_no_throw("variables");
    const std::vector<CLI::Option *> &order = command->parse_order();
    size_t meSeen = 0, variablesSeen = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == me) ++meSeen;
        if (order[i] != variables) continue;
        ++variablesSeen;
        if (i == 0 || order[i - 1] != me || meSeen > texts.me.size()) continue;
        const std::string &value = texts.me[meSeen - 1];
        if (value.find_first_of(" \t") != std::string::npos) continue;
        const ErrorProne x = planErrorProne(value);
        std::vector<std::string> names = x.replicates;
        for (size_t j = i; j < order.size() && order[j] == variables; ++j)
            names.push_back(texts.variables[variablesSeen - 1 + (j - i)]);
        std::string spaced, commas;
        for (const std::string &name : names) {
            spaced += (spaced.empty() ? "" : " ") + name;
            commas += (commas.empty() ? "" : ",") + name;
        }
        throw InputError(texts.variables[variablesSeen - 1] + " follows --me " + value +
                         ": if it is a replicate of " + x.name + ", write --me \"" + x.name + "=" + spaced +
                         "\" or --me " + x.name + "=" + commas + "; list covariates before the options");
    }
}

/* Fills request from the parsed texts; command is the parsed rcal or simex
 * subcommand, else nullptr. */
void finishRequest(Request &request, const Texts &texts, const CLI::App *command)
{
    request.response = texts.variables.front();
    request.covariates.assign(texts.variables.begin() + 1, texts.variables.end());
    for (const std::string &me : texts.me) request.errorProne.push_back(planErrorProne(me));
    checkAfterMe(command, texts);
    for (const CLI::Option *lambda : texts.lambdaOptions)
        if (lambda->count() > 0) request.lambda = planLambda(texts.lambda);
    request.endogenous = planNames(texts.endog);
    request.instruments = planNames(texts.inst);
    for (const CLI::Option *eps : texts.epsOptions) request.epsGiven = request.epsGiven || eps->count() > 0;
    if (texts.simulationsFormer != nullptr && texts.simulationsFormer->count() > 0) {
        if (texts.simulations->count() > 0)
            throw InputError("give --simulations alone: --reps is its former name");
        request.simexRepsName = "--reps";
    }
    const int eforms = (texts.eform ? 1 : 0) + (texts.oddsRatios ? 1 : 0) + (texts.rateRatios ? 1 : 0);
    if (eforms > 1) throw InputError("give one of --eform, --or and --irr");
    request.eform = texts.eform ? "--eform" : texts.oddsRatios ? "--or" : texts.rateRatios ? "--irr" : "";
}

/* ------------------------------------------------------------------------ */
/* Standard output.  Every result goes out through writeOut, and the command
 * ends by closing the stream, so that a full disk or a broken file is an
 * error (one line on stderr, EXIT_PLUGIN) and never a silent success. */

bool outFailed = false; /* a failed write of stdout has been reported */

void outFailure(int code)
{
    if (outFailed) return;
    outFailed = true;
    runFailure.written = true; /* no JSON object of the failure either */
    say(std::string("cannot write the results to standard output: ") + strerror(code != 0 ? code : EIO));
}

bool writeOut(const std::string &text)
{
    if (outFailed) return false;
    errno = 0;
    runFailure.written = runFailure.written || !text.empty();
    const size_t written = fwrite(text.data(), 1, text.size(), stdout);
    if (written == text.size() && fflush(stdout) == 0) return true;
    outFailure(errno);
    return false;
}

/* Flushes and closes stdout (CLI11's help and version go through
 * std::cout, which shares its buffer); a failure turns success into
 * EXIT_PLUGIN. */
int closeOut(int status)
{
    errno = 0;
    std::cout.flush();
    bool failed = !std::cout || ferror(stdout) != 0;
    if (failed) outFailure(errno);
    errno = 0;
    if (fclose(stdout) != 0) {
        failed = true;
        outFailure(errno);
    }
    return failed && status == EXIT_OK ? EXIT_PLUGIN : status;
}

std::string resultText(const Request &request, const Result &result)
{
    if (request.json)
        return reportJson(result).dump(REPORT_JSON_INDENT, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return reportTable(result);
}

/* The lines that say the result's notes and warnings on stderr,
 * "kestra: note: ..." and "kestra: warning: ...", each with its newline. */
std::vector<std::string> remarkLines(const Result &result)
{
    std::vector<std::string> lines;
    for (const std::string &note : result.remarks.notes)
        lines.push_back(std::string(PROGRAM) + ": " + oneLine("note: " + note) + "\n");
    for (const std::string &warning : result.remarks.warnings)
        lines.push_back(std::string(PROGRAM) + ": " + oneLine("warning: " + warning) + "\n");
    return lines;
}

/* Says lines on stderr, allocating nothing. */
void sayLines(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines) fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

/* Writes text into the staged file of an output; false, having said why,
 * when it cannot. */
bool stage(const OutputFile &file, const std::string &text)
{
    std::string failure;
    if (file.temporary.empty() || outputWrite(file, text, &failure)) return true;
    say("cannot write " + file.target + ": " + failure);
    return false;
}

/* A routine that failed: its remarks, the failure and the advice on
 * stderr, and with --json the result's object on stdout. */
int reportFailedFit(const Request &request, FitOutcome &fit)
{
    sayLines(remarkLines(fit.result));
    say(fit.message);
    if (!fit.advice.empty()) {
        say(fit.advice);
        fit.result.remarks.warnings.push_back(fit.advice);
    }
    if (request.json) writeOut(resultText(request, fit.result));
    return EXIT_PLUGIN;
}

/* Everything a successful run writes, made whole in memory before the
 * first byte of any goes out, so that running out of memory while making
 * it still writes nothing. */
struct Made {
    std::string text;                 /* the table or the JSON object, for stdout */
    std::vector<std::string> remarks; /* remarkLines, for stderr */
    std::string svg, predictions;     /* --plot, --predict */
    std::string estimates;            /* --save */
};

/* The heading of the naive GLM's table after the correction's. */
const char NAIVE_HEADING[] = "\nNaive GLM: the error-prone covariates replaced by their replicate means\n\n";

/* Makes the outputs of fit (and of naive, the naive GLM of --naive: nullptr
 * without), and puts the header into the staged replicate file of saving;
 * false, having said why, when one cannot be made. */
bool makeOutputs(const Request &request, const Plan &plan, FitOutcome &fit, const FitOutcome *naive,
                 const OutputFile &saving, Made *made)
{
    Result &result = fit.result;
    if (!request.predict.empty()) {
        std::string note;
        exportColumns(result.model.response, &note);
        if (!note.empty()) result.remarks.notes.push_back(note);
    }
    if (!request.plot.empty()) {
        if (result.simex.lbeta.empty()) {
            say("--plot: the per-level estimates are not available");
            return false;
        }
        made->svg = plotSimex(result);
    }
    if (!request.predict.empty()) {
        if (!result.predictions.present) {
            say("--predict: the fitted values could not be recomputed at the estimates");
            return false;
        }
        made->predictions = exportPredictions(request.predict, result, fit.rows, fit.dataRows);
    }
    if (!request.save.empty()) {
        Estimates estimates;
        estimates.commandLine = request.commandLine;
        estimates.fit = estimatesFitOf(request, plan, result, fit.rows, routineName(request.routine));
        if (naive != nullptr) {
            estimates.haveNaive = true;
            estimates.naive = estimatesFitOf(request, planMake(fitNaiveRequest(request)), naive->result, naive->rows,
                                             "naive");
        }
        made->estimates = estimatesText(estimates);
    }
    made->text = resultText(request, result);
    made->remarks = remarkLines(result);
    if (naive != nullptr) {
        if (request.json) {
            nlohmann::ordered_json both = reportJson(result);
            both["naive"] = reportJson(naive->result);
            made->text =
                both.dump(REPORT_JSON_INDENT, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        } else {
            made->text += NAIVE_HEADING + reportTable(naive->result);
        }
        const std::vector<std::string> more = remarkLines(naive->result);
        for (const std::string &line : more) made->remarks.push_back(line);
    }
    std::string failure;
    if (!saving.temporary.empty() &&
        !resultNameReplicates(saving.temporary, result.model.names, plan.intercept, &failure)) {
        say("cannot write " + saving.target + ": " + failure);
        return false;
    }
    return true;
}

/* Runs body (a command's whole run, returning its exit status); a refusal
 * ends it with its message and EXIT_INPUT, and so does memory running
 * out. */
template <class Body> int guardedRun(Body body)
{
    try {
        return body();
    } catch (const InputError &bad) {
        say(bad.what());
        return EXIT_INPUT;
    } catch (const std::bad_alloc &) {
        sayOutOfMemory();
        return EXIT_INPUT;
    }
}

/* Commits the staged outputs, then shows the results (show returns false
 * when it could not write them) and settles the outputs: EXIT_OK, or
 * EXIT_PLUGIN once a step has failed, its failure said. */
template <class Show> int finishOutputs(OutputSet &outputs, Show show)
{
    std::string failure;
    if (!outputs.commit(&failure)) {
        say(failure);
        return EXIT_PLUGIN;
    }
    if (!show()) return EXIT_PLUGIN;
    if (!outputs.settle(&failure)) {
        say(failure);
        return EXIT_PLUGIN;
    }
    return EXIT_OK;
}

/* The run from the request to the output: the plan, the outputs checked
 * and staged, the data, the fit stage, the outputs made and committed,
 * the remarks and the results, and the outputs settled.  Whatever the
 * end, outputs leaves no file but those of a run that succeeded (see
 * OutputSet: a FIFO or device is copied into after the results, so that
 * a failure there still follows them). */
int runCommand(Request &request)
{
    return guardedRun([&]() -> int {
        OutputSet outputs;
        OutputFile &saving = outputs.add("--saving", request.saving);
        OutputFile &plot = outputs.add("--plot", request.plot);
        OutputFile &predict = outputs.add("--predict", request.predict);
        OutputFile &save = outputs.add("--save", request.save);
        memoryStage = "to check the request";
        const Plan plan = planMake(request);
        outputs.check({{"the data file", request.data}, {"the --suu file", request.suu}});
        exportCheck(request.predict, request.response);
        outputs.stage();
        memoryStage = "to read the data";
        Dataset data = dataRead(request.data, plan.read);
        memoryStage = "to fit the model";
        FitOutcome fit = fitRun(request, plan, data, saving.temporary, saving.target);
        if (fit.status == FIT_FAILED) {
            say(fit.message);
            return EXIT_PLUGIN;
        }
        if (fit.status == FIT_ROUTINE_FAILED) return reportFailedFit(request, fit);
        FitOutcome naive;
        if (request.naive) {
            memoryStage = "to fit the naive model";
            naive = fitNaive(request, plan);
            if (naive.status != FIT_DONE) {
                say("the naive GLM of --naive failed: " + naive.message);
                return EXIT_PLUGIN;
            }
        }
        memoryStage = "to write the results";
        Made made;
        if (!makeOutputs(request, plan, fit, request.naive ? &naive : nullptr, saving, &made)) return EXIT_PLUGIN;
        if (!stage(plot, made.svg) || !stage(predict, made.predictions) || !stage(save, made.estimates))
            return EXIT_PLUGIN;
        return finishOutputs(outputs, [&] {
            sayLines(made.remarks);
            return writeOut(made.text);
        });
    });
}

/* A post-estimation command (post.h): its results on stdout, or with
 * --out into that file, which is staged and committed as the estimators'
 * outputs are. */
int runPost(const PostRequest &post)
{
    runFailure.json = post.json;
    runFailure.routine = nullptr;
    return guardedRun([&]() -> int {
        OutputSet outputs;
        OutputFile &out = outputs.add("--out", post.out);
        std::vector<OutputInput> inputs;
        if (!post.file.empty()) inputs.push_back({"the estimates file", post.file});
        for (const std::string &file : post.files) inputs.push_back({"the estimates file", file});
        if (!post.data.empty()) inputs.push_back({"the data file", post.data});
        outputs.check(inputs);
        outputs.stage();
        memoryStage = "to write the results";
        const std::string text = postRun(post);
        if (!post.out.empty() && !stage(out, text)) return EXIT_PLUGIN;
        return finishOutputs(outputs, [&] { return !post.out.empty() || writeOut(text); });
    });
}

/* Names of models other programs give their own commands, and the glm
 * options that fit them. */
struct ModelAlias {
    const char *name;
    const char *what;
    const char *options;
};
const ModelAlias MODEL_ALIASES[] = {
    {"logit", "a logistic regression", " --family bernoulli"},
    {"logistic", "a logistic regression", " --family bernoulli"},
    {"probit", "a probit regression", " --family bernoulli --link probit"},
    {"cloglog", "a complementary log-log regression", " --family bernoulli --link cloglog"},
    {"poisson", "a Poisson regression", " --family poisson"},
    {"nbreg", "a negative binomial regression", " --family nbinomial"},
    {"regress", "a linear regression", ""},
    {"reg", "a linear regression", ""},
    {"ols", "a linear regression", ""},
    {"lm", "a linear regression", ""},
};

/* The refusal of a first word that is no command (empty: none given): the
 * commands, and for the name of a model glm fits, how. */
std::string commandRefusal(const std::string &word)
{
    const std::string commands = "the commands are " + subcommandNames();
    if (word.empty()) return "a command is required: " + commands + " (try --help)";
    std::string text = "unknown command " + echoQuoted(word) + ": " + commands;
    for (const ModelAlias &alias : MODEL_ALIASES)
        if (word == alias.name)
            return text + "; for " + alias.what + " write \"kestra glm DATA y x ..." + alias.options + "\"";
    return text + " (try --help)";
}

/* The words of the command line, each quoted for a POSIX shell where it
 * needs it, joined by blanks. */
std::string commandLineText(int argc, char **argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        const std::string word = i == 0 ? PROGRAM : argv[i];
        const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                   "0123456789_-+./:=,@%") == std::string::npos;
        std::string quoted = "'";
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += (i == 0 ? "" : " ") + (plain ? word : quoted + "'");
    }
    return line;
}

/* The command from its arguments to its exit status. */
int runMain(int argc, char **argv)
{
    memoryStage = "to read the command line";
    Request request;
    Texts texts;
    CLI::App app{"kestra: GLMs and measurement-error corrections (regression calibration, SIMEX, "
                 "instrumental variables, MC-SIMEX) on a CSV or Stata data file, through the kestra plug-in.",
                 PROGRAM};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(PROGRAM) + " " + KESTRA_VERSION);
    app.footer("Run 'kestra COMMAND --help' for the options of a command.\n"
               "Exit status: 0 success, 1 the plug-in failed, 2 bad input or not enough memory (nothing "
               "written).");
    std::vector<CLI::App *> commands;
    for (const Subcommand &row : SUBCOMMANDS) commands.push_back(addSubcommand(app, row, request, texts));
    PostRequest post;
    const std::vector<CLI::App *> postApps = postCommands(app, post);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        if (error.get_exit_code() == 0) {
            /* help and version go out through writeOut too, so that a write
             * that fails is reported with its reason, however long the text */
            std::ostringstream text;
            const int status = app.exit(error, text, std::cerr);
            writeOut(outputText(text));
            return closeOut(status);
        }
        bool parsed = false;
        for (const CLI::App *command : commands) parsed = parsed || command->parsed();
        for (const CLI::App *command : postApps) parsed = parsed || command->parsed();
        say(parsed ? error.what() + std::string(" (try --help)") : commandRefusal(commandWord(argc, argv, commands)));
        writeFailure(EXIT_INPUT);
        return EXIT_INPUT;
    }
    for (const CLI::App *command : postApps)
        if (command->parsed()) {
            post.command = command->get_name();
            const int status = runPost(post);
            writeFailure(status);
            return closeOut(status);
        }
    const CLI::App *command = nullptr;
    const Subcommand *row = nullptr;
    for (size_t k = 0; k < commands.size(); ++k)
        if (commands[k]->parsed()) {
            command = commands[k];
            row = &SUBCOMMANDS[k];
        }
    request.routine = row->routine;
    request.commandLine = commandLineText(argc, argv);
    runFailure.json = request.json;
    runFailure.routine = routineName(request.routine);
    if (!row->measurementError) command = nullptr;
    try {
        finishRequest(request, texts, command);
    } catch (const InputError &bad) {
        say(bad.what());
        writeFailure(EXIT_INPUT);
        return EXIT_INPUT;
    }
    const int status = runCommand(request);
    writeFailure(status);
    return closeOut(status);
}

} // namespace

int main(int argc, char **argv)
{
    outputHandleSignals();
    try {
        return runMain(argc, argv);
    } catch (const std::bad_alloc &) {
        outputDiscardAll();
        sayOutOfMemory();
        writeFailure(EXIT_INPUT);
        return EXIT_INPUT;
    }
}
