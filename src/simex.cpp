/* simex.cpp -- simulation-extrapolation (SIMEX) for a GLM whose error-prone
 * covariates are known through replicate measurements: refits with added
 * simulated error at a grid of levels, and extrapolation of each
 * coefficient back to the level at which the error would vanish.
 */
#include <cmath>
#include <cstdlib>

#include "rand.h"
#include "simex.h"
#include "stata.h"
#include "zel.h"

/* The level the extrapolants evaluate at: the simulated error variance at
 * level lambda is (1 + lambda) times that of the replicate means. */
static const double NO_ERROR_LEVEL = -1.0;

/* The rational function a + b / (c + lambda) counts as having a pole at a
 * level when |c + lambda| falls below this. */
static const double RATIONAL_POLE = 1e-10;

/* Columns of xdesign and rows/columns of xcross: the quadratic design
 * (1, lambda, lambda^2) and the response. */
enum { LINEAR_TERMS = 2, QUADRATIC_TERMS = 3 };

/* ------------------------------------------------------------------------ */
/* Comparator */

/* qsortDouble -- qsort comparator over two doubles: -1, 0, 1 for less,
 * equal, greater (ascending).  NaN sorts after every number and equals
 * NaN, so the order stays total. */
int qsortDouble(const void *a, const void *b)
{
    const double x = *static_cast<const double *>(a);
    const double y = *static_cast<const double *>(b);
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    return static_cast<int>(std::isnan(x)) - static_cast<int>(std::isnan(y));
}

/* ------------------------------------------------------------------------ */
/* Extrapolants */

/* The polynomial least-squares fit of parameter j over the levels: row k of
 * xdesign = (1, lambda_k, [lambda_k^2,] lbeta[k][j]) with terms columns
 * before the response, xcross = xdesign' xdesign ((terms + 1) square),
 * swept on pivots 1..terms.  Afterwards column terms + 1, rows 1..terms,
 * holds the coefficients.  Returns the sweep's result (0 done, 1 singular). */
static int simexPolynomialFit(int terms, int j, int nlambda, const double *lambda,
                              double **xdesign, double **xcross, double **lbeta)
{
    const int cols = terms + 1;
    for (int k = 1; k <= nlambda; k++) {
        double power = 1.0;
        for (int a = 1; a <= terms; a++) {
            xdesign[k][a] = power;
            power *= lambda[k];
        }
        xdesign[k][cols] = lbeta[k][j];
    }
    for (int a = 1; a <= cols; a++)
        for (int b = 1; b <= a; b++) {
            double sum = 0.0;
            for (int k = 1; k <= nlambda; k++) sum += xdesign[k][a] * xdesign[k][b];
            xcross[a][b] = xcross[b][a] = sum;
        }
    return sweep(xcross, cols, 1, terms);
}

/* simex_linear1 -- least-squares line through (lambda_k, lbeta[k][j]),
 * k = 1..nlambda.  xdesign (nlambda x 3) and xcross (3 x 3 used) are
 * scratch.  Returns 0 with the intercept in xcross[1][3] and the slope in
 * xcross[2][3], or 1 when the cross products are singular (fewer than two
 * distinct levels). */
int simex_linear1(int j, int nlambda, const double *lambda, double **xdesign, double **xcross,
                  double **lbeta)
{
    return simexPolynomialFit(LINEAR_TERMS, j, nlambda, lambda, xdesign, xcross, lbeta);
}

/* simex_quadratic1 -- least-squares parabola through (lambda_k,
 * lbeta[k][j]).  xdesign (nlambda x 4) and xcross (4 x 4) are scratch.
 * Returns 0 with the coefficients of 1, lambda, lambda^2 in xcross[1..3][4],
 * or 1 when singular (fewer than three distinct levels). */
int simex_quadratic1(int j, int nlambda, const double *lambda, double **xdesign, double **xcross,
                     double **lbeta)
{
    return simexPolynomialFit(QUADRATIC_TERMS, j, nlambda, lambda, xdesign, xcross, lbeta);
}

/* A rational function of the level. */
struct Rational {
    double a, b, c; /* y(lambda) = a + b / (c + lambda) */
};

/* The rational function through (t, q(t)), (g, q(g)), (m, q(m)) of the
 * parabola q with coefficients e, f, h. */
static Rational rationalThroughThree(double e, double f, double h, double t, double g, double m)
{
    const double qt = e + f * t + h * t * t;
    const double qg = e + f * g + h * g * g;
    const double qm = e + f * m + h * m * m;
    const double D1 = qg - qm;
    const double D2 = qt - qg;
    Rational r;
    r.c = ((g - t) * m * D1 - (m - g) * D2 * t) / ((m - g) * D2 - (g - t) * D1);
    r.b = D1 * (g + r.c) * (m + r.c) / (m - g);
    r.a = qt - r.b / (t + r.c);
    return r;
}

/* The Newton system for minimising sum_k r_k^2, r_k = y_k - (a + b / w_k),
 * w_k = c + lambda_k, y_k = lbeta[k][j], into S (4 x 4): the 3 x 3 Hessian
 * of the model terms (1, G = 1/w, F = -b/w^2) less the residual-weighted
 * second derivatives, and the gradient sum r (1, G, F) in column 4.
 * Returns 1 when a level lies at a pole of the current function. */
static int rationalNewtonSystem(int nlambda, const double *lambda, double **lbeta, int j,
                                const Rational &r, double **S)
{
    dmatrixZero(S, 4, 4);
    for (int k = 1; k <= nlambda; k++) {
        const double w = r.c + lambda[k];
        if (fabs(w) < RATIONAL_POLE) return 1;
        const double res = lbeta[k][j] - (r.a + r.b / w);
        const double G = 1.0 / w;
        const double F = -r.b / (w * w);
        S[1][1] += 1.0;
        S[1][2] += G;
        S[1][3] += F;
        S[2][2] += G * G;
        S[2][3] += G * F + res / (w * w);
        S[3][3] += F * F - 2.0 * r.b * res / (w * w * w);
        S[1][4] += res;
        S[2][4] += G * res;
        S[3][4] += F * res;
    }
    for (int a = 2; a <= 4; a++)
        for (int b = 1; b < a; b++) S[a][b] = S[b][a];
    S[4][4] = 1.0;
    return 0;
}

/* Whether a step is small against the value it moved: |step| / (|x| + 1). */
static int rationalSettled(double step, double value, double eps)
{
    return fabs(step) / (fabs(value) + 1.0) <= eps;
}

/* Fits a + b / (c + lambda) to parameter j's level estimates by Newton
 * iterations (at most nlreps) from the rational function through three
 * points of the least-squares parabola: at the smallest level t, at
 * g = (m - t) / 2 and at the largest level m.  Returns SIMEX_CURVE_... */
