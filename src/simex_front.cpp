/* simex_front.cpp -- routine 2: the SIMEX correction of a GLM for
 * error-prone covariates measured by replicates, with its estimates, the
 * measurement-error covariance, the per-level estimates and a bootstrap
 * covariance handed back to the host.
 */
#include <cmath>
#include <cstdio>

#include "simex.h"
#include "stata.h"
#include "zel.h"

/* "mean" 1: the levels' estimates are summarised by their median (0, the
 * mean, is SIMEX_SUMMARY_MEAN). */
enum { SUMMARY_MEDIAN = 1 };

/* hostMatrixInfo fills this many ints; the row and column counts are the
 * last two. */
enum { MATRIX_INFO_SIZE = 4, MATRIX_INFO_ROWS = 2, MATRIX_INFO_COLUMNS = 3 };

/* Variables DESIGN_VARIABLES adds: weight, cluster, offset, rweight. */
enum { DESIGN_VARIABLE_COUNT = 4 };

/* Columns of the extrapolants' design, whatever the number of parameters. */
enum { EXTRAPOLANT_COLUMNS = 4 };

/* The lambda grid from row 0 of the host matrix name, as many levels as the
 * matrix has columns, into a new vector; *nlambda receives the count.  A
 * matrix the host does not know, or an element it cannot deliver, ends the
 * routine with the host's code; a matrix without columns (no levels) with
 * error 11; more levels than the level estimates of p parameters (or the
 * extrapolants' design) can hold with error 33. */
double *simexLoadLambda(const char *name, int p, int *nlambda)
{
    /* the host's information service reports no status: a matrix it does
     * not know leaves the record as it was (or reports no size) */
    int info[MATRIX_INFO_SIZE] = {0, 0, 0, 0};
    hostServices->hostMatrixInfo(name, info);
    const int levels = info[MATRIX_INFO_COLUMNS];
    /* no size at all: perhaps no such matrix; the first element then tells */
    if (levels < 1 && info[MATRIX_INFO_ROWS] < 1) {
        double first = 0.0;
        const int rc = hostServices->hostMatrixElement(name, 0, 0, &first);
        if (rc != 0) error(rc, "Cannot load Stata lambda in '%s'", name);
    }
    if (levels < 1) error(ZEL_ERR_SIMEX_SETTINGS, "No SIMEX levels in '%s'.", name);
    const int columns = p > EXTRAPOLANT_COLUMNS ? p : EXTRAPOLANT_COLUMNS;
    if (!elementsFit(levels, columns))
        error(ZEL_ERR_ARGUMENT,
              "Invalid argument lambdaname=%s: %d levels of %d columns are more than an array can hold.",
              name, levels, columns);
    double *lambda = dvector(levels);
    for (int j = 1; j <= levels; j++) {
        const int rc = hostServices->hostMatrixElement(name, 0, j - 1, &lambda[j]);
        if (rc != 0) error(rc, "Cannot load Stata lambda in '%s'", name);
    }
    if (checkMessage(MSG_DATA)) dvectorPrint(lambda, levels, "lambda");
    *nlambda = levels;
    return lambda;
}

/* Refuses, with error 11 and before any fit, what the estimator cannot
 * work with: a level that is negative or not a finite number (the
 * simulated error variance lambda Suu / k_i must exist), fewer than one fit
 * per level, or no error-prone covariate. */
void simexCheckSettings(const double *lambda, int nlambda, int reps, int px)
{
    for (int k = 1; k <= nlambda; k++)
        if (!(lambda[k] >= 0.0) || !std::isfinite(lambda[k]))
            error(ZEL_ERR_SIMEX_SETTINGS, "SIMEX level lambda[%d]=%f is not a nonnegative number.",
                  k, lambda[k]);
    if (reps < 1)
        error(ZEL_ERR_SIMEX_SETTINGS, "SIMEX needs at least one fit per level (reps=%d).", reps);
    if (px < 1)
        error(ZEL_ERR_SIMEX_SETTINGS, "SIMEX needs at least one error-prone covariate (px=%d).",
              px);
}

