/* fit.h -- the fit stage of the command: from the data set to the result
 * of the routine, with every run of the plug-in the command makes (the
 * fit, its refit, the fit of the constant, the diagnostics' regressions,
 * the measurement of the progress bar's work) and the policy of those
 * runs: the default tolerances, the refit of a model the plug-in cannot
 * fit as given, the null deviance and the bootstrap's replicate file.
 */
#ifndef KESTRA_CLI_FIT_H
#define KESTRA_CLI_FIT_H

#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "data.h"
#include "layout.h"
#include "plan.h"
#include "result.h"
#include "run.h"
#include "sample.h"

namespace kcli {

/* The plug-in as the stage runs it: run is Runner::run (a layout, the
 * progress bar's work, whether the display is echoed), measure is
 * Runner::measure.  The command's is a loaded Runner (fitPluginOf); a
 * test's may be a fake.  Every run of the plug-in the command makes goes
 * through one of these. */
struct FitPlugin {
    std::function<RunOutcome(Layout, const Work &, bool)> run;
    std::function<long(Layout)> measure;
};

/* The FitPlugin of runner, which must outlive it. */
FitPlugin fitPluginOf(Runner &runner);

/* The default tolerance on the change of the estimates (the plug-in's
 * btol) besides the relative one on the deviance. */
extern const double FIT_COEFFICIENT_TOLERANCE;

/* The plug-in's tolerance on the change of the deviance of a fit of plan
 * on sample, by default: 1e-11 times the deviance of the constant mean
 * (the null deviance without an offset), as R's glm.control's epsilon is
 * relative; 1e-9 when that deviance is 0 or not finite. */
double fitDefaultEps(const Plan &plan, const Sample &sample);

/* The settings of the fit of request on sample (the sample the first fit
 * takes, conditioned as it is): --eps alone when given, else
 * fitDefaultEps and FIT_COEFFICIENT_TOLERANCE; the seed (one drawn from
 * the clock for --seed 0); bootfile the replicate file's name ("": none). */
RunSettings fitSettings(const Request &request, const Plan &plan, const Sample &sample,
                        const std::string &bootfile);

/* A GLM (routine 0) fitted beside the one reported, quietly (no progress
 * bar, no echo), with no bootstrap, no replicate file, no
 * standardization and fitDefaultEps on its own sample: estimates and
 * covariance in the plug-in's order (intercept first), the covariance as
 * the plug-in returns it, eta at the estimates, deviance and dispersion.
 * A column of a scale the plug-in's absolute tests cannot take is divided
 * by a power of two for the fit (sampleCondition, CONDITION_FAR) and its
 * estimate and covariance are taken back.  ok is false, with failure
 * saying why, when the plug-in's fit fails or its deviance is not
 * finite. */
struct FitEstimates {
    bool ok = false;
    std::string failure; /* why not ok */
    std::vector<double> beta;
    Rows V;
    Column eta;
    double deviance = 0.0, dispersion = 0.0;
};
FitEstimates fitGlm(const Plan &plan, const RunSettings &settings, const Sample &sample, int covType,
                    FitPlugin &plugin);

/* Whether a fit of plan that ended with status is fitted once more on the
 * conditioned sample: a GLM or ivreg that the plug-in calls singular or
 * cannot make converge (ivreg also for its own singular first stage) may
 * only be badly scaled for the plug-in's absolute tolerances
 * (Conditioning).  A fit that succeeded (status 0) never is. */
bool fitWorthRefitting(const Plan &plan, int status);

/* The reported fit: the plug-in's outcome, the sample it fitted (the
 * conditioned one after a successful refit) with its conditioning, and the
 * note that says a refit was made ("" when none). */
struct FitMain {
    RunOutcome outcome;
    Sample sample;
    Conditioning conditioning;
    std::string note;
};

/* Fits plan on sample (conditioned by conditioning) with settings, from
 * layout, its layoutBuild (made by the caller, so that its refusals come
 * before the plug-in is loaded), and, when fitWorthRefitting, once more on
 * the sample conditioned with CONDITION_ALL: a refit that succeeds is the
 * one reported, with its sample and a note; one that fails too leaves the
 * first failure. */
FitMain fitMain(const Plan &plan, const RunSettings &settings, Sample sample, const Conditioning &conditioning,
                Layout layout, const Work &work, bool echo, FitPlugin &plugin);

/* The null deviance of plan on sample into inputs: with no constant the
 * deviance at the offset alone; with a constant and no offset that of the
 * constant mean; with both, that of the plug-in's fit of the constant
 * (layoutConstant), and when that fails none, with a warning.  Nothing
 * for SIMEX. */
void fitNullDeviance(const Plan &plan, const RunSettings &settings, const Sample &sample, FitPlugin &plugin,
                     ResultInputs *inputs);

/* How the stage ended. */
enum FitStatus {
    FIT_DONE = 0,      /* the routine succeeded: result holds its results */
    FIT_ROUTINE_FAILED, /* the routine failed: result holds its run, model and remarks */
    FIT_FAILED         /* the command could not run the plug-in or read what it wrote */
};

/* What the fit stage hands on.  message is the error line of a failure:
 * "<routine> failed with code N: ..." or the command's own; advice, for a
 * fit that did not converge, what to try (a line of its own, and one more
 * warning of the result once the result's remarks are said). */
struct FitOutcome {
    FitStatus status = FIT_FAILED;
    std::string message;
    std::string advice;
    Result result;
    std::vector<size_t> rows; /* the data rows of the sample's observations */
    size_t dataRows = 0;      /* rows of the data set */
};

/* The fit stage: picks the sample of request from data (released once the
 * sample holds what the model uses), conditions it, loads the plug-in,
 * fits (fitMain), reads back the replicate file (savingFile, the staged
 * --saving, or a scratch file of its own for the percentile intervals;
 * rewritten on the original scale after a conditioned fit), finds the
 * null deviance and makes the result with its diagnostics.  savingTarget
 * is --saving as given, which the plug-in's messages name.  Throws
 * InputError (the sample's refusals, and the plug-in's refusal of a
 * user's Suu) and std::bad_alloc. */
FitOutcome fitRun(const Request &request, const Plan &plan, Dataset &data, const std::string &savingFile,
                  const std::string &savingTarget);

/* The naive GLM beside rcal or simex (--naive): the data of request read
 * again (plan.read) with a column of each error-prone covariate's name
 * holding the mean of its replicates present (missing where none is), and
 * routine 0 fitted on it through fitRun with request's response, terms,
 * --if, --in and trials and the default covariance: the fit the
 * correction corrects, on the same observations.  Throws as fitRun. */
FitOutcome fitNaive(const Request &request, const Plan &plan);

/* The request of that naive GLM: request as a glm, without the
 * measurement error, its covariance or its outputs. */
Request fitNaiveRequest(const Request &request);

} // namespace kcli

#endif