static int rationalFit(int j, int nlambda, const double *lambda, double **lbeta, double nleps,
                       int nlreps, double **xdesign, double **S, Rational *out)
{
    double t = 0.0, m = 0.0;
    minmax(lambda, nlambda, &t, &m);
    const double g = (m - t) * 0.5;
    if (simex_quadratic1(j, nlambda, lambda, xdesign, S, lbeta) != 0) return SIMEX_CURVE_SINGULAR;
    Rational r = rationalThroughThree(S[1][4], S[2][4], S[3][4], t, g, m);
    /* a grid on which the three points give no rational function (g equal
     * to t or m, or a vanishing denominator) has nothing to start from */
    if (!std::isfinite(r.a) || !std::isfinite(r.b) || !std::isfinite(r.c)) return SIMEX_CURVE_FAILED;

    for (int iteration = 1; iteration <= nlreps; iteration++) {
        if (rationalNewtonSystem(nlambda, lambda, lbeta, j, r, S) != 0) return SIMEX_CURVE_FAILED;
        if (sweep(S, 4, 1, 3) != 0) return SIMEX_CURVE_FAILED;
        const double da = S[1][4], db = S[2][4], dc = S[3][4];
        r.a += da;
        r.b += db;
        r.c += dc;
        if (rationalSettled(da, r.a, nleps) && rationalSettled(db, r.b, nleps) &&
            rationalSettled(dc, r.c, nleps)) {
            *out = r;
            return SIMEX_CURVE_DONE;
        }
    }
    return SIMEX_CURVE_FAILED;
}

int simexCurveFit(int form, int j, int nlambda, const double *lambda, double **lbeta, double nleps,
                  int nlreps, double **xdesign, double **xcross, SimexCurve *curve)
{
    if (form == SIMEX_RATIONAL) {
        Rational r;
        const int outcome = rationalFit(j, nlambda, lambda, lbeta, nleps, nlreps, xdesign, xcross, &r);
        if (outcome == SIMEX_CURVE_DONE) *curve = SimexCurve{SIMEX_RATIONAL, r.a, r.b, r.c};
        return outcome;
    }
    const int terms = form == SIMEX_LINEAR ? LINEAR_TERMS : QUADRATIC_TERMS;
    if (simexPolynomialFit(terms, j, nlambda, lambda, xdesign, xcross, lbeta) != 0)
        return SIMEX_CURVE_SINGULAR;
    const int cols = terms + 1;
    *curve = SimexCurve{form == SIMEX_LINEAR ? SIMEX_LINEAR : SIMEX_QUADRATIC, xcross[1][cols],
                        xcross[2][cols], terms == QUADRATIC_TERMS ? xcross[3][cols] : 0.0};
    return SIMEX_CURVE_DONE;
}

double simexCurveAt(const SimexCurve *curve, double l)
{
    if (curve->form == SIMEX_RATIONAL) {
        const double w = curve->c + l;
        return fabs(w) < RATIONAL_POLE ? NAN : curve->a + curve->b / w;
    }
    /* the powers summed from the constant up, as the fits have always
     * extrapolated: the same bits at -1 */
    const double coefficients[QUADRATIC_TERMS] = {curve->a, curve->b, curve->c};
    const int terms = curve->form == SIMEX_LINEAR ? LINEAR_TERMS : QUADRATIC_TERMS;
    double value = 0.0, power = 1.0;
    for (int a = 0; a < terms; a++) {
        value += coefficients[a] * power;
        power *= l;
    }
    return value;
}

/* Parameter j's fit of form through simexCurveFit on sim's grid, level
 * estimates and scratch; on SIMEX_CURVE_DONE *value is its value at -1. */
static int simexFitAtNoError(const SimexModel *sim, int form, int j, double *value)
{
    SimexCurve curve;
    const int outcome = simexCurveFit(form, j, sim->nlambda, sim->lambda, sim->lbeta, sim->nleps,
                                      sim->nlreps, sim->xdesign, sim->xcross, &curve);
    if (outcome == SIMEX_CURVE_DONE) *value = simexCurveAt(&curve, NO_ERROR_LEVEL);
    return outcome;
}

/* A parameter whose polynomial fit is singular: beta[j] 0 and status 12;
 * outside a bootstrap the warning naming it.  Returns 1 when the caller
 * is to return at once (inside a bootstrap). */
static int simexSingular(ZelModel *model, int j, const char *name)
{
    model->beta[j] = 0.0;
    model->status = ZEL_ERR_EXTRAPOLANT;
    if (model->bootstrapping) return 1;
    warning("SIMEX/%s estimation failed for parameter %d", name, j);
    return 0;
}

/* Fits every parameter's polynomial of form and extrapolates it.  A
 * singular fit gives that parameter 0 and status 12: inside a bootstrap it
 * returns at once; otherwise it warns, goes on with the others and raises
 * error 12 after the last one. */
static void simexPolynomial(const Data *data, ZelModel *model, SimexModel *sim, int form,
                            const char *name)
{
    for (int j = 1; j <= data->p; j++) {
        double value = 0.0;
        if (simexFitAtNoError(sim, form, j, &value) != SIMEX_CURVE_DONE) {
            if (simexSingular(model, j, name)) return;
            continue;
        }
        model->beta[j] = value;
    }
    if (model->status != ZEL_OK)
        error(model->status, "SIMEX/%s failed. Unable to estimate all parameters.", name);
}

/* simex_linear -- linear extrapolant: for each parameter j the least-squares
 * line e + f lambda through the levels' estimates, beta[j] = e - f.  Status
 * 12 when a fit is singular (see simexPolynomial). */
void simex_linear(Data *data, ZelModel *model, SimexModel *sim)
{
    simexPolynomial(data, model, sim, SIMEX_LINEAR, "Linear");
}

/* simex_quadratic -- quadratic extrapolant: for each parameter the
 * least-squares parabola e + f lambda + h lambda^2, beta[j] = e - f + h.
 * Status 12 when a fit is singular (see simexPolynomial). */
void simex_quadratic(Data *data, ZelModel *model, SimexModel *sim)
{
    simexPolynomial(data, model, sim, SIMEX_QUADRATIC, "Quadratic");
}

/* simex_nonlinear -- rational extrapolant: for each parameter j the
 * least-squares fit of y(lambda) = a + b / (c + lambda) to the levels'
 * estimates, beta[j] = a + b / (c - 1).  The start is the rational function
 * through the parabola's values at the smallest level t, at g = (m - t) / 2
 * and at the largest level m.
 *
 * A parameter whose fit fails (a singular Newton system, a level at a pole,
 * no convergence within nlreps, or no start) gets 0 and status 13: inside a
 * bootstrap that ends the call.  Otherwise, and also inside a bootstrap when
 * a parameter's parabola is singular, the remaining parameters are not
 * attempted: the warning is given, method becomes 0 and the quadratic
 * extrapolant recomputes every parameter (with its own status and errors). */
