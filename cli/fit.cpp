/* fit.cpp -- the fit stage (fit.h): the sample, the settings and the runs
 * of the plug-in from which the result is made.
 */
#include "fit.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include "diagnostics.h"
#include "formula.h"
#include "output.h"
#include "zel.h"

namespace kcli {

/* The deviance settles as the square of the estimates' distance from the
 * optimum, and Fisher scoring on a link that is not the family's canonical
 * one converges only linearly, so by default the plug-in also waits until
 * no estimate changes by more than this fraction of its size (its "btol"):
 * the estimates then lie within about 1e-8 of the optimum, relative. */
const double FIT_COEFFICIENT_TOLERANCE = 1e-10;

namespace {

/* The default tolerance of a fit is relative, as R's glm.control's
 * epsilon is: the plug-in stops when the deviance changes by less than
 * its eps, so the command hands it this fraction of the deviance of the
 * constant mean (the null deviance without an offset)... */
const double RELATIVE_TOLERANCE = 1e-11;
/* ...or this absolute tolerance when the constant mean fits exactly. */
const double ABSOLUTE_TOLERANCE = 1e-9;

/* The environment variable the plug-in reads its thread count from. */
const char THREADS_VARIABLE[] = "KESTRA_THREADS";

/* The calibration sandwich polls every 100 steps. */
const long SANDWICH_POLL_EVERY = 100;

/* The largest seed worth drawing: the plug-in takes a seed modulo 2^31 - 1,
 * the modulus of its Lehmer steps, so 1 .. 2^31 - 2 are the seeds that
 * give different streams. */
const unsigned long long SEED_MAX = 2147483646ULL;
/* Odd constants that spread the bits of the clock and the process id
 * (the finalizer of splitmix64). */
const unsigned long long MIX_GOLDEN = 0x9e3779b97f4a7c15ULL, MIX_1 = 0xbf58476d1ce4e5b9ULL,
                         MIX_2 = 0x94d049bb133111ebULL;

/* The seed of a run that asks for one from the clock (--seed 0), drawn by
 * the command so that the run can report it and be repeated with it: the
 * clock's seconds and nanoseconds and the process id mixed, in 1 ..
 * SEED_MAX.  The plug-in's own seed from the clock (the seconds alone)
 * would be the same for two runs started within a second. */
int clockSeed()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_sec) * MIX_GOLDEN;
    mix ^= static_cast<unsigned long long>(now.tv_nsec) + (static_cast<unsigned long long>(getpid()) << 32);
    mix = (mix ^ (mix >> 30)) * MIX_1;
    mix = (mix ^ (mix >> 27)) * MIX_2;
    mix ^= mix >> 31;
    return static_cast<int>(mix % SEED_MAX + 1);
}

/* The settings of a fit beside the one reported: no bootstrap (of
 * observations or clusters), no replicate file and the plain design (they
 * are GLMs on the sample's own columns). */
RunSettings besideSettings(const RunSettings &settings)
{
    RunSettings beside = settings;
    beside.bootfile.clear();
    beside.bootReps = 0;
    beside.design = 0;
    return beside;
}

/* What the progress bar relates the host's polls to. */
Work workFor(const Request &request, const Plan &plan, const Sample &sample, const RunSettings &settings,
             FitPlugin &plugin)
{
    Work work;
    if (request.debug > 0 || !runOnTerminal()) return work;
    const long reps = plan.vce.bootstrap ? request.bootReps : 0;
    const std::string name = routineName(plan.routine);
    if (planSimex(plan.routine)) {
        /* the naive GLM on the replicate means (mcsimex: the observed
         * categories), as the SIMEX fits are made */
        long fitPolls = plugin.measure(layoutNaive(plan, besideSettings(settings), sample));
        if (fitPolls <= 0) return work;
        work.label = name + (plan.vce.bootstrap ? " bootstrap" : "");
        work.simexCalls = 1 + reps;
        work.simexFits = 1 + static_cast<long>(plan.lambda.size() - 1) * request.simexReps;
        work.fitPolls = fitPolls;
        return work;
    }
    if (plan.vce.bootstrap) {
        work.label = name + " bootstrap";
        work.refits = reps;
    } else if (plan.routine == ROUTINE_RCAL && (plan.vce.code == RCAL_COV_MODEL_MEAT || plan.vce.code == RCAL_COV_EMPIRICAL)) {
        const long n = static_cast<long>(sample.n());
        work.sandwichPolls = n * (n / SANDWICH_POLL_EVERY);
        if (work.sandwichPolls > 0) work.label = name + " sandwich";
    }
    return work;
}

/* Every occurrence of from in text replaced by to. */
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/* What to make of a fit that reached the iteration limit: for a bernoulli
 * or binomial outcome the covariate that separates it, when one does
 * (sampleSeparation), or else that a combination may; and what to try. */
