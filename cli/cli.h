/* cli.h -- chief header of the kestra command: the request a command line
 * describes, and the one error type for input the command refuses.
 *
 * Which file owns which names:
 *
 *   main.cpp     the command line (CLI11), the run from request to output
 *                as a sequence of stages
 *   plan.cpp     plan...: the checks of a request that need no data, routineName
 *   data.cpp     data...: dataRead, CSV, Stata, SPSS and SAS files into
 *                columns, and what the two readers share
 *   csvfile.cpp  csvfile...: the CSV reader (its cells by host/cell.h)
 *   statfile.cpp statfile...: the Stata, SPSS and SAS reader (ReadStat)
 *   dtadata.cpp  dtadata...: the numbers of a Stata 117+ file decoded
 *                straight from its rows
 *   echo.cpp     echo...: the user's input quoted in messages, cut to a
 *                readable length
 *   memory.cpp   memory...: the memory the process may use, and the
 *                refusal of a design too large for it
 *   subset.cpp   subset...: the rows an --if condition and an --in range keep
 *   terms.cpp    terms...: the model language of the covariate lists
 *   model.cpp    model...: family, link and covariance names and codes,
 *                response ranges
 *   formula.cpp  formula...: the plug-in's links, variances, deviance,
 *                Pearson statistic and routine designs, run in-process
 *   sample.cpp   sample...: the observations a request uses, in host order,
 *                and the design's columns screened for collinearity
 *   layout.cpp   layout...: host variables, matrices and arguments
 *   run.cpp      run...: the plug-in through the host stand-in, progress
 *   fit.cpp      fit...: the fit stage: every run of the plug-in, the default
 *                tolerances, the refit, the null deviance, the replicate file
 *   result.cpp   result...: the records of a result (resultMake): estimates
 *                in table order, dispersion, extras
 *   report.cpp   report...: the coefficient table and the JSON object
 *   plot.cpp     plot...: the SIMEX extrapolation picture as SVG
 *   diagnostics.cpp  diagnostics...: the IV first stage and its tests, the
 *                reliability of the error-prone covariates
 *   dist.cpp     dist...: the normal, t, chi2 and F distributions of the
 *                intervals, tests and p-values
 *   calib.cpp    calib...: rcal's --calibration file of an external
 *                calibration model
 *   export.cpp   export...: the --predict file as CSV or a Stata data set, the
 *                names of its columns
 *   estimates.cpp  estimates...: the estimates file of --save, its writer
 *                and its reader
 *   hypothesis.cpp hypothesis...: restrictions and combinations read from
 *                text, the Wald test, the combination's interval, the
 *                likelihood-ratio test
 *   compare.cpp  compare...: saved fits side by side in five formats
 *   post.cpp     post...: kestra test, lincom, lrtest and table
 *   output.cpp   output...: the output files: their checks, the temporary
 *                files they are staged in, their commit and its undoing
 *                (OutputSet, their one owner), the signals that remove those
 */
#ifndef KESTRA_CLI_H
#define KESTRA_CLI_H

#include <stdexcept>
#include <string>
#include <vector>

#include "codes.h"

namespace kcli {

/* Input the command refuses: a bad file, name, value or combination.  The
 * message is one line naming the problem; the command exits with
 * EXIT_INPUT and writes nothing. */
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/* Exit statuses of the command. */
enum {
    EXIT_OK = 0,
    EXIT_PLUGIN = 1, /* the plug-in failed or cannot run the routine, or the results
                        could not be written */
    EXIT_INPUT = 2   /* bad input; nothing was written */
};

/* The plug-in's routine numbers (ROUTINE_..., codes.h). */
typedef ZelRoutine Routine;

/* The subcommand name of a routine ("glm", "rcal", "simex", "ivreg",
 * "mcsimex"). */
const char *routineName(Routine routine);

/* One error-prone covariate of rcal and simex: its name in the table and the
 * data variables that hold its replicate measurements. */
struct ErrorProne {
    std::string name;
    std::vector<std::string> replicates;
};

/* Everything a command line asks for, as given (names are checked later
 * against the data). */
struct Request {
    Routine routine = ROUTINE_GLM;
    std::string data;                    /* data file */
    std::string response;                /* y */
    std::vector<std::string> covariates; /* as listed after y: entries of the model
                                            language (terms.h) */
    std::string condition, range;        /* --if, --in: "" for every row */
    std::vector<std::string> missingCodes; /* --na: more cells that are missing */
    std::string delimiter;               /* --delimiter: "" taken from the header */

    std::string family = "gaussian";
    std::string link; /* "": the family's canonical link */
    std::string weight, rweight, offset, exposure, trials, cluster;
    std::string vce; /* "": the routine's default */
    bool noconstant = false;
    bool standardize = false;
    double eps = 0.0;       /* --eps: the plug-in's absolute tolerance */
    bool epsGiven = false;  /* false: the tolerance relative to the deviance */
    int iter = 100;
    int bootReps = 100;
    double trim = 0.0;
    int seed = 12345;
    std::string saving; /* bootstrap replicate file */
    int debug = 0;      /* 0: the plug-in runs at level 1 and stays silent */

    /* rcal and simex */
    std::vector<ErrorProne> errorProne;
    std::string suu; /* "": estimated from the replicates */
    bool uuignore = false;

    /* rcal from a calibration model: --validation (the 0/1 indicator of
     * the validation rows; "": the rows where every --true variable is
     * present), --true (the true covariates, one per --me covariate in its
     * order), --calibrate-all, --calibration (a file of an external
     * model's coefficients and covariance) */
    std::string validation;
    std::vector<std::string> truth;
    bool calibrateAll = false;
    std::string calibration;

    /* simex */
    std::vector<double> lambda = {0.5, 1.0, 1.5, 2.0};
    int simexReps = 100;                         /* --simulations */
    std::string simexRepsName = "--simulations"; /* or "--reps", its former name, as given */
    std::string extrapolant = "quadratic";
    bool median = false;
    std::string plot;
    std::vector<std::string> meVariance; /* --me-var: "VAR" for every error-prone
                                            covariate, or "x=VAR" each */

    /* mcsimex: the misclassified categorical covariates (plain names), and
     * either one misclassification matrix each (a file or written out, as
     * --suu) or the validation indicator (validation, above) and each
     * one's true-category variable, in the order of the covariates */
    std::vector<std::string> misclassified, misclassification, trueCategories;

    /* ivreg: endogenous covariates are plain names, instruments entries of
     * the model language */
    std::vector<std::string> endogenous, instruments;

    /* what is reported */
    double level = 95.0;         /* --level: confidence level of every interval, in % */
    std::string eform;           /* "--eform", "--or" or "--irr" as given; "": coefficients */
    std::string vceAdjust = "ml"; /* --vce-adjust: ml, none, hc1 */
    std::string ci = "normal";   /* --ci: normal, percentile, bc */
    std::string predict;         /* --predict FILE: "" none */
    std::string save;            /* --save FILE: the estimates file; "" none */
    bool naive = false;          /* --naive (rcal, simex): the naive GLM beside the correction */
    bool small = false;          /* --small: t intervals and F tests with the residual df */
    double df = 0.0;             /* --df N: their df instead (0: not given) */
    std::string commandLine;     /* the words of the command line, for the estimates file */

    bool json = false;
    std::string plugin; /* "": kestra.plugin beside the command */
    int threads = 0;    /* the plug-in's threads; 0: its default (KESTRA_THREADS or the cores) */
};

} // namespace kcli

#endif