void simex_nonlinear(Data *data, ZelModel *model, SimexModel *sim)
{
    model->status = ZEL_OK;
    for (int j = 1; j <= data->p; j++) {
        double value = 0.0;
        const int outcome = simexFitAtNoError(sim, SIMEX_RATIONAL, j, &value);
        if (outcome == SIMEX_CURVE_DONE) {
            model->beta[j] = value;
            continue;
        }
        model->beta[j] = 0.0;
        model->status = ZEL_ERR_RATIONAL;
        if (outcome == SIMEX_CURVE_FAILED && model->bootstrapping) return;
        break;
    }
    if (model->status == ZEL_OK) return;
    warning("SIMEX/Rational failed. Switching to quadratic extrapolant.");
    model->status = ZEL_OK;
    sim->method = SIMEX_QUADRATIC;
    simex_quadratic(data, model, sim);
}

/* simex_nonlinear_each -- the rational extrapolant parameter by parameter:
 * beta[j] = a + b / (c - 1) of parameter j's rational fit (as
 * simex_nonlinear fits it) where that fit converges, else e - f + h of its
 * least-squares parabola.  Outside a bootstrap forms[j] (when there) says
 * which, and each parameter that took the parabola is noted (level 3).
 * A parameter whose parabola is singular gets 0 and status 12 as in the
 * quadratic extrapolant: inside a bootstrap the call ends at once, else
 * it is warned and error 12 follows the last parameter.  method stays. */
void simex_nonlinear_each(Data *data, ZelModel *model, SimexModel *sim)
{
    const int record = sim->forms != nullptr && !model->bootstrapping;
    for (int j = 1; j <= data->p; j++) {
        double value = 0.0;
        int form = SIMEX_RATIONAL;
        int outcome = simexFitAtNoError(sim, form, j, &value);
        if (outcome == SIMEX_CURVE_FAILED) {
            form = SIMEX_QUADRATIC;
            outcome = simexFitAtNoError(sim, form, j, &value);
            if (outcome == SIMEX_CURVE_DONE && !model->bootstrapping)
                note(MSG_SUMMARY, "SIMEX/Rational failed for parameter %d; it takes the quadratic extrapolant.", j);
        }
        if (outcome != SIMEX_CURVE_DONE) {
            if (simexSingular(model, j, "Quadratic")) return;
            form = SIMEX_QUADRATIC;
        } else {
            model->beta[j] = value;
        }
        if (record) sim->forms[j] = form;
    }
    if (model->status != ZEL_OK)
        error(model->status, "SIMEX/Rational-each failed. Unable to estimate all parameters.");
}

/* ------------------------------------------------------------------------ */
/* The jackknife variance */

/* Elements of the lower triangle of a p x p matrix. */
static int triangleElements(int p)
{
    return p * (p + 1) / 2;
}

void simexJackknifeWorkInit(SimexJackknifeWork *work, int nlambda, int p)
{
    work->nlambda = nlambda;
    work->p = p;
    work->levels = dmatrix(nlambda, triangleElements(p));
    work->xdesign = dmatrix(nlambda, QUADRATIC_TERMS + 1);
    work->xcross = dmatrix(QUADRATIC_TERMS + 1, QUADRATIC_TERMS + 1);
    work->L = dmatrix(p, p);
    work->D = dvector(p);
}

void simexJackknifeWorkFree(SimexJackknifeWork *work)
{
    dnmatrixFree(4, work->levels, work->xdesign, work->xcross, work->L);
    dvectorFree(work->D);
    *work = SimexJackknifeWork{};
}

/* The lower triangle of level k's variance meanCov - S into row k of
 * levels, S the sample covariance of the reps estimates (rows of
 * estimates, p x reps), by the deviations from their means. */
static void jackknifeLevel(int p, double **meanCov, double **estimates, int reps, double *row)
{
    int e = 1;
    for (int j = 1; j <= p; j++)
        for (int l = 1; l <= j; l++) row[e++] = meanCov[j][l];
    if (reps < 2 || estimates == nullptr) return;
    for (int j = 1; j <= p; j++) {
        double mj = 0.0;
        for (int r = 1; r <= reps; r++) mj += estimates[j][r];
        mj /= reps;
        e = triangleElements(j - 1) + 1;
        for (int l = 1; l <= j; l++) {
            double ml = 0.0;
            for (int r = 1; r <= reps; r++) ml += estimates[l][r];
            ml /= reps;
            double s = 0.0;
            for (int r = 1; r <= reps; r++) s += (estimates[j][r] - mj) * (estimates[l][r] - ml);
            row[e++] -= s / (reps - 1);
        }
    }
}

/* Element e of the levels' variances fitted by form and taken to -1 into
 * *value; returns SIMEX_CURVE_... */
static int jackknifeElement(const SimexJackknifeWork *work, int form, int e, const double *lambda,
                            double nleps, int nlreps, double *value)
{
    SimexCurve curve;
    const int outcome = simexCurveFit(form, e, work->nlambda, lambda, work->levels, nleps, nlreps,
                                      work->xdesign, work->xcross, &curve);
    if (outcome == SIMEX_CURVE_DONE) *value = simexCurveAt(&curve, NO_ERROR_LEVEL);
    return outcome;
}

/* Whether the symmetric V (p x p) is positive definite: every pivot of
 * V = L D L' positive. */
static int jackknifeDefinite(SimexJackknifeWork *work, double **V)
{
    if (mchol(V, work->p, work->L, work->D) != 0) return 0;
    for (int m = 1; m <= work->p; m++)
        if (!(work->D[m] > 0.0)) return 0;
    return 1;
}

SimexJackknifeFit simexJackknife(int form, int p, int nlambda, const double *lambda,
                                 double ***meanCov, double ***estimates, const int *reps,
                                 double nleps, int nlreps, SimexJackknifeWork *work, double **V)
{
    for (int k = 1; k <= nlambda; k++)
        jackknifeLevel(p, meanCov[k], estimates == nullptr ? nullptr : estimates[k], reps[k],
                       work->levels[k]);

    const int elements = triangleElements(p);
    SimexJackknifeFit fit{SIMEX_CURVE_DONE, form, 0, 0};
    if (form != SIMEX_LINEAR && form != SIMEX_RATIONAL && form != SIMEX_RATIONAL_EACH)
        fit.form = SIMEX_QUADRATIC;
    if (fit.form == SIMEX_RATIONAL) {
        /* every element rational, or none */
        for (int e = 1, j = 1, l = 1; e <= elements; e++) {
            double value = 0.0;
            if (jackknifeElement(work, SIMEX_RATIONAL, e, lambda, nleps, nlreps, &value) !=
                SIMEX_CURVE_DONE) {
                fit.form = SIMEX_QUADRATIC;
                fit.quadratic = elements;
                break;
            }
            V[j][l] = V[l][j] = value;
            if (++l > j) {
                j++;
                l = 1;
            }
        }
    }
    if (fit.form != SIMEX_RATIONAL) {
        for (int e = 1, j = 1, l = 1; e <= elements; e++) {
            double value = 0.0;
            int outcome = SIMEX_CURVE_FAILED;
            if (fit.form == SIMEX_RATIONAL_EACH)
                outcome = jackknifeElement(work, SIMEX_RATIONAL, e, lambda, nleps, nlreps, &value);
            if (outcome == SIMEX_CURVE_FAILED) {
                const int polynomial = fit.form == SIMEX_LINEAR ? SIMEX_LINEAR : SIMEX_QUADRATIC;
                if (fit.form == SIMEX_RATIONAL_EACH) fit.quadratic++;
                outcome = jackknifeElement(work, polynomial, e, lambda, nleps, nlreps, &value);
            }
            if (outcome != SIMEX_CURVE_DONE) {
                value = 0.0;
                fit.status = SIMEX_CURVE_SINGULAR;
            }
            V[j][l] = V[l][j] = value;
            if (++l > j) {
                j++;
                l = 1;
            }
        }
    }
    fit.definite = fit.status == SIMEX_CURVE_DONE && jackknifeDefinite(work, V);
    return fit;
}

