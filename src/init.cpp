/* init.cpp -- builders and releasers of the observation and GLM records.
 *
 * Every array of a record comes from the tracked allocator, so a record
 * that an error leaves half-built is still released by the front end.
 */
#include "zel.h"

/* The common first step of every routine's observation record: the counts,
 * no response, replicates or covariate matrices yet, and the per-observation
 * vectors offset, weight, rweight, k (doubles) and clusters (ints), in that
 * order.  family is not used. */
void initData(Data *data, int kind, int /*family*/, int nobs, int nw, int p, int intercept,
              int pz, int px, int pt)
{
    note(MSG_ALLOC, "initData()");
    *data = Data{};
    data->kind = kind;
    data->nobs = nobs;
    data->nw = nw;
    data->p = p;
    data->intercept = intercept;
    data->pz = pz;
    data->px = px;
    data->pt = pt;
    data->offset = dvector(nobs);
    data->weight = dvector(nobs);
    data->rweight = dvector(nobs);
    data->k = dvector(nobs);
    data->clusters = ivector(nobs);
    note(MSG_ALLOC, "initData() - end");
}

/* The GLM routine's observation record: initData for kind 0, then the
 * response (n), Z (n x pz) and X (n x px; none when px is 0). */
void initZel0(Data *data, int family, int nobs, int p, int intercept, int pz, int px)
{
    note(MSG_ALLOC, "initZel0()");
    initData(data, KIND_GLM, family, nobs, 0, p, intercept, pz, px, 0);
    data->y = dvector(nobs);
    data->Z = dmatrix(nobs, pz);
    data->X = dmatrix(nobs, px);
}

/* initZel0 without Z: the covariates are to be read straight into the
 * design (initStataZELDesign), which then holds the only copy of them. */
void initZel0Direct(Data *data, int family, int nobs, int p, int intercept, int pz)
{
    note(MSG_ALLOC, "initZel0()");
    initData(data, KIND_GLM, family, nobs, 0, p, intercept, pz, 0, 0);
    data->zInDesign = 1;
    data->y = dvector(nobs);
}

/* Releases every array of an observation record; none are skipped. */
void freeData(Data *data)
{
    note(MSG_ALLOC, "freeData()");
    dnvectorFree(5, data->y, data->offset, data->weight, data->rweight, data->k);
    dnmatrixFree(5, data->X, data->Z, data->T, data->W, data->Xtrue);
    ivectorFree(data->clusters);
    imatrixFree(data->nrep);
    data->y = data->offset = data->weight = data->rweight = data->k = nullptr;
    data->X = data->Z = data->T = data->W = data->Xtrue = nullptr;
    data->strata = nullptr;
    data->clusters = nullptr;
    data->nrep = nullptr;
}

/* Builds the GLM record for the observations of data (their count, number
 * of parameters and offsets).
 *
 * start is handed over (the record owns it from now on); bootfile is only
 * referred to, and only for the bootstrap (covType 1) when it is not empty,
 * which is also the only case with room for the replications' estimates.
 * Scaling is switched off, with a level-3 note, when an offset is not 0 or
 * when the model has no intercept: the back-transformation of the estimates
 * needs neither an offset nor a missing intercept. */
void initZel(Data *data, ZelModel *model, int status, int family, int link, double famarg,
             double lnkarg, double eps, int iter, int haveStart, double *start, int covType,
             int brep, double boottrim, const char *bootfile, int scale)
{
    const int n = data->nobs;
    const int p = data->p;
    note(MSG_ALLOC, "initzel()");
    *model = ZelModel{};
    model->abortOnError = 1;
    model->keepUnconverged = 0;
    model->status = status;
    model->family = family;
    model->link = link;
    model->famarg = famarg;
    model->lnkarg = lnkarg;
    model->eps = eps;
    model->iter = iter;
    model->haveStart = haveStart;
    model->start = start;
    model->covType = covType;

    model->beta = dvector(p);
    model->cov = dmatrix(p, p);
    /* d2mu and dvar are made by zelInformation, for the trace only */
    dnvector(4, n, &model->eta, &model->mu, &model->dmu, &model->var);
    model->bootstrapping = 0;

    if (covType == COV_BOOTSTRAP) {
        model->brep = brep;
        model->boottrim = boottrim;
        model->bootfile = bootfile != nullptr && bootfile[0] != '\0' ? bootfile : nullptr;
        /* a count below 1 leaves no room; the bootstrap refuses it */
        model->bootBeta = brep > 0 ? dmatrix(brep, p) : nullptr;
    }

    model->scale = scale;
    if (model->scale) {
        for (int i = 1; i <= n; i++)
            if (data->offset[i] != 0.0) {
                model->scale = 0;
                note(MSG_SUMMARY, "Scaling is not supported with offsets. Scaling turned off.");
                break;
            }
    }
    if (model->scale && data->intercept != 1) {
        model->scale = 0;
        note(MSG_SUMMARY, "Scaling is not supported without an intercept. Scaling turned off.");
    }
    if (model->scale) {
        model->scaleMean = dvector(p);
        model->scaleSigma = dvector(p);
        model->scaleZ = 1;
    }

    model->design = dmatrix(p, n);
    model->XtWz = dvector(p);
    passWorkspace(model, n, p);
}