std::string nonConvergenceAdvice(const Request &request, const Plan &plan, const Sample &sample,
                                 const Conditioning &conditioning)
{
    const std::string more = "more iterations with --iter (now " + std::to_string(request.iter) + ")";
    if (plan.family.code != FAMILY_BERNOULLI && plan.family.code != FAMILY_BINOMIAL)
        return "the fit did not converge: try " + more + ", another link, or covariates on a similar scale";
    const std::string separation = sampleSeparation(plan, sample, conditioning);
    if (separation.empty())
        return "the fit did not converge: no single covariate separates the outcome, but a combination of "
               "them may (fitted means going to 0 or 1); drop or combine covariates, or try " + more;
    return "the fit did not converge: " + separation + ", so its coefficient grows without bound; drop it or "
           "combine its values, or use a penalized (Firth) or exact method; more iterations "
           "will not help";
}

/* An outcome of the command's own failure. */
FitOutcome failed(const std::string &message)
{
    FitOutcome outcome;
    outcome.status = FIT_FAILED;
    outcome.message = message;
    return outcome;
}

} // namespace

FitPlugin fitPluginOf(Runner &runner)
{
    FitPlugin plugin;
    plugin.run = [&runner](Layout layout, const Work &work, bool echo) {
        return runner.run(std::move(layout), work, echo);
    };
    plugin.measure = [&runner](Layout layout) { return runner.measure(std::move(layout)); };
    return plugin;
}

double fitDefaultEps(const Plan &plan, const Sample &sample)
{
    const double constant = formulaConstantDeviance(plan, sample);
    return constant > 0.0 && std::isfinite(constant) ? RELATIVE_TOLERANCE * constant : ABSOLUTE_TOLERANCE;
}

RunSettings fitSettings(const Request &request, const Plan &plan, const Sample &sample,
                        const std::string &bootfile)
{
    RunSettings settings;
    settings.eps = request.epsGiven ? request.eps : fitDefaultEps(plan, sample);
    settings.btol = request.epsGiven ? 0.0 : FIT_COEFFICIENT_TOLERANCE;
    settings.iter = request.iter;
    settings.standardize = request.standardize;
    settings.bootReps = plan.vce.bootstrap ? request.bootReps : 0;
    settings.trim = request.trim;
    settings.seed = request.seed != 0 ? request.seed : clockSeed();
    settings.bootfile = bootfile;
    settings.simexReps = request.simexReps;
    settings.median = request.median;
    settings.uuignore = request.uuignore;
    settings.design = plan.design;
    if (plan.clusterBootstrap) settings.design |= DESIGN_CLUSTER_BOOT;
    return settings;
}

FitEstimates fitGlm(const Plan &plan, const RunSettings &settings, const Sample &sample, int covType,
                    FitPlugin &plugin)
{
    FitEstimates fit;
    RunSettings quiet = besideSettings(settings);
    quiet.standardize = false;
    quiet.eps = fitDefaultEps(plan, sample);
    Sample conditioned = sample;
    Conditioning conditioning;
    sampleCondition(plan, conditioned, CONDITION_FAR, &conditioning);
    Layout layout = layoutGlm(plan, quiet, conditioned, covType);
    const int p = layout.p;
    RunOutcome outcome = plugin.run(std::move(layout), Work(), false);
    if (outcome.status != 0) {
        fit.failure = "the plug-in's fit failed with code " + std::to_string(outcome.status) + " (" +
                      outcome.message + ")";
        return fit;
    }
    const khost::Matrix &b = outcome.matrices.at(MATRIX_BETA);
    const khost::Matrix &V = outcome.matrices.at(MATRIX_VCE);
    const size_t count = static_cast<size_t>(p);
    fit.beta.resize(count);
    fit.V.assign(count, std::vector<double>(count, 0.0));
    const auto scale = [&](int j) { return conditioning.applied ? conditioning.scale[static_cast<size_t>(j)] : 1.0; };
    for (int j = 0; j < p; ++j) {
        fit.beta[static_cast<size_t>(j)] = b.at(0, j) / scale(j);
        for (int k = 0; k < p; ++k)
            fit.V[static_cast<size_t>(j)][static_cast<size_t>(k)] = V.at(j, k) / (scale(j) * scale(k));
    }
    fit.eta = formulaPredictor(plan, sample, sample.z, fit.beta);
    Fitted fitted = formulaFitted(plan, sample, fit.eta, count);
    fit.deviance = fitted.deviance;
    fit.dispersion = fitted.dispersion;
    fit.ok = std::isfinite(fit.deviance);
    if (!fit.ok) fit.failure = "the deviance of its fit is not finite";
    return fit;
}