/* ------------------------------------------------------------------------ */
/* The simulation loop */

/* Design rows of the error-prone covariates: row p - px + l (which is
 * intercept + pz + l) holds covariate l. */
static int errorProneRow(const Data *data, int l)
{
    return data->p - data->px + l;
}

/* Why a simulated fit failed, from its status. */
static const char *fitFailure(int status)
{
    switch (status) {
    case ZEL_ERR_SINGULAR: return "singular matrix";
    case ZEL_ERR_NO_CONVERGENCE: return "did not converge";
    default: return "unknown/internal";
    }
}

/* V = the lower-triangular factor of Suu with V V' = Suu, from Suu = L D L'
 * with the columns of L scaled by sqrt(D).  Returns 1 when Suu is singular,
 * and also when it is indefinite (a negative D), which no covariance is and
 * which would give no real factor; else 0. */
static int simexFactor(SimexModel *sim, int px)
{
    const int singular = mchol(sim->Suu, px, sim->V, sim->D);
    if (singular != 0) return singular;
    for (int m = 1; m <= px; m++)
        if (!(sim->D[m] > 0.0)) return 1;
    for (int l = 1; l <= px; l++)
        for (int m = 1; m <= l; m++) sim->V[l][m] *= sqrt(sim->D[m]);
    return 0;
}

/* The deviates of one simulation from the stream of state into z
 * (1-based), as simexSimulate draws them from the process's stream: with
 * px = 1 one draw of n; otherwise px for each observation in turn,
 * observation i's at z[(i - 1) px + 1 .. i px].  With z nullptr only state
 * moves past them (randNormal). */
static void simexDraw(const Data *data, RandState *state, double *z)
{
    const int n = data->nobs;
    const int px = data->px;
    if (px == 1) {
        randNormal(state, z, n);
        return;
    }
    for (int i = 1; i <= n; i++)
        randNormal(state, z == nullptr ? nullptr : z + static_cast<long>(i - 1) * px, px);
}

/* The scale of observation i's simulated error of covariate l at the
 * current level: sdfac[i] (sqrt(lambda / k_i), times V[1][1] when px is
 * 1), or with per-observation variances sdfac[i] = sqrt(lambda) times the
 * observation's own standard deviation. */
static double simexErrorScale(const SimexModel *sim, int i, int l)
{
    return sim->mesd == nullptr ? sim->sdfac[i] : sim->sdfac[i] * sim->mesd[i][l];
}

/* simexDraw from the process's stream, then simexApply on the model's own
 * design, for the one-thread path (whose deviate buffer holds one
 * observation's px when px > 1): the same deviates, in the same order,
 * give the same rows.  xsim, when there, receives the simulated covariates
 * too (n x px). */
static void simexSimulate(const Data *data, ZelModel *model, SimexModel *sim, double **xsim)
{
    const int n = data->nobs;
    const int px = data->px;
    double **design = model->design;
    if (px == 1) {
        double *row = design[errorProneRow(data, 1)];
        rnorm(sim->zbuf, n);
        for (int i = 1; i <= n; i++) row[i] = sim->zbuf[i] * simexErrorScale(sim, i, 1) + data->X[i][1];
        if (xsim != nullptr)
            for (int i = 1; i <= n; i++) xsim[i][1] = row[i];
        return;
    }
    for (int i = 1; i <= n; i++) {
        rnorm(sim->zbuf, px);
        for (int l = 1; l <= px; l++) {
            double e = 0.0;
            for (int m = 1; m <= l; m++) e += sim->V[l][m] * sim->zbuf[m];
            const double value = simexErrorScale(sim, i, l) * e + data->X[i][l];
            design[errorProneRow(data, l)][i] = value;
            if (xsim != nullptr) xsim[i][l] = value;
        }
    }
}

/* Rewrites the error-prone rows of design as Wbar plus simulated error
 * from the deviates z of simexDraw: of covariance lambda Suu / k_i for
 * every observation i (sdfac holds sqrt(lambda / k_i), times V[1][1] when
 * px is 1; with px > 1 the deviates are correlated through V), or with
 * per-observation variances of variance lambda s2_il, independent across
 * covariates (V the identity).  xsim, when there, receives the simulated
 * covariates too (n x px). */
static void simexApply(const Data *data, const SimexModel *sim, const double *z, double **design,
                       double **xsim)
{
    const int n = data->nobs;
    const int px = data->px;
    if (px == 1) {
        double *row = design[errorProneRow(data, 1)];
        for (int i = 1; i <= n; i++) row[i] = z[i] * simexErrorScale(sim, i, 1) + data->X[i][1];
        if (xsim != nullptr)
            for (int i = 1; i <= n; i++) xsim[i][1] = row[i];
        return;
    }
    for (int i = 1; i <= n; i++) {
        const double *zi = z + static_cast<long>(i - 1) * px;
        for (int l = 1; l <= px; l++) {
            double e = 0.0;
            for (int m = 1; m <= l; m++) e += sim->V[l][m] * zi[m];
            const double value = simexErrorScale(sim, i, l) * e + data->X[i][l];
            design[errorProneRow(data, l)][i] = value;
            if (xsim != nullptr) xsim[i][l] = value;
        }
    }
}

/* The model-based covariance of the fit just made on fit into out (p x p):
 * its (X'WX)^-1 (cov, from the last IRLS update, as routine 0's covType 0
 * and R's summary.glm have it), carried from the standardized to the
 * unscaled covariates when the fit was scaled (S cov S', as zelUnscaleEIM
 * does, with scratch T), times the Pearson dispersion for a family that
 * estimates one (zelVariance's, over Xv, the fit's error-prone
 * covariates; for the Gaussian family the fit's deviance over sim's jkdf).
 * Allocates nothing and raises nothing. */
