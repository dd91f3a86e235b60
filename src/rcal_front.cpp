/* rcal_front.cpp -- routine 1: regression calibration on the host's data,
 * with the estimates, the calibration moments, the summary values and the
 * covariance chosen by the command handed back to the host.
 */

#include "rcal.h"
#include "rcalval.h"
#include "stata.h"
#include "zel.h"

/* The routine itself, run in the front-end frame.
 *
 * Arguments, in order: debug, family, famarg, link, lnkarg, eps, iter,
 * scale, covType, brep, boottrim, seed, nvars (p, the intercept included),
 * nobs, betaname, vcename, bootfile, intercept, suuname, uutype, uuignore,
 * sxxname, sxzname, szzname, px, nw, wname and, when given, btol and
 * design (a validation or external design goes on in rcalval.cpp from
 * there).  The
 * data set holds y, the pz = nvars - px - intercept error-free covariates, then the replicate
 * variables.  Results: the estimates into betaname, Suu into suuname, the
 * moments into sxxname (and sxzname, szzname when pz > 0), the locals
 * "_disp", "_iter", "_dev" and "_nu", then the covariance chosen by covType
 * into vcename (the bootstrap also sets "_bfailed", the replications drawn
 * again after a failed fit).
 *
 * Refused before anything is loaded: unknown family and link codes (errors
 * 31, 32); an intercept other than 0 or 1, an eps that is not a number,
 * negative counts, fewer parameters than px + intercept and sizes beyond
 * the data set or an array's reach (33); the calibration sandwich (codes
 * 8, 9) without an intercept, whose calibration order needs one (error
 * 28); and no error-prone covariate (error 1234). */
static void rcalRoutine(void)
{
    ZelSettings set;
    int nvars, nobs, intercept;
    int uutype, uuignore, px, nw;
    char betaname[ARGUMENT_BUFFER], vcename[ARGUMENT_BUFFER], bootfile[BOOTFILE_BUFFER];
    char suuname[ARGUMENT_BUFFER], sxxname[ARGUMENT_BUFFER], sxzname[ARGUMENT_BUFFER];
    char szzname[ARGUMENT_BUFFER], wname[ARGUMENT_BUFFER];

    if (readZelSettings(&set) || LdStataInt("nvars", &nvars) || LdStataInt("nobs", &nobs) ||
        LdStataString("betaname", betaname) || LdStataString("vcename", vcename) ||
        LdStataString("bootfile", bootfile, sizeof bootfile) ||
        LdStataInt("intercept", &intercept) || LdStataString("suuname", suuname) ||
        LdStataInt("uutype", &uutype) || LdStataInt("uuignore", &uuignore) ||
        LdStataString("sxxname", sxxname) || LdStataString("sxzname", sxzname) ||
        LdStataString("szzname", szzname) || LdStataInt("px", &px) || LdStataInt("nw", &nw) ||
        LdStataString("wname", wname) || readCoefficientTolerance(&set))
        return;

    checkZelSettings(&set, intercept);
    checkDesign(&set, RCALVAL_DESIGNS);
    if (set.design != 0) {
        const RcalvalArguments a{nvars, nobs, intercept, px, nw, betaname, vcename, bootfile, wname};
        rcalvalRoutine(&set, &a);
        return;
    }
    checkCount("nw", nw);
    const int pz = errorFreeCovariates(nvars, px, intercept);
    const int p = nvars;
    const bool sandwich = set.covType == RCAL_COV_MODEL_MEAT || set.covType == RCAL_COV_EMPIRICAL;
    if (sandwich && intercept != 1) error(ZEL_ERR_COVARIANCE, ZEL_MSG_COVARIANCE);
    if (px < 1) error(ZEL_ERR_FEW_PREDICTORS, "To few predictor variables.");
    /* y, the pz error-free covariates and at least one replicate variable
     * of each error-prone covariate */
    checkZelSizes(&set, nobs, "nvars", nvars, 1L + pz + px, p);

    double *start = initStataBeta(betaname, p);
    sunif(set.seed);
    double **hostSuu = nullptr;
    initStataSuu(suuname, px, uutype, &hostSuu);

    Data data;
    ZelModel model;
    RcalModel cal;
    initRcal(&data, &cal, set.family, nobs, nw, p, intercept, pz, px, uutype, uuignore, hostSuu);
    initStataZELData(&data, set.family);
    initStataWData(&data, wname);
    initZelSettings(&data, &model, &set, start, bootfile);

    rcal(&data, &model, &cal);
    makew(&data, &model, cal.EX);
    zel(&data, &model);
    zelVariance(&data, &model, cal.EX);

    /* every matrix first, then the four locals */
    storeStataVector(betaname, model.beta, p);
    storeStataMatrix(suuname, cal.Suu, px, px);
    storeStataMatrix(sxxname, cal.sxx, px, px);
    if (pz > 0) {
        storeStataMatrix(sxzname, cal.sxz, px, pz);
        storeStataMatrix(szzname, cal.szz, pz, pz);
    }
    setStataResult("_disp", model.disp);
    setStataLocalInt("_iter", model.niter);
    setStataResult("_dev", model.dev);
    setStataResult("_nu", cal.nu);

    switch (set.covType) {
    case COV_IRLS:
        break;
    case COV_BOOTSTRAP:
        bootstrap(&data, &model, &cal, rcalBoot);
        setStataLocalInt("_bfailed", model.bootFailed);
        break;
    case COV_EIM:
        zelUnscaleEIM(&data, &model);
        break;
    case RCAL_COV_MODEL_MEAT:
    case RCAL_COV_EMPIRICAL:
        zelUnscaleEIM(&data, &model);
        rcalVar(set.covType, &data, &model, &cal);
        break;
    default:
        error(ZEL_ERR_COVARIANCE, ZEL_MSG_COVARIANCE);
    }
    storeStataCovariance(vcename, &model, p);

    errorstatus = model.status;
    freeRcal(&cal);
    freeData(&data);
    freeZel(&model);
    printn();
}

int stata_rcal(void)
{
    return zelFrontEnd(rcalRoutine);
}
