/* zel_front.cpp -- routine 0: one GLM fit on the host's data, with its
 * estimates, covariance matrix and summary values handed back to the host.
 */
#include <cstdio>
#include <cstring>

#include "stata.h"
#include "zel.h"

/* Covariance codes of the GLM routine. */
enum {
    COV_IRLS = 0,       /* (X'WX)^-1 of the last update */
    COV_EIM = 2,        /* inverse expected information */
    COV_OIM = 5,        /* inverse observed information */
    COV_SANDWICH_OIM = 6,
    COV_SANDWICH_EIM = 7
};

/* The bootstrap file name arrives behind one leading character and is held
 * in this many bytes (a longer name is cut). */
enum { BOOTFILE_BUFFER = 200 };

/* Formats a number for a host local; wide enough for any "%f" of a double. */
enum { LOCAL_BUFFER = 400 };

static void setLocalDouble(const char *name, double value)
{
    char text[LOCAL_BUFFER];
    snprintf(text, sizeof text, "%f", value);
    _stata_->hostSetLocal(name, text);
}

static void setLocalInt(const char *name, int value)
{
    char text[LOCAL_BUFFER];
    snprintf(text, sizeof text, "%d", value);
    _stata_->hostSetLocal(name, text);
}

/* Reads p starting values from row 0 of the host matrix name into a new
 * vector; a host error ends the routine with the host's code. */
static double *loadStart(const char *name, int p)
{
    double *start = dvector(p);
    for (int j = 1; j <= p; j++) {
        const int rc = _stata_->hostMatrixElement(name, 0, j - 1, &start[j]);
        if (rc != 0) error(rc, "Cannot load Stata beta in '%s'", name);
    }
    if (checkMessage(MSG_DATA)) dvectorPrint(start, p, "starting beta");
    return start;
}

/* The routine itself, run in the front-end frame.
 *
 * Arguments, in order: debug, family, famarg, link, lnkarg, eps, iter,
 * scale, covType, brep, boottrim, seed, nvars, nobs, betaname, vcename,
 * bootfile, intercept.  The data set holds y, the nvars - 1 covariates,
 * then weight, cluster, offset, binomial denominator (family 2) and rweight.
 * Results: the estimates into betaname (row 0), the locals "_disp", "_iter"
 * and "_dev", then the covariance chosen by covType into vcename. */
static void zelRoutine(void)
{
    int family, link, iter, scale, covType, brep, seed, nvars, nobs, intercept;
    double famarg, lnkarg, eps, boottrim;
    char betaname[ARGUMENT_BUFFER], vcename[ARGUMENT_BUFFER], bootfile[BOOTFILE_BUFFER];

    if (readDebugArgument() || LdStataInt("family", &family) || LdStataDouble("famarg", &famarg) ||
        LdStataInt("link", &link) || LdStataDouble("lnkarg", &lnkarg) ||
        LdStataDouble("eps", &eps) || LdStataInt("iter", &iter) || LdStataInt("scale", &scale) ||
        LdStataInt("covType", &covType) || LdStataInt("brep", &brep) ||
        LdStataDouble("boottrim", &boottrim) || LdStataInt("seed", &seed) ||
        LdStataInt("nvars", &nvars) || LdStataInt("nobs", &nobs) ||
        LdStataString("betaname", betaname) || LdStataString("vcename", vcename) ||
        LdStataString("bootfile", bootfile, sizeof bootfile) || LdStataInt("intercept", &intercept))
        return;

    sunif(seed);
    const int pz = nvars - 1;
    const int p = intercept == 1 ? nvars : nvars - 1;
    double *start = loadStart(betaname, p);

    Data data;
    ZelModel model;
    initZel0(&data, family, nobs, p, intercept, pz, 0);
    initStataZELData(&data, family);
    const char *bootname = bootfile[0] != '\0' ? bootfile + 1 : bootfile;
    initZel(&data, &model, 0, family, link, famarg, lnkarg, eps, iter, 1, start, covType, brep,
            boottrim, bootname, scale);
    makew(&data, &model, nullptr);
    zel(&data, &model);
    zelVariance(&data, &model, data.X);

    _stata_->hostStoreMatrix(betaname, 0, &model.beta[1], p, 0, 0, 0, p - 1);
    setLocalDouble("_disp", model.disp);
    setLocalInt("_iter", model.niter);
    setLocalDouble("_dev", model.dev);

    switch (covType) {
    case COV_IRLS:
        break;
    case COV_BOOTSTRAP:
        bootstrap(&data, &model, nullptr, zelBoot);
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
    matrix_sym(model.cov, p);
    _stata_->hostStoreMatrix(vcename, 0, &model.cov[1][1], p, 0, p - 1, 0, p - 1);

    errorstatus = model.status;
    freeData(&data);
    freeZel(&model);
    printn();
}

int stata_zel(void)
{
    return zelFrontEnd(zelRoutine);
}