void simexFitCovariance(const Data *data, const SimexModel *sim, ZelModel *fit, double **Xv, double **T,
                        double **out)
{
    const int p = data->p;
    if (!fit->scale) {
        dmatrixCopy(out, fit->cov, p, p);
    } else {
        /* S: 1 at (1, 1), -m_j / s_j at (1, j), 1 / s_j at (j, j) */
        const double *m = fit->scaleMean, *sd = fit->scaleSigma;
        for (int d = 1; d <= p; d++) {
            double first = fit->cov[1][d];
            for (int j = 2; j <= p; j++) first -= m[j] / sd[j] * fit->cov[j][d];
            T[1][d] = first;
            for (int a = 2; a <= p; a++) T[a][d] = fit->cov[a][d] / sd[a];
        }
        for (int a = 1; a <= p; a++) {
            double first = T[a][1];
            for (int j = 2; j <= p; j++) first -= T[a][j] * m[j] / sd[j];
            out[a][1] = first;
            for (int b = 2; b <= p; b++) out[a][b] = T[a][b] / sd[b];
        }
    }
    if (!familyEstimatesDispersion(fit->family)) return;
    /* the Gaussian X^2 is the deviance, which the fit's last pass summed at
     * its estimates; the others take zelVariance's pass (a worker may run
     * it) */
    const double disp = fit->family == FAMILY_GAUSSIAN ? fit->dev / sim->jkdf
                                                       : zelDispersion(data, zelVarianceSums(data, fit, Xv));
    for (int a = 1; a <= p; a++)
        for (int b = 1; b <= p; b++) out[a][b] *= disp;
}

void simexJackknifeInit(const Data *data, const ZelModel *model, SimexModel *sim)
{
    const int n = data->nobs, p = data->p, nl = sim->nlambda;
    sim->jackknife = 1;
    sim->jkcov = static_cast<double ***>(memory(nl + 1, static_cast<long>(sizeof(double **))));
    sim->jkbeta = static_cast<double ***>(memory(nl + 1, static_cast<long>(sizeof(double **))));
    sim->jkreps = ivector(nl);
    for (int k = 1; k <= nl; k++) {
        sim->jkcov[k] = dmatrix(p, p);
        sim->jkbeta[k] = sim->lambda[k] == 0.0 ? nullptr : dmatrix(p, sim->reps);
    }
    sim->jkfitcov = dmatrix(p, p);
    sim->jkscratch = dmatrix(p, p);
    /* the Gaussian dispersion needs no pass, the others the simulated
     * covariates */
    if (familyEstimatesDispersion(model->family) && model->family != FAMILY_GAUSSIAN)
        sim->xsim = dmatrix(n, data->px);
    double frequencies = 0.0;
    for (int i = 1; i <= n; i++) frequencies += data->rweight[i];
    sim->jkdf = frequencies - p;
    simexJackknifeWorkInit(&sim->jkwork, nl, p);
    sim->jkvar = dmatrix(p, p);
}

void simexJackknifeRelease(SimexModel *sim)
{
    if (!sim->jackknife) return;
    for (int k = 1; k <= sim->nlambda; k++) dnmatrixFree(2, sim->jkcov[k], sim->jkbeta[k]);
    freeMemory(sim->jkcov);
    freeMemory(sim->jkbeta);
    ivectorFree(sim->jkreps);
    dnmatrixFree(4, sim->jkfitcov, sim->jkscratch, sim->xsim, sim->jkvar);
    simexJackknifeWorkFree(&sim->jkwork);
    sim->jackknife = 0;
    sim->jkcov = sim->jkbeta = nullptr;
    sim->jkreps = nullptr;
    sim->jkfitcov = sim->jkscratch = sim->xsim = sim->jkvar = nullptr;
}

/* simexSummarise -- row k of lbeta from the level's fits: the mean of the
 * reps estimates (sumbeta / reps), or for the median summary the middle of
 * each parameter's sorted estimates in repbeta (the average of the two
 * middle ones for an even count; repbeta's rows are left sorted). */
void simexSummarise(const Data *data, SimexModel *sim, int k)
{
    const int p = data->p;
    const int reps = sim->reps;
    if (sim->mean == SIMEX_SUMMARY_MEAN) {
        for (int l = 1; l <= p; l++) sim->lbeta[k][l] = sim->sumbeta[l] / reps;
        return;
    }
    for (int l = 1; l <= p; l++) {
        double *estimates = sim->repbeta[l];
        qsort(&estimates[1], static_cast<size_t>(reps), sizeof estimates[1], qsortDouble);
        const int half = reps / 2;
        sim->lbeta[k][l] = reps % 2 == 1 ? estimates[half + 1]
                                         : 0.5 * (estimates[half] + estimates[half + 1]);
    }
}

/* Simulations per thread in one batch of a level at most: a batch ends
 * when its slowest fit does, and the draws of the first are stepped over
 * before any fit starts; a slot holds only one fit's results, the
 * deviates being drawn by its worker. */
static const int SIMEX_BATCH_PER_THREAD = 8;

/* Fewer observations than this: a fit costs less than handing it to a
 * worker, and the level runs on the calling thread on the model itself. */
static const int SIMEX_THREAD_MIN_OBSERVATIONS = 500;

/* One simulation of a batch: its deviates drawn and its fit run on a
 * worker, its result taken in order on the calling thread. */
struct SimexSlot {
    double *beta;    /* the fit's estimates (p) */
    double **cov;    /* the fit's (X'WX)^-1 (p x p) */
    double **fitcov; /* its model-based covariance (simexFitCovariance; p x p), for the
                      * jackknife only */
    int status;
    int niter;
};

/* The BootStep of a simulation: state past its deviates (context: the
 * Data), as simexDraw would leave it. */
static void simexStepDeviates(const void *context, RandState *state)
{
    simexDraw(static_cast<const Data *>(context), state, nullptr);
}

/* The workers of one simex call's levels, made at the first level that
 * uses them and kept to the end of the call (simexWorkersFree): a GLM
 * record and a deviate buffer per worker, the slots of a batch and the
 * stream states of the batches.  The records take the model's settings,
 * error-free design rows and scaling after the naive fit, which none of
 * the levels change. */
struct SimexWorkers {
    int threads;      /* 0 until made */
    int batchMax;     /* slots */
    ZelModel *models; /* one per worker */
    double **z;       /* each worker's deviates of one simulation (n px) */
    double ***xsim;   /* each worker's simulated covariates (n x px), when the jackknife
                       * needs the fits' dispersion; else nullptr */
    double ***scratch; /* each worker's scratch of the unscaling (p x p), for the jackknife */
    SimexSlot *slots;
    BootStates states;
};

/* simexWorkerModel -- a worker's GLM record for the simulated fits of a
 * level (bootModelInit's, released by bootModelFree), with model's design,
 * whose error-free rows the naive fit left standardized, and its scaling:
 * what none of the levels' fits change.  Shared by SIMEX and MC-SIMEX. */
void simexWorkerModel(const ZelModel *model, int n, int p, ZelModel *own)
{
    bootModelInit(model, n, p, own);
    dmatrixCopy(own->design, model->design, p, n);
    if (model->scaleMean != nullptr) dvectorCopy(own->scaleMean, model->scaleMean, p);
    if (model->scaleSigma != nullptr) dvectorCopy(own->scaleSigma, model->scaleSigma, p);
}