/* The design flags routine 2 takes. */
static const int SIMEX_DESIGNS = DESIGN_VARIABLES | DESIGN_ME_VARIANCE;

/* Refuses, with error 11 and before any fit, a jackknife variance that
 * cannot be formed: it needs a sample covariance of each level's fits (at
 * least two) and the mean summary, whose spread it corrects for. */
void simexCheckJackknife(int covType, int reps, int mean)
{
    if (covType != COV_JACKKNIFE) return;
    if (reps < 2)
        error(ZEL_ERR_SIMEX_SETTINGS,
              "The jackknife variance needs at least two fits per level (reps=%d).", reps);
    if (mean != SIMEX_SUMMARY_MEAN)
        error(ZEL_ERR_SIMEX_SETTINGS,
              "The jackknife variance goes with the mean summary of the levels (mean=0).");
}

/* DESIGN_ME_VARIANCE: each observation's error variance of each
 * error-prone covariate from host variables first .. first + px - 1 into
 * sim's mesd, as standard deviations; Suu (which the simulation then does
 * not use) receives their means on its diagonal, the common variance
 * they stand in for.  A missing or negative variance is refused (error
 * 33), naming covariate and observation. */
static void loadErrorVariances(const Data *data, SimexModel *sim, int first)
{
    const int n = data->nobs, px = data->px;
    HostDataValueFn value = hostServices->hostDataValue;
    const double missing = hostServices->hostMissingValue;
    sim->mesd = dmatrix(n, px);
    dmatrixZero(sim->Suu, px, px);
    for (int l = 1; l <= px; l++) {
        double sum = 0.0;
        for (int i = 1; i <= n; i++) {
            const double v = value(first + l - 1, i);
            if (v == missing || v != v)
                error(ZEL_ERR_ARGUMENT,
                      "Invalid error variance of covariate %d at observation %d: it is missing.", l, i);
            if (v < 0.0)
                error(ZEL_ERR_ARGUMENT,
                      "Invalid error variance %g of covariate %d at observation %d: a variance cannot be negative.",
                      v, l, i);
            sim->mesd[i][l] = sqrt(v);
            sum += v;
        }
        sim->Suu[l][l] = n > 0 ? sum / n : 0.0;
    }
    if (checkMessage(MSG_DATA)) dmatrixPrint(sim->mesd, n, px, "error sd");
}

/* The jackknife's results: the locals "_jkmethod" (the extrapolant its
 * elements took) and "_jkdefinite" (1 when positive definite; a warning
 * says when not: it is stored as extrapolated), the variance into the
 * model's cov for the store.  A singular fit of an element is error 12. */
void simexFinishJackknife(ZelModel *model, const SimexModel *sim, int p)
{
    if (sim->jkfit.status != SIMEX_CURVE_DONE)
        error(ZEL_ERR_EXTRAPOLANT, "SIMEX jackknife variance failed. Unable to extrapolate all elements.");
    if (sim->jkfit.quadratic > 0 && sim->jkfit.form == SIMEX_RATIONAL_EACH)
        note(MSG_SUMMARY, "SIMEX jackknife: %d element%s of the variance took the quadratic extrapolant.",
             sim->jkfit.quadratic, sim->jkfit.quadratic == 1 ? "" : "s");
    if (!sim->jkfit.definite)
        warning("The SIMEX jackknife variance is not positive definite; it is stored as extrapolated.");
    setStataLocalInt("_jkmethod", sim->jkfit.form);
    setStataLocalInt("_jkdefinite", sim->jkfit.definite);
    dmatrixCopy(model->cov, sim->jkvar, p, p);
}

