/* zel.cpp -- the GLM engine: the IRLS fit and the covariance estimators
 * built on it.
 *
 * The fit follows McCullagh and Nelder, Generalized Linear Models (2nd ed.,
 * 1989), section 2.5: with eta = X beta + offset, mu = g^-1(eta),
 * working weights w = prior x (dmu/deta)^2 / V(mu) and working response
 * z = (eta - offset) + (y - mu) / (dmu/deta), each iteration solves
 * (X'WX) beta = X'Wz, until the deviance changes by less than eps.
 */
#include <cmath>

#include "pass.h"
#include "stata.h"
#include "zel.h"

/* How far above eps the deviance's change expected of the next iteration
 * may be for its pass to be taken for the last (see zel). */
static const double FINAL_GUESS_MARGIN = 100.0;

/* Row of the first covariate in the design: after the intercept row. */
static int firstCovariateRow(const Data *data)
{
    return data->intercept == 1 ? 2 : 1;
}

/* Standardizes design row j in place and records its mean and standard
 * deviation in the scaling vectors. */
static void standardizeRow(const Data *data, ZelModel *model, int j)
{
    double mean;
    double var;
    getMeanVariance(model->design[j], data->nobs, &mean, &var);
    const double sigma = sqrt(var);
    model->scaleMean[j] = mean;
    model->scaleSigma[j] = sigma;
    for (int i = 1; i <= data->nobs; i++) model->design[j][i] = (model->design[j][i] - mean) / sigma;
}

/* Standardizes the covariate rows: the error-free ones only when scaleZ is
 * set (otherwise an earlier fit did it), the error-prone ones always. */
static void scaleDesign(const Data *data, ZelModel *model)
{
    note(MSG_RESULTS, "Scaling data. IRLS numbers below use scaled data!");
    if (data->intercept == 1) {
        model->scaleMean[1] = 0.0;
        model->scaleSigma[1] = 1.0;
    }
    const int j0 = firstCovariateRow(data);
    if (model->scaleZ)
        for (int j = j0; j < j0 + data->pz; j++) standardizeRow(data, model, j);
    for (int j = j0 + data->pz; j < j0 + data->pz + data->px; j++) standardizeRow(data, model, j);
    if (checkMessage(MSG_TRACE)) {
        dvectorPrint(model->scaleMean, data->p, "Scaling vector (mean )");
        dvectorPrint(model->scaleSigma, data->p, "Scaling vector (sigma)");
    }
}

/* Starting estimates on the scale of the (possibly standardized) design:
 * b'_j = b_j s_j and b'_1 = b_1 + sum of m_j b_j. */
static void scaledStart(const Data *data, ZelModel *model)
{
    const int p = data->p;
    dvectorCopy(model->beta, model->start, p);
    if (!model->scale) return;
    for (int j = 2; j <= p; j++) model->beta[j] = model->start[j] * model->scaleSigma[j];
    double shift = 0.0;
    for (int j = 2; j <= p; j++) shift += model->scaleMean[j] / model->scaleSigma[j] * model->beta[j];
    model->beta[1] = model->start[1] + shift;
}

/* The inverse of scaledStart for the estimates. */
static void unscaleBeta(const Data *data, ZelModel *model)
{
    const int p = data->p;
    for (int j = 2; j <= p; j++) model->beta[j] /= model->scaleSigma[j];
    double shift = 0.0;
    for (int j = 2; j <= p; j++) shift += model->beta[j] * model->scaleMean[j];
    model->beta[1] -= shift;
    if (checkMessage(MSG_RESULTS))
        dvectorPrint(model->beta, p, "IRLS done. Unscaled parameter estimates");
}


/* One IRLS update from the pass's X'WX and X'Wz (in cov and XtWz):
 * X'WX inverted into cov, beta = (X'WX)^-1 X'Wz.  Returns 1 when X'WX is
 * singular (beta unchanged). */
