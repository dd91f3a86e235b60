/* mcsimex_front.cpp -- routine 4: MC-SIMEX, the correction of a GLM for
 * misclassified categorical covariates, with its estimates, the per-level
 * estimates, the misclassification matrices used and a bootstrap
 * covariance handed back to the host.
 */
#include <cmath>
#include <cstdio>

#include "mcsimex.h"
#include "simex.h"
#include "stata.h"
#include "zel.h"

/* "mean" 1: the levels' estimates are summarised by their median. */
enum { SUMMARY_MEDIAN = 1 };

/* hostMatrixInfo fills this many ints; the row and column counts are the
 * last two. */
enum { MATRIX_INFO_SIZE = 4, MATRIX_INFO_ROWS = 2, MATRIX_INFO_COLUMNS = 3 };

/* A misclassified covariate has from 2 to this many categories (the
 * matrix functions are dense K x K). */
enum { MAX_CATEGORIES = 1000 };

/* The design flags routine 4 takes. */
static const int MCSIMEX_DESIGN = DESIGN_VARIABLES | DESIGN_VALIDATION;

/* Element (row, col), 0-based, of host matrix name; a host error ends the
 * routine with its code. */
static double matrixElement(const char *name, int row, int col, const char *what)
{
    double v = 0.0;
    const int rc = hostServices->hostMatrixElement(name, row, col, &v);
    if (rc != 0) error(rc, "Cannot load Stata %s in '%s'", what, name);
    return v;
}

/* The m category counts K_l from row 0 of kname into a new vector, each a
 * whole number from 2 to MAX_CATEGORIES (else error 33). */
static int *loadLevels(const char *kname, int m)
{
    int *levels = ivector(m);
    for (int l = 1; l <= m; l++) {
        const double K = matrixElement(kname, 0, l - 1, "categories");
        if (!(K >= 2.0 && K <= MAX_CATEGORIES) || K != floor(K))
            error(ZEL_ERR_ARGUMENT,
                  "Invalid argument kname=%s: covariate %d has %g categories, not a whole number from 2 to %d.",
                  kname, l, K, static_cast<int>(MAX_CATEGORIES));
        levels[l] = static_cast<int>(K);
    }
    return levels;
}

/* Refuses (error 37) a piname whose size the host reports and which is not
 * rows x cols: the stacked matrices, sum K_l rows of max K_l columns. */
static void checkPiSize(const char *piname, int rows, int cols)
{
    int info[MATRIX_INFO_SIZE] = {0, 0, 0, 0};
    hostServices->hostMatrixInfo(piname, info);
    const int hr = info[MATRIX_INFO_ROWS], hc = info[MATRIX_INFO_COLUMNS];
    if ((hr > 0 || hc > 0) && (hr != rows || hc != cols))
        error(ZEL_ERR_MISCLASSIFICATION,
              "Misclassification matrices in '%s' are %d x %d; %d x %d expected (the K x K matrix of each "
              "covariate below the one before).",
              piname, hr, hc, rows, cols);
}

/* The given matrices from piname: covariate l's Pi_l in the K_l rows after
 * those of the covariates before it, columns 1..K_l; each is checked
 * (entries, column sums) before anything is fitted. */
static void loadPi(const char *piname, McsimexModel *mc)
{
    int row = 0;
    for (int l = 1; l <= mc->ncov; l++) {
        const int K = mc->levels[l];
        for (int r = 1; r <= K; r++)
            for (int c = 1; c <= K; c++) mc->pi[l][r][c] = matrixElement(piname, row + r - 1, c - 1, "Pi");
        if (checkMessage(MSG_DATA)) dmatrixPrint(mc->pi[l], K, K, "Pi");
        McsimexFault fault{};
        const int outcome = mcsimexCheckMatrix(mc->pi[l], K, &fault);
        if (outcome != MCSIMEX_MATRIX_OK) mcsimexRaise(l, outcome, &fault, 0);
        row += K;
    }
}

