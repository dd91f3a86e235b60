/* formula.cpp -- the plug-in's formulas on a sample, in-process.  The
 * element-wise functions of src/func.cpp read and write 1-based arrays of
 * the Data and ZelModel records, which here point into vectors with one
 * spare element in front; they allocate nothing and never raise.  The
 * first stage and the calibration run inside the plug-in's front-end
 * frame (zelFrontEnd), on records built by its own builders, with a quiet
 * host table: the command's process has no host, and messages stay off.
 */
#include "formula.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <thread>
#include <utility>

#include "ivar.h"
#include "rcal.h"
#include "rcalval.h"
#include "simex.h"
#include "stplugin.h"
#include "zel.h"

namespace kcli {

namespace {

/* A 1-based array over n elements: element i is at [i]. */
struct OneBased {
    explicit OneBased(size_t n, double value = 0.0) : values(n + 1, value) {}
    OneBased(const Column &column) : values(1, 0.0)
    {
        values.insert(values.end(), column.begin(), column.end());
    }
    double *data() { return values.data(); }
    Column column() const { return Column(values.begin() + 1, values.end()); }
    std::vector<double> values;
};

/* The host table of the in-process runs: nothing is shown, no break is
 * asked for. */
int quietDisplay(const char *) { return 0; }
int quietFlush() { return 0; }
int quietStyle(int) { return 0; }
int quietPoll() { return 0; }
int noBreak = 0;

void installQuietHost()
{
    static HostServices quiet = [] {
        HostServices table{};
        table.hostDisplay = quietDisplay;
        table.hostFlush = quietFlush;
        table.hostSetStyle = quietStyle;
        table.hostPoll = quietPoll;
        table.hostBreakFlag = &noBreak;
        return table;
    }();
    pginit(&quiet);
}

/* The one design job of an in-process run (zelFrontEnd takes a routine
 * without arguments). */
struct DesignJob {
    const Plan *plan = nullptr;
    const Sample *sample = nullptr;
    std::vector<Column> fitted; /* E[X], one column per covariate */
};
DesignJob *job = nullptr;

void fillCommon(Data *data, const Sample &sample)
{
    for (size_t i = 0; i < sample.n(); ++i) {
        const int r = static_cast<int>(i) + 1;
        data->y[r] = sample.y[i];
        data->offset[r] = sample.offset[i];
        data->weight[r] = sample.weight[i];
        data->rweight[r] = sample.rweight[i];
        data->k[r] = sample.trials[i];
        data->clusters[r] = r;
        for (size_t j = 0; j < sample.z.size(); ++j) data->Z[r][j + 1] = sample.z[j][i];
    }
}

void keepFitted(double **EX, int n, int px)
{
    job->fitted.assign(static_cast<size_t>(px), Column(static_cast<size_t>(n)));
    for (int j = 1; j <= px; ++j)
        for (int i = 1; i <= n; ++i) job->fitted[static_cast<size_t>(j - 1)][static_cast<size_t>(i - 1)] = EX[i][j];
}

int count(size_t value) { return static_cast<int>(value); }

/* Columns of the SIMEX extrapolants' design (1, l, l^2 and the estimate),
 * and rows and columns of its cross products. */
const size_t EXTRAPOLANT_COLUMNS = 4;

void firstStageRoutine()
{
    const Plan &plan = *job->plan;
    const Sample &sample = *job->sample;
    const int n = count(sample.n()), pz = count(sample.z.size()), px = count(sample.x.size()),
              pt = count(sample.t.size());
    Data data;
    IvarModel iv;
    initIvar(&data, &iv, plan.family.code, n, count(sample.coefficients(plan.intercept)),
             plan.intercept ? 1 : 0, pz, px, pt);
    fillCommon(&data, sample);
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= px; ++j) data.X[i][j] = sample.x[static_cast<size_t>(j - 1)][static_cast<size_t>(i - 1)];
        for (int j = 1; j <= pt; ++j) data.T[i][j] = sample.t[static_cast<size_t>(j - 1)][static_cast<size_t>(i - 1)];
    }
    ZelModel model{};
    ivar(&data, &model, &iv);
    keepFitted(iv.EX, n, px);
}

void fillReplicates(Data *data, const Sample &sample, int width);

/* The calibration's records of sample with suu (px x px; empty: to be
 * estimated from the replicates): W and nrep from the replicates present;
 * with plan, the fit's observations and error-free covariates too, else
 * only the replicates (no Z). */