static int irlsUpdate(Data *data, ZelModel *model, const Pass *pass)
{
    const int n = data->nobs;
    const int p = data->p;
    const bool trace = checkMessage(MSG_TRACE);
    if (trace) {
        dvectorPrint(model->dmu, n, "1st derivative inverse link");
        dvectorPrint(model->var, n, "variance");
        dvectorPrint(pass->keepW, n, "W");
        dvectorPrint(pass->keepWz, n, "Wz");
        dmatrixPrint(model->cov, p, p, "X'WX matrix");
        dvectorPrint(model->XtWz, p, "X'Wz vector");
    }
    const int singular = inverse(model->cov, p);
    if (singular) return 1;
    if (trace) dmatrixPrint(model->cov, p, p, "X'tX inverse");
    for (int j = 1; j <= p; j++) {
        double s = 0.0;
        for (int l = 1; l <= p; l++) s += model->cov[j][l] * model->XtWz[l];
        model->beta[j] = s;
    }
    return 0;
}

/* The coefficient rule of a fit with btol > 0: the largest relative change
 * max_j |b_j - l_j| / |b_j| of the estimates b (taken back to the unscaled
 * covariates when the design is standardized) against l, those of the
 * iteration before (model->betaLast), which b then replaces.  A change
 * from 0 to 0 is 0, from anything else to 0 infinite. */
static double coefficientChange(const Data *data, ZelModel *model)
{
    const int p = data->p;
    const bool scaled = model->scale != 0; /* only with an intercept, in row 1 */
    double change = 0.0, shift = 0.0;
    for (int j = p; j >= 1; j--) { /* the intercept last: it takes the slopes' shift */
        double b = model->beta[j];
        if (scaled && j > 1) {
            b /= model->scaleSigma[j];
            shift += b * model->scaleMean[j];
        } else if (scaled) {
            b -= shift;
        }
        const double step = fabs(b - model->betaLast[j]);
        if (step > 0.0) change = fmax(change, step / fabs(b));
        model->betaLast[j] = b;
    }
    return change;
}

/* zel -- fits the GLM of model to data by IRLS.
 *
 * Input: data (n, p, y, offset, weights, k) and model with its settings and
 * a design filled by makew.  Iteration 1 starts from means taken from the
 * data; later iterations from the current beta.  Each iteration is one
 * blocked pass: eta, mu and the deviance, and with them the working
 * weights and response and X'WX, X'Wz, which the update uses unless the
 * fit has converged.  The fit has converged in iteration b >= 2 when the
 * deviance changed by less than eps since iteration b - 1; beta is then
 * the estimate of the update of iteration b - 1, and eta, mu and dev
 * belong to it.  With btol > 0 it must besides be iteration 3 or later,
 * and the estimates must have changed since iteration b - 1 by at most
 * btol of their size (coefficientChange), or by no less than they changed
 * the iteration before: a change that stops shrinking is the rounding of
 * the solve, which no further iteration reduces.  A deviance that is not
 * a finite number ends the fit as not converged.
 *
 * Output in model: beta (for the unscaled covariates), status (0, 3 for a
 * singular X'WX, 4 for no convergence), niter, dev, XtWz and cov =
 * (X'WX)^-1 from the last update (and, at level 6, its eta, mu, dmu and
 * var; else the iterations keep those in the passes' scratch, and
 * zelVariance computes eta and mu at the estimate).
 * With abortOnError set a failure raises error 3 or 4 instead of
 * returning. */