/* Stores the matrices used into piname, stacked as loadPi reads them,
 * zeros beyond each K_l. */
static void storePi(const char *piname, const McsimexModel *mc, int rows)
{
    const int cols = mc->maxLevels;
    double **out = dmatrix(rows, cols);
    int row = 0;
    for (int l = 1; l <= mc->ncov; l++) {
        const int K = mc->levels[l];
        for (int r = 1; r <= K; r++)
            for (int c = 1; c <= K; c++) out[row + r][c] = mc->pi[l][r][c];
        row += K;
    }
    storeStataMatrix(piname, out, rows, cols);
    dmatrixFree(out);
}

/* Host variables first .. first + count - 1 of every observation into
 * columns col .. col + count - 1 of X, dumped at level 11 under label. */
static void loadColumns(Data *data, int first, int col, int count, const char *label)
{
    for (int j = 0; j < count; j++)
        for (int i = 1; i <= data->nobs; i++) data->X[i][col + j] = hostServices->hostDataValue(first + j, i);
    if (!checkMessage(MSG_DATA)) return;
    double **dump = dmatrix(data->nobs, count);
    for (int i = 1; i <= data->nobs; i++)
        for (int j = 0; j < count; j++) dump[i][j + 1] = data->X[i][col + j];
    dmatrixPrint(dump, data->nobs, count, label);
    dmatrixFree(dump);
}

/* Refuses (error 37) a code in column col of X that is not one of 1..K of
 * covariate l; with only, rows whose column only of X is not 1 (the true
 * codes of the main-study rows) are not looked at. */
static void checkCodes(const Data *data, int col, int K, int l, int only, const char *what)
{
    for (int i = 1; i <= data->nobs; i++) {
        if (only > 0 && data->X[i][only] != 1.0) continue;
        const double code = data->X[i][col];
        if (!(code >= 1.0 && code <= K) || code != floor(code))
            error(ZEL_ERR_MISCLASSIFICATION,
                  "The %s category %g of misclassified covariate %d at observation %d is not one of 1..%d.",
                  what, code, l, i, K);
    }
}

/* The observations: y and Z (variables 1 .. pz + 1), the m observed codes
 * (pz + 2 .. pz + m + 1), the binomial denominators (read for the binomial
 * family only, but the place is always there), with DESIGN_VARIABLES
 * weight, cluster, offset and rweight, with DESIGN_VALIDATION the
 * indicator (0 or 1) and the m true codes.  Each is dumped at level 11
 * before any is checked. */
static void loadObservations(Data *data, const McsimexModel *mc, int family, int design)
{
    const int n = data->nobs;
    const int m = mc->ncov;
    HostDataValueFn value = hostServices->hostDataValue;
    /* y and Z, then the defaults of what only the design variables give
     * (dumped once, by their loader) */
    for (int i = 1; i <= n; i++) data->y[i] = value(1, i);
    if (checkMessage(MSG_DATA)) dvectorPrint(data->y, n, "y");
    for (int j = 1; j <= data->pz; j++)
        for (int i = 1; i <= n; i++) data->Z[i][j] = value(j + 1, i);
    if (checkMessage(MSG_DATA)) dmatrixPrint(data->Z, n, data->pz, "Z");
    for (int i = 1; i <= n; i++) {
        data->weight[i] = data->rweight[i] = data->k[i] = 1.0;
        data->offset[i] = 0.0;
        data->clusters[i] = i;
    }
    int v = data->pz + 2;
    loadColumns(data, v, 1, m, "observed categories");
    v += m;
    if (family == FAMILY_BINOMIAL) {
        for (int i = 1; i <= n; i++) data->k[i] = value(v, i);
        if (checkMessage(MSG_DATA)) dvectorPrint(data->k, n, "binomial[k]");
    }
    v++;
    if (design & DESIGN_VARIABLES) {
        initStataDesignData(data, v);
        v += 4;
    }
    if (design & DESIGN_VALIDATION) {
        loadColumns(data, v, m + 1, 1, "validation");
        loadColumns(data, v + 1, m + 2, m, "true categories");
    }
    for (int l = 1; l <= m; l++) checkCodes(data, l, mc->levels[l], l, 0, "observed");
    if (!(design & DESIGN_VALIDATION)) return;
    for (int i = 1; i <= n; i++) {
        const double flag = data->X[i][m + 1];
        if (flag != 0.0 && flag != 1.0)
            error(ZEL_ERR_MISCLASSIFICATION, "The validation indicator %g at observation %d is neither 0 nor 1.",
                  flag, i);
    }
    for (int l = 1; l <= m; l++) checkCodes(data, m + 1 + l, mc->levels[l], l, m + 1, "true");
}