void calibrationRecords(const Plan *plan, const Sample &sample, const std::vector<std::vector<double>> &suu,
                        Data *data, RcalModel *cal)
{
    const int n = count(sample.n()), px = count(sample.xNames.size());
    const int pz = plan != nullptr ? count(sample.z.size()) : 0;
    int width = 0;
    for (const std::vector<Column> &replicates : sample.replicates) width += count(replicates.size());
    double **hostSuu = nullptr;
    if (!suu.empty()) {
        hostSuu = dmatrix(px, px);
        for (int a = 1; a <= px; ++a)
            for (int b = 1; b <= px; ++b) hostSuu[a][b] = suu[static_cast<size_t>(a - 1)][static_cast<size_t>(b - 1)];
    }
    if (plan != nullptr) {
        initRcal(data, cal, plan->family.code, n, width, count(sample.coefficients(plan->intercept)),
                 plan->intercept ? 1 : 0, pz, px, hostSuu == nullptr ? 1 : 0, 0, hostSuu);
        fillCommon(data, sample);
    } else {
        initRcal(data, cal, FAMILY_GAUSSIAN, n, width, 1 + px, 1, 0, px, hostSuu == nullptr ? 1 : 0, 0, hostSuu);
        /* the moments weigh the observations as the fit's calibration does */
        for (size_t i = 0; i < sample.n(); ++i) {
            data->weight[i + 1] = sample.weight[i];
            data->rweight[i + 1] = sample.rweight[i];
        }
    }
    fillReplicates(data, sample, width);
}

/* The records of a calibration from a calibration model (plan's design):
 * data as calibrationRecords makes it, with the validation subsample's
 * true covariates and strata, or cal's gamma the external model. */
void calibrationModelRecords(const Plan &plan, const Sample &sample, Data *data, RcalvalModel *cal)
{
    const int n = count(sample.n()), px = count(sample.xNames.size()), pz = count(sample.z.size());
    int width = 0;
    for (const std::vector<Column> &replicates : sample.replicates) width += count(replicates.size());
    const int external = (plan.design & DESIGN_EXTERNAL) != 0;
    rcalvalInit(data, cal, plan.family.code, n, width, count(sample.coefficients(plan.intercept)),
                plan.intercept ? 1 : 0, pz, px, external, (plan.design & DESIGN_CALIBRATE_ALL) != 0);
    fillCommon(data, sample);
    fillReplicates(data, sample, width);
    if (external) {
        for (int a = 1; a <= px; ++a)
            for (int l = 1; l <= cal->m; ++l)
                cal->gamma[a][l] = sample.gamma[static_cast<size_t>(a - 1)][static_cast<size_t>(l - 1)];
        return;
    }
    data->Xtrue = dmatrix(n, px);
    double *indicator = dvector(n);
    for (int i = 1; i <= n; ++i) {
        indicator[i] = sample.validation[static_cast<size_t>(i - 1)];
        for (int a = 1; a <= px; ++a) data->Xtrue[i][a] = sample.truth[static_cast<size_t>(a - 1)][static_cast<size_t>(i - 1)];
    }
    rcalvalValidation(data, cal, indicator, DATA_MISSING);
}

/* W and nrep of data (width columns) from sample's replicates. */
void fillReplicates(Data *data, const Sample &sample, int width)
{
    const int n = count(sample.n()), px = count(sample.xNames.size());
    /* each row of W holds the replicates present, covariate by covariate */
    data->wcols = width;
    data->W = dmatrix(n, width);
    for (int i = 1; i <= n; ++i) {
        int col = 1;
        for (int j = 1; j <= px; ++j) {
            int present = 0;
            for (const Column &replicate : sample.replicates[static_cast<size_t>(j - 1)]) {
                const double value = replicate[static_cast<size_t>(i - 1)];
                if (std::isnan(value)) continue;
                data->W[i][col++] = value;
                ++present;
            }
            data->nrep[i][j] = present;
        }
    }
}