void zel(Data *data, ZelModel *model)
{
    const int n = data->nobs;
    const int p = data->p;
    note(MSG_TRACE, "*** Entering IRLS");
    model->finalAtHand = 0;
    if (data->nobs < 1) {
        /* no observation gives an X'WX of zeros: singular, as the first
         * update would find (and the design has no rows to scale) */
        model->status = ZEL_ERR_SINGULAR;
        if (model->abortOnError) error(ZEL_ERR_SINGULAR, "Singular matrix in ZEL.");
        return;
    }
    if (model->scale) scaleDesign(data, model);
    if (!model->haveStart) error(ZEL_ERR_NO_START, "ZEL starting values must be supplied.");
    scaledStart(data, model);
    if (checkMessage(MSG_RESULTS)) dvectorPrint(model->beta, p, "initial parameter estimates");

    invLinkBounds(model);
    model->status = ZEL_OK;
    bool converged = false;
    int iterations = 0;
    double previous = 0.0;
    double lastChange = HUGE_VAL; /* the coefficient rule's change of the iteration before */
    double lastStep = HUGE_VAL;   /* the deviance's change in the iteration before */
    /* what zelVariance takes from the last pass (see there); a bootstrap's
     * replicate fits are not followed by it */
    const bool finalUsable = !model->scale && data->px == 0 && !model->bootstrapping;
    const bool trace = checkMessage(MSG_TRACE);
    Pass pass{};
    pass.data = data;
    pass.model = model;
    pass.p = p;
    if (trace) dnvector(2, n, &pass.keepW, &pass.keepWz);
    for (int b = 1; b <= model->iter && !converged; b++) {
        iterations = b;
        note(MSG_TRACE, "]]] IRLS iteration #%d [[[", b);
        if (!threadInTask()) handleWinMessages(0); /* a replicate batch polls between fits */
        pass.kind = b == 1 ? PASS_START : PASS_IRLS;
        /* IRLS converges about quadratically, the deviance's change d_b
         * near d_(b-1)^2 / D: when that falls below eps, the pass is likely
         * the last, and keeps what zelVariance needs (a wrong guess costs
         * only the stores), when zelVariance can take it */
        pass.keepFinal = finalUsable && b >= 3 &&
                         lastStep * lastStep < FINAL_GUESS_MARGIN * model->eps * fmax(fabs(previous), 1.0);
        if (b == 1 && model->family != FAMILY_BERNOULLI && model->family != FAMILY_BINOMIAL) {
            double ybar = 0.0;
            for (int i = 1; i <= n; i++) ybar += data->y[i];
            pass.ybar = ybar / n;
        }
        const double *sums = runPass(&pass);
        const double *scalars = sums + sumScalars(p);
        if (b == 1) {
            pass.unitWeight = scalars[SUM_WEIGHT_VARIES] == 0.0;
            pass.unitRweight = scalars[SUM_RWEIGHT_VARIES] == 0.0;
            pass.unitK = scalars[SUM_K_VARIES] == 0.0;
            pass.zeroOffset = scalars[SUM_OFFSET_VARIES] == 0.0;
        }
        if (trace) {
            if (b == 1) {
                dvectorPrint(model->mu, n, "initial mu");
                dvectorPrint(model->eta, n, "initial eta");
            } else {
                dvectorPrint(model->eta, n, "X'beta (eta)");
                noteMuBounds(static_cast<int>(scalars[SUM_ADJUSTED]));
                dvectorPrint(model->mu, n, "inverse link");
            }
        }
        const double deviance = scalars[SUM_DEV];
        model->dev = deviance;
        note(MSG_RESULTS, "Deviance: %10.6f", deviance);
        if (!std::isfinite(deviance)) break;
        bool settled = true; /* the coefficient rule, when there is one */
        if (model->btol > 0.0 && b > 1) {
            const double change = coefficientChange(data, model);
            settled = b > 2 && (change <= model->btol || change >= lastChange);
            lastChange = b > 2 ? change : HUGE_VAL;
        }
        if (b > 1 && !(fabs(deviance - previous) >= model->eps) && settled) {
            converged = true;
            if (pass.keepFinal || trace) {
                model->finalAtHand = 1;
                model->finalPearson = scalars[SUM_PEARSON];
                model->finalRweight = scalars[SUM_RWEIGHT];
                model->finalAdjusted = static_cast<int>(scalars[SUM_ADJUSTED]);
            }
            break;
        }
        lastStep = b > 1 ? deviance - previous : HUGE_VAL;
        previous = deviance;
        takeCrossProducts(sums, p, model->cov, model->XtWz);
        const int singular = irlsUpdate(data, model, &pass);
        if (singular) {
            model->status = ZEL_ERR_SINGULAR;
            if (trace) dnvectorFree(2, pass.keepW, pass.keepWz);
            if (model->abortOnError) error(ZEL_ERR_SINGULAR, "Singular matrix in ZEL.");
            break;
        }
    }
    if (trace && model->status == ZEL_OK) dnvectorFree(2, pass.keepW, pass.keepWz);

    if (model->status == ZEL_OK) {
        model->niter = iterations;
        if (!converged) {
            model->status = ZEL_ERR_NO_CONVERGENCE;
            if (model->abortOnError && model->keepUnconverged)
                reportError(ZEL_ERR_NO_CONVERGENCE, "Failed to converge in ZEL after %d iterations.", model->niter);
            else if (model->abortOnError)
                error(ZEL_ERR_NO_CONVERGENCE, "Failed to converge in ZEL after %d iterations.", model->niter);
        }
    }
    if (model->scale) unscaleBeta(data, model);
}

