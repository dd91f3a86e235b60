// The fit stage's policy in-process, with a fake plug-in that hands back
// scripted outcomes and records the layouts it was given: which failures
// are refitted on the conditioned sample and what a refit leaves, the
// null deviance of each kind of model, and the default tolerances.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit.h"
#include "formula.h"
#include "model.h"
#include "plan.h"
#include "zel.h"

namespace {

using namespace kcli;

/* A plug-in that answers run i with outcomes[i] (status 0 with nothing
 * once they are used up) and keeps each layout's arguments. */
struct FakePlugin {
    std::vector<RunOutcome> outcomes;
    std::vector<std::vector<std::string>> calls;

    FitPlugin plugin()
    {
        FitPlugin fake;
        fake.run = [this](Layout layout, const Work &, bool) {
            calls.push_back(layout.args);
            return calls.size() <= outcomes.size() ? outcomes[calls.size() - 1] : RunOutcome();
        };
        fake.measure = [](Layout) { return -1L; };
        return fake;
    }
};

RunOutcome outcomeOf(int status, const std::string &message)
{
    RunOutcome outcome;
    outcome.status = status;
    outcome.message = message;
    return outcome;
}

/* A plan of routine with family. */
Plan planOf(Routine routine, const char *family)
{
    Request request;
    request.routine = routine;
    request.family = family;
    request.errorProne = {{"x", {"w1", "w2"}}};
    request.endogenous = {"x"};
    request.instruments = {"t"};
    return planMake(request);
}

/* Eight observations of y on z (scaled by 1e6, so that conditioning the
 * whole sample divides it), weights 1, and the given offset. */
Sample sampleOf(const Column &offset)
{
    Sample sample;
    const double y[] = {1.0, 3.0, 2.0, 5.0, 4.0, 7.0, 6.0, 9.0};
    for (size_t i = 0; i < 8; ++i) {
        sample.rows.push_back(i);
        sample.y.push_back(y[i]);
    }
    sample.zNames = {"z"};
    sample.z = {{2.385e6, 1.1e6, 3.7e6, 0.4e6, 5.2e6, 2.9e6, 4.4e6, 6.1e6}};
    sample.weight = sample.rweight = sample.trials = Column(8, 1.0);
    sample.offset = offset.empty() ? Column(8, 0.0) : offset;
    sample.cluster = Column(8, 0.0);
    return sample;
}

TEST(Fit, OnlyASingularOrUnconvergedGlmOrIvregIsRefittedAndAFailedRefitKeepsTheFirstFailure)
{
    const int OK = 0;
    const struct {
        Routine routine;
        int first, second; /* the plug-in's statuses; second unused without a refit */
        bool refit;
    } cases[] = {
        {ROUTINE_GLM, OK, OK, false},
        {ROUTINE_GLM, ZEL_ERR_SINGULAR, OK, true},
        {ROUTINE_GLM, ZEL_ERR_NO_CONVERGENCE, OK, true},
        {ROUTINE_GLM, ZEL_ERR_NO_CONVERGENCE, ZEL_ERR_SINGULAR, true},
        {ROUTINE_GLM, ZEL_ERR_IVAR_SINGULAR, OK, false},
        {ROUTINE_GLM, ZEL_ERR_BOOT_FILE, OK, false},
        {ROUTINE_IVREG, ZEL_ERR_IVAR_SINGULAR, OK, true},
        {ROUTINE_IVREG, ZEL_ERR_SINGULAR, ZEL_ERR_IVAR_SINGULAR, true},
        {ROUTINE_RCAL, ZEL_ERR_SINGULAR, OK, false},
        {ROUTINE_SIMEX, ZEL_ERR_NO_CONVERGENCE, OK, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(routineName(c.routine)) + " " + std::to_string(c.first) + " then " +
                     std::to_string(c.second));
        const Plan plan = planOf(c.routine, "poisson");
        EXPECT_EQ(fitWorthRefitting(plan, c.first), c.refit);
        if (c.routine != ROUTINE_GLM) continue;
        FakePlugin fake;
        fake.outcomes = {outcomeOf(c.first, "first"), outcomeOf(c.second, "second")};
        FitPlugin plugin = fake.plugin();
        RunSettings settings;
        const Sample sample = sampleOf({});
        FitMain fit = fitMain(plan, settings, sample, Conditioning(), layoutBuild(plan, settings, sample, 0.0), Work(),
                              false, plugin);
        ASSERT_EQ(fake.calls.size(), c.refit ? 2u : 1u);
        const bool refitted = c.refit && c.second == OK;
        EXPECT_EQ(fit.outcome.status, refitted ? OK : c.first);
        EXPECT_EQ(fit.outcome.message, refitted ? "second" : "first");
        EXPECT_EQ(fit.conditioning.applied, refitted);
        EXPECT_EQ(fit.sample.z[0] == sample.z[0], !refitted);
        EXPECT_EQ(fit.note.empty(), !refitted);
        if (refitted) {
            EXPECT_EQ(fit.note.rfind("the plug-in could not fit the data as given (first); ", 0), 0u) << fit.note;
        }
    }
}

TEST(Fit, TheNullDevianceOfEachModel)
{
    // No constant: the deviance at the offset alone; a constant without an
    // offset: that of the constant mean, with no run of the plug-in; a
    // constant with an offset: that at the plug-in's constant, fitted on
    // the constant alone, or none with a warning when that fit fails.
    const Column offset = {0.1, -0.2, 0.3, 0.05, -0.15, 0.25, 0.0, 0.2};
    const double b0 = 1.4;
    Column atConstant = offset;
    for (double &value : atConstant) value += b0;
    RunOutcome constant;
    constant.matrices[MATRIX_BETA] = khost::Matrix(1, 1);
    constant.matrices[MATRIX_BETA].at(0, 0) = b0;
    const RunOutcome failure = outcomeOf(ZEL_ERR_NO_CONVERGENCE, "Failed to converge");

    Plan plan = planOf(ROUTINE_GLM, "poisson");
    const Sample plain = sampleOf({}), offsetSample = sampleOf(offset);
    Plan noConstant = plan;
    noConstant.intercept = false;
    const struct {
        const char *what;
        const Plan &plan;
        const Sample &sample;
        std::vector<RunOutcome> outcomes;
        size_t runs;
        double expected; /* NaN: none */
        std::string warning;
    } cases[] = {
        {"no constant", noConstant, offsetSample, {}, 0, formulaFitted(plan, offsetSample, offset, 0).deviance, ""},
        {"constant, no offset", plan, plain, {}, 0, formulaConstantDeviance(plan, plain), ""},
        {"constant and offset", plan, offsetSample, {constant}, 1,
         formulaFitted(plan, offsetSample, atConstant, 1).deviance, ""},
        {"constant and offset, its fit failing", plan, offsetSample, {failure}, 1, NAN,
         "the null deviance is not shown: the plug-in's fit of the constant with the offset failed with code " +
             std::to_string(ZEL_ERR_NO_CONVERGENCE) + " (Failed to converge)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakePlugin fake;
        fake.outcomes = c.outcomes;
        FitPlugin plugin = fake.plugin();
        RunSettings settings;
        settings.standardize = true;
        settings.bootReps = 50;
        settings.bootfile = "reps.txt";
        ResultInputs inputs;
        fitNullDeviance(c.plan, settings, c.sample, plugin, &inputs);
        ASSERT_EQ(fake.calls.size(), c.runs);
        if (c.runs > 0) {
            /* routine 0 on the constant alone (nvars 1, with a constant),
             * quietly: no standardization, no bootstrap, no file */
            const std::vector<std::string> &args = fake.calls[0];
            EXPECT_EQ(args[0], "0");
            EXPECT_EQ(args[8], "0");  /* scale */
            EXPECT_EQ(args[10], "0"); /* brep */
            EXPECT_EQ(args[13], "1"); /* nvars */
            EXPECT_EQ(args[17], "."); /* bootfile */
            EXPECT_EQ(args[18], "1"); /* intercept */
        }
        EXPECT_EQ(inputs.haveNullDeviance, !std::isnan(c.expected));
        if (!std::isnan(c.expected)) {
            EXPECT_DOUBLE_EQ(inputs.nullDeviance, c.expected);
        }
        EXPECT_EQ(inputs.warnings, c.warning.empty() ? std::vector<std::string>() : std::vector<std::string>{c.warning});
    }
    ResultInputs simex;
    FakePlugin fake;
    FitPlugin plugin = fake.plugin();
    fitNullDeviance(planOf(ROUTINE_SIMEX, "poisson"), RunSettings(), offsetSample, plugin, &simex);
    EXPECT_FALSE(simex.haveNullDeviance);
    EXPECT_TRUE(fake.calls.empty());
}

TEST(Fit, TheDefaultToleranceIsRelativeToTheConstantMeansDeviance)
{
    const Plan plan = planOf(ROUTINE_GLM, "gaussian");
    const Sample sample = sampleOf({});
    Request request;
    RunSettings settings = fitSettings(request, plan, sample, "");
    EXPECT_DOUBLE_EQ(settings.eps, 1e-11 * formulaConstantDeviance(plan, sample));
    EXPECT_EQ(settings.btol, FIT_COEFFICIENT_TOLERANCE);
    Sample flat = sample;
    flat.y.assign(flat.n(), 2.385);
    EXPECT_EQ(fitSettings(request, plan, flat, "").eps, 1e-9); /* the constant fits exactly */
    request.eps = 2.5e-7;
    request.epsGiven = true;
    settings = fitSettings(request, plan, sample, "");
    EXPECT_EQ(settings.eps, 2.5e-7);
    EXPECT_EQ(settings.btol, 0.0); /* --eps alone decides */
}

} // namespace