void calibrationRoutine()
{
    const int n = count(job->sample->n()), px = count(job->sample->xNames.size());
    if (planHasCalibrationModel(*job->plan)) {
        Data data;
        RcalvalModel cal;
        calibrationModelRecords(*job->plan, *job->sample, &data, &cal);
        ZelModel model{};
        rcalvalCalibrate(&data, &model, &cal);
        keepFitted(cal.EX, n, px);
        return;
    }
    Data data;
    RcalModel cal;
    calibrationRecords(job->plan, *job->sample, job->plan->suu, &data, &cal);
    ZelModel model{};
    rcal(&data, &model, &cal);
    keepFitted(cal.EX, n, px);
}

/* gamma c_i on every observation of job's sample, gamma its sample's
 * (an external model's records: no validation rows). */
void calibrationModelApplyRoutine()
{
    const int n = count(job->sample->n()), px = count(job->sample->xNames.size());
    Plan external = *job->plan;
    external.design = DESIGN_EXTERNAL;
    Data data;
    RcalvalModel cal;
    calibrationModelRecords(external, *job->sample, &data, &cal);
    calcWbar(&data);
    rcalvalApply(&data, &cal, cal.EX);
    keepFitted(cal.EX, n, px);
}

/* The one moments job of an in-process run (as the design job, for a
 * routine without arguments). */
struct MomentsJob {
    const Sample *sample = nullptr;
    const std::vector<std::vector<double>> *suu = nullptr;
    std::vector<std::vector<double>> sxx;
    double nu = 0.0;
    bool ok = false;
};
MomentsJob *moments = nullptr;

void momentsRoutine()
{
    const int px = count(moments->sample->xNames.size());
    Data data;
    RcalModel cal;
    calibrationRecords(nullptr, *moments->sample, *moments->suu, &data, &cal);
    calcWbar(&data);
    moments->ok = rcalMoments(&data, &cal) == 0;
    moments->nu = cal.nu;
    moments->sxx.assign(static_cast<size_t>(px), std::vector<double>(static_cast<size_t>(px), NAN));
    if (!moments->ok) return;
    for (int a = 1; a <= px; ++a)
        for (int b = 1; b <= px; ++b)
            moments->sxx[static_cast<size_t>(a - 1)][static_cast<size_t>(b - 1)] = cal.sxx[a][b];
}

/* The one calibration job of an in-process run: the moments of a fit,
 * and the calibrated covariates of a sample from them. */
struct CalibrationJob {
    const Plan *plan = nullptr;
    const Sample *sample = nullptr;
    FormulaCalibration calibration;
    std::vector<Column> fitted; /* E[X | Wbar, Z], one column per covariate */
    bool ok = false;
};
CalibrationJob *calibrationJob = nullptr;

/* rows x columns of a 1-based matrix, into rows */
std::vector<std::vector<double>> matrixOf(double **M, int rows, int columns)
{
    std::vector<std::vector<double>> out(static_cast<size_t>(rows),
                                         std::vector<double>(static_cast<size_t>(columns)));
    for (int a = 1; a <= rows; ++a)
        for (int b = 1; b <= columns; ++b)
            out[static_cast<size_t>(a - 1)][static_cast<size_t>(b - 1)] = M[a][b];
    return out;
}

void calibrationMomentsRoutine()
{
    CalibrationJob &run = *calibrationJob;
    const int px = count(run.sample->xNames.size()), pz = count(run.sample->z.size());
    Data data;
    RcalModel cal;
    calibrationRecords(run.plan, *run.sample, run.calibration.suu, &data, &cal);
    calcWbar(&data);
    run.ok = rcalMoments(&data, &cal) == 0;
    if (!run.ok) return;
    run.calibration.wm.assign(cal.wm + 1, cal.wm + 1 + px);
    run.calibration.zm.assign(cal.zm + 1, cal.zm + 1 + pz);
    run.calibration.sxx = matrixOf(cal.sxx, px, px);
    run.calibration.sxz = matrixOf(cal.sxz, px, pz);
    run.calibration.szz = matrixOf(cal.szz, pz, pz);
}