/* The routine itself, run in the front-end frame.
 *
 * Arguments, in order: debug, family, famarg, link, lnkarg, eps, iter,
 * scale, covType, brep, boottrim, seed, nvars (p, the intercept included),
 * nobs, betaname, vcename, bootfile, intercept, suuname, uutype, mean,
 * method, reps, lambdaname, nleps, nlreps, px, nw, wname and, when given,
 * lbetaname and after it btol and design (SIMEX_DESIGNS).  The data set holds y,
 * the pz = nvars - px - intercept error-free covariates, then the replicate
 * variables counted by row 0 of wname; with DESIGN_VARIABLES weight,
 * cluster, offset and rweight follow (designFirstVariable), which every
 * fit uses (clusters only a bootstrap); with DESIGN_ME_VARIANCE, after
 * those, px variables of each observation's error variances, which the
 * simulation takes in place of Suu / k_i (Suu is not read; the replicate
 * means are the observed covariates).
 * Results, in order: the SIMEX estimates into betaname (1 x p), the Suu
 * used into suuname (px x px), the level estimates into lbetaname, or
 * without it into lambdaname (nlambda x p), the locals "_disp", "_iter", "_dev", "_method"
 * and, with the extrapolant SIMEX_RATIONAL_EACH, "_forms" (the form each
 * parameter took, SIMEX_RATIONAL or SIMEX_QUADRATIC, in order); then the
 * covariance of covType (0: the last GLM fit's, 1: bootstrap, which also
 * sets "_bfailed", the replications drawn again, 10: the jackknife
 * variance, which also sets "_jkmethod" and "_jkdefinite") into vcename.
 *
 * Refused before anything is loaded: unknown family and link codes (errors
 * 31, 32); an intercept other than 0 or 1, a "mean" other than 0 or 1,
 * a tolerance that is not a number, negative counts, fewer parameters than
 * px + intercept, sizes beyond the data set or an array's reach, a design
 * flag outside SIMEX_DESIGNS and the bootstrap with per-observation
 * variances, which it would not resample with their rows (33).  Refused
 * once loaded: a missing or negative weight or rweight, a missing offset,
 * a missing or negative error variance (33).
 * The lambda grid and the other SIMEX settings are refused once the grid
 * is loaded (simexCheckSettings). */
