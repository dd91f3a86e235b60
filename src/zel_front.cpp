/* zel_front.cpp -- routine 0: one GLM fit on the host's data, with its
 * estimates, covariance matrix and summary values handed back to the host.
 */
#include <cstring>

#include "stata.h"
#include "zel.h"

/* The routine itself, run in the front-end frame.
 *
 * Arguments, in order: debug, family, famarg, link, lnkarg, eps, iter,
 * scale, covType, brep, boottrim, seed, nvars, nobs, betaname, vcename,
 * bootfile, intercept and, when given, btol and design (DESIGN_CLUSTER_BOOT:
 * the bootstrap resamples the clusters).  The data set holds y, the nvars - 1 covariates,
 * then weight, cluster, offset, binomial denominator (family 2) and rweight.
 * Results: the estimates into betaname (row 0), the locals "_disp", "_iter"
 * and "_dev", then the covariance chosen by covType into vcename (the
 * bootstrap also sets "_bfailed", the replications drawn again after a
 * failed fit).  A fit that reaches the iteration limit without converging
 * hands back the same at its last iterate and ends with status 4 (with a
 * bootstrap it ends with error 4 and hands back nothing).
 *
 * Refused before anything is loaded: unknown family and link codes (errors
 * 31, 32), an intercept other than 0 or 1, an eps that is not a number,
 * nvars below 1 and sizes beyond the data set or an array's reach (33). */
static void zelRoutine(void)
{
    ZelSettings set;
    int nvars, nobs, intercept;
    char betaname[ARGUMENT_BUFFER], vcename[ARGUMENT_BUFFER], bootfile[BOOTFILE_BUFFER];

    if (readZelSettings(&set) || LdStataInt("nvars", &nvars) || LdStataInt("nobs", &nobs) ||
        LdStataString("betaname", betaname) || LdStataString("vcename", vcename) ||
        LdStataString("bootfile", bootfile, sizeof bootfile) || LdStataInt("intercept", &intercept) ||
        readCoefficientTolerance(&set))
        return;

    checkZelSettings(&set, intercept);
    checkDesign(&set, DESIGN_CLUSTER_BOOT);
    if (nvars < 1) invalidArgument("nvars", nvars, "the model needs the response (nvars >= 1)");
    const int pz = nvars - 1;
    const int p = intercept == 1 ? nvars : nvars - 1;
    checkZelSizes(&set, nobs, "nvars", nvars, nvars, p);

    sunif(set.seed);
    double *start = initStataBeta(betaname, p);

    Data data;
    ZelModel model;
    /* The covariates go straight into the design unless something needs
     * them apart from it: the bootstrap's resampling reads Z, and level 11
     * dumps Z. */
    const bool direct = set.covType != COV_BOOTSTRAP && !checkMessage(MSG_DATA);
    if (direct)
        initZel0Direct(&data, set.family, nobs, p, intercept, pz);
    else
        initZel0(&data, set.family, nobs, p, intercept, pz, 0);
    initStataZELData(&data, set.family);
    initZelSettings(&data, &model, &set, start, bootfile);
    if (direct) initStataZELDesign(&data, model.design);
    makew(&data, &model, nullptr);
    /* a fit that stops at the iteration limit hands back what it reached,
     * its covariance included, and the routine ends with status 4; a
     * bootstrap has no estimate to resample around then, and the routine
     * ends at once */
    model.keepUnconverged = set.covType != COV_BOOTSTRAP;
    zel(&data, &model);
    const bool unconverged = model.status == ZEL_ERR_NO_CONVERGENCE;
    /* a scaled fit standardized the design in place; the passes after it
     * read the covariates as they are, so the host's values come back */
    if (direct && model.scale) initStataZELDesign(&data, model.design);
    zelVariance(&data, &model, data.X);

    storeStataEstimates(betaname, &model, p);

    switch (set.covType) {
    case COV_IRLS:
        break;
    case COV_BOOTSTRAP:
        bootstrap(&data, &model, nullptr, zelBoot);
        setStataLocalInt("_bfailed", model.bootFailed);
        break;
    case COV_EIM:
        zelHessianEIM(&data, &model, data.X);
        break;
    case COV_OIM:
        zelHessianOIM(&data, &model, data.X);
        break;
    case COV_SANDWICH_OIM:
        zelHessianOIM(&data, &model, data.X);
        zelSandwich(&data, &model, data.X);
        break;
    case COV_SANDWICH_EIM:
        zelHessianEIM(&data, &model, data.X);
        zelSandwich(&data, &model, data.X);
        break;
    default:
        error(ZEL_ERR_COVARIANCE, ZEL_MSG_COVARIANCE);
    }
    storeStataCovariance(vcename, &model, p);

    errorstatus = unconverged ? ZEL_ERR_NO_CONVERGENCE : model.status;
    freeData(&data);
    freeZel(&model);
    printn();
}

int stata_zel(void)
{
    return zelFrontEnd(zelRoutine);
}