bool fitWorthRefitting(const Plan &plan, int status)
{
    if (plan.routine != ROUTINE_GLM && plan.routine != ROUTINE_IVREG) return false;
    return status == ZEL_ERR_SINGULAR || status == ZEL_ERR_NO_CONVERGENCE ||
           (plan.routine == ROUTINE_IVREG && status == ZEL_ERR_IVAR_SINGULAR);
}

FitMain fitMain(const Plan &plan, const RunSettings &settings, Sample sample, const Conditioning &conditioning,
                Layout layout, const Work &work, bool echo, FitPlugin &plugin)
{
    FitMain fit;
    fit.outcome = plugin.run(std::move(layout), work, echo);
    fit.conditioning = conditioning;
    if (fitWorthRefitting(plan, fit.outcome.status)) {
        Conditioning easing = conditioning;
        Sample easier = sample;
        sampleCondition(plan, easier, CONDITION_ALL, &easing);
        RunOutcome second = plugin.run(layoutBuild(plan, settings, easier, khost::DEFAULT_MISSING), work, echo);
        if (second.status == 0) {
            fit.note = "the plug-in could not fit the data as given (" + fit.outcome.message +
                       "); they were fitted again with each covariate divided by a power of two" +
                       (easing.shift != 0.0 ? " and the linear predictor centred" : "") +
                       ", and the results are on the original scale";
            fit.outcome = std::move(second);
            fit.conditioning = easing;
            fit.sample = std::move(easier);
            return fit;
        }
    }
    fit.sample = std::move(sample);
    return fit;
}

void fitNullDeviance(const Plan &plan, const RunSettings &settings, const Sample &sample, FitPlugin &plugin,
                     ResultInputs *inputs)
{
    if (planSimex(plan.routine)) return;
    bool offset = false;
    for (double value : sample.offset) offset = offset || value != 0.0;
    if (!plan.intercept) {
        inputs->nullDeviance = formulaFitted(plan, sample, sample.offset, 0).deviance;
    } else if (!offset) {
        inputs->nullDeviance = formulaConstantDeviance(plan, sample);
    } else {
        RunSettings quiet = besideSettings(settings);
        quiet.standardize = false;
        RunOutcome constant = plugin.run(layoutConstant(plan, quiet, sample), Work(), false);
        if (constant.status != 0) {
            inputs->warnings.push_back("the null deviance is not shown: the plug-in's fit of the constant "
                                       "with the offset failed with code " +
                                       std::to_string(constant.status) + " (" + constant.message + ")");
            return;
        }
        const double b0 = constant.matrices.at(MATRIX_BETA).at(0, 0);
        Column eta = sample.offset;
        for (double &value : eta) value += b0;
        inputs->nullDeviance = formulaFitted(plan, sample, eta, 1).deviance;
    }
    inputs->haveNullDeviance = std::isfinite(inputs->nullDeviance);
}