/* ------------------------------------------------------------------------ */
/* Covariances */

/* zelVarianceSums -- zelVariance's pass alone (see zel.h). */
const double *zelVarianceSums(const Data *data, ZelModel *model, double **Xv)
{
    Pass pass{};
    pass.kind = PASS_VARIANCE;
    pass.data = data;
    pass.model = model;
    pass.Xv = Xv;
    pass.p = data->p;
    return runPass(&pass) + sumScalars(data->p);
}

/* zelDispersion -- X^2 / (sum of rweight - p) from a pass's sums. */
double zelDispersion(const Data *data, const double *scalars)
{
    return scalars[SUM_PEARSON] / (scalars[SUM_RWEIGHT] - data->p);
}

/* zelVariance -- the fitted values, dispersion and deviance at beta.
 *
 * One blocked pass recomputes eta, mu and var over the observed covariates
 * (Xv: n x px) and sums what disp = Pearson dispersion (a warning when it
 * is negative or not a number) and dev = deviance need.  When the fit's
 * converged pass already left them at beta over the same covariates
 * (finalAtHand, an unscaled design of the error-free covariates alone:
 * px 0), they are taken from it, the same values to the bit, by the first
 * call after the fit (the data must not change in between). */
void zelVariance(Data *data, ZelModel *model, double **Xv)
{
    const int n = data->nobs;
    const bool trace = checkMessage(MSG_TRACE);
    double scalars[SUM_SCALARS] = {};
    if (model->finalAtHand && !model->scale && data->px == 0) {
        scalars[SUM_PEARSON] = model->finalPearson;
        scalars[SUM_RWEIGHT] = model->finalRweight;
        scalars[SUM_DEV] = model->dev;
        scalars[SUM_ADJUSTED] = model->finalAdjusted;
        model->finalAtHand = 0; /* a later call computes them afresh */
    } else {
        const double *sums = zelVarianceSums(data, model, Xv);
        for (int e = 0; e < SUM_SCALARS; e++) scalars[e] = sums[e];
    }
    if (trace) dvectorPrint(model->eta, n, "X'beta (eta)");
    noteMuBounds(static_cast<int>(scalars[SUM_ADJUSTED]));
    if (trace) {
        dvectorPrint(model->mu, n, "inverse link");
        dvectorPrint(model->var, n, "variance");
    }
    model->disp = zelDispersion(data, scalars);
    note(MSG_RESULTS, "Pearson ChiSquare dispersion: %#13g", model->disp);
    if (model->disp < 0.0 || std::isnan(model->disp))
        warning("Negative model variance. Possibly an invalid model.");
    model->dev = scalars[SUM_DEV];
    note(MSG_RESULTS, "Deviance: %10.6f", model->dev);
}

/* zelInformation -- M = sum of w_i x_i x_i' over the observed covariates
 * (Xv: n x px), p x p and exactly symmetric, by one blocked pass: the
 * expected information (observed 0: w_i = rweight x weight x dmu^2 / V,
 * dmu left in the model) or the observed one (observed 1, dmu left in the
 * model, and at level 6 d2mu and dvar too), at the model's eta, mu and
 * var.  The derivatives are dumped at level 6.  Nothing is allocated (the
 * workspace is the model's) but, at level 6 for the observed information,
 * the model's d2mu and dvar (n each) the first time. */
