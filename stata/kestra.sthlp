{smcl}
{* *! version 1.0.0}{...}
{viewerjumpto "Syntax" "kestra##syntax"}{...}
{viewerjumpto "Description" "kestra##description"}{...}
{viewerjumpto "Options" "kestra##options"}{...}
{viewerjumpto "Methods" "kestra##methods"}{...}
{viewerjumpto "Predictions" "kestra##predict"}{...}
{viewerjumpto "Return codes" "kestra##codes"}{...}
{viewerjumpto "Examples" "kestra##examples"}{...}
{viewerjumpto "Stored results" "kestra##results"}{...}
{title:Title}

{phang}
{bf:kestra} {hline 2} Generalized linear models and their corrections for
covariates measured with error


{marker syntax}{...}
{title:Syntax}

{p 8 16 2}
{cmd:kestra glm} {depvar} [{indepvars}] {ifin} {weight} [{cmd:,} {it:glm_options}]

{p 8 16 2}
{cmd:kestra rcal} {depvar} [{indepvars}] {ifin} {weight} {cmd:,}
{cmd:me(}{it:x}{cmd::} {it:w1 w2 ...}{cmd:)} [{cmd:me(}...{cmd:)} ...] [{it:rcal_options}]

{p 8 16 2}
{cmd:kestra simex} {depvar} [{indepvars}] {ifin} {weight} {cmd:,}
{cmd:me(}{it:x}{cmd::} {it:w1 w2 ...}{cmd:)} [{cmd:me(}...{cmd:)} ...] [{it:simex_options}]

{p 8 16 2}
{cmd:kestra ivreg} {depvar} [{indepvars}] {ifin} {weight} {cmd:,}
{opth endog(varlist)} {opth inst(varlist)} [{it:ivreg_options}]

{p 8 16 2}
{cmd:kestra mcsimex} {depvar} [{indepvars}] {ifin} {weight} {cmd:,}
{opth mc(varlist)} {c -(}{opt mat:rix(matnames)} | {opth val:idation(varname)} {opth true(varlist)}{c )-} [{it:mcsimex_options}]