void calibratePredictRoutine()
{
    CalibrationJob &run = *calibrationJob;
    const FormulaCalibration &fitted = run.calibration;
    const int n = count(run.sample->n()), px = count(run.sample->xNames.size()),
              pz = count(run.sample->z.size());
    Data data;
    RcalModel cal;
    calibrationRecords(run.plan, *run.sample, fitted.suu, &data, &cal);
    for (int a = 1; a <= px; ++a) {
        cal.wm[a] = fitted.wm[static_cast<size_t>(a - 1)];
        for (int b = 1; b <= px; ++b)
            cal.sxx[a][b] = fitted.sxx[static_cast<size_t>(a - 1)][static_cast<size_t>(b - 1)];
        for (int b = 1; b <= pz; ++b)
            cal.sxz[a][b] = fitted.sxz[static_cast<size_t>(a - 1)][static_cast<size_t>(b - 1)];
    }
    for (int a = 1; a <= pz; ++a) {
        cal.zm[a] = fitted.zm[static_cast<size_t>(a - 1)];
        for (int b = 1; b <= pz; ++b)
            cal.szz[a][b] = fitted.szz[static_cast<size_t>(a - 1)][static_cast<size_t>(b - 1)];
    }
    ZelModel model{};
    rcalPredict(&data, &model, &cal);
    run.fitted.assign(static_cast<size_t>(px), Column(static_cast<size_t>(n)));
    for (int j = 1; j <= px; ++j)
        for (int i = 1; i <= n; ++i)
            run.fitted[static_cast<size_t>(j - 1)][static_cast<size_t>(i - 1)] = cal.EX[i][j];
    run.ok = true;
}

/* Runs routine on job in the plug-in's front-end frame; the status. */
int runCalibration(CalibrationJob &run, void (*routine)())
{
    calibrationJob = &run;
    installQuietHost();
    const int status = zelFrontEnd(routine);
    calibrationJob = nullptr;
    if (status == ZEL_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
    return status;
}

} // namespace

namespace {

/* The model record of the element-wise block functions of plan. */
ZelModel blockModel(const Plan &plan)
{
    ZelModel model{};
    model.family = plan.family.code;
    model.link = plan.link.code;
    model.famarg = plan.family.arg;
    model.lnkarg = plan.link.arg;
    invLinkBounds(&model);
    return model;
}

/* The sums of one block of a fitted GLM. */
struct BlockSums {
    double deviance = 0.0, pearson = 0.0, frequency = 0.0;
    size_t atBounds = 0;
};

/* The GLM of plan on sample with p coefficients, block by block: with eta
 * (fromEta) the means by the plug-in's inverse link, bounded as invLink
 * bounds them, and d mu / d eta; else the means already in fitted->mu.
 * Then the bounds counted as checkMuBounds counts them, the variance, and
 * the deviance and Pearson sums of each block, added in block order. */
void fittedBlocks(const Plan &plan, const Sample &sample, size_t p, bool fromEta, Fitted *fitted)
{
    const size_t n = sample.n();
    const ZelModel model = blockModel(plan);
    const bool binomial = plan.family.code == FAMILY_BINOMIAL;
    fitted->var.resize(n);
    if (fromEta) {
        fitted->mu.resize(n);
        fitted->dmu.resize(n);
    }
    std::vector<BlockSums> sums(formulaBlockCount(n));
    /* the denominators of the families without trials; the tasks allocate nothing */
    const Column ones(binomial ? 0 : std::min(n, FORMULA_BLOCK), 1.0);
    formulaEachBlock(n, [&](size_t block, size_t from, size_t to) {
        const int len = static_cast<int>(to - from);
        const double *k = binomial ? sample.trials.data() + from : ones.data();
        double *mu = fitted->mu.data() + from;
        if (fromEta) {
            invLinkBlock(&model, len, k, fitted->eta.data() + from, mu);
            muBoundsBlock(&model, len, k, mu);
            linkDerivativesBlock(&model, len, k, fitted->dmu.data() + from, nullptr, mu, fitted->eta.data() + from);
        }
        BlockSums &sum = sums[block];
        sum.atBounds = static_cast<size_t>(muBoundsBlock(&model, len, k, mu));
        varianceBlock(&model, len, k, mu, fitted->var.data() + from);
        DevianceTerms terms;
        terms.y = sample.y.data() + from;
        terms.weight = sample.weight.data() + from;
        terms.rweight = sample.rweight.data() + from;
        terms.k = k;
        terms.mu = mu;
        terms.famarg = model.famarg;
        sum.deviance = devianceBlock(model.family, len, &terms);
        sum.pearson = pearsonBlock(len, &terms, fitted->var.data() + from);
        for (size_t i = from; i < to; ++i) sum.frequency += sample.rweight[i];
    });
    double pearson = 0.0, frequency = 0.0;
    for (const BlockSums &sum : sums) {
        fitted->deviance += sum.deviance;
        pearson += sum.pearson;
        frequency += sum.frequency;
        fitted->atBounds += sum.atBounds;
    }
    /* as getPearson and the command's count of the statistic */
    const double df = frequency - static_cast<double>(p);
    fitted->dispersion = pearson / df;
    fitted->pearson = fitted->dispersion * df;
}

} // namespace

