/* ivar_front.cpp -- routine 3: a GLM whose error-prone covariates are
 * replaced by their first-stage fitted values given the instruments, with
 * the estimates, a covariance that accounts for the first stage (or not)
 * and the summary values handed back to the host.
 */

#include "ivar.h"
#include "stata.h"

/* The routine itself, run in the front-end frame.
 *
 * Arguments, in order: debug, family, famarg, link, lnkarg, eps, iter,
 * scale, covType, brep, boottrim, seed, px, pz, pt, nobs, betaname,
 * vcename, bootfile, intercept and, when given, btol and design
 * (DESIGN_CLUSTER_BOOT: the bootstrap resamples the clusters).  The data set holds y, the pz columns of Z,
 * the px of X and the pt instruments T, then weight, cluster, offset,
 * binomial denominator (family 2) and rweight.  p = pz + px, plus 1 with
 * an intercept.  Fewer instruments than error-prone covariates is error
 * 1234 once the data are loaded.
 * Results: the estimates into betaname (row 0), the locals "_disp",
 * "_iter" and "_dev", then the covariance chosen by covType into vcename
 * (code 4 also sets "_mtdisp", the bootstrap "_bfailed", the replications
 * drawn again after a failed fit); an unknown code is error 28 after the
 * estimates and locals are stored.
 *
 * Refused before anything is loaded: unknown family and link codes (errors
 * 31, 32), an intercept other than 0 or 1, an eps that is not a number,
 * negative counts and sizes beyond the data set or an array's reach, the
 * stacked covariance's included (33). */
static void ivarRoutine(void)
{
    ZelSettings set;
    int px, pz, pt, nobs, intercept;
    char betaname[ARGUMENT_BUFFER], vcename[ARGUMENT_BUFFER], bootfile[BOOTFILE_BUFFER];

    if (readZelSettings(&set) || LdStataInt("px", &px) || LdStataInt("pz", &pz) || LdStataInt("pt", &pt) ||
        LdStataInt("nobs", &nobs) || LdStataString("betaname", betaname) ||
        LdStataString("vcename", vcename) || LdStataString("bootfile", bootfile, sizeof bootfile) ||
        LdStataInt("intercept", &intercept) || readCoefficientTolerance(&set))
        return;

    checkZelSettings(&set, intercept);
    checkDesign(&set, DESIGN_CLUSTER_BOOT);
    checkCount("px", px);
    checkCount("pz", pz);
    checkCount("pt", pt);
    /* y, Z, X and T; the first stage has q = 1 + pz + pt coefficients per
     * covariate, the stacked system h = p + px q parameters */
    const long variables = 1L + pz + px + pt;
    const long wide = static_cast<long>(px) + pz + intercept;
    /* too many variables is blamed on the largest of the three counts */
    const char *largest = "px";
    int most = px;
    if (pz > most) {
        largest = "pz";
        most = pz;
    }
    if (pt > most) {
        largest = "pt";
        most = pt;
    }
    checkZelSizes(&set, nobs, largest, most, variables, wide);
    const long q = 1L + pz + pt;
    const long h = wide + px * q;
    checkElements("nobs", nobs, nobs, q + 1, "first-stage values");
    checkElements("pt", pt, q + 1, q + 1, "first-stage cross products");
    checkElements("px", px, h, h, "elements of the stacked covariance");

    sunif(set.seed);
    const int p = static_cast<int>(wide);
    double *start = initStataBeta(betaname, p);

    Data data;
    ZelModel model;
    IvarModel iv;
    initIvar(&data, &iv, set.family, nobs, p, intercept, pz, px, pt);
    initStataZELData(&data, set.family);
    if (pt < px) error(ZEL_ERR_FEW_PREDICTORS, "To few predictor variables.");
    initZelSettings(&data, &model, &set, start, bootfile);

    ivar(&data, &model, &iv);
    makew(&data, &model, iv.EX);
    zel(&data, &model);
    zelVariance(&data, &model, iv.EX);

    storeStataEstimates(betaname, &model, p);

    switch (set.covType) {
    case COV_IRLS:
        break;
    case COV_BOOTSTRAP:
        bootstrap(&data, &model, &iv, ivarBoot);
        setStataLocalInt("_bfailed", model.bootFailed);
        break;
    case COV_SANDWICH:
        ivarVarSW(&data, &model, &iv);
        break;
    case COV_MURPHY_TOPEL:
        ivarVarMT(&data, &model, &iv);
        break;
    default:
        error(ZEL_ERR_COVARIANCE, ZEL_MSG_COVARIANCE);
    }
    storeStataCovariance(vcename, &model, p);

    errorstatus = model.status;
    freeData(&data);
    freeZel(&model);
    freeIvar(&iv);
    printn();
}

int stata_ivar(void)
{
    return zelFrontEnd(ivarRoutine);
}
