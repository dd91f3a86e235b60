/* pass.h -- the blocked passes over the observations (pass.cpp), which the
 * IRLS fit and the covariance estimators of zel.cpp run.
 *
 * A pass cuts the observations 1..n into blocks of PASS_BLOCK and tasks of
 * PASS_TASK_BLOCKS blocks; each task adds its blocks in order into partial
 * sums of its own, and runPass adds the tasks' sums pairwise in task
 * order.  The bounds depend on n only, so a pass gives the same bits on
 * any number of threads.
 */
#ifndef KESTRA_PASS_H
#define KESTRA_PASS_H

#include "zel.h"

/* Observations per block. */
static const int PASS_BLOCK = 256;

/* Blocks per task. */
static const int PASS_TASK_BLOCKS = 16;

/* Observations per task. */
static const int PASS_TASK = PASS_BLOCK * PASS_TASK_BLOCKS;

/* Fewer observations than this are not worth waking the workers for: the
 * calling thread runs every task itself. */
static const int PASS_THREAD_MIN_OBSERVATIONS = 8 * PASS_TASK;

/* Scalars of a task's sums, after its tiles (at sumScalars(p)); the first
 * IRLS pass also counts the observations whose weight, rweight or
 * denominator is not 1 and whose offset is not +0. */
enum {
    SUM_DEV = 0,
    SUM_PEARSON = 1,
    SUM_RWEIGHT = 2,
    SUM_ADJUSTED = 3,
    SUM_WEIGHT_VARIES = 4,
    SUM_RWEIGHT_VARIES = 5,
    SUM_K_VARIES = 6,
    SUM_OFFSET_VARIES = 7,
    SUM_SCALARS = 8
};

enum PassKind {
    PASS_START,    /* IRLS iteration 1: means from the data, then eta = g(mu) */
    PASS_IRLS,     /* later iterations: eta from the design and beta */
    PASS_VARIANCE, /* zelVariance: eta, mu, var, Pearson and deviance */
    PASS_EIM,      /* expected information */
    PASS_OIM,      /* observed information */
    PASS_SANDWICH  /* cluster scores of the sandwich */
};

/* One pass: what it reads, and where its tasks write.  The caller fills
 * everything but tasks, which runPass sets. */
struct Pass {
    PassKind kind;
    const Data *data;
    ZelModel *model;
    double **Xv;        /* observed error-prone covariates (post-fit passes) */
    int p;
    int tasks;
    int grouped;        /* sandwich: the observations are grouped in clusters */
    double ybar;        /* PASS_START: the mean response */
    double *keepEta;    /* when not null (1-based, n): eta is kept here */
    double *keepW;      /* when not null: dmu and var are kept in the model, */
    double *keepWz;     /* W and Wz here (1-based, n), for the trace */
    /* IRLS passes after the first: the columns found constant (weights and
     * denominators 1, offsets +0), which the blocks then read from the
     * scratch's constant rows instead of memory */
    bool unitWeight, unitRweight, unitK, zeroOffset;
    /* IRLS passes: eta, mu and var kept in the model and the Pearson and
     * rweight sums made, in case the pass finds the fit converged */
    bool keepFinal;
};

/* runPass -- runs pass over its data's observations on the calling thread
 * and the workers (the workspace made or grown first, by passWorkspace).
 * Returns the summed tiles, then the SUM_... scalars at sumScalars(p):
 * task 0's sums, into which every task's were added.  What the kind
 * computes per observation is said at its block function. */
double *runPass(Pass *pass);

/* Offset of the SUM_... scalars in the sums of runPass. */
int sumScalars(int p);

/* M (p x p, 1-based) = the lower triangle of the tiles of runPass,
 * mirrored; v, when not null, = X'Wz (p, 1-based). */
void takeCrossProducts(const double *tiles, int p, double **M, double *v);

/* passClusterMeat -- B (p x p, 1-based) = the sum over the runs of equal
 * cluster numbers of u_c u_c', u_c the sum of the scores of the run's
 * observations, from the task sums of a PASS_SANDWICH pass just run: a
 * run that crosses task bounds is joined from the tasks' head and tail
 * scores, in task order.  u (p, 1-based, zeros) is the caller's scratch;
 * it holds the last run's score on return.  When no run holds more than
 * one observation (pass->grouped 0) the pass summed B as a weighted cross
 * product in its tiles, and B is taken from them (u is not used). */
void passClusterMeat(const Pass *pass, double *u, double **B);

#endif