size_t formulaBlockCount(size_t n)
{
    return (n + FORMULA_BLOCK - 1) / FORMULA_BLOCK;
}

void formulaEachBlock(size_t n, const std::function<void(size_t, size_t, size_t)> &task)
{
    const size_t blocks = formulaBlockCount(n);
    threadReadEnvironment();
    const size_t threads = std::min<size_t>(blocks, static_cast<size_t>(std::max(1, threadCount())));
    const auto share = [&](size_t first) {
        for (size_t b = first; b < blocks; b += threads)
            task(b, b * FORMULA_BLOCK, std::min(n, (b + 1) * FORMULA_BLOCK));
    };
    std::vector<std::thread> running;
    running.reserve(threads);
    try {
        for (size_t h = 1; h < threads; ++h) running.emplace_back(share, h);
    } catch (...) {
        /* a thread that could not start: the started ones end first */
        for (std::thread &thread : running) thread.join();
        throw;
    }
    share(0);
    for (std::thread &thread : running) thread.join();
}

Fitted formulaFitted(const Plan &plan, const Sample &sample, const Column &eta, size_t p)
{
    Fitted fitted;
    fitted.eta = eta;
    fittedBlocks(plan, sample, p, true, &fitted);
    return fitted;
}

Fitted formulaAtMeans(const Plan &plan, const Sample &sample, const Column &mu, size_t p)
{
    Fitted fitted;
    fitted.mu = mu;
    fittedBlocks(plan, sample, p, false, &fitted);
    return fitted;
}

double formulaConstantDeviance(const Plan &plan, const Sample &sample)
{
    const bool binomial = plan.family.code == FAMILY_BINOMIAL;
    /* the sums of each block, added in block order */
    std::vector<std::pair<double, double>> blocks(formulaBlockCount(sample.n()));
    formulaEachBlock(sample.n(), [&](size_t block, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const double w = sample.weight[i] * sample.rweight[i];
            blocks[block].first += w * sample.y[i];
            blocks[block].second += w * (binomial ? sample.trials[i] : 1.0);
        }
    });
    double sum = 0.0, total = 0.0;
    for (const std::pair<double, double> &part : blocks) {
        sum += part.first;
        total += part.second;
    }
    Column mu(sample.n(), sum / total);
    if (binomial)
        for (size_t i = 0; i < sample.n(); ++i) mu[i] *= sample.trials[i];
    return formulaAtMeans(plan, sample, mu, 0).deviance;
}

bool formulaSxx(const Sample &sample, const std::vector<std::vector<double>> &suu,
                std::vector<std::vector<double>> *sxx, double *nu)
{
    MomentsJob run;
    run.sample = &sample;
    run.suu = &suu;
    moments = &run;
    installQuietHost();
    const int status = zelFrontEnd(momentsRoutine);
    moments = nullptr;
    if (status == ZEL_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
    const size_t px = sample.xNames.size();
    *sxx = status == ZEL_OK ? run.sxx : std::vector<std::vector<double>>(px, std::vector<double>(px, NAN));
    *nu = run.nu;
    return status == ZEL_OK && run.ok;
}

Column formulaUnitDeviances(const Plan &plan, const Sample &sample, const Column &mu)
{
    const ZelModel model = blockModel(plan);
    const bool binomial = plan.family.code == FAMILY_BINOMIAL;
    const double one = 1.0;
    Column unit(sample.n());
    formulaEachBlock(sample.n(), [&](size_t, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            /* the sum over observation i alone */
            DevianceTerms terms;
            terms.y = &sample.y[i];
            terms.weight = &sample.weight[i];
            terms.rweight = &one;
            terms.k = binomial ? &sample.trials[i] : &one;
            terms.mu = &mu[i];
            terms.famarg = model.famarg;
            unit[i] = devianceBlock(model.family, 1, &terms);
        }
    });
    return unit;
}