{p 8 16 2}
{cmd:kestra} [{cmd:,} {opt l:evel(#)} {opt eform} {opt or} {opt irr}]

{synoptset 26 tabbed}{...}
{synopthdr}
{synoptline}
{syntab:Model}
{synopt:{opt fam:ily(familyname)}}distribution of {depvar}; default {cmd:gaussian}{p_end}
{synopt:{opt li:nk(linkname)}}link function; default: as {help glm}{p_end}
{synopt:{opt nocon:stant}}suppress the constant term (glm and ivreg){p_end}
{synopt:{opth off:set(varname)}}include {it:varname} in the model with coefficient 1 (glm and ivreg){p_end}
{synopt:{opth exp:osure(varname)}}include ln({it:varname}) in the model with coefficient 1 (glm and ivreg){p_end}

{syntab:Measurement error (rcal, simex)}
{synopt:{opt me()}}{cmd:me(}{it:x}{cmd::} {it:w1 w2 ...}{cmd:)}: an error-prone covariate {it:x} and the variables holding its replicate measurements; repeat for each error-prone covariate{p_end}
{synopt:{opt suu(matname)}}the measurement-error covariance of one replicate; default: estimated from the replicates{p_end}
{synopt:{opt uuignore}}rcal: leave the estimation of Suu out of the sandwich covariance{p_end}
{synopt:{opth val:idation(varname)}}rcal: 1 on the rows of a validation subsample, 0 elsewhere; needs {opt true()}{p_end}
{synopt:{opth true(varlist)}}rcal: the true values of the {opt me()} covariates, one variable each, measured on the validation rows{p_end}
{synopt:{opt calibrateall}}rcal: give the validation rows the calibrated covariates too{p_end}
{synopt:{opt calib:ration(matname vmatname)}}rcal: an external calibration model's coefficients and their covariance{p_end}
{synopt:{opth lam:bda(numlist)}}simex: levels of added error; default {cmd:.5 1 1.5 2}{p_end}
{synopt:{opt simreps(#)}}simex: simulated data sets per level; default {cmd:100}{p_end}
{synopt:{opt extra:polant(name)}}simex: {cmd:quadratic} (default), {cmd:linear}, {cmd:rational} or {cmd:rational-each}{p_end}
{synopt:{opt med:ian}}simex: summarize each level by the median rather than the mean{p_end}
{synopt:{opth mev:ar(varlist)}}simex: each observation's error variance of the replicate mean, one variable for every error-prone covariate or one for each{p_end}

{syntab:Misclassification (mcsimex)}
{synopt:{opth mc(varlist)}}the misclassified categorical covariates: each enters the model as the indicators of its categories (its values in the sample, ascending; the first is the base){p_end}
{synopt:{opt mat:rix(matnames)}}one K x K misclassification matrix per {opt mc()} covariate, in their order: row j, column c is P(observed j | true c), so every column sums to 1{p_end}
{synopt:{opth val:idation(varname)}}instead of {opt matrix()}: the indicator (1 or 0; missing counts as 0) of the validation rows, from which each matrix is estimated{p_end}
{synopt:{opth true(varlist)}}with {opt validation()}: the true category of each {opt mc()} covariate on the validation rows{p_end}
{synopt:{opth lam:bda(numlist)}, {opt simreps(#)}, {opt extra:polant(name)}, {opt med:ian}}as for simex; the levels are the powers of the matrices{p_end}

{syntab:Instruments (ivreg)}
{synopt:{opth end:og(varlist)}}the error-prone (endogenous) covariates{p_end}
{synopt:{opth inst(varlist)}}their instruments, at least as many{p_end}

{syntab:SE}
{synopt:{opt vce(vcetype)}}{it:vcetype}: {cmd:oim}, {cmd:eim}, {cmd:irls}, {cmd:robust}, {cmd:cluster} {it:clustvar}, {cmd:murphytopel}, {cmd:jackknife} or {cmd:bootstrap} [{cmd:,} {it:bootstrap_options}]; which a subcommand offers is listed below{p_end}
{synopt:{opt rep:s(#)}}bootstrap replications; default {cmd:100}; also {cmd:vce(bootstrap, reps(}{it:#}{cmd:))}{p_end}
{synopt:{opt seed(#)}}seed of the plug-in's random numbers; default {cmd:12345} ({cmd:0}: from the clock); also a suboption of {cmd:vce(bootstrap)}{p_end}
{synopt:{opt sav:ing(filename[, replace])}}write each bootstrap replication's estimates to {it:filename}; also a suboption of {cmd:vce(bootstrap)}{p_end}
{synopt:{opt cl:uster(clustvar)}}a suboption of {cmd:vce(bootstrap)} only: resample whole clusters of {it:clustvar} (glm, ivreg){p_end}

{syntab:Reporting}
{synopt:{opt l:evel(#)}}confidence level; default {cmd:level(95)}{p_end}
{synopt:{opt eform}}report exponentiated coefficients{p_end}
{synopt:{opt or}}report odds ratios (binomial and bernoulli families){p_end}
{synopt:{opt irr}}report incidence-rate ratios (poisson and nbinomial families){p_end}

{syntab:Maximization}
{synopt:{opt iter:ate(#)}}iteration limit of each fit; default {cmd:100}{p_end}
{synopt:{opt tol:erance(#)}}convergence tolerance on the change of the deviance; default {cmd:1e-9}{p_end}

{syntab:Technical}
{synopt:{opt debug(#)}}the plug-in's message level, 0 to 11; default {cmd:1} (errors){p_end}
{synoptline}
{p 4 6 2}
{it:indepvars} may contain factor variables; see {help fvvarlist}.{p_end}
{p 4 6 2}
{cmd:fweight}s, {cmd:aweight}s and {cmd:pweight}s are allowed with every
subcommand; see {help weight}.  rcal weighs the calibration moments and
the pooled Suu by the weights too (normalized to the number of
observations, so that their scale does not matter; an fweight f counts an
observation f times); rcal and simex hand the weights, the offset and the
clusters to the plug-in as its design variables; they go with rcal's
calibration from the replicates, not with a calibration model
({opt validation()}, {opt true()}, {opt calibration()}).{p_end}
{p 4 6 2}
{cmd:by} and {cmd:svy} are not allowed; see {help kestra##remarks:Remarks}.{p_end}
{p 4 6 2}
See {help kestra##predict:Predictions} for {cmd:predict} and {cmd:margins} after {cmd:kestra}.{p_end}


{marker description}{...}
{title:Description}

{pstd}
{cmd:kestra} runs the estimators of the kestra plug-in: {cmd:kestra glm} fits a
generalized linear model by iteratively reweighted least squares, and
{cmd:kestra rcal}, {cmd:kestra simex} and {cmd:kestra ivreg} correct a GLM for
covariates measured with error, by regression calibration, simulation and
extrapolation (SIMEX), and instrumental variables.  Typed without a
subcommand, {cmd:kestra} redisplays the last results.

{pstd}
An observation with a missing value in the response, a covariate, an
instrument, the offset, the weight or the cluster variable is left out.
The replicates of an error-prone covariate may be missing, but every
observation needs at least one, and the same number of each error-prone
covariate.  Collinear error-free covariates are omitted from the fit.

{pstd}
The error-free covariates come first in the table, then the error-prone
ones, then {cmd:_cons}.  Base levels of factor variables and collinear
covariates stay in the table, as {cmd:(base)} and {cmd:(omitted)} rows, and
in {cmd:e(b)} and {cmd:e(V)} as columns of zeros named as Stata names them
({cmd:1b.race}, {cmd:o.x}); the plug-in is given only the other columns.

{pstd}
The header shows the number of observations, the residual degrees of
freedom N - k, the scale parameter (the Pearson dispersion for the
gaussian, gamma, igaussian and power families, 1 for the others), the
deviance and Pearson chi2 with each divided by the residual degrees of
freedom, and for {cmd:kestra glm} the log likelihood, AIC and BIC (see
{help kestra##results:Stored results}).  With {cmd:vce(cluster} {it:clustvar}{cmd:)}
a note under the table gives the number of clusters.

{marker remarks}{...}
{pstd}
{cmd:by} {it:varlist}{cmd::} {cmd:kestra} is refused with a message: fit each
group by itself with {cmd:if}.  {cmd:svy:} {cmd:kestra} is refused by Stata
itself, since {cmd:kestra} declares no survey properties: the plug-in's
covariances know nothing of a survey design.  The plug-in reads the
observations of the estimation sample where they lie in the data; the data
are neither copied nor cut, and for {cmd:vce(cluster} {it:clustvar}{cmd:)} and
{cmd:vce(bootstrap, cluster(}{it:clustvar}{cmd:))} they are sorted by {it:clustvar} while the plug-in runs and put back in the
user's order afterwards.


{marker options}{...}
{title:Options}

{dlgtab:Model}

{phang}
{opt family(familyname)} is one of {cmd:gaussian}, {cmd:igaussian},
{cmd:binomial} [{it:#}|{it:varname}], {cmd:poisson}, {cmd:nbinomial} [{it:#}],
{cmd:gamma}, {cmd:bernoulli} and {cmd:power} [{it:#}].  {cmd:binomial} alone is
the Bernoulli distribution; {cmd:binomial} {it:#} or {it:varname} gives the
number of trials.  {cmd:nbinomial} {it:#} has the variance mu + #mu^2 (# = 1
by default); {cmd:power} {it:#} the variance mu^# (# = 1.5 by default).

{phang}
{opt link(linkname)} is one of {cmd:identity}, {cmd:log}, {cmd:logit},
{cmd:probit}, {cmd:cloglog}, {cmd:loglog}, {cmd:logc}, {cmd:reciprocal},
{cmd:power} {it:#}, {cmd:opower} {it:#} and {cmd:nbinomial} [{it:#}].  The
default is the family's canonical link, except {cmd:log} for
{cmd:nbinomial}, as with {help glm}; {cmd:power} {it:1-#} for
{cmd:power} {it:#}.

{phang}
{opt noconstant} fits the model without a constant.  rcal and simex need the
constant; ivreg without it offers {cmd:vce(irls)} and {cmd:vce(bootstrap)}.

{phang}
{opth offset(varname)} and {opth exposure(varname)} add {it:varname} or its
logarithm to the linear predictor (every subcommand).

{dlgtab:Measurement error}

{phang}
{opt me()}, written {cmd:me(}{it:x}{cmd::} {it:w1 w2 ...}{cmd:)}, names an
error-prone covariate {it:x}, which is not in the data, and the variables
{it:w1 w2 ...} that hold its replicate measurements.  Give one {opt me()} per error-prone covariate.  With
{cmd:family(binomial} {it:#}|{it:varname}{cmd:)} the model may have at most
3 more replicate variables than error-prone covariates.

{phang}
{opt suu(matname)} gives the measurement-error covariance of a single
replicate: a symmetric, positive semi-definite matrix with one row and
column per error-prone covariate, in the order of the {opt me()} options.
By default Suu is estimated from the replicates.  A zero Suu corrects
nothing.

{phang}
{opt uuignore} (rcal) leaves the estimation of Suu out of the sandwich
covariance; it is left out anyway when {opt suu()} is given.

{phang}
{opth validation(varname)} and {opth true(varlist)} (rcal) calibrate from an
internal validation subsample instead of the replicates' moments: the rows
where {it:varname} is 1 hold the true covariates in the {opt true()}
variables (one per {opt me()} covariate, in that order; any value, or
missing, on the other rows).  The calibration model of X on the replicate
mean W-bar and the covariates, with a constant, is fitted by least squares
on the validation rows and gives the main rows their covariates; the
validation rows keep their true ones.  Without {opt validation()} the
validation rows are those where every {opt true()} variable is present.
An indicator other than 0 or 1, one that marks no row or every row, and a
validation row without its true values are refused.  {opt vce(robust)} is
the sandwich of the stacked estimating equations of the calibration model
and the GLM (the GLM score depends on the calibration model through the
calibrated rows only); {opt vce(eim)} and {opt vce(irls)} ignore the
calibration; {opt vce(bootstrap)} resamples the validation and the main
rows separately, so that every replication has as many validation rows.
The fitted model and its least-squares covariance are in
{cmd:e(calmodel)} and {cmd:e(calmodel_V)}; Suu plays no part.

{phang}
{opt calibrateall} (rcal, with {opt true()}) gives the validation rows the
calibrated covariates as well (regression calibration in the strict sense,
R mecor's {cmd:standard} method for a linear outcome).

{phang}
{opt calibration(matname vmatname)} (rcal) takes the calibration model from
an external study: {it:matname} has one row per {opt me()} covariate and the
columns {cmd:_cons}, the {opt me()} covariates (their replicate means, or
the single measurement), then the covariates in the order of {cmd:e(b)};
{it:vmatname} is the covariance of its elements taken row by row.  Every
row is calibrated; the sandwich adds the external covariance by the delta
method, and the bootstrap holds the external model fixed.

{phang}
{opth lambda(numlist)} (simex) lists the levels of added measurement error;
the naive level 0 is always added.  The quadratic and rational extrapolants
need two positive levels, the linear one one.

{phang}
{opt simreps(#)} (simex) is the number of simulated data sets of each level.

{phang}
{opt extrapolant(name)} (simex) is {cmd:quadratic}, {cmd:linear},
{cmd:rational} or {cmd:rational-each}.  When the rational extrapolant does
not converge for one coefficient, every coefficient falls back to the
quadratic one, with a note; {cmd:rational-each} keeps the rational fit
where it converges and takes the quadratic one for each coefficient where
not, names those in a note and lists each coefficient's form in
{cmd:e(forms)}.

{phang}
{opt median} (simex) summarizes the estimates of each level by their median.

{phang}
{opth mevar(varlist)} (simex) gives each observation's own measurement-error
variance of its replicate mean: one variable for every error-prone
covariate, or one for each in the order of {opt me()}.  At level lambda
the simulated error of observation i has variance lambda times its value
(independently for each covariate), in place of lambda Suu / k_i; the
replicate mean is the observed covariate (one replicate is the usual case).
A negative value is refused and a missing one drops the observation.
{cmd:e(Suu)} then holds the mean of the variances on its diagonal.  It
cannot be combined with {opt suu()} or {cmd:vce(bootstrap)}, which would
not resample the variances with their observations.

{phang}
{opth mc(varlist)} (mcsimex) names the misclassified categorical
covariates.  Each must hold whole numbers; its categories are its values in
the sample, ascending, and it enters the model as the indicators of all but
the first, which is the base ({cmd:e(b)} names them {it:#}{cmd:.}{it:x}).
A misclassified covariate is not listed among {indepvars}.

{phang}
{opt matrix(matnames)} (mcsimex) gives one misclassification matrix per
{opt mc()} covariate, in their order, each K x K for its K categories in
ascending order: row j, column c holds P(observed j | true c), so that each
column sums to 1 (the orientation of R's {cmd:simex} package).

{phang}
{opth validation(varname)} (mcsimex), instead of {opt matrix()}, marks the
validation rows (1; 0 or missing for the others), on which the true
categories of {opth true(varlist)} are known; each matrix is the share of
the validation rows of each true category with each observed one.

{phang}
{opth true(varlist)} (mcsimex) holds the true category of each {opt mc()}
covariate, in their order, on the validation rows, in the same values as
the covariate.

{dlgtab:Instruments}

{phang}
{opth endog(varlist)} (ivreg) lists the error-prone covariates, which are
replaced by their first-stage fitted values on the error-free covariates
and the instruments; they are not listed again in {it:indepvars}.

{phang}
{opth inst(varlist)} (ivreg) lists the instruments.

{dlgtab:SE}

{phang}
{opt vce(vcetype)} chooses the covariance:

{p2colset 9 28 30 2}{...}
{p2col:{cmd:glm}}{cmd:oim} (default), {cmd:eim}, {cmd:irls}, {cmd:robust}
(the default with pweights), {cmd:cluster} {it:clustvar}, {cmd:bootstrap}{p_end}
{p2col:{cmd:rcal}}{cmd:robust} (default: the sandwich of the stacked
calibration and GLM equations), {cmd:cluster} {it:clustvar} (the same
sandwich, its scores summed over the clusters), {cmd:eim}, {cmd:irls},
{cmd:bootstrap}{p_end}
{p2col:{cmd:simex}}no standard errors (default), {cmd:jackknife}, {cmd:bootstrap}{p_end}
{p2col:{cmd:mcsimex}}no standard errors (default), {cmd:bootstrap},
{cmd:jackknife} (the simulation-extrapolation variance: the mean model-based
covariance of each level's fits less their spread, extrapolated as the
estimates are; it needs the mean summary and {opt simreps()} of 2 or more){p_end}
{p2col:{cmd:ivreg}}{cmd:robust} (default: the sandwich of both stages),
{cmd:cluster} {it:clustvar}, {cmd:murphytopel}, {cmd:irls},
{cmd:bootstrap}{p_end}
{p2colreset}{...}

{pmore}
{cmd:oim}, {cmd:eim} and {cmd:irls} are scaled by the Pearson dispersion for
the families with a free scale (gaussian, gamma, igaussian, power).
{cmd:cluster} {it:clustvar} sums the scores over the clusters; it needs two
clusters at least.  The sandwich of {cmd:kestra glm} and {cmd:kestra ivreg}
({cmd:robust}, {cmd:cluster}) is multiplied by G/(G-1) over G clusters, or by
N/(N-1) without clusters, as {help glm} does; rcal's sandwich, clustered or
not, is left as the plug-in gives it (the note under the table says so).  {cmd:kestra ivreg, vce(irls)} is the naive second-stage
covariance, which ignores the first stage; the header says so.

{pmore}
{cmd:vce(bootstrap} [{cmd:,} {cmd:reps(}{it:#}{cmd:)} {cmd:seed(}{it:#}{cmd:)}
{cmd:saving(}{it:filename}[{cmd:, replace}]{cmd:)}
{cmd:cluster(}{it:clustvar}{cmd:)}]{cmd:)} takes the settings of
the bootstrap as suboptions, the same as the options {opt reps()},
{opt seed()} and {opt saving()}; each may be given in one place only.  The
bootstrap resamples the response and the covariates, so it cannot be
combined with weights, an offset or binomial denominators in a variable.
With {cmd:cluster(}{it:clustvar}{cmd:)} ({cmd:kestra glm}, {cmd:rcal}, {cmd:simex} and
{cmd:ivreg}) it resamples whole clusters instead: each replication draws as many
clusters as there are, with replacement, and fits the rows of those it drew,
a cluster drawn twice counting as two; the rows carry their weights, offset
and denominators, so these may be given.  It needs two clusters at least;
the header says "bootstrap over G clusters", a note under the table gives
their number, and {cmd:e(clustvar)} and {cmd:e(N_clust)} are set.
A replication whose fit fails is drawn again; {cmd:e(bfailed)} counts them.
The standard errors are the plug-in's: the root mean square of the kept
replications about the full-sample estimates, divided by their number, not
the standard deviation of the replications that {helpb bootstrap} reports
(which divides by B-1 about their mean); the two differ by a fraction of a
percent to a few percent.

{pmore}
{cmd:vce(jackknife)} (simex) is the simulation-extrapolation variance of
Stefanski and Cook (1995): at each level, the mean of the simulated fits'
model-based covariances (their IRLS inverse information, times the Pearson
dispersion for the families with a free scale; at level 0 the naive fit's)
less the sample covariance of their estimates, each element extrapolated
to lambda = -1 by the extrapolant of the estimates, as R's {cmd:simex}
package does with {cmd:jackknife.estimation}.  It needs {opt simreps()} of
at least 2 and the mean summary, costs no fits beyond the SIMEX ones, and
is posted as {cmd:e(V)}; {cmd:e(jkextrapolant)} names the extrapolant it
took and {cmd:e(jkdefinite)} is 0, with a warning, when it came out not
positive definite.

{pmore}
{cmd:kestra simex} without {cmd:vce(bootstrap)} or {cmd:vce(jackknife)} has no standard errors and
posts no {cmd:e(V)}: the plug-in's covariance is that of the last simulated
data set's fit, which ignores the simulation and the extrapolation and is
no covariance of the SIMEX estimates.  {cmd:test}, {cmd:lincom},
{cmd:nlcom} and {cmd:predict, stdp} therefore need {cmd:vce(bootstrap)}
or {cmd:vce(jackknife)} after {cmd:kestra simex}.

{phang}
{opt reps(#)} is the number of bootstrap replications.

{phang}
{opt seed(#)} seeds the plug-in's own random numbers (the bootstrap and
SIMEX); {cmd:set seed} does not affect them.

{phang}
{opt saving(filename[, replace])} writes the estimates of every bootstrap
replication to the text file {it:filename}, one line per replication: the
coefficients with {cmd:_cons} last, then a count.  The name must not contain
blanks.

{phang}
{opt cluster(clustvar)}, a suboption of {cmd:vce(bootstrap)} with
{cmd:kestra glm}, {cmd:rcal}, {cmd:simex} and {cmd:ivreg}, makes the bootstrap resample whole
clusters of {it:clustvar} (numbers or strings) instead of observations; see
{cmd:vce()} above.

{dlgtab:Reporting}

{phang}
{opt level(#)}; see {helpb estimation options##level():[R] estimation options}.

{phang}
{opt eform} reports exp(b) and its confidence interval, titled
{cmd:Odds ratio} for the binomial and bernoulli families with the logit
link, {cmd:IRR} for the poisson and nbinomial families with the log link
and {cmd:exp(b)} otherwise.

{phang}
{opt or} reports exp(b) as odds ratios; it goes with the binomial and
bernoulli families.  {opt irr} reports exp(b) as incidence-rate ratios; it
goes with the poisson and nbinomial families.  {opt eform}, {opt or} and
{opt irr} are remembered: {cmd:kestra} typed alone shows the table as the
fit showed it, and any of them may also be given then.

{dlgtab:Maximization}

{phang}
{opt iterate(#)} is the iteration limit of each IRLS fit.

{phang}
{opt tolerance(#)} ends a fit when the deviance changes by less than # and,
besides, no coefficient changes by more than 1e-10 of its size (or the
changes stop shrinking, at the rounding of the solve).  The deviance test
is absolute: rescale badly scaled data.

{dlgtab:Technical}

{phang}
{opt debug(#)} sets the plug-in's message level: 0 shows nothing, 1 its
errors, 2 its warnings too, 3 to 9 ever more of its work, and 11 echoes
every argument it reads and dumps the data.


{marker methods}{...}
{title:Methods}

{pstd}
{bf:glm}: iteratively reweighted least squares; the covariance is the inverse
observed ({cmd:oim}) or expected ({cmd:eim}) information, the inverse of
X'WX at the last update ({cmd:irls}), the sandwich of the scores
({cmd:robust}, summed within clusters for {cmd:cluster}), or the bootstrap.

{pstd}
{bf:rcal}: each error-prone covariate is replaced by its best linear
predictor E(X | W-bar, Z) from the mean of its replicates and the error-free
covariates, with Suu estimated from the spread of the replicates (or
given), and the GLM is fitted on the calibrated covariates (Carroll et al.
2006, ch. 4).  The default covariance is the sandwich of the stacked
estimating equations of the means, Suu, the moments and the GLM.

{pstd}
{bf:simex}: for each level lambda, {opt simreps()} data sets are made by
adding error of covariance lambda Suu / k to the mean of k replicates and
the GLM is refitted; the mean (or median) estimate of each level is
extrapolated back to lambda = -1, the level of no measurement error
(Cook and Stefanski 1994).

{pstd}
{bf:mcsimex}: MC-SIMEX (K{c u:}chenhoff, Mwalili and Lesaffre 2006) for
categorical covariates observed with misclassification matrix Pi.  For each
level lambda, {opt simreps()} data sets are made by misclassifying each
observed category once more with Pi^lambda (from the principal logarithm
of Pi, as R's simex forms it from the eigendecomposition) and the GLM is
refitted; the level estimates are extrapolated to lambda = -1.  A matrix is
refused when an entry lies outside [0, 1], a column does not sum to 1, it
has a zero or negative eigenvalue, or one of its powers of the levels is
no misclassification matrix (an entry below 0).  With {opt validation()}
each matrix is the cross-tabulation P(observed | true) of the validation
rows, estimated again in each bootstrap replication; every true category
needs validation rows.  The model is fitted on the observed categories of
all rows.

{pstd}
{bf:ivreg}: each error-prone covariate is regressed on the error-free
covariates and the instruments by least squares, and the GLM is fitted on
the fitted values; the default covariance is the sandwich of both stages'
stacked equations, {cmd:murphytopel} the two-step covariance of Murphy and
Topel (1985).

{marker predict}{...}
{title:Predictions}

{p 8 16 2}
{cmd:predict} {dtype} {newvar} {ifin} [{cmd:,} {it:statistic} {opt nooff:set}]

{pstd}
{cmd:predict} after {cmd:kestra} runs {cmd:kestra_p}, which computes from
{cmd:e(b)}, {cmd:e(V)}, the family and link of the fit with their
parameters ({cmd:e(famcode)}, {cmd:e(famarg)}, {cmd:e(lnkcode)},
{cmd:e(lnkarg)}, the binomial denominators {cmd:e(trials)}) and the offset
{cmd:e(offset)}, for every observation where the covariates are there
(not only the estimation sample).  One statistic:

{phang}
{opt mu}, the default, the fitted mean of {depvar}: g^-1(xb), times the
number of trials for the binomial family.

{phang}
{opt xb} the linear prediction, the offset included; {opt eta} is the same.

{phang}
{opt stdp} the standard error of the linear prediction, sqrt(x'Vx); it needs
{cmd:e(V)}.

{phang}
{opt pear:son} the Pearson residual (y - mu) / sqrt(V(mu)).

{phang}
{opt dev:iance} the deviance residual sign(y - mu) sqrt(d), d the family's
unit deviance of y at mu.

{phang}
{opt sc:ore} the derivative of the log likelihood with respect to the linear
prediction, (y - mu) (dmu/deta) / (phi V(mu)), phi the scale
{cmd:e(phi)}.

{phang}
{opt nooff:set} leaves the offset out of the linear prediction.

{pstd}
The residuals and scores are not multiplied by the weights of the fit.
After {cmd:kestra rcal} each error-prone covariate is its calibrated value
E(X | W-bar, Z), computed by {cmd:kestra_p} as the plug-in computes it,
from the posted {cmd:e(sxx)}, {cmd:e(sxz)}, {cmd:e(szz)}, {cmd:e(Suu)}, the
means {cmd:e(wmean)} and {cmd:e(zmean)} and the observation's own
replicates {cmd:e(me1)}, {cmd:e(me2)}, ... and error-free covariates;
after a calibration model it is {cmd:e(calmodel)} times (1, W-bar, Z), and
on a validation row (unless {opt calibrateall}) the true value.
After {cmd:kestra simex} each error-prone covariate is the mean of the
observation's replicates.  After {cmd:kestra ivreg} the endogenous
covariates are their observed values.

{pstd}
{cmd:margins} uses {cmd:predict}'s default, {opt mu}, and so gives
predictions and effects on the scale of the response; {opt stdp},
{opt pear:son}, {opt dev:iance} and {opt sc:ore} are refused by it
({cmd:e(marginsnotok)}).  After {cmd:kestra rcal} and {cmd:kestra simex}
the error-prone covariates are no variables of the data, so {cmd:margins}
cannot set them with {cmd:at()} or differentiate with respect to them; a
change of an error-free covariate also changes the calibrated covariates
after {cmd:kestra rcal}, as E(X | W-bar, Z) depends on Z.


{marker codes}{...}
{title:Return codes}

{pstd}
The plug-in shows its own message when it fails; {cmd:kestra} then ends with
one of Stata's return codes:

{p2colset 9 20 22 2}{...}
{p2col:{cmd:r(430)}}convergence not achieved within {opt iterate()}.
{cmd:kestra glm} posts and shows the estimates and covariance of the last
iteration first, with {cmd:e(converged)} = 0; the other subcommands post
nothing.{p_end}
{p2col:{cmd:r(1)}}the Break key was pressed (the plug-in's code 29).{p_end}
{p2col:{cmd:r(909)}}not enough memory (codes 19 and 25).{p_end}
{p2col:{cmd:r(198)}}the plug-in refused its input (codes 11, 17, 26, 28, 31-36,
101 and 102: a bad argument, family, link or covariance, no replicates to
estimate Suu from, an Suu the replicates cannot carry, ...).{p_end}
{p2col:{cmd:r(498)}}any other code of the plug-in, shown as "the plug-in
stopped with code {it:#}".{p_end}
{p2colreset}{...}

{pstd}
When the plug-in {cmd:kestra.plugin} cannot be loaded (it is missing, or
built for another platform), {cmd:kestra} says so at its first use, with
how to build and install it, and ends with the code Stata gave.

{pstd}
The plug-in answers in locals of the calling program and, for the
dispersion, deviance, {it:nu} and the Murphy-Topel dispersion at full
precision, in the scalars {cmd:kestra_disp}, {cmd:kestra_dev},
{cmd:kestra_nu} and {cmd:kestra_mtdisp}, which {cmd:kestra} drops before and
after each call: a scalar of your own by one of these names is lost.


{marker examples}{...}
{title:Examples}

{pstd}The example data: 300 observations with outcomes {cmd:y} (continuous),
{cmd:d} (binary) and {cmd:count}, error-free covariates {cmd:z1} and
{cmd:z2}, three replicate measurements {cmd:w1}-{cmd:w3} of a covariate x
(w3 often missing), instruments {cmd:t1} and {cmd:t2}, and sites {cmd:cl}.
It is installed with the package, on the ado-path, where {cmd:sysuse} finds
it from any directory.{p_end}
{phang2}{cmd:. sysuse kestra_example, clear}{p_end}

{pstd}A Gaussian GLM with the sandwich clustered by site{p_end}
{phang2}{cmd:. kestra glm y z1 z2 w1, vce(cluster cl)}{p_end}

{pstd}The same GLM with bootstrap standard errors over the sites, resampling whole clusters{p_end}
{phang2}{cmd:. kestra glm y z1 z2 w1, vce(bootstrap, cluster(cl) reps(200))}{p_end}

{pstd}A Poisson GLM with incidence-rate ratios{p_end}
{phang2}{cmd:. kestra glm count z1 i.z2 w1, family(poisson) eform}{p_end}

{pstd}Regression calibration of a logistic model for the covariate measured by w1-w3{p_end}
{phang2}{cmd:. kestra rcal d z1 z2, me(x: w1 w2 w3) family(binomial)}{p_end}

{pstd}SIMEX of the same model, with bootstrap standard errors, as odds ratios{p_end}
{phang2}{cmd:. kestra simex d z1 z2, me(x: w1 w2 w3) family(binomial) vce(bootstrap, reps(50)) or}{p_end}

{pstd}The average predicted probability and the average effect of z1 on it{p_end}
{phang2}{cmd:. margins}{p_end}
{phang2}{cmd:. margins, dydx(z1)}{p_end}

{pstd}w1 instrumented by t1 and t2{p_end}
{phang2}{cmd:. kestra ivreg y z1 z2, endog(w1) inst(t1 t2)}{p_end}

{pstd}MC-SIMEX of a logistic model whose binary z2 is misclassified with
sensitivity 0.9 and specificity 0.85, with jackknife standard errors{p_end}
{phang2}{cmd:. matrix P = (0.85, 0.1 \ 0.15, 0.9)}{p_end}
{phang2}{cmd:. kestra mcsimex d z1, mc(z2) matrix(P) family(binomial) vce(jackknife)}{p_end}

{pstd}Redisplay at the 90% level{p_end}
{phang2}{cmd:. kestra, level(90)}{p_end}

{pstd}Fitted means and deviance residuals{p_end}
{phang2}{cmd:. kestra glm count z1 i.z2 w1, family(poisson)}{p_end}
{phang2}{cmd:. predict muhat}{p_end}
{phang2}{cmd:. predict rdev, deviance}{p_end}


{marker results}{...}
{title:Stored results}

{pstd}
{cmd:kestra} stores the following in {cmd:e()}; {cmd:e(cmd)} is stored last.

{synoptset 20 tabbed}{...}
{p2col 5 20 24 2: Scalars}{p_end}
{synopt:{cmd:e(N)}}number of observations (the sum of the fweights){p_end}
{synopt:{cmd:e(k)}}number of columns of {cmd:e(b)}, base levels and omitted columns included{p_end}
{synopt:{cmd:e(rank)}}number of coefficients estimated{p_end}
{synopt:{cmd:e(df_m)}}model degrees of freedom: {cmd:e(rank)} less the constant{p_end}
{synopt:{cmd:e(df)}}residual degrees of freedom, {cmd:e(N)} - {cmd:e(rank)}{p_end}
{synopt:{cmd:e(converged)}}1 when the (last) fit converged, 0 when not (then {cmd:r(430)}){p_end}
{synopt:{cmd:e(iterations)}}IRLS iterations of the (last) fit{p_end}
{synopt:{cmd:e(deviance)}}deviance (not simex){p_end}
{synopt:{cmd:e(dispersion)}}Pearson dispersion, Pearson chi2 / {cmd:e(df)} (not simex){p_end}
{synopt:{cmd:e(deviance_p)}}Pearson chi2 (not simex){p_end}
{synopt:{cmd:e(dispers)}}deviance / {cmd:e(df)} (not simex){p_end}
{synopt:{cmd:e(phi)}}scale parameter: {cmd:e(dispersion)} for the gaussian, gamma, igaussian and power families (not simex), 1 for the others{p_end}
{synopt:{cmd:e(ll)}}glm: log likelihood, as R's {cmd:logLik} gives it (not for the power family){p_end}
{synopt:{cmd:e(aic)}}glm: -2 {cmd:e(ll)} + 2 k, k the coefficients and, for the gaussian, gamma and igaussian families, the scale (R's {cmd:AIC}, not glm's AIC per observation){p_end}
{synopt:{cmd:e(bic)}}glm: -2 {cmd:e(ll)} + ln({cmd:e(N)}) k (R's {cmd:BIC}){p_end}
{synopt:{cmd:e(famcode)}, {cmd:e(famarg)}}the plug-in's family code and the family's parameter{p_end}
{synopt:{cmd:e(lnkcode)}, {cmd:e(lnkarg)}}the plug-in's link code and the link's parameter{p_end}
{synopt:{cmd:e(N_clust)}}number of clusters, with {cmd:vce(cluster)} and {cmd:vce(bootstrap, cluster())}{p_end}
{synopt:{cmd:e(N_reps)}}bootstrap replications used{p_end}
{synopt:{cmd:e(bfailed)}}bootstrap replications drawn again after a failed fit{p_end}
{synopt:{cmd:e(nu)}}rcal: the calibration's degrees of freedom{p_end}
{synopt:{cmd:e(uuignore)}}rcal: 1 when Suu's estimation is left out of the sandwich{p_end}
{synopt:{cmd:e(N_validation)}}rcal with {opt true()}: the validation rows{p_end}
{synopt:{cmd:e(calibrateall)}}rcal with {opt true()}: 1 when the validation rows were calibrated too{p_end}
{synopt:{cmd:e(simreps)}}simex, mcsimex: data sets per level{p_end}
{synopt:{cmd:e(jkdefinite)}}simex, mcsimex: 1 when the {cmd:vce(jackknife)} variance is positive definite, else 0{p_end}
{synopt:{cmd:e(mtdisp)}}ivreg: the Murphy-Topel dispersion, with {cmd:vce(murphytopel)}{p_end}

{p2col 5 20 24 2: Macros}{p_end}
{synopt:{cmd:e(cmd)}}{cmd:kestra}{p_end}
{synopt:{cmd:e(subcmd)}}{cmd:glm}, {cmd:rcal}, {cmd:simex}, {cmd:ivreg} or {cmd:mcsimex}{p_end}
{synopt:{cmd:e(cmdline)}}command as typed{p_end}
{synopt:{cmd:e(title)}}title of the estimates{p_end}
{synopt:{cmd:e(depvar)}}name of the dependent variable{p_end}
{synopt:{cmd:e(family)}}family, with its parameter{p_end}
{synopt:{cmd:e(link)}}link, with its parameter{p_end}
{synopt:{cmd:e(trials)}}binomial denominators: a number or a variable (1 for the other families){p_end}
{synopt:{cmd:e(vce)}}{it:vcetype} of {cmd:vce()}, or {cmd:none}{p_end}
{synopt:{cmd:e(vcetype)}}title of the standard errors{p_end}
{synopt:{cmd:e(clustvar)}}name of the cluster variable{p_end}
{synopt:{cmd:e(wtype)}, {cmd:e(wexp)}}weight type and expression{p_end}
{synopt:{cmd:e(offset)}}the offset, or ln({it:exposure}){p_end}
{synopt:{cmd:e(errorprone)}}rcal, simex: the error-prone covariates{p_end}
{synopt:{cmd:e(calibration)}}rcal from a calibration model: {cmd:validation} or {cmd:external}{p_end}
{synopt:{cmd:e(validation)}, {cmd:e(true)}}rcal with {opt true()}: the indicator and the true-value variables{p_end}
{synopt:{cmd:e(me1)}, {cmd:e(me2)}, ...}rcal, simex: the replicate variables of each error-prone covariate{p_end}
{synopt:{cmd:e(extrapolant)}}simex, mcsimex: the extrapolant the estimates come from{p_end}
{synopt:{cmd:e(misclassified)}}mcsimex: the misclassified covariates{p_end}
{synopt:{cmd:e(jkextrapolant)}}simex, mcsimex: the extrapolant of the {cmd:vce(jackknife)} variance{p_end}
{synopt:{cmd:e(mevar)}}simex: the {opt mevar()} variable of each error-prone covariate{p_end}
{synopt:{cmd:e(forms)}}simex with {cmd:rational-each}: {cmd:rational} or {cmd:quadratic} for each coefficient, in the order of {cmd:e(b)}{p_end}
{synopt:{cmd:e(summary)}}simex: {cmd:mean} or {cmd:median}{p_end}
{synopt:{cmd:e(instd)}, {cmd:e(insts)}}ivreg: the instrumented covariates and the instruments{p_end}
{synopt:{cmd:e(eform)}}{cmd:eform}, {cmd:or} or {cmd:irr} when the fit reported exp(b){p_end}
{synopt:{cmd:e(predict)}}{cmd:kestra_p}, the program of {cmd:predict}{p_end}
{synopt:{cmd:e(marginsnotok)}}predictions {cmd:margins} refuses{p_end}
{synopt:{cmd:e(properties)}}{cmd:b V} ({cmd:b} for simex without standard errors){p_end}

{p2col 5 20 24 2: Matrices}{p_end}
{synopt:{cmd:e(b)}}coefficient vector; base levels and omitted columns are zeros{p_end}
{synopt:{cmd:e(V)}}covariance of the estimates (not simex without {cmd:vce(bootstrap)} or {cmd:vce(jackknife)}); zero rows and columns for base levels and omitted columns{p_end}
{synopt:{cmd:e(Suu)}}rcal, simex: the measurement-error covariance used{p_end}
{synopt:{cmd:e(sxx)}}rcal: the covariance of the true covariates (not with a calibration model){p_end}
{synopt:{cmd:e(calmodel)}, {cmd:e(calmodel_V)}}rcal from a calibration model: its coefficients (a row per error-prone covariate) and their covariance{p_end}
{synopt:{cmd:e(sxz)}, {cmd:e(szz)}}rcal: their covariance with the error-free covariates, and the covariance of those (when there are any){p_end}
{synopt:{cmd:e(wmean)}}rcal: the replicates' mean of each error-prone covariate, sum k_i W-bar_i / sum k_i{p_end}
{synopt:{cmd:e(zmean)}}rcal: the mean of each error-free covariate (when there are any){p_end}
{synopt:{cmd:e(lambda)}}simex, mcsimex: the levels, 0 first{p_end}
{synopt:{cmd:e(simex_b)}}simex, mcsimex: the estimates of each level, one row per level{p_end}
{synopt:{cmd:e(pi)}}mcsimex: the misclassification matrices used (given or estimated), stacked covariate by covariate{p_end}

{p2col 5 20 24 2: Functions}{p_end}
{synopt:{cmd:e(sample)}}marks estimation sample{p_end}


{title:References}

{phang}
Carroll, R. J., D. Ruppert, L. A. Stefanski and C. M. Crainiceanu. 2006.
{it:Measurement Error in Nonlinear Models: A Modern Perspective}. 2nd ed.
Boca Raton: Chapman & Hall/CRC.

{phang}
Cook, J. R. and L. A. Stefanski. 1994. Simulation-extrapolation estimation
in parametric measurement error models. {it:Journal of the American
Statistical Association} 89: 1314-1328.

{phang}
K{c u:}chenhoff, H., S. M. Mwalili and E. Lesaffre. 2006. A general method
for dealing with misclassification in regression: the misclassification
SIMEX. {it:Biometrics} 62: 85-96.

{phang}
Murphy, K. M. and R. H. Topel. 1985. Estimation and inference in two-step
econometric models. {it:Journal of Business and Economic Statistics} 3:
370-379.