static void simexRoutine(void)
{
    ZelSettings set;
    int nvars, nobs, intercept;
    int uutype, mean, method, reps, nlreps, px, nw;
    double nleps;
    char betaname[ARGUMENT_BUFFER], vcename[ARGUMENT_BUFFER], bootfile[BOOTFILE_BUFFER];
    char suuname[ARGUMENT_BUFFER], lambdaname[ARGUMENT_BUFFER], wname[ARGUMENT_BUFFER];
    char lbetaname[ARGUMENT_BUFFER];

    if (readZelSettings(&set) || LdStataInt("nvars", &nvars) || LdStataInt("nobs", &nobs) ||
        LdStataString("betaname", betaname) || LdStataString("vcename", vcename) ||
        LdStataString("bootfile", bootfile, sizeof bootfile) ||
        LdStataInt("intercept", &intercept) || LdStataString("suuname", suuname) ||
        LdStataInt("uutype", &uutype) || LdStataInt("mean", &mean) ||
        LdStataInt("method", &method) || LdStataInt("reps", &reps) ||
        LdStataString("lambdaname", lambdaname) || LdStataDouble("nleps", &nleps) ||
        LdStataInt("nlreps", &nlreps) || LdStataInt("px", &px) || LdStataInt("nw", &nw) ||
        LdStataString("wname", wname))
        return;
    /* the level estimates go to a matrix of their own when one is named,
     * else into the grid's matrix */
    if (LdStataString("lbetaname", lbetaname) == ZEL_ERR_NO_ARGUMENT) {
        snprintf(lbetaname, sizeof lbetaname, "%s", lambdaname);
        errorstatus = ZEL_OK;
    } else if (readCoefficientTolerance(&set)) {
        return;
    }

    checkZelSettings(&set, intercept);
    checkDesign(&set, SIMEX_DESIGNS | DESIGN_CLUSTER_BOOT);
    const bool ownVariances = (set.design & DESIGN_ME_VARIANCE) != 0;
    if (ownVariances && set.covType == COV_BOOTSTRAP)
        invalidArgument("design", set.design,
                        "the bootstrap does not resample per-observation error variances");
    if (mean != SIMEX_SUMMARY_MEAN && mean != SUMMARY_MEDIAN)
        invalidArgument("mean", mean, "must be 0 (mean) or 1 (median)");
    checkCount("nw", nw);
    /* the rational extrapolant could never settle; it would fall back to
     * the quadratic one whatever the levels */
    checkCount("nlreps", nlreps);
    if (std::isnan(nleps)) error(ZEL_ERR_ARGUMENT, "Invalid argument nleps=%g: not a number.", nleps);
    const int p = nvars;
    const int pz = errorFreeCovariates(nvars, px, intercept);
    /* y, the pz error-free covariates and at least one replicate variable
     * of each error-prone covariate */
    checkZelSizes(&set, nobs, "nvars", nvars, 1L + pz + px, p);
    checkElements("reps", reps, p, reps, "estimates of one level");

    int nlambda = 0;
    double *lambda = simexLoadLambda(lambdaname, p, &nlambda);
    simexCheckSettings(lambda, nlambda, reps, px);
    simexCheckJackknife(set.covType, reps, mean);
    /* per-observation variances stand in for Suu: nothing to read or estimate */
    if (ownVariances) uutype = 1;
    double *start = initStataBeta(betaname, p);
    sunif(set.seed);
    double **Suu = nullptr;
    initStataSuu(suuname, px, uutype, &Suu);

    Data data;
    ZelModel model;
    SimexModel sim;
    initSimex(&data, &sim, set.family, set.covType, nobs, nw, p, intercept, pz, px, uutype, Suu, mean,
              method, reps, lambda, nlambda, nleps, nlreps);
    initStataZELData(&data, set.family);
    initStataWData(&data, wname);
    int next = designFirstVariable(&data, set.family);
    if (set.design & DESIGN_VARIABLES) {
        initStataDesignData(&data, next);
        checkStataDesignData(&data);
        next += DESIGN_VARIABLE_COUNT;
    }
    if (ownVariances) loadErrorVariances(&data, &sim, next);
    initZelSettings(&data, &model, &set, start, bootfile);
    if (set.covType == COV_JACKKNIFE) simexJackknifeInit(&data, &model, &sim);
    makew(&data, &model, nullptr);
    simex(&data, &model, &sim);
    model.disp = 0.0;
    model.dev = 0.0;

    /* the three matrices first, then the four locals */
    storeStataVector(betaname, model.beta, p);
    storeStataMatrix(suuname, sim.Suu, px, px);
    storeStataMatrix(lbetaname, sim.lbeta, nlambda, p);
    setStataResult("_disp", model.disp);
    setStataLocalInt("_iter", model.niter);
    setStataResult("_dev", model.dev);
    setStataLocalInt("_method", sim.method);
    if (sim.forms != nullptr) setStataLocalInts("_forms", sim.forms, p);

    switch (set.covType) {
    case COV_IRLS:
        break;
    case COV_BOOTSTRAP:
        bootstrap(&data, &model, &sim, simexBoot);
        setStataLocalInt("_bfailed", model.bootFailed);
        break;
    case COV_JACKKNIFE:
        simexFinishJackknife(&model, &sim, p);
        break;
    default:
        error(ZEL_ERR_COVARIANCE, ZEL_MSG_COVARIANCE);
    }
    storeStataCovariance(vcename, &model, p);

    errorstatus = model.status;
    freeSimex(&sim);
    freeData(&data);
    freeZel(&model);
    printn();
}

int stata_simex(void)
{
    return zelFrontEnd(simexRoutine);
}