void initZelSettings(Data *data, ZelModel *model, const ZelSettings *s, double *start,
                     const char *bootfile)
{
    const char *name = bootfile[0] != '\0' ? bootfile + 1 : bootfile;
    initZel(data, model, 0, s->family, s->link, s->famarg, s->lnkarg, s->eps, s->iter, 1, start,
            s->covType, s->brep, s->boottrim, name, s->scale);
    model->bootClusters = s->covType == COV_BOOTSTRAP && (s->design & DESIGN_CLUSTER_BOOT) != 0;
    if (s->btol > 0.0) {
        model->btol = s->btol;
        model->betaLast = dvector(data->p);
    }
}

/* Releases every array of a GLM record, the starting values included. */
void freeZel(ZelModel *model)
{
    note(MSG_ALLOC, "freeZel()");
    dnvectorFree(14, model->start, model->beta, model->betaLast, model->eta, model->mu, model->dmu, model->d2mu,
                 model->var, model->dvar, model->scaleMean, model->scaleSigma, model->XtWz,
                 model->passSums, model->passScratch);
    freeMemory(model->passRows);
    dnmatrixFree(3, model->cov, model->bootBeta, model->design);
    *model = ZelModel{};
}

/* ------------------------------------------------------------------------ */
/* Instrumental variables (routine 3) */

#include "ivar.h"

/* The records of routine 3: initData for kind 3, then the response (n),
 * Z (n x pz), X (n x px) and T (n x pt) of data; and the first-stage record
 * with q = 1 + pz + pt coefficients per covariate (the first stage always
 * has its constant, so its blocks line up with theta and V2 whatever the
 * intercept) and h = p + px q stacked parameters.  family is not used. */
void initIvar(Data *data, IvarModel *iv, int family, int nobs, int p, int intercept, int pz,
              int px, int pt)
{
    note(MSG_ALLOC, "initIvar()");
    initData(data, KIND_IVAR, family, nobs, 0, p, intercept, pz, px, pt);
    data->y = dvector(nobs);
    data->Z = dmatrix(nobs, pz);
    data->X = dmatrix(nobs, px);
    data->T = dmatrix(nobs, pt);

    const int m = pz + pt + 2;
    const int q = m - 1;
    const long h = p + static_cast<long>(px) * q;
    const long nt = static_cast<long>(px) * q;
    *iv = IvarModel{};
    iv->EX = dmatrix(nobs, px);
    iv->W = dmatrix(nobs, m);
    iv->WtW = dmatrix(m, m);
    iv->ncoef = q;
    dnmatrix(3, h, h, &iv->A, &iv->B, &iv->Vs);
    iv->ntheta = px * q;
    iv->theta = dvector(nt);
    iv->regvar = dvector(px);
    iv->V1 = dmatrix(p, p);
    iv->V2 = dmatrix(nt, nt);
    dnmatrix(2, p, nt, &iv->C, &iv->R);
    iv->Vmt = dmatrix(p, p);
}

/* Releases every array of the first-stage record. */
void freeIvar(IvarModel *iv)
{
    note(MSG_ALLOC, "freeIvar()");
    dnvectorFree(2, iv->theta, iv->regvar);
    dnmatrixFree(11, iv->EX, iv->W, iv->WtW, iv->A, iv->B, iv->Vs, iv->V1, iv->V2, iv->C, iv->R,
                 iv->Vmt);
    *iv = IvarModel{};
}

/* ------------------------------------------------------------------------ */
/* SIMEX records */

#include "simex.h"

/* Builds the observation record of routine 2 and the SIMEX record.
 *
 * data: the initData step with kind 2, then y (n), Z (n x pz), X (n x px)
 * and nrep (int, n x px); W is left to the replicate loader.  sim: Suu is
 * handed over (the record owns it) when uutype is 0, otherwise a new
 * px x px matrix; lambda (nlambda) is handed over too.  repbeta (p x reps)
 * exists for the median summary (mean not 0, which includes values other
 * than 0 and 1) and for the bootstrap (covType 1), else it is none.  The
 * work arrays: zbuf (n when px is 1, else px), V (px x px), D (px),
 * sdfac (n), sumbeta, savedStart, naive (p), lbeta (nlambda x p), xdesign
 * (nlambda x 4), xcross (4 x 4); with the extrapolant SIMEX_RATIONAL_EACH
 * also forms (p).  family is not used. */