/* The variables the layout reads, for the size checks before anything is
 * loaded. */
static long variablesRead(int pz, int m, int design)
{
    long v = 1L + pz + m + 1;
    if (design & DESIGN_VARIABLES) v += 4;
    if (design & DESIGN_VALIDATION) v += 1 + m;
    return v;
}

/* The routine itself, run in the front-end frame.
 *
 * Arguments, in order: debug, family, famarg, link, lnkarg, eps, iter,
 * scale, covType, brep, boottrim, seed, nvars (p, the intercept included),
 * nobs, betaname, vcename, bootfile, intercept, mean, method, reps,
 * lambdaname, nleps, nlreps, lbetaname, btol, design, nmc (m), kname (1 x m:
 * each covariate's number of categories K_l) and piname (sum K_l x max K_l:
 * the matrices Pi_l stacked, Pi_l[j][c] = P(observed j | true c), read
 * unless DESIGN_VALIDATION, written with the matrices used).  p =
 * intercept + pz + sum (K_l - 1).
 * Host variables: see loadObservations.
 * Results, in order: the estimates into betaname (1 x p), the level
 * estimates into lbetaname (nlambda x p), the matrices used into piname,
 * the locals "_disp", "_iter", "_dev", "_method" (and "_forms" with
 * SIMEX_RATIONAL_EACH), then the covariance of covType (0: the last GLM
 * fit's, 1: bootstrap, which also sets "_bfailed", 10: the jackknife
 * variance, which also sets "_jkmethod" and "_jkdefinite") into vcename.
 *
 * Refused before anything is stored: the settings routine 2 refuses, a
 * design flag other than DESIGN_VARIABLES and DESIGN_VALIDATION, an nmc
 * below 1 or category counts outside 2..MAX_CATEGORIES (33); a piname of
 * the wrong size, a given matrix with an entry outside [0, 1], a column
 * that does not sum to 1, a zero or negative eigenvalue or a power of the
 * grid that is no misclassification matrix, a code outside 1..K_l, a
 * validation indicator other than 0 and 1, a true category without
 * validation rows (37). */