void zelInformation(Data *data, ZelModel *model, double **Xv, int observed, double **M)
{
    const int n = data->nobs;
    if (observed && checkMessage(MSG_TRACE) && model->dvar == nullptr)
        dnvector(2, n, &model->d2mu, &model->dvar);
    Pass pass{};
    pass.kind = observed ? PASS_OIM : PASS_EIM;
    pass.data = data;
    pass.model = model;
    pass.Xv = Xv;
    pass.p = data->p;
    const double *sums = runPass(&pass);
    if (checkMessage(MSG_TRACE)) {
        if (!observed) {
            dvectorPrint(model->dmu, n, "1st derivative inverse link");
        } else {
            dvectorPrint(model->dvar, n, "1st derivative variance");
            dvectorPrint(model->dmu, n, "1st derivative inverse link");
            dvectorPrint(model->d2mu, n, "2nd derivative inverse link");
        }
    }
    takeCrossProducts(sums, data->p, M, nullptr);
}

/* cov = (sum of w_i x_i x_i')^-1 from zelInformation; a singular
 * information is error 3 with the given message, whatever abortOnError
 * says.  The result is dumped at level 5 under label and symmetrized. */
static void invertInformation(Data *data, ZelModel *model, double **Xv, int observed,
                              const char *singularMessage, const char *label)
{
    const int p = data->p;
    zelInformation(data, model, Xv, observed, model->cov);
    const int singular = inverse(model->cov, p);
    if (singular) error(ZEL_ERR_SINGULAR, "%s", singularMessage);
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(model->cov, p, p, label);
    matrix_sym(model->cov, p);
}

/* zelHessianEIM -- cov = (sum of w_i x_i x_i')^-1, the inverse expected
 * information, with w_i = rweight x weight x dmu^2 / V at the current eta,
 * mu and var (as zelVariance left them).  A singular information is
 * error 3 whatever abortOnError says. */
void zelHessianEIM(Data *data, ZelModel *model, double **Xv)
{
    note(MSG_TRACE, "*** Entering ZEL Hessian EIM");
    invertInformation(data, model, Xv, 0, "Singular matrix in ZEL/EIM.", "EIM covariance matrix");
}

/* zelHessianOIM -- cov = (sum of w_i x_i x_i')^-1, the inverse observed
 * information of the quasi-likelihood, with
 *   w_i = rweight x weight x (d^2 / V - (mu - y)(d^2 V' / V^2 - d2 / V)),
 * d and d2 the first and second derivatives of the inverse link, V and V'
 * the variance function and its derivative, at the current eta, mu and
 * var.  A singular information is error 3. */
void zelHessianOIM(Data *data, ZelModel *model, double **Xv)
{
    note(MSG_TRACE, "*** Entering ZEL Hessian OIM");
    invertInformation(data, model, Xv, 1, "Singular matrix in ZEL/OIM.", "OIM covariance matrix");
}

/* The clusters of a sandwich: runs of consecutive observations with the
 * same cluster number.  Fewer than two leave the meat without variation
 * between clusters (one cluster's score sums to zero at the estimates):
 * error 36, with the model's status set first.  Returns 1 when some run
 * holds more than one observation (the observations are grouped in
 * clusters), else 0. */
int zelSandwichClusters(const Data *data, ZelModel *model)
{
    int runs = 0;
    int grouped = 0;
    for (int i = 1; i <= data->nobs; i++) {
        if (i == 1 || data->clusters[i] != data->clusters[i - 1])
            runs++;
        else
            grouped = 1;
    }
    if (runs < 2) {
        model->status = ZEL_ERR_CLUSTERS;
        error(ZEL_ERR_CLUSTERS,
              "The robust (sandwich) covariance needs at least two clusters; found %d "
              "(a cluster is a run of adjacent observations with the same cluster number).",
              runs);
    }
    return grouped;
}

/* What observation i's rweight multiplies its score by in a sandwich.
 * rweight counts as a frequency: a row with rweight f stands for f
 * identical observations.  When the observations are grouped, the f copies
 * belong to the row's cluster, so the score enters the cluster's sum f
 * times.  When every observation is a cluster of its own, so is each copy,
 * and in a product of two scores of the same observation sqrt(f) in each
 * carries f once: the row adds f s s'. */
double zelScoreFrequency(const Data *data, int i, int grouped)
{
    return grouped ? data->rweight[i] : sqrt(data->rweight[i]);
}