void initSimex(Data *data, SimexModel *sim, int family, int covType, int nobs, int nw, int p,
               int intercept, int pz, int px, int uutype, double **Suu, int mean, int method,
               int reps, double *lambda, int nlambda, double nleps, int nlreps)
{
    note(MSG_ALLOC, "initSimex()");
    initData(data, KIND_SIMEX, family, nobs, nw, p, intercept, pz, px, 0);
    data->y = dvector(nobs);
    data->Z = dmatrix(nobs, pz);
    data->X = dmatrix(nobs, px);
    data->nrep = imatrix(nobs, px);

    *sim = SimexModel{};
    sim->uutype = uutype;
    sim->Suu = uutype != 0 ? dmatrix(px, px) : Suu;
    sim->mean = mean;
    sim->repbeta = covType == COV_BOOTSTRAP || mean != SIMEX_SUMMARY_MEAN ? dmatrix(p, reps) : nullptr;
    sim->method = method;
    sim->reps = reps;
    sim->nlambda = nlambda;
    sim->nleps = nleps;
    sim->nlreps = nlreps;
    sim->lambda = lambda;

    sim->zbuf = dvector(px == 1 ? nobs : px);
    sim->V = dmatrix(px, px);
    sim->D = dvector(px);
    sim->sdfac = dvector(nobs);
    sim->sumbeta = dvector(p);
    sim->lbeta = dmatrix(nlambda, p);
    sim->savedStart = dvector(p);
    sim->naive = dvector(p);
    sim->xdesign = dmatrix(nlambda, 4);
    sim->xcross = dmatrix(4, 4);
    if (method == SIMEX_RATIONAL_EACH) sim->forms = ivector(p);
}

/* Releases every array of the SIMEX record, Suu and lambda included. */
void freeSimex(SimexModel *sim)
{
    note(MSG_ALLOC, "freeSimex()");
    dnvectorFree(7, sim->lambda, sim->D, sim->zbuf, sim->sdfac, sim->sumbeta, sim->savedStart,
                 sim->naive);
    dnmatrixFree(7, sim->Suu, sim->repbeta, sim->V, sim->lbeta, sim->xdesign, sim->xcross, sim->mesd);
    simexJackknifeRelease(sim);
    if (sim->forms != nullptr) ivectorFree(sim->forms);
    *sim = SimexModel{};
}

/* growSimex -- the per-observation arrays of sim (sdfac, and zbuf when px
 * is 1) made again with room for rows observations, their contents not
 * kept: for a cluster-bootstrap resample larger than the full sample. */
void growSimex(SimexModel *sim, int px, int rows)
{
    dnvectorFree(2, sim->sdfac, sim->zbuf);
    sim->sdfac = sim->zbuf = nullptr;
    sim->sdfac = dvector(rows);
    sim->zbuf = dvector(px == 1 ? rows : px);
}

/* ------------------------------------------------------------------------ */
/* Regression-calibration records */

#include "rcal.h"

/* The observation record of routine 1 and its calibration record.
 *
 * data: initData for kind 1 with the given counts and no instruments, then
 * y (n), Z (n x pz), X (n x px) and nrep (n x px, ints).  cal: EX (n x px),
 * sxx (px x px), sxz (px x pz), szz (pz x pz), zm (pz), wm (px), the two
 * flags, and Suu: a new px x px matrix when uutype is nonzero (to be
 * estimated), else hostSuu, which the record takes over.  nu and alpha
 * start at 0.  family is not used. */
void initRcal(Data *data, RcalModel *cal, int family, int nobs, int nw, int p, int intercept,
              int pz, int px, int uutype, int uuignore, double **hostSuu)
{
    note(MSG_ALLOC, "initRcal()");
    initData(data, KIND_RCAL, family, nobs, nw, p, intercept, pz, px, 0);
    data->y = dvector(nobs);
    data->Z = dmatrix(nobs, pz);
    data->X = dmatrix(nobs, px);
    data->nrep = imatrix(nobs, px);

    *cal = RcalModel{};
    cal->uutype = uutype;
    cal->uuignore = uuignore;
    cal->EX = dmatrix(nobs, px);
    cal->sxx = dmatrix(px, px);
    cal->sxz = dmatrix(px, pz);
    cal->szz = dmatrix(pz, pz);
    cal->Suu = uutype ? dmatrix(px, px) : hostSuu;
    cal->zm = dvector(pz);
    cal->wm = dvector(px);
}

/* Releases every array of a calibration record, Suu included. */
void freeRcal(RcalModel *cal)
{
    note(MSG_ALLOC, "freeRcal()");
    dnmatrixFree(5, cal->EX, cal->sxx, cal->sxz, cal->szz, cal->Suu);
    dnvectorFree(2, cal->zm, cal->wm);
    *cal = RcalModel{};
}