static void mcsimexRoutine(void)
{
    ZelSettings set;
    int nvars, nobs, intercept, mean, method, reps, nlreps, nmc;
    double nleps;
    char betaname[ARGUMENT_BUFFER], vcename[ARGUMENT_BUFFER], bootfile[BOOTFILE_BUFFER];
    char lambdaname[ARGUMENT_BUFFER], lbetaname[ARGUMENT_BUFFER], kname[ARGUMENT_BUFFER];
    char piname[ARGUMENT_BUFFER];

    if (readZelSettings(&set) || LdStataInt("nvars", &nvars) || LdStataInt("nobs", &nobs) ||
        LdStataString("betaname", betaname) || LdStataString("vcename", vcename) ||
        LdStataString("bootfile", bootfile, sizeof bootfile) ||
        LdStataInt("intercept", &intercept) || LdStataInt("mean", &mean) ||
        LdStataInt("method", &method) || LdStataInt("reps", &reps) ||
        LdStataString("lambdaname", lambdaname) || LdStataDouble("nleps", &nleps) ||
        LdStataInt("nlreps", &nlreps) || LdStataString("lbetaname", lbetaname) ||
        readCoefficientTolerance(&set) || LdStataInt("nmc", &nmc) ||
        LdStataString("kname", kname) || LdStataString("piname", piname))
        return;

    checkZelSettings(&set, intercept);
    checkDesign(&set, MCSIMEX_DESIGN);
    if (mean != SIMEX_SUMMARY_MEAN && mean != SUMMARY_MEDIAN)
        invalidArgument("mean", mean, "must be 0 (mean) or 1 (median)");
    checkCount("nlreps", nlreps);
    if (std::isnan(nleps)) error(ZEL_ERR_ARGUMENT, "Invalid argument nleps=%g: not a number.", nleps);
    if (nmc < 1) invalidArgument("nmc", nmc, "MC-SIMEX needs at least one misclassified covariate");
    checkElements("nmc", nmc, nmc, 1, "category counts");
    if (set.covType != COV_IRLS && set.covType != COV_BOOTSTRAP && set.covType != COV_JACKKNIFE)
        error(ZEL_ERR_COVARIANCE, ZEL_MSG_COVARIANCE);
    simexCheckJackknife(set.covType, reps, mean);

    int *levels = loadLevels(kname, nmc);
    long indicators = 0, piRows = 0;
    int piCols = 0;
    for (int l = 1; l <= nmc; l++) {
        indicators += levels[l] - 1;
        piRows += levels[l];
        if (levels[l] > piCols) piCols = levels[l];
    }
    if (indicators > nvars)
        invalidArgument("nvars", nvars, "fewer parameters than the %ld category indicators", indicators);
    const int p = nvars;
    const int pz = errorFreeCovariates(nvars, static_cast<int>(indicators), intercept);
    checkElements("nmc", nmc, piRows, piCols, "misclassification matrix elements");
    const int validation = (set.design & DESIGN_VALIDATION) != 0;
    checkZelSizes(&set, nobs, "nvars", nvars, variablesRead(pz, nmc, set.design), p);
    checkElements("reps", reps, p, reps, "estimates of one level");
    checkPiSize(piname, static_cast<int>(piRows), piCols);

    int nlambda = 0;
    double *lambda = simexLoadLambda(lambdaname, p, &nlambda);
    simexCheckSettings(lambda, nlambda, reps, nmc);
    double *start = initStataBeta(betaname, p);
    sunif(set.seed);

    Data data;
    ZelModel model;
    McsimexModel mc;
    mcsimexInit(&data, &mc, nobs, p, intercept, pz, nmc, levels, validation, mean, method, reps,
                lambda, nlambda, nleps, nlreps);
    if (!validation) loadPi(piname, &mc);
    loadObservations(&data, &mc, set.family, set.design);
    initZelSettings(&data, &model, &set, start, bootfile);
    if (set.covType == COV_JACKKNIFE) mcsimexJackknifeInit(&data, &model, &mc);
    makew(&data, &model, nullptr);
    mcsimex(&data, &model, &mc);
    model.disp = 0.0;
    model.dev = 0.0;

    storeStataVector(betaname, model.beta, p);
    storeStataMatrix(lbetaname, mc.sim.lbeta, nlambda, p);
    storePi(piname, &mc, static_cast<int>(piRows));
    setStataResult("_disp", model.disp);
    setStataLocalInt("_iter", model.niter);
    setStataResult("_dev", model.dev);
    setStataLocalInt("_method", mc.sim.method);
    if (mc.sim.forms != nullptr) setStataLocalInts("_forms", mc.sim.forms, p);

    if (set.covType == COV_BOOTSTRAP) {
        bootstrap(&data, &model, &mc, mcsimexBoot);
        setStataLocalInt("_bfailed", model.bootFailed);
    }
    if (set.covType == COV_JACKKNIFE) simexFinishJackknife(&model, &mc.sim, p);
    storeStataCovariance(vcename, &model, p);

    errorstatus = model.status;
    mcsimexFree(&mc);
    freeData(&data);
    freeZel(&model);
    printn();
}

int stata_mcsimex(void)
{
    return zelFrontEnd(mcsimexRoutine);
}