/* zelSandwich -- cov = A B A', the robust (clustered) covariance.
 *
 * A is the inverse information already in cov (from zelHessianEIM or
 * zelHessianOIM); B = sum over clusters of u_c u_c', with the cluster score
 *   u_c = sum over its observations of f x weight x
 *         (y - mu) / V x dmu/deta x x_i,
 * f = rweight when some cluster holds several observations and
 * sqrt(rweight) when each observation is its own (zelScoreFrequency).
 * Clusters are runs of consecutive observations with the same cluster
 * number.  Fewer than two clusters leave the meat without variation between
 * clusters (one cluster's score sums to zero at the estimates): error 36,
 * before anything is computed.  One blocked pass recomputes eta, mu, dmu
 * and V at beta block by block and sums the scores of each run; a run that
 * crosses a task's bounds is joined from the tasks' head and tail scores,
 * in task order.  When every observation is its own cluster, B is the
 * weighted cross product sum of rweight g_i^2 x_i x_i' (g_i the score
 * without f), summed in the pass's cross-product tiles.  The model's eta,
 * mu, dmu and var are left as they were. */
void zelSandwich(Data *data, ZelModel *model, double **Xv)
{
    const int n = data->nobs;
    const int p = data->p;
    note(MSG_TRACE, "*** ZEL: Calculating sandwich covariance");
    note(MSG_ALLOC, "zelSandwich()");
    const int grouped = zelSandwichClusters(data, model);
    const bool trace = checkMessage(MSG_TRACE);
    double *u;
    double **A, **B, **T;
    u = dvector(p);
    dnmatrix(3, p, p, &A, &B, &T);
    dmatrixCopy(A, model->cov, p, p);

    Pass pass{};
    pass.kind = PASS_SANDWICH;
    pass.data = data;
    pass.model = model;
    pass.Xv = Xv;
    pass.p = p;
    pass.grouped = grouped;
    if (trace) pass.keepEta = dvector(n);
    const double *sums = runPass(&pass);
    if (trace) {
        dvectorPrint(pass.keepEta, n, "X'beta (eta)");
        dvectorFree(pass.keepEta);
    }
    noteMuBounds(static_cast<int>(sums[sumScalars(p) + SUM_ADJUSTED]));

    passClusterMeat(&pass, u, B);

    if (trace) {
        dmatrixPrint(A, p, p, "A");
        dmatrixPrint(B, p, p, "B");
    }
    matrix_ABtC(model->cov, T, A, p, p, B, p, A, p);
    if (trace) dmatrixPrint(model->cov, p, p, "Vs cov[]");
    matrix_sym(model->cov, p);

    dvectorFree(u);
    dnmatrixFree(3, A, B, T);
}

/* zelUnscaleEIM -- carries cov from the standardized to the unscaled
 * covariates when the fit was scaled: cov = S cov S', S the map of
 * standardized to unscaled estimates (intercept in position 1).  Always
 * symmetrizes cov. */
void zelUnscaleEIM(Data *data, ZelModel *model)
{
    const int p = data->p;
    if (model->scale) {
        double **S = dmatrix(p, p);
        double **T = dmatrix(p, p);
        S[1][1] = 1.0;
        for (int j = 2; j <= p; j++) {
            S[1][j] = -model->scaleMean[j] / model->scaleSigma[j];
            S[j][j] = 1.0 / model->scaleSigma[j];
        }
        if (checkMessage(MSG_TRACE)) dmatrixPrint(S, p, p, "scaling matrix");
        matrix_AB(T, S, p, p, model->cov, p);
        for (int i = 1; i <= p; i++)
            for (int j = 1; j <= p; j++) {
                double s = 0.0;
                for (int l = 1; l <= p; l++) s += T[i][l] * S[j][l];
                model->cov[i][j] = s;
            }
        dmatrixFree(S);
        dmatrixFree(T);
    }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(model->cov, p, p, "EIM covariance matrix");
    matrix_sym(model->cov, p);
}

/* zelBoot -- the GLM's bootstrap fit: the design from the resampled
 * observations, then the fit.  extra is not used. */
void zelBoot(Data *data, ZelModel *model, void * /*extra*/)
{
    makew(data, model, nullptr);
    zel(data, model);
}