bool formulaLogLikelihood(const Plan &plan, const Sample &sample, const Column &mu, double deviance,
                          double *value, int *extra)
{
    const double TWO_PI = 6.283185307179586477;
    /* the sums of each block, added in block order */
    struct Sums {
        double N = 0.0, W = 0.0, logWeights = 0.0, logY = 0.0, sum = 0.0;
    };
    std::vector<Sums> blocks(formulaBlockCount(sample.n()));
    formulaEachBlock(sample.n(), [&](size_t block, size_t from, size_t to) {
        Sums &part = blocks[block];
        for (size_t i = from; i < to; ++i) {
            const double f = sample.rweight[i], w = sample.weight[i];
            part.N += f;
            part.W += f * w;
            if (w > 0.0) part.logWeights += f * std::log(w);
            part.logY += f * w * std::log(sample.y[i]);
        }
    });
    double N = 0.0, W = 0.0, sum = 0.0, logWeights = 0.0, logY = 0.0;
    for (const Sums &part : blocks) {
        N += part.N;
        W += part.W;
        logWeights += part.logWeights;
        logY += part.logY;
    }
    const double phi = deviance / W;
    *extra = 0;
    /* lgamma_r: lgamma's value without its sign in a shared variable */
    const auto logGamma = [](double x) {
        int sign = 0;
        return lgamma_r(x, &sign);
    };
    formulaEachBlock(sample.n(), [&](size_t block, size_t from, size_t to) {
        double &part = blocks[block].sum;
        for (size_t i = from; i < to; ++i) {
            const double fw = sample.rweight[i] * sample.weight[i], y = sample.y[i], m = mu[i];
            const double k = plan.family.code == FAMILY_BINOMIAL ? sample.trials[i] : 1.0;
            switch (plan.family.code) {
            case FAMILY_BERNOULLI:
            case FAMILY_BINOMIAL: {
                const double pi = m / k;
                part += fw * (logGamma(k + 1.0) - logGamma(y + 1.0) - logGamma(k - y + 1.0) +
                              (y > 0.0 ? y * std::log(pi) : 0.0) + (k - y > 0.0 ? (k - y) * std::log1p(-pi) : 0.0));
                break;
            }
            case FAMILY_POISSON:
                part += fw * ((y > 0.0 ? y * std::log(m) : 0.0) - m - logGamma(y + 1.0));
                break;
            case FAMILY_GAMMA: {
                const double shape = 1.0 / phi, scale = m * phi;
                part += fw * (-logGamma(shape) - shape * std::log(scale) + (shape - 1.0) * std::log(y) - y / scale);
                break;
            }
            case FAMILY_NBINOMIAL: {
                const double theta = 1.0 / plan.family.arg;
                part += fw * (logGamma(theta + y) - logGamma(theta) - logGamma(y + 1.0) + theta * std::log(theta) +
                              (y > 0.0 ? y * std::log(m) : 0.0) - (theta + y) * std::log(theta + m));
                break;
            }
            default:
                break;
            }
        }
    });
    for (const Sums &part : blocks) sum += part.sum;
    switch (plan.family.code) {
    case FAMILY_GAUSSIAN:
        *value = -N / 2.0 * (std::log(TWO_PI * deviance / N) + 1.0) + logWeights / 2.0;
        *extra = 1;
        return true;
    case FAMILY_GAMMA:
        *value = sum;
        *extra = 1;
        return true;
    case FAMILY_IGAUSSIAN:
        *value = -0.5 * (W * (std::log(TWO_PI * phi) + 1.0) + 3.0 * logY);
        *extra = 1;
        return true;
    case FAMILY_POWER:
        return false;
    default:
        *value = sum;
        return true;
    }
}

bool formulaEstimatesDispersion(int family)
{
    return familyEstimatesDispersion(family) != 0;
}

double formulaLink(const Plan &plan, double mu)
{
    OneBased mean(1, mu), eta(1), k(1, 1.0);
    Data data{};
    data.nobs = 1;
    data.k = k.data();
    ZelModel model{};
    model.family = plan.family.code;
    model.link = plan.link.code;
    model.famarg = plan.family.arg;
    model.lnkarg = plan.link.arg;
    fwdLink(&data, &model, mean.data(), eta.data());
    return eta.values[1];
}

