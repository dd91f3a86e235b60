/* rcal.cpp -- regression calibration, and the replicate statistics it
 * shares with SIMEX: the replicate means and the pooled measurement-error
 * covariance.
 */
#include "zel.h"

/* X[i][j] = the mean of the nrep[i][j] replicates of covariate j at
 * observation i, walking row i of W with the per-covariate counts. */
void calcWbar(Data *data)
{
    for (int i = 1; i <= data->nobs; i++) {
        int col = 1;
        for (int j = 1; j <= data->px; j++) {
            const int k = data->nrep[i][j];
            double sum = data->W[i][col++];
            for (int r = 2; r <= k; r++) sum += data->W[i][col++];
            data->X[i][j] = sum / k;
        }
    }
}

/* calcSuu -- the pooled within-observation covariance of the replicates,
 *   Suu = sum_i sum_r (W_ir - Wbar_i)(W_ir - Wbar_i)' / sum_i (k_i - 1),
 * with k_i = nrep[i][1] and W_ir the r-th replicates of observation i
 * (X must hold Wbar).  work holds px doubles of scratch.  Returns 0; with
 * no replication to estimate from it raises error 17, or during a
 * bootstrap returns 1 without a message. */
int calcSuu(Data *data, const ZelModel *model, double **Suu, double *work)
{
    const int px = data->px;
    dmatrixZero(Suu, px, px);
    double total = 0.0;
    for (int i = 1; i <= data->nobs; i++) {
        const int k = data->nrep[i][1];
        for (int r = 1; r <= k; r++) {
            for (int l = 1; l <= px; l++) work[l] = data->W[i][(l - 1) * k + r] - data->X[i][l];
            for (int l = 1; l <= px; l++)
                for (int m = 1; m <= l; m++) Suu[l][m] += work[l] * work[m];
        }
        total += k - 1;
    }
    if (total <= 0.0) {
        if (model->bootstrapping) return 1;
        error(ZEL_ERR_NO_REPLICATES, "No replications in measurement error data. Specify suu.");
    }
    for (int l = 1; l <= px; l++)
        for (int m = 1; m <= l; m++) {
            Suu[l][m] /= total;
            Suu[m][l] = Suu[l][m];
        }
    return 0;
}