static void simexWorkersInit(const Data *data, const ZelModel *model, const SimexModel *sim,
                             int threads, SimexWorkers *w)
{
    const int n = data->nobs;
    const int p = data->p;
    w->threads = threads;
    w->batchMax = threads * SIMEX_BATCH_PER_THREAD;
    w->models = static_cast<ZelModel *>(memory(threads, static_cast<long>(sizeof(ZelModel))));
    w->z = static_cast<double **>(memory(threads, static_cast<long>(sizeof(double *))));
    for (int t = 0; t < threads; t++) {
        simexWorkerModel(model, n, p, &w->models[t]);
        w->z[t] = dvector(static_cast<long>(n) * data->px);
    }
    if (sim->jackknife) {
        w->scratch = static_cast<double ***>(memory(threads, static_cast<long>(sizeof(double **))));
        for (int t = 0; t < threads; t++) w->scratch[t] = dmatrix(p, p);
        if (sim->xsim != nullptr) {
            w->xsim = static_cast<double ***>(memory(threads, static_cast<long>(sizeof(double **))));
            for (int t = 0; t < threads; t++) w->xsim[t] = dmatrix(n, data->px);
        }
    }
    w->slots = static_cast<SimexSlot *>(memory(w->batchMax, static_cast<long>(sizeof(SimexSlot))));
    for (int s = 0; s < w->batchMax; s++) {
        w->slots[s].beta = dvector(p);
        w->slots[s].cov = dmatrix(p, p);
        w->slots[s].fitcov = sim->jackknife ? dmatrix(p, p) : nullptr;
    }
    bootStatesInit(&w->states, w->batchMax, simexStepDeviates, data);
}

static void simexWorkersFree(SimexWorkers *w)
{
    if (w->threads == 0) return;
    bootStatesFree(&w->states);
    for (int s = 0; s < w->batchMax; s++) {
        dvectorFree(w->slots[s].beta);
        dnmatrixFree(2, w->slots[s].cov, w->slots[s].fitcov);
    }
    for (int t = 0; t < w->threads && w->scratch != nullptr; t++) dmatrixFree(w->scratch[t]);
    for (int t = 0; t < w->threads && w->xsim != nullptr; t++) dmatrixFree(w->xsim[t]);
    if (w->scratch != nullptr) freeMemory(w->scratch);
    if (w->xsim != nullptr) freeMemory(w->xsim);
    freeMemory(w->slots);
    for (int t = 0; t < w->threads; t++) {
        dvectorFree(w->z[t]);
        bootModelFree(&w->models[t]);
    }
    freeMemory(w->z);
    freeMemory(w->models);
    *w = SimexWorkers{};
}

struct SimexBatch {
    Data *data; /* only read */
    SimexModel *sim;
    SimexWorkers *workers; /* nullptr: the one-thread path */
    ZelModel *model;       /* the one-thread path's record */
    const RandState *at;   /* the stream before each slot's deviates (bootStatesBatch) */
};

/* Task t of a batch: slot t's deviates, drawn from where the slot before
 * left the stream, then the simulated design and its fit on the worker's
 * record. */
static void simexBatchTask(void *context, int t, int worker)
{
    SimexBatch *batch = static_cast<SimexBatch *>(context);
    if (batch->workers == nullptr) {
        /* the one-thread path: simulated and fitted on the model itself,
         * the fit's results read from it */
        zel(batch->data, batch->model);
        return;
    }
    const Data *data = batch->data;
    SimexWorkers *w = batch->workers;
    SimexSlot *slot = &w->slots[t];
    ZelModel *own = &w->models[worker];
    RandState stream = batch->at[t];
    double **xsim = w->xsim != nullptr ? w->xsim[worker] : nullptr;
    simexDraw(data, &stream, w->z[worker]);
    simexApply(data, batch->sim, w->z[worker], own->design, xsim);
    zel(batch->data, own);
    slot->status = own->status;
    slot->niter = own->niter;
    dvectorCopy(slot->beta, own->beta, data->p);
    dmatrixCopy(slot->cov, own->cov, data->p, data->p);
    if (batch->sim->jackknife && own->status == ZEL_OK)
        simexFitCovariance(data, batch->sim, own, xsim, w->scratch[worker], slot->fitcov);
}

/* simexCount -- one simulated fit of level k (lambda) taken as simulation
 * i, in the order of the level: model left with its status, niter, beta
 * and cov; a failure counted in nfail (error 10 outside a bootstrap past
 * nlambda x reps of them), else its estimates added to the level's sum or
 * kept for the median, with the jackknife its estimates and model-based
 * covariance fitcov kept, and the fit counted.  Returns 1 when the fit
 * counts as simulation i, 0 when it failed and is to be redrawn, -1 when
 * the failures passed the limit inside a bootstrap.  Shared by SIMEX and
 * MC-SIMEX. */
int simexCount(const Data *data, ZelModel *model, SimexModel *sim, int k, double lambda, int i,
               int status, const double *beta, double **cov, double **fitcov, int niter)
{
    const int p = data->p;
    const long failLimit = static_cast<long>(sim->nlambda) * sim->reps;
    model->status = status;
    model->niter = niter;
    if (beta != model->beta) dvectorCopy(model->beta, beta, p);
    if (cov != model->cov) dmatrixCopy(model->cov, cov, p, p);
    if (status != ZEL_OK) {
        sim->nfail++;
        if (!model->bootstrapping)
            note(MSG_SUMMARY, "SIMEX replication #%2d for lambda=%f failed (%s); discarding.", i,
                 lambda, fitFailure(status));
        if (sim->nfail > failLimit) {
            model->status = ZEL_ERR_SIMEX_FAILED;
            if (!model->bootstrapping)
                error(ZEL_ERR_SIMEX_FAILED, "%d failed SIMEX replications. SIMEX failed.", sim->nfail);
            return -1;
        }
        return 0;
    }
    if (sim->mean == SIMEX_SUMMARY_MEAN) {
        for (int l = 1; l <= p; l++) sim->sumbeta[l] += beta[l];
    } else {
        for (int l = 1; l <= p; l++) sim->repbeta[l][i] = beta[l];
    }
    if (sim->jackknife) {
        for (int l = 1; l <= p; l++) {
            sim->jkbeta[k][l][i] = beta[l];
            for (int m = 1; m <= p; m++) sim->jkcov[k][l][m] += fitcov[l][m];
        }
    }
    iterStat(model);
    return 1;
}

/* Takes one fit's result (status, beta, cov, niter) in the order of the
 * level: the poll, the trace line, then simexCount; the level's first fit
 * sets the start of the others.  Returns as simexCount. */
static int simexTake(Data *data, ZelModel *model, SimexModel *sim, int k, double lambda, int i,
                     int status, const double *beta, double **cov, double **fitcov, int niter)
{
    handleWinMessages(0);
    note(MSG_TRACE, "]]] SIMEX for lambda[%d]=%f (rep=%2d) [", k, lambda, i);
    const int taken = simexCount(data, model, sim, k, lambda, i, status, beta, cov, fitcov, niter);
    if (taken == 1 && i == 1) {
        dvectorCopy(model->start, beta, data->p);
        model->haveStart = 1;
    }
    return taken;
}

/* simexLevel on the calling thread alone, fitting on the model itself:
 * draw, fit (without polling inside), take, one simulation at a time. */