bool formulaDesign(const Plan &plan, const Sample &sample, std::vector<Column> *columns)
{
    *columns = sample.z;
    if (plan.routine == ROUTINE_SIMEX) {
        for (size_t j = 0; j < sample.xNames.size(); ++j) columns->push_back(sampleReplicateMeans(sample, j));
        return true;
    }
    if (plan.routine != ROUTINE_RCAL && plan.routine != ROUTINE_IVREG) return true;
    DesignJob design;
    design.plan = &plan;
    design.sample = &sample;
    job = &design;
    installQuietHost();
    const int status = zelFrontEnd(plan.routine == ROUTINE_RCAL ? calibrationRoutine : firstStageRoutine);
    job = nullptr;
    if (status != ZEL_OK) return false;
    columns->insert(columns->end(), design.fitted.begin(), design.fitted.end());
    return true;
}

bool formulaCalibrateModel(const Plan &plan, const Sample &sample, std::vector<Column> *calibrated)
{
    DesignJob design;
    design.plan = &plan;
    design.sample = &sample;
    job = &design;
    installQuietHost();
    const int status = zelFrontEnd(calibrationModelApplyRoutine);
    job = nullptr;
    if (status == ZEL_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != ZEL_OK) return false;
    *calibrated = std::move(design.fitted);
    return true;
}

bool formulaExtrapolant(int form, const std::vector<double> &lambda, const std::vector<double> &values,
                        FormulaCurve *curve)
{
    /* 1-based rows: row k of the level estimates holds the one
     * coefficient's estimate at [k][1]; the scratch as simexCurveFit wants */
    const int nlambda = count(lambda.size());
    const OneBased levels(lambda);
    const size_t designColumns = EXTRAPOLANT_COLUMNS + 1, crossSize = EXTRAPOLANT_COLUMNS + 1;
    std::vector<double> estimates(2 * (lambda.size() + 1)), design(designColumns * (lambda.size() + 1)),
        cross(crossSize * crossSize);
    std::vector<double *> estimateRows(lambda.size() + 1), designRows(lambda.size() + 1), crossRows(crossSize);
    for (size_t k = 0; k <= lambda.size(); ++k) {
        estimateRows[k] = &estimates[2 * k];
        designRows[k] = &design[designColumns * k];
        if (k > 0) estimates[2 * k + 1] = values[k - 1];
    }
    for (size_t a = 0; a < crossSize; ++a) crossRows[a] = &cross[crossSize * a];
    SimexCurve fitted{};
    const int outcome = simexCurveFit(form, 1, nlambda, levels.values.data(), estimateRows.data(), PLAN_RATIONAL_EPS,
                                      PLAN_RATIONAL_ITER, designRows.data(), crossRows.data(), &fitted);
    if (outcome != SIMEX_CURVE_DONE) return false;
    curve->form = fitted.form;
    curve->a = fitted.a;
    curve->b = fitted.b;
    curve->c = fitted.c;
    return true;
}

double formulaCurveAt(const FormulaCurve &curve, double l)
{
    const SimexCurve fitted{curve.form, curve.a, curve.b, curve.c};
    return simexCurveAt(&fitted, l);
}

Column formulaPredictor(const Plan &plan, const Sample &sample, const std::vector<Column> &columns,
                        const std::vector<double> &beta)
{
    const size_t first = plan.intercept ? 1 : 0;
    Column eta(sample.n());
    formulaEachBlock(sample.n(), [&](size_t, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            double value = (plan.intercept ? beta[0] : 0.0) + sample.offset[i];
            for (size_t j = 0; j < columns.size(); ++j) value += beta[first + j] * columns[j][i];
            eta[i] = value;
        }
    });
    return eta;
}

bool formulaCalibrationOf(const Plan &plan, const Sample &sample, const std::vector<std::vector<double>> &suu,
                          FormulaCalibration *calibration)
{
    CalibrationJob run;
    run.plan = &plan;
    run.sample = &sample;
    run.calibration.suu = suu;
    const int status = runCalibration(run, calibrationMomentsRoutine);
    if (status != ZEL_OK || !run.ok) return false;
    *calibration = run.calibration;
    return true;
}

bool formulaCalibrate(const Plan &plan, const Sample &sample, const FormulaCalibration &calibration,
                      std::vector<Column> *calibrated)
{
    CalibrationJob run;
    run.plan = &plan;
    run.sample = &sample;
    run.calibration = calibration;
    const int status = runCalibration(run, calibratePredictRoutine);
    if (status != ZEL_OK || !run.ok) return false;
    *calibrated = std::move(run.fitted);
    return true;
}

} // namespace kcli