FitOutcome fitRun(const Request &request, const Plan &plan, Dataset &data, const std::string &savingFile,
                  const std::string &savingTarget)
{
    Sample sample = samplePick(request, plan, data);
    const size_t dataRows = data.rows;
    data = Dataset();
    /* the ivreg diagnostics are fitted on the data's own scale */
    const Sample original = plan.routine == ROUTINE_IVREG ? sample : Sample();
    Conditioning conditioning;
    sampleCondition(plan, sample, CONDITION_FAR, &conditioning);

    /* the replications' standard deviations and the percentile intervals
     * are read from a file the plug-in writes, the user's --saving or a
     * scratch file */
    OutputSet scratch;
    std::string bootfile = savingFile;
    if (plan.vce.bootstrap && bootfile.empty()) bootfile = scratch.scratch("replications").temporary;
    const RunSettings settings = fitSettings(request, plan, sample, bootfile);
    /* the layout's refusals come before the plug-in is loaded */
    Layout layout = layoutBuild(plan, settings, sample, khost::DEFAULT_MISSING);
    const int p = layout.p;

    std::unique_ptr<Runner> runner;
    try {
        /* the plug-in takes its thread count from the environment */
        if (request.threads > 0) setenv(THREADS_VARIABLE, std::to_string(request.threads).c_str(), 1);
        runner.reset(new Runner(request.plugin.empty() ? khost::pluginBesideExecutable() : request.plugin));
    } catch (const std::runtime_error &failure) {
        return failed(failure.what());
    }
    FitPlugin plugin = fitPluginOf(*runner);
    const Work work = workFor(request, plan, sample, settings, plugin);
    FitMain fit = fitMain(plan, settings, std::move(sample), conditioning, std::move(layout), work,
                          request.debug > 0, plugin);

    std::string failure;
    if (fit.outcome.status == 0 && fit.conditioning.applied && !bootfile.empty() &&
        !resultUnconditionReplicates(bootfile, fit.conditioning, p, &failure))
        return failed("cannot write " +
                      (savingTarget.empty() ? std::string("the bootstrap replications") : savingTarget) + ": " +
                      failure);
    /* the plug-in names the temporary replicate file; the user knows the target */
    fit.outcome.message = replaced(fit.outcome.message, savingFile, savingTarget);
    ResultInputs inputs;
    inputs.clusterVariable = request.cluster;
    if (fit.outcome.status == 0) {
        fitNullDeviance(plan, settings, fit.sample, plugin, &inputs);
        if (plan.vce.bootstrap && !resultReadReplicates(bootfile, p, &inputs.replications, &failure))
            return failed("cannot read the bootstrap replications: " + failure);
    }

    FitOutcome outcome;
    outcome.result = resultMake(plan, settings, fit.sample, fit.outcome, fit.conditioning, inputs);
    outcome.result.draws.seedFromClock = request.seed == 0;
    if (!fit.note.empty()) outcome.result.remarks.notes.push_back(fit.note);
    outcome.rows = fit.sample.rows;
    outcome.dataRows = dataRows;
    if (fit.outcome.status == 0) {
        if (plan.routine == ROUTINE_IVREG) diagnosticsIvreg(plan, settings, original, plugin, &outcome.result);
        if ((plan.routine == ROUTINE_RCAL || plan.routine == ROUTINE_SIMEX) && plan.design == 0)
            diagnosticsReliability(fit.sample, &outcome.result);
        outcome.status = FIT_DONE;
        return outcome;
    }

    /* a refusal of the user's Suu that the checks before the fit could not
     * foresee is bad input like theirs; the plug-in's sxx refusal also
     * covers replicates that do not vary, and keeps its message */
    if (!plan.suu.empty() && fit.outcome.status == ZEL_ERR_SUU)
        throw InputError("--suu: the matrix is not positive semi-definite, so it is no covariance matrix");
    /* a misclassification matrix, category or validation subsample the
     * plug-in cannot use is bad input */
    if (fit.outcome.status == ZEL_ERR_MISCLASSIFICATION) {
        std::string message = fit.outcome.message;
        for (size_t l = 0; l < fit.sample.mcNames.size(); ++l)
            message = replaced(message, "matrix " + std::to_string(l + 1), "matrix of " + fit.sample.mcNames[l]);
        throw InputError("mcsimex: " + message);
    }
    outcome.status = FIT_ROUTINE_FAILED;
    outcome.message = std::string(routineName(plan.routine)) + " failed with code " +
                      std::to_string(fit.outcome.status) + ": " +
                      (fit.outcome.message.empty() ? "no message" : fit.outcome.message);
    if (fit.outcome.status == ZEL_ERR_NO_CONVERGENCE)
        outcome.advice = nonConvergenceAdvice(request, plan, fit.sample, fit.conditioning);
    return outcome;
}

FitOutcome fitNaive(const Request &request, const Plan &plan)
{
    Dataset data = dataRead(request.data, plan.read);
    for (const ErrorProne &x : request.errorProne) {
        Column mean(data.rows, NAN);
        std::vector<const Column *> replicates;
        for (const std::string &name : x.replicates) {
            const int v = dataFind(data, name);
            if (v >= 0 && !data.isText(static_cast<size_t>(v))) replicates.push_back(&data.columns[static_cast<size_t>(v)]);
        }
        for (size_t row = 0; row < data.rows; ++row) {
            double sum = 0.0;
            int present = 0;
            for (const Column *column : replicates)
                if (!std::isnan((*column)[row])) {
                    sum += (*column)[row];
                    ++present;
                }
            if (present > 0) mean[row] = sum / present;
        }
        const int found = dataFind(data, x.name);
        if (found >= 0) {
            const size_t v = static_cast<size_t>(found);
            data.columns[v] = std::move(mean);
            data.levels[v].clear();
            data.labels[v].clear();
            data.textAt[v].clear();
            continue;
        }
        data.names.push_back(x.name);
        data.columns.push_back(std::move(mean));
        data.levels.emplace_back();
        data.labels.emplace_back();
        data.textAt.emplace_back();
    }
    const Request naive = fitNaiveRequest(request);
    const Plan naivePlan = planMake(naive);
    return fitRun(naive, naivePlan, data, "", "");
}

Request fitNaiveRequest(const Request &request)
{
    Request naive = request;
    naive.routine = ROUTINE_GLM;
    naive.errorProne.clear();
    naive.suu.clear();
    naive.uuignore = false;
    naive.vce.clear();
    naive.naive = false;
    naive.save.clear();
    naive.saving.clear();
    naive.predict.clear();
    naive.plot.clear();
    naive.ci = "normal";
    naive.debug = 0;
    return naive;
}

} // namespace kcli