static int simexLevelDirect(Data *data, ZelModel *model, SimexModel *sim, int k, double lambda)
{
    SimexBatch direct{data, sim, nullptr, model, nullptr};
    for (int i = 1; i <= sim->reps;) {
        simexSimulate(data, model, sim, sim->xsim);
        bootRunBatch(1, 1, simexBatchTask, &direct, nullptr);
        if (sim->jackknife && model->status == ZEL_OK)
            simexFitCovariance(data, sim, model, sim->xsim, sim->jkscratch, sim->jkfitcov);
        const int taken = simexTake(data, model, sim, k, lambda, i, model->status, model->beta,
                                    model->cov, sim->jkfitcov, model->niter);
        if (taken < 0) return 1;
        i += taken;
    }
    return 0;
}

/* The reps fits of level k (lambda > 0).  A failed fit is counted in nfail
 * and simulated again with fresh deviates; past nlambda x reps failures in
 * the call the level gives up with status 10 (error 10 outside a
 * bootstrap).  Returns 0 when every fit was made, else 1.
 *
 * The fits run in batches on the worker threads, each worker on a record
 * of its own (workers, made at the first level that needs them, with the
 * model's design, scaled error-free rows and scaling).  The workers draw
 * each simulation's deviates from the stream state before them, which the
 * calling thread steps over the deviates in order (those of the next batch
 * while the workers fit this one), and the calling thread takes the
 * results in order, as one loop would meet them.  The first fit of the
 * level sets the start of the others, so it runs alone; the later ones
 * share that start, and a failed fit's redraw is the next drawn
 * simulation, so the fits after it in its batch stand.  Before each result
 * is taken the stream is put where the serial order has it and the host is
 * polled.  The model is left with status, beta, cov and niter of the last
 * fit. */
static int simexLevel(Data *data, ZelModel *model, SimexModel *sim, SimexWorkers *workers, int k,
                      double lambda)
{
    const int n = data->nobs;
    const int p = data->p;
    dvectorZero(sim->sumbeta, p);
    for (int i = 1; i <= n; i++) {
        /* per-observation variances carry their own scale (mesd), V the identity */
        sim->sdfac[i] = sim->mesd != nullptr ? sqrt(lambda) : sqrt(lambda / data->nrep[i][1]);
        if (data->px == 1) sim->sdfac[i] *= sim->V[1][1];
    }
    if (sim->jackknife) dmatrixZero(sim->jkcov[k], p, p);
    /* the allocation trace lists every block: one copy keeps it the same
     * for any number of threads */
    const int threads =
        checkMessage(MSG_ALLOC) || n < SIMEX_THREAD_MIN_OBSERVATIONS ? 1 : threadCount();
    if (threads == 1) return simexLevelDirect(data, model, sim, k, lambda);
    if (workers->threads == 0) simexWorkersInit(data, model, sim, threads, workers);
    SimexBatch batch{data, sim, workers, model, nullptr};

    int failed = 0;
    bootStatesStart(&workers->states);
    for (int i = 1; i <= sim->reps && !failed;) {
        const int left = sim->reps - i + 1;
        const int count = i == 1 ? 1 : (left < workers->batchMax ? left : workers->batchMax);
        batch.at = bootStatesBatch(&workers->states, count, left - count);
        bootRunBatch(count, workers->threads, simexBatchTask, &batch, &workers->states);

        for (int s = 0; s < count && !failed; s++) {
            const SimexSlot *slot = &workers->slots[s];
            randRestore(&batch.at[s + 1]);
            const int taken = simexTake(data, model, sim, k, lambda, i, slot->status, slot->beta,
                                        slot->cov, slot->fitcov, slot->niter);
            if (taken < 0) failed = 1;
            i += taken > 0 ? 1 : 0;
        }
        if (!failed) bootStatesNext(&workers->states);
    }
    return failed;
}

/* The naive fit on Wbar (level 0).  Returns 0, or 1 with the fit's status
 * inside a bootstrap; outside one a failure raises that status as error. */
static int simexNaive(Data *data, ZelModel *model, SimexModel *sim)
{
    const int p = data->p;
    note(MSG_RESULTS, "]]] SIMEX for lambda[.]=%f [[[", 0.0);
    for (int l = 1; l <= data->px; l++) {
        double *row = model->design[errorProneRow(data, l)];
        for (int i = 1; i <= data->nobs; i++) row[i] = data->X[i][l];
    }
    model->scaleZ = 1;
    zel(data, model);
    if (model->status != ZEL_OK) {
        if (model->bootstrapping) return 1;
        error(model->status, "Initial SIMEX for lambda=0.0 failed (ZEL error=%d).", model->status);
    }
    dvectorCopy(sim->naive, model->beta, p);
    if (sim->jackknife) {
        /* the variance of a level 0 is the naive fit's own */
        simexFitCovariance(data, sim, model, data->X, sim->jkscratch, sim->jkfitcov);
        for (int k = 1; k <= sim->nlambda; k++) {
            sim->jkreps[k] = 0;
            if (sim->lambda[k] == 0.0) dmatrixCopy(sim->jkcov[k], sim->jkfitcov, p, p);
        }
    }
    if (model->start == nullptr) model->start = dvector(p);
    dvectorCopy(model->start, model->beta, p);
    model->haveStart = 1;
    model->scaleZ = 0; /* the error-free rows stay standardized from here on */
    iterStat(model);
    sim->nfail = 0;
    return 0;
}

/* Everything of simex between its set-up and its exit step; returns early
 * with the status set when a step fails inside a bootstrap.  workers are
 * the levels' (simexLevel), released by the caller. */
static void simexEstimate(Data *data, ZelModel *model, SimexModel *sim, SimexWorkers *workers)
{
    const int n = data->nobs;
    const int p = data->p;
    const int px = data->px;

    calcWbar(data);
    if (checkMessage(MSG_TRACE)) dmatrixPrint(data->X, n, px, "w bar");
    if (sim->mesd != nullptr) {
        /* each observation's own variances: independent errors, scaled per row */
        dmatrixZero(sim->V, px, px);
        for (int l = 1; l <= px; l++) sim->V[l][l] = 1.0;
    } else if (sim->uutype != 0 && calcSuu(data, model, sim->Suu, sim->D) != 0) {
        model->status = ZEL_ERR_NO_REPLICATES;
        return;
    }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(sim->Suu, px, px, "Suu");
    if (sim->mesd == nullptr && simexFactor(sim, px) != 0) {
        model->status = ZEL_ERR_SIMEX_SINGULAR;
        if (!model->bootstrapping) error(ZEL_ERR_SIMEX_SINGULAR, "Singular matrix in SIMEX.");
        return;
    }
    if (checkMessage(MSG_TRACE)) dmatrixPrint(sim->V, px, px, "V");
    if (checkMessage(MSG_MEMORY)) dvectorPrint(sim->lambda, sim->nlambda, "lambda");

    if (simexNaive(data, model, sim) != 0) return;
    for (int k = 1; k <= sim->nlambda; k++) {
        const double lambda = sim->lambda[k];
        note(MSG_RESULTS, "]]] SIMEX for lambda[%d]=%f [[[", k, lambda);
        if (lambda == 0.0) {
            dvectorCopy(sim->lbeta[k], sim->naive, p);
            continue;
        }
        if (simexLevel(data, model, sim, workers, k, lambda) != 0) return;
        simexSummarise(data, sim, k);
        if (sim->jackknife) {
            sim->jkreps[k] = sim->reps;
            for (int l = 1; l <= p; l++)
                for (int m = 1; m <= p; m++) sim->jkcov[k][l][m] /= sim->reps;
        }
        if (checkMessage(MSG_MEMORY)) dvectorPrint(sim->lbeta[k], p, "lbeta");
    }

    simexExtrapolate(data, model, sim);

    if (model->bootstrapping) {
        if (sim->nfail > 0) {
            model->glmDiscarded += sim->nfail;
            model->glmDiscardedReps++;
        }
    } else {
        if (sim->nfail > 0) note(MSG_SUMMARY, "Discarded %d GLM calls in SIMEX.", sim->nfail);
        model->iterMean /= model->nfits;
    }
}

/* simexExtrapolate -- the level estimates of sim taken to lambda = -1 by
 * its extrapolant into model's beta (SIMEX_LINEAR, SIMEX_RATIONAL,
 * SIMEX_RATIONAL_EACH, else the quadratic; their statuses and errors),
 * and with the jackknife, after a fit that ended with status 0, its
 * variance into jkvar by the extrapolant the estimates took.  Shared by
 * SIMEX and MC-SIMEX (data's p the parameters). */
void simexExtrapolate(Data *data, ZelModel *model, SimexModel *sim)
{
    const int p = data->p;
    switch (sim->method) {
    case SIMEX_LINEAR: simex_linear(data, model, sim); break;
    case SIMEX_RATIONAL: simex_nonlinear(data, model, sim); break;
    case SIMEX_RATIONAL_EACH: simex_nonlinear_each(data, model, sim); break;
    default: simex_quadratic(data, model, sim); break;
    }
    if (checkMessage(MSG_TRACE)) dvectorPrint(model->beta, p, "ebeta");
    if (sim->jackknife && model->status == ZEL_OK) {
        sim->jkfit = simexJackknife(sim->method, p, sim->nlambda, sim->lambda, sim->jkcov,
                                    sim->jkbeta, sim->jkreps, sim->nleps, sim->nlreps, &sim->jkwork,
                                    sim->jkvar);
        if (checkMessage(MSG_RESULTS)) dmatrixPrint(sim->jkvar, p, p, "jackknife variance");
    }
}

/* simexEnter -- the set-up of a SIMEX estimate on model: failures recorded
 * rather than raised, status 0, the fit counts reset outside a bootstrap,
 * the caller's starting values kept in sim's savedStart.  Returns whether
 * there were any (haveStart), for simexLeave. */
int simexEnter(const Data *data, ZelModel *model, SimexModel *sim)
{
    model->abortOnError = 0;
    model->status = ZEL_OK;
    if (!model->bootstrapping) {
        model->iterMin = model->iter;
        model->iterMax = 0;
        model->iterMean = 0.0;
        model->nfits = 0;
    }
    if (model->haveStart == 1) dvectorCopy(sim->savedStart, model->start, data->p);
    return model->haveStart;
}

/* simexLeave -- the exit of a SIMEX estimate: failures raised again, the
 * error-free rows standardized afresh on the next fit, and the caller's
 * starting values back (hadStart from simexEnter). */
void simexLeave(const Data *data, ZelModel *model, const SimexModel *sim, int hadStart)
{
    model->abortOnError = 1;
    model->scaleZ = 1;
    model->haveStart = hadStart;
    if (hadStart == 1) dvectorCopy(model->start, sim->savedStart, data->p);
}

/* simex -- the SIMEX estimate of a GLM with px error-prone covariates.
 *
 * Inputs: data with W and nrep loaded (k_i = nrep[i][1] >= 1 replicates of
 * observation i); model with the design's intercept and error-free rows
 * filled by makew; sim with Suu loaded (uutype 0), the grid lambda_1..
 * lambda_nlambda (each >= 0), reps >= 1 and the extrapolant.
 *
 * X becomes the replicate means Wbar, whose error covariance is Suu / k_i;
 * with uutype nonzero Suu is estimated from the replicates first.  The naive
 * fit uses Wbar; at each nonzero level lambda the model is refitted reps
 * times on Wbar + e_i, e_i ~ N(0, lambda Suu / k_i) simulated through
 * V V' = Suu, and the fits are summarised by their mean or median into
 * row k of lbeta (a level 0 takes the naive estimate and draws nothing).
 * With per-observation variances (mesd, DESIGN_ME_VARIANCE) e_il ~ N(0,
 * lambda s2_il) instead, independent across covariates, Suu neither
 * estimated nor used.  Every fit takes data's weights and offsets.  The
 * deviates of one simulation come in the same order either way: with
 * px = 1 one draw of n (observation i's the i-th), else px for each
 * observation in turn (covariate l's the l-th), simulation after
 * simulation through the levels; the worker threads draw the same
 * deviates from the stream states the calling thread steps (bootStates),
 * so that the results are the same for any number of threads.
 * The extrapolant then takes each parameter to lambda = -1 into beta.
 * With the jackknife (sim->jackknife, simexJackknifeInit) each level's
 * fits' model-based covariances are summed and their estimates kept, in
 * the serial order, and simexJackknife takes them to lambda = -1 into
 * jkvar with the extrapolant the estimates took (after a rational fit's
 * fallback, the quadratic); jkfit says how.
 *
 * Leaves in model: beta (p), status (0; inside a bootstrap the code of a
 * failure: 3 or 4 from the naive fit, 9, 10, 12, 13, 17), the fit counts
 * (iterMean a mean outside a bootstrap), cov and niter of the last fit,
 * and abortOnError 1, scaleZ 1, haveStart and start as they were on entry.
 * Leaves in sim: Suu, V, naive, lbeta, nfail; method 0 after a fallen-back
 * rational fit; forms with SIMEX_RATIONAL_EACH (outside a bootstrap).  Errors outside a bootstrap: 9 (Suu singular or
 * indefinite), 10 (more than nlambda x reps failed fits), 12, 17 and the
 * naive fit's status. */
void simex(Data *data, ZelModel *model, SimexModel *sim)
{
    note(MSG_TRACE, "\n*** Simex\n");
    const int hadStart = simexEnter(data, model, sim);
    SimexWorkers workers{};
    simexEstimate(data, model, sim, &workers);
    simexWorkersFree(&workers);
    simexLeave(data, model, sim, hadStart);
}

/* simexBoot -- the bootstrap fit callback of routine 2: rebuilds the design
 * of the resampled copy and runs simex on it; extra is the SimexModel.
 * The bootstrap calls it on the calling thread, one replication after the
 * other, and its levels fit on the workers (see bootBatched). */
void simexBoot(Data *copy, ZelModel *model, void *extra)
{
    makew(copy, model, nullptr);
    simex(copy, model, static_cast<SimexModel *>(extra));
}
