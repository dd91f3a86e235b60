*! version 1.1.0
*! kestra: generalized linear models by IRLS and their corrections for
*! covariates measured with error (regression calibration, SIMEX and
*! instrumental variables) or misclassified (MC-SIMEX), through the kestra
*! plug-in.
*!
*! The plug-in is called through the host's documented interface: it reads
*! the variables of the varlist of -plugin call- by position and the
*! observations its -if- marks, in the data's current order, and answers in
*! the caller's locals kestra_status, kestra_disp, kestra_iter, kestra_dev,
*! kestra_nu, kestra_method, kestra_mtdisp, kestra_bfailed, kestra_jkmethod
*! and kestra_jkdefinite and in the
*! host scalars kestra_disp, kestra_dev, kestra_nu and kestra_mtdisp (full
*! precision).  Its positional arguments are the lists args_COMMAND below,
*! in the plug-in's own names, and its variables the lists vars_COMMAND;
*! kestra_arguments.txt in the sources lists the same, and the tests hold
*! the two together.  No local of these programs begins with kestra_, so
*! none is taken for one of the plug-in's.

program kestra, eclass byable(recall)
	version 11
	if _by() {
		di as err "kestra may not be combined with by:"
		di as err "{p 4 4 2}fit each group by itself with if, for example: kestra glm y x if g == 1{p_end}"
		exit 190
	}
	if replay() {
		if `"`e(cmd)'"' != "kestra" error 301
		Display `0'
		exit
	}
	gettoken sub 0 : 0, parse(" ,")
	if !inlist(`"`sub'"', "glm", "rcal", "simex", "ivreg", "mcsimex") {
		di as err `"kestra: `sub' is not a subcommand; use glm, rcal, simex, ivreg or mcsimex"'
		exit 199
	}
	Estimate `sub' `0'
end

program Estimate, eclass sortpreserve
	version 11
	gettoken sub 0 : 0
	local cmdline `"kestra `sub' `0'"'
	syntax varlist(numeric fv) [if] [in] [fweight aweight pweight] [,      ///
		FAMily(string) LInk(string) VCE(string)                             ///
		REPs(numlist integer max=1) SEED(numlist integer max=1)             ///
		Level(cilevel) EFORM OR IRR OFFset(varname numeric)                 ///
		EXPosure(varname numeric) NOCONstant ITERate(integer 100)           ///
		TOLerance(real 1e-9) SAVing(string) SUU(name) UUIGNORE              ///
		LAMbda(numlist >=0) SIMREPS(numlist integer max=1 >0)               ///
		EXTRApolant(string) MEDian MEVar(varlist numeric) ENDog(varlist numeric) ///
		INST(varlist numeric) MC(varlist numeric) MATrix(namelist)          ///
		VALidation(varname numeric) TRUE(varlist numeric) CALIBRATEALL      ///
		CALIBration(namelist min=2 max=2) DEBUG(integer 1) * ]
	marksample touse
	local model `varlist'
	local wtype `weight'
	local wexp `"`exp'"'
	local wgt
	if "`wtype'" != "" local wgt [`wtype'`wexp']

	// the options a subcommand does not take
	local calmodel  validation true calibrateall calibration
	local mconly    mc matrix
	local not_glm   suu uuignore lambda simreps extrapolant median mevar endog inst `calmodel' `mconly'
	local not_rcal  lambda simreps extrapolant median mevar endog inst `mconly'
	local not_simex uuignore endog inst `calmodel' `mconly'
	local not_ivreg suu uuignore lambda simreps extrapolant median mevar `calmodel' `mconly'
	local not_mcsimex suu uuignore mevar endog inst calibrateall calibration
	foreach opt of local not_`sub' {
		if `"``opt''"' != "" {
			di as err "option `opt' is not allowed with kestra `sub'"
			exit 198
		}
	}

	// me(x: w1 w2 ...), once per error-prone covariate; anything else left
	// over is an option kestra does not have
	local mes
	local other
	while `"`options'"' != "" {
		gettoken opt options : options, bind
		local 0 `", `opt'"'
		capture syntax [, ME(string) ]
		if _rc local other `"`other' `opt'"'
		else local mes `"`mes' `"`me'"'"'
	}
	if `"`other'"' != "" {
		local 0 `", `other'"'
		syntax [, ME(string) ]
	}
	if `"`mes'"' != "" & !inlist("`sub'", "rcal", "simex") {
		di as err "option me() is not allowed with kestra `sub'"
		exit 198
	}

	gettoken depvar indep : model
	_fv_check_depvar `depvar'
	if `debug' < 0 | `debug' > 11 {
		di as err "debug() must lie in 0 .. 11"
		exit 198
	}
	if `iterate' < 1 {
		di as err "iterate() must be at least 1"
		exit 198
	}
	if !(`tolerance' > 0) {
		di as err "tolerance() must be positive"
		exit 198
	}
	// syntax keeps NOCONstant in the macro constant
	local intercept = "`constant'" == ""
	local echoice `eform' `or' `irr'
	if `: word count `echoice'' > 1 {
		di as err "give one of eform, or and irr"
		exit 198
	}

	// ---- family and link: the plug-in's codes and parameters
	gettoken fam farg : family
	local fam = lower(`"`fam'"')
	local farg = trim(`"`farg'"')
	local V_trialsar
	local ntrials 1
	if "`fam'" == "" local fam gaussian
	local famcode -1
	foreach f in gaussian:3:0 igaussian:2:5 binomial:1:2 poisson:1:3 ///
		nbinomial:2:6 gamma:3:4 bernoulli:3:1 power:3:7 {
		tokenize `f', parse(":")
		if `famcode' < 0 & length("`fam'") >= `3' & "`fam'" == substr("`1'", 1, length("`fam'")) {
			local fam `1'
			local famcode `5'
		}
	}
	if `famcode' < 0 {
		di as err `"family(`family'): unknown family"'
		exit 198
	}
	local famarg 0
	if "`fam'" == "binomial" {
		if `"`farg'"' == "" {
			// a binomial of one trial
			local fam bernoulli
			local famcode 1
		}
		else {
			capture confirm number `farg'
			if _rc {
				confirm numeric variable `farg'
				unab V_trialsar : `farg'
				local famarg 1
			}
			else {
				if !(`farg' > 0) {
					di as err "family(binomial #) needs # > 0"
					exit 198
				}
				local famarg `farg'
				local ntrials `farg'
			}
		}
	}
	else if inlist("`fam'", "nbinomial", "power") {
		local famarg = cond("`fam'" == "power", 1.5, 1)
		if `"`farg'"' != "" {
			capture confirm number `farg'
			if _rc {
				di as err `"family(`family'): the parameter must be a number"'
				exit 198
			}
			local famarg `farg'
		}
		if "`fam'" == "nbinomial" & !(`famarg' > 0) {
			di as err "family(nbinomial #) needs # > 0"
			exit 198
		}
		if "`fam'" == "power" & inlist(`famarg', 1, 2) {
			di as err "family(power `famarg') is the " cond(`famarg' == 1, "poisson", "gamma") ///
				" variance; use family(" cond(`famarg' == 1, "poisson", "gamma") ")"
			exit 198
		}
	}
	else if `"`farg'"' != "" {
		di as err `"family(`family'): `fam' takes no parameter"'
		exit 198
	}
	local famname `fam'
	if "`fam'" != "bernoulli" & `"`farg'"' != "" local famname `fam' `farg'
	if inlist("`fam'", "nbinomial", "power") local famname `fam' `famarg'
	local trials = cond("`V_trialsar'" != "", "`V_trialsar'", "`ntrials'")

	gettoken lnk larg : link
	local lnk = lower(`"`lnk'"')
	local larg = trim(`"`larg'"')
	local lnkarg 0
	if "`lnk'" == "" {
		// the default links of glm: canonical, but log for nbinomial
		local lnkcode = word("0 1 1 2 8 9 2 9", `famcode' + 1)
		if `famcode' == 5 local lnkarg -2
		if `famcode' == 7 local lnkarg = 1 - `famarg'
		local lnk = word("identity logit logit log reciprocal power log power", `famcode' + 1)
	}
	else {
		local lnkcode -1
		foreach l in identity:0 logit:1 log:2 nbinomial:3 logc:4 loglog:5 ///
			cloglog:6 probit:7 reciprocal:8 power:9 opower:10 {
			tokenize `l', parse(":")
			if "`lnk'" == "`1'" {
				local lnkcode `3'
			}
		}
		foreach l in identity:1:0 logit:1:1 probit:1:7 cloglog:1:6 power:3:9 ///
			opower:4:10 nbinomial:2:3 loglog:4:5 reciprocal:3:8 {
			tokenize `l', parse(":")
			if `lnkcode' < 0 & length("`lnk'") >= `3' & "`lnk'" == substr("`1'", 1, length("`lnk'")) {
				local lnkcode `5'
			}
		}
		if `lnkcode' < 0 {
			di as err `"link(`link'): unknown link"'
			exit 198
		}
		local lnk = word("identity logit log nbinomial logc loglog cloglog probit reciprocal power opower", `lnkcode' + 1)
		if inlist(`lnkcode', 3, 9, 10) {
			local lnkarg = cond(`lnkcode' == 3 & `famcode' == 6, `famarg', 1)
			if `"`larg'"' != "" {
				capture confirm number `larg'
				if _rc {
					di as err `"link(`link'): the parameter must be a number"'
					exit 198
				}
				local lnkarg `larg'
			}
			if `lnkcode' == 3 & !(`lnkarg' > 0) {
				di as err "link(nbinomial #) needs # > 0"
				exit 198
			}
		}
		else if `"`larg'"' != "" {
			di as err `"link(`link'): `lnk' takes no parameter"'
			exit 198
		}
	}
	local lnkname `lnk'
	if inlist(`lnkcode', 3, 9, 10) local lnkname `lnk' `lnkarg'
	// Gaussian, gamma, inverse Gaussian and power variance: a free scale
	local freescale = inlist(`famcode', 0, 4, 5, 7)
	// or and irr go with their families: refused before anything is fitted
	EformTitle "`echoice'" `famcode' `lnkcode'

	// ---- covariance: the plug-in's code, the cluster variable and the
	//      bootstrap's settings
	gettoken vtype vrest : vce, parse(" ,")
	local vtype = lower(`"`vtype'"')
	local vrest = trim(`"`vrest'"')
	local clustvar
	if "`vtype'" == "" {
		if "`sub'" == "glm" local vtype = cond("`wtype'" == "pweight", "robust", "oim")
		if inlist("`sub'", "rcal", "ivreg") local vtype robust
		if inlist("`sub'", "simex", "mcsimex") local vtype none
	}
	else if "`vtype'" == substr("robust", 1, length("`vtype'")) local vtype robust
	else if length("`vtype'") >= 2 & "`vtype'" == substr("cluster", 1, length("`vtype'")) {
		local vtype cluster
		if `"`vrest'"' == "" {
			di as err "vce(cluster clustvar) needs the cluster variable"
			exit 198
		}
		unab clustvar : `vrest'
		if `: word count `clustvar'' != 1 {
			di as err "vce(cluster clustvar) takes one variable"
			exit 198
		}
		local vrest
	}
	else if inlist("`vtype'", "bs", "boot") | (length("`vtype'") >= 4 & "`vtype'" == substr("bootstrap", 1, length("`vtype'"))) {
		local vtype bootstrap
		// vce(bootstrap, reps(#) seed(#) saving(filename[, replace])
		// cluster(clustvar)), the suboptions as the options of the same
		// names; cluster() resamples whole clusters
		BootOptions `vrest'
		local vrest
		if "`vce_cluster'" != "" {
			if !inlist("`sub'", "glm", "rcal", "simex", "ivreg") {
				di as err "vce(bootstrap, cluster()) is not available with kestra `sub'"
				exit 198
			}
			local clustvar `vce_cluster'
		}
		foreach o in reps seed saving {
			if `"`vce_`o''"' != "" {
				if `"``o''"' != "" {
					di as err "`o'() is given twice: in vce(bootstrap, ...) and as an option"
					exit 198
				}
				local `o' `"`vce_`o''"'
			}
		}
	}
	else if length("`vtype'") >= 6 & "`vtype'" == substr("murphytopel", 1, length("`vtype'")) {
		local vtype murphytopel
	}
	else if "`vtype'" == "jk" | (length("`vtype'") >= 4 & "`vtype'" == substr("jackknife", 1, length("`vtype'"))) {
		local vtype jackknife
	}
	if `"`vrest'"' != "" {
		di as err `"vce(`vce'): `vtype' takes no arguments"'
		exit 198
	}
	if "`reps'" == "" local reps 100
	if "`seed'" == "" local seed 12345
	// vce name: code in glm, rcal, simex, ivreg, mcsimex (. where not offered)
	local codes_oim         5 . . . .
	local codes_eim         2 2 . . .
	local codes_irls        0 0 . 0 .
	local codes_robust      6 9 . 3 .
	local codes_cluster     6 9 . 3 .
	local codes_bootstrap   1 1 1 1 1
	local codes_murphytopel . . . 4 .
	local codes_none        . . 0 . 0
	local codes_jackknife   . . 10 . 10
	local column = cond("`sub'" == "glm", 1, cond("`sub'" == "rcal", 2, cond("`sub'" == "simex", 3, cond("`sub'" == "ivreg", 4, 5))))
	local covcode .
	if `"`codes_`vtype''"' != "" local covcode : word `column' of `codes_`vtype''
	if "`covcode'" == "." {
		di as err `"vce(`vce') is not available with kestra `sub'"'
		exit 198
	}
	local modelbased = inlist("`vtype'", "oim", "eim", "irls")
	local vnames oim eim irls robust cluster bootstrap murphytopel jackknife
	local vcetype
	local i : list posof "`vtype'" in vnames
	if `i' > 0 local vcetype : word `i' of OIM EIM IRLS Robust Robust Bootstrap Murphy-Topel Jackknife
	// the sandwich of glm and ivreg is taken as glm takes it: times G/(G-1)
	// over G clusters, or N/(N-1)
	local adjusted = inlist("`sub'", "glm", "ivreg") & inlist("`vtype'", "robust", "cluster")

	if "`wtype'" == "pweight" & `modelbased' {
		di as err "pweights go with vce(robust), vce(cluster clustvar) or vce(bootstrap)"
		exit 198
	}
	if "`vtype'" == "bootstrap" {
		if `reps' < 2 {
			di as err "reps() must be at least 2"
			exit 198
		}
		// the bootstrap of observations resamples y and the covariates but
		// keeps each observation's weight, offset and denominator in place;
		// the cluster bootstrap copies them with the clusters' rows
		if "`wtype'`offset'`exposure'`V_trialsar'" != "" & "`clustvar'" == "" {
			di as err "vce(bootstrap) cannot be combined with weights, offset(), exposure() or binomial denominators in a variable"
			di as err "(vce(bootstrap, cluster(clustvar)) resamples whole clusters, which carry theirs)"
			exit 198
		}
	}
	if "`vtype'" == "jackknife" & ("`median'" != "" | ("`simreps'" != "" & 0`simreps' < 2)) {
		di as err "vce(jackknife) needs simreps() of at least 2 and the mean of each level, not median"
		exit 198
	}
	// mevar(): each observation's error variance of the replicate mean, in
	// place of Suu / k; the bootstrap would not resample it with its rows
	if "`mevar'" != "" & ("`suu'" != "" | "`vtype'" == "bootstrap") {
		di as err "mevar() goes in place of suu() and with vce(none) or vce(jackknife)"
		exit 198
	}
	if `"`saving'"' != "" & "`vtype'" != "bootstrap" {
		di as err "saving() goes with vce(bootstrap)"
		exit 198
	}
	if "`offset'" != "" & "`exposure'" != "" {
		di as err "offset() and exposure() cannot both be given"
		exit 198
	}
	if "`wtype'" == "pweight" & "`sub'" == "mcsimex" {
		di as err "kestra mcsimex takes fweights and aweights: its covariances are the bootstrap's and the jackknife's"
		exit 101
	}
	if !`intercept' & inlist("`sub'", "rcal", "simex") {
		di as err "kestra `sub' needs the constant: the plug-in reads the replicates after it"
		exit 198
	}
	if !`intercept' & "`sub'" == "mcsimex" {
		di as err "kestra mcsimex needs the constant: each misclassified covariate's first category is the base of its indicators"
		exit 198
	}
	if !`intercept' & "`sub'" == "ivreg" & !inlist("`vtype'", "irls", "bootstrap") {
		di as err "kestra ivreg with noconstant goes only with vce(irls) or vce(bootstrap)"
		exit 198
	}

	// ---- the bootstrap file: "+" and its name, or "."
	local bootfile .
	if `"`saving'"' != "" {
		gettoken sfile sopts : saving, parse(",")
		gettoken comma sopts : sopts, parse(",")
		local sfile = trim(`"`sfile'"')
		local sopts = trim(`"`sopts'"')
		if !inlist(`"`sopts'"', "", "replace") {
			di as err `"saving(`saving'): the only suboption is replace"'
			exit 198
		}
		if strpos(`"`sfile'"', " ") | length(`"`sfile'"') > 198 {
			di as err "saving(): the plug-in takes the file name as one word of at most 198 characters"
			exit 198
		}
		if "`sopts'" == "" confirm new file `"`sfile'"'
		local bootfile +`sfile'
	}

	// ---- the error-prone covariates: me() of rcal and simex
	local px 0
	local xnames
	local allreps
	if inlist("`sub'", "rcal", "simex") {
		if `"`mes'"' == "" {
			di as err "kestra `sub' needs me(x: w1 w2 ...) for each error-prone covariate"
			exit 198
		}
		foreach given of local mes {
			gettoken xname rest : given, parse(": ")
			gettoken colon rest : rest, parse(": ")
			if "`colon'" != ":" | `"`rest'"' == "" {
				di as err `"me(`given'): write the covariate and its replicates as me(x: w1 w2 w3)"'
				exit 198
			}
			confirm name `xname'
			if `: list xname in xnames' | "`xname'" == "_cons" {
				di as err "me(): the covariate `xname' is given twice"
				exit 198
			}
			local ++px
			unab wvars`px' : `rest'
			confirm numeric variable `wvars`px''
			local xnames `xnames' `xname'
			local allreps `allreps' `wvars`px''
		}
	}
	// rcal's calibration model: a validation subsample (true(), with
	// validation() or alone; calibrateall) or an external model
	// (calibration(): its coefficients and their covariance)
	local A_design 0
	if "`sub'" == "rcal" & "`validation'`true'`calibrateall'`calibration'" != "" {
		if "`true'`validation'" == "" & "`calibrateall'" != "" {
			di as err "calibrateall goes with true() (a validation subsample)"
			exit 198
		}
		if "`true'`validation'" != "" & "`calibration'" != "" {
			di as err "give a validation subsample (validation(), true()) or an external model (calibration()), not both"
			exit 198
		}
		if "`suu'`uuignore'" != "" {
			di as err "suu() and uuignore are for the calibration from the replicates; a calibration model does not use Suu"
			exit 198
		}
		if `"`wtype'`offset'`exposure'`clustvar'"' != "" {
			di as err "weights, offset(), exposure() and vce(cluster) go with the calibration from the replicates, not with a calibration model"
			exit 198
		}
		if "`calibration'" != "" local A_design 4
		else {
			if `: word count `true'' != `px' {
				di as err "true(): give one variable of true values for each me() covariate, in their order"
				exit 198
			}
			local A_design = 2 + 32 * ("`calibrateall'" != "")
		}
	}
	if "`sub'" == "ivreg" {
		if "`endog'" == "" {
			di as err "kestra ivreg needs endog() with at least one covariate"
			exit 198
		}
		local ninst : word count `inst'
		local nendog : word count `endog'
		if `ninst' < `nendog' {
			di as err "kestra ivreg needs at least as many instruments (inst(), `ninst') as endogenous covariates (endog(), `nendog')"
			exit 198
		}
		local xnames `endog'
	}
	// ---- the misclassified covariates of mcsimex: mc(), and matrix() or
	//      validation() with true()
	local m 0
	if "`sub'" == "mcsimex" {
		if "`mc'" == "" {
			di as err "kestra mcsimex needs mc(varlist), the misclassified covariates"
			exit 198
		}
		local m : word count `mc'
		if "`validation'`true'" != "" {
			if "`matrix'" != "" {
				di as err "give matrix(), or validation() with true(), not both"
				exit 198
			}
			if "`validation'" == "" | `: word count `true'' != `m' {
				di as err "validation() needs true() with one variable per mc() covariate, in their order"
				exit 198
			}
		}
		else if `: word count `matrix'' != `m' {
			di as err "kestra mcsimex needs matrix() with one matrix per mc() covariate, in their order, or validation() with true()"
			exit 198
		}
	}
	// mevar(v) for every error-prone covariate, or one variable for each
	// in the order of me(): the plug-in's variances, one per covariate
	local V_mevar
	if "`mevar'" != "" {
		local nmevar : word count `mevar'
		if !inlist(`nmevar', 1, `px') {
			di as err "mevar(): give one variable for every error-prone covariate, or one for each (`px')"
			exit 198
		}
		forvalues j = 1/`px' {
			local V_mevar `V_mevar' `: word `=cond(`nmevar' == 1, 1, `j')' of `mevar''
		}
		markout `touse' `mevar'
		foreach v of local mevar {
			quietly count if `touse' & `v' < 0
			if r(N) > 0 {
				di as err "mevar(): the error variance `v' is negative in " r(N) " observations"
				exit 411
			}
		}
	}
	// the error-prone (rcal, simex) or endogenous (ivreg) covariates: the
	// plug-in's X, after Z
	local nx : word count `xnames'
	// a variable has one role in the model
	local zbase
	if "`indep'" != "" {
		fvrevar `indep', list
		local zbase `r(varlist)'
	}
	local roles `depvar' `zbase' `allreps' `endog' `inst' `mc' `validation' `true'
	local twice : list dups roles
	if "`twice'" != "" {
		di as err "`: word 1 of `twice'' has more than one role in the model"
		exit 198
	}

	// ---- the sample: the observations touse marks, which are the ones the
	//      plug-in reads
	markout `touse' `offset' `exposure' `V_trialsar' `endog' `inst' `validation' `mc'
	if "`clustvar'" != "" markout `touse' `clustvar', strok
	local counts
	if `px' > 0 {
		// a replicate may be missing, but each covariate needs one, and
		// every covariate of an observation the same number
		forvalues j = 1/`px' {
			tempvar count
			local nonmissing 0
			foreach w of local wvars`j' {
				local nonmissing `nonmissing' + !missing(`w')
			}
			quietly generate int `count' = `nonmissing'
			quietly replace `touse' = 0 if `count' == 0
			local counts `counts' `count'
		}
		local count1 : word 1 of `counts'
		forvalues j = 2/`px' {
			local countj : word `j' of `counts'
			quietly count if `touse' & `countj' != `count1'
			if r(N) > 0 {
				local x1 : word 1 of `xnames'
				local xj : word `j' of `xnames'
				di as err "`x1' and `xj' have different numbers of replicates in `r(N)' observations;"
				di as err "every error-prone covariate needs the same number in an observation"
				exit 459
			}
		}
	}
	// the validation rows: the indicator's 1s, or where every true value
	// is present; each needs its true values
	tempvar V_valid
	local nval 0
	if `A_design' == 2 | `A_design' == 34 {
		if "`validation'" != "" {
			quietly count if `touse' & !inlist(`validation', 0, 1)
			if r(N) > 0 {
				di as err "validation(`validation') must be 1 on a validation row and 0 elsewhere"
				exit 450
			}
			quietly generate byte `V_valid' = `validation' == 1 if `touse'
		}
		else {
			local present 0
			foreach t of local true {
				local present `present' + !missing(`t')
			}
			quietly generate byte `V_valid' = (`present') > 0 if `touse'
			quietly count if `touse' & (`present') > 0 & (`present') < `px'
			if r(N) > 0 {
				di as err "true(): `r(N)' observations have some true values but not all"
				exit 459
			}
		}
		foreach t of local true {
			quietly count if `touse' & `V_valid' & missing(`t')
			if r(N) > 0 {
				di as err "true(): `t' is missing on `r(N)' validation observations"
				exit 459
			}
		}
		quietly count if `touse' & `V_valid'
		local nval = r(N)
		quietly count if `touse'
		if `nval' == 0 | `nval' == r(N) {
			di as err "the validation subsample (" cond("`validation'" != "", "validation(`validation')", "true()") ") marks " cond(`nval' == 0, "no", "every") " observation of the sample"
			exit 459
		}
	}
	if "`exposure'" != "" {
		quietly count if `touse' & `exposure' <= 0
		if r(N) > 0 {
			di as err "exposure() must be positive"
			exit 459
		}
	}

	// ---- the error-free covariates: factor variables expanded; the base
	//      levels and collinear columns stay in the table (as 0b.x, o.x) but
	//      not in the plug-in's design
	local kept
	local keptomit
	local znames
	if "`indep'" != "" {
		fvexpand `indep' if `touse'
		local expanded `r(varlist)'
		local cnst = cond(`intercept', "", "noconstant")
		_rmcoll `expanded' if `touse' `wgt', `cnst' expand
		local kept `r(varlist)'
		foreach term of local kept {
			_ms_parse_parts `term'
			// a base level is constrained to zero as an omitted column is
			local omitted = r(omit) == 1 | "`r(base)'" == "1" | regexm("`term'", "(^|#)[0-9]+b[.]")
			local keptomit `keptomit' `omitted'
			if !`omitted' local znames `znames' `term'
		}
	}
	local pz : word count `znames'
	// mcsimex: each misclassified covariate's categories, the values in the
	// sample ascending, coded 1..K for the plug-in (C); the first is the
	// base of its indicators, which follow the error-free columns
	local nind 0
	local V_C
	local levelsall
	if `m' > 0 {
		forvalues j = 1/`m' {
			local x : word `j' of `mc'
			quietly levelsof `x' if `touse', local(levels`j')
			local K`j' : word count `levels`j''
			if `K`j'' < 2 {
				di as err "mc(): `x' holds one category only in the sample, so nothing is misclassified"
				exit 459
			}
			foreach v of local levels`j' {
				if `v' != floor(`v') | `v' < 0 {
					di as err "mc(): `x' must hold nonnegative whole numbers, its categories"
					exit 459
				}
			}
			tempvar code
			quietly egen long `code' = group(`x') if `touse'
			local V_C `V_C' `code'
			local first 1
			foreach v of local levels`j' {
				local kept `kept' `=cond(`first', "`v'b.`x'", "`v'.`x'")'
				local keptomit `keptomit' `first'
				local first 0
			}
			local nind = `nind' + `K`j'' - 1
		}
	}
	local names `kept' `xnames'
	local twice : list dups names
	if "`twice'" != "" {
		di as err "the coefficient name `: word 1 of `twice'' is taken twice"
		exit 198
	}
	if `intercept' local names `names' _cons
	local zvars
	if "`znames'" != "" {
		fvrevar `znames'
		local zvars `r(varlist)'
	}
	local p = `pz' + `nx' + `nind' + `intercept'
	if `p' < 1 {
		di as err "the model has no coefficients"
		exit 102
	}
	local pt : word count `inst'

	// ---- the response against the family's range
	if "`V_trialsar'" != "" {
		quietly count if `touse' & `V_trialsar' <= 0
		if r(N) > 0 {
			di as err "family(binomial `V_trialsar'): the denominators must be positive"
			exit 459
		}
	}
	local outside
	if `famcode' == 1 local outside !inlist(`depvar', 0, 1)
	if `famcode' == 2 local outside `depvar' < 0 | `depvar' > `trials'
	if inlist(`famcode', 3, 6, 7) local outside `depvar' < 0
	if inlist(`famcode', 4, 5) local outside `depvar' <= 0
	if "`outside'" != "" {
		quietly count if `touse' & (`outside')
		if r(N) > 0 {
			di as err "`depvar' has values outside the range of the `fam' family"
			exit 459
		}
	}

	// ---- the plug-in's other variables
	tempvar V_weight V_rweight V_offset V_trials V_cluster
	if inlist("`wtype'", "aweight", "pweight") {
		quietly generate double `V_weight' `wexp' if `touse'
		if "`wtype'" == "aweight" {
			// aweights are scaled to sum to the number of observations
			summarize `V_weight' if `touse', meanonly
			quietly replace `V_weight' = `V_weight' / r(mean)
		}
	}
	else quietly generate byte `V_weight' = 1
	quietly count if `touse' & `V_weight' < 0
	if r(N) > 0 {
		di as err "negative weights encountered"
		exit 402
	}
	if "`wtype'" == "fweight" quietly generate double `V_rweight' `wexp' if `touse'
	else quietly generate byte `V_rweight' = 1
	if "`offset'" != "" quietly generate double `V_offset' = `offset'
	else if "`exposure'" != "" quietly generate double `V_offset' = ln(`exposure')
	else quietly generate byte `V_offset' = 0
	if "`V_trialsar'" != "" quietly generate double `V_trials' = `V_trialsar'
	else quietly generate double `V_trials' = `ntrials'

	// ---- the matrices the plug-in reads and fills, in the sizes of
	//      kestra_arguments.txt
	tempname b V Suu sxx sxz szz lambdam lbetam wm calm calvm
	matrix `b' = J(1, `p', 0)
	matrix `V' = J(`p', `p', 0)
	local nlevels 0
	if `px' > 0 {
		if "`suu'" != "" {
			confirm matrix `suu'
			if rowsof(`suu') != `px' | colsof(`suu') != `px' {
				di as err "suu(): `suu' must be `px' x `px', one row and column per error-prone covariate"
				exit 503
			}
			tempname suut
			matrix `suut' = `suu''
			if mreldif(`suu', `suut') > 1e-10 {
				di as err "suu(): `suu' is not symmetric"
				exit 505
			}
			tempname evec eval
			matrix symeigen `evec' `eval' = `suu'
			if `eval'[1, `px'] < -1e-12 * max(abs(`eval'[1, 1]), abs(`eval'[1, `px'])) {
				di as err "suu(): `suu' is not positive semi-definite, so it is no covariance matrix"
				exit 506
			}
			if `eval'[1, 1] == 0 & `eval'[1, `px'] == 0 {
				di as txt "note: Suu is zero; nothing is corrected"
			}
			matrix `Suu' = `suu'
		}
		else matrix `Suu' = J(`px', `px', 0)
		matrix `sxx' = J(`px', `px', 0)
		matrix `sxz' = J(`px', max(`pz', 1), 0)
		matrix `szz' = J(max(`pz', 1), max(`pz', 1), 0)
		// the calibration model: the external one in, the fitted one out;
		// m = 1 + px + pz columns, the constant, the me() covariates, then
		// the covariates
		local m = 1 + `px' + `pz'
		matrix `calm' = J(`px', `m', 0)
		matrix `calvm' = J(`px' * `m', `px' * `m', 0)
		if `A_design' == 4 {
			gettoken gname vname : calibration
			confirm matrix `gname' `vname'
			if rowsof(`gname') != `px' | colsof(`gname') != `m' {
				di as err "calibration(): `gname' must be `px' x `m': a row per me() covariate, columns _cons, the me() covariates, then the covariates"
				exit 503
			}
			if rowsof(`vname') != `px' * `m' | colsof(`vname') != `px' * `m' {
				di as err "calibration(): `vname' must be " `px' * `m' " x " `px' * `m' ", the covariance of `gname' row by row"
				exit 503
			}
			matrix `calm' = `gname'
			matrix `calvm' = `vname'
		}
		// column j: how many variables hold the replicates of covariate j
		matrix `wm' = J(1, `px' + 1, 0)
		forvalues j = 1/`px' {
			matrix `wm'[1, `j' + 1] = `: word count `wvars`j'''
		}
	}
	if `m' > 0 {
		// the matrices stacked, covariate by covariate: K rows each, column
		// c P(observed | true c); with validation() room for the estimates
		tempname km pim
		local sumK 0
		local maxK 0
		forvalues j = 1/`m' {
			local sumK = `sumK' + `K`j''
			local maxK = max(`maxK', `K`j'')
		}
		matrix `km' = J(1, `m', 0)
		matrix `pim' = J(`sumK', `maxK', 0)
		local row 0
		forvalues j = 1/`m' {
			matrix `km'[1, `j'] = `K`j''
			if "`matrix'" != "" {
				local given : word `j' of `matrix'
				confirm matrix `given'
				if rowsof(`given') != `K`j'' | colsof(`given') != `K`j'' {
					di as err "matrix(): `given' must be `K`j'' x `K`j'', the categories of `: word `j' of `mc''"
					exit 503
				}
				forvalues r = 1/`K`j'' {
					forvalues c = 1/`K`j'' {
						matrix `pim'[`row' + `r', `c'] = `given'[`r', `c']
					}
				}
			}
			local row = `row' + `K`j''
		}
		// the validation rows (validation() 1) and their true categories in
		// the codes of the observed ones
		tempvar V_validation
		local V_Ctrue
		if "`validation'" != "" {
			quietly count if `touse' & !inlist(`validation', 0, 1, .)
			if r(N) > 0 {
				di as err "validation(): `validation' must be 0 or 1 (missing counts as 0)"
				exit 459
			}
			quietly generate byte `V_validation' = `validation' == 1 if `touse'
		}
		else quietly generate byte `V_validation' = 0
		forvalues j = 1/`m' {
			tempvar tcode
			quietly generate long `tcode' = 1
			if "`validation'" != "" {
				local t : word `j' of `true'
				quietly replace `tcode' = . if `V_validation' == 1
				local k 0
				foreach v of local levels`j' {
					local ++k
					quietly replace `tcode' = `k' if `V_validation' == 1 & `t' == `v'
				}
				quietly count if `touse' & `V_validation' == 1 & missing(`tcode')
				if r(N) > 0 {
					di as err "true(): `t' is missing or no category of `: word `j' of `mc'' on `r(N)' validation rows"
					exit 459
				}
			}
			local V_Ctrue `V_Ctrue' `tcode'
		}
	}
	if inlist("`sub'", "simex", "mcsimex") {
		if "`lambda'" == "" local lambda .5 1 1.5 2
		local ex = lower(cond(`"`extrapolant'"' == "", "quadratic", `"`extrapolant'"'))
		local method = cond("`ex'" == "quadratic", 0, cond("`ex'" == "rational", 1, cond("`ex'" == "linear", 2, cond("`ex'" == "rational-each", 3, -1))))
		if `method' < 0 {
			di as err `"extrapolant(`extrapolant'): use quadratic, linear, rational or rational-each"'
			exit 198
		}
		// the naive level 0 first, then each positive level once
		local grid 0
		foreach l of numlist `lambda' {
			if `l' == 0 continue
			if `: list l in grid' {
				di as err "lambda(): the level `l' is given twice"
				exit 198
			}
			local grid `grid' `l'
		}
		local nlevels : word count `grid'
		if `nlevels' - 1 < cond(`method' == 2, 1, 2) {
			di as err "lambda(): the `ex' extrapolant needs at least " cond(`method' == 2, 1, 2) " positive levels"
			exit 198
		}
		if "`simreps'" == "" local simreps 100
		// the levels in one row; the level estimates come back one row per
		// level in their own matrix
		matrix `lambdam' = J(1, `nlevels', 0)
		forvalues l = 1/`nlevels' {
			matrix `lambdam'[1, `l'] = `: word `l' of `grid''
		}
		matrix `lbetam' = J(`nlevels', `p', 0)
	}

	// ---- the run on the observations touse marks; for a clustered
	//      sandwich or the cluster bootstrap they are sorted by cluster
	//      (sortpreserve restores the user's order when Estimate ends)
	quietly count if `touse'
	local A_nobs = r(N)
	if `A_nobs' < 1 error 2000
	if "`clustvar'" != "" {
		sort `touse' `clustvar', stable
		tempvar first
		quietly by `touse' `clustvar': generate byte `first' = `touse' & _n == 1
		quietly generate long `V_cluster' = sum(`first')
	}
	else quietly generate long `V_cluster' = sum(`touse')
	summarize `V_cluster' if `touse', meanonly
	local nclust = r(max)
	if "`clustvar'" != "" {
		if `nclust' < 2 {
			if "`vtype'" == "bootstrap" di as err "vce(bootstrap, cluster(`clustvar')) needs at least two clusters"
			else di as err "vce(cluster `clustvar') needs at least two clusters"
			exit 459
		}
		if `nclust' <= `p' & "`vtype'" == "cluster" {
			di as txt "note: `nclust' clusters for `p' coefficients; the covariance has rank at most " `nclust' - 1
		}
	}
	if `px' > 0 {
		summarize `count1' if `touse', meanonly
		local A_nw = max(`px' * r(sum), 1)
	}

	// ---- the values of the positional arguments, named as the plug-in
	//      names them
	local A_routine = cond("`sub'" == "glm", 0, cond("`sub'" == "rcal", 1, cond("`sub'" == "simex", 2, cond("`sub'" == "ivreg", 3, 4))))
	local A_debug `debug'
	local A_family `famcode'
	local A_famarg = trim(string(`famarg', "%21.0g"))
	local A_link `lnkcode'
	local A_lnkarg = trim(string(`lnkarg', "%21.0g"))
	local A_eps = trim(string(`tolerance', "%21.0g"))
	local A_iter `iterate'
	local A_scale 0
	local A_covType `covcode'
	local A_brep = cond("`vtype'" == "bootstrap", `reps', 0)
	local A_boottrim 0
	local A_seed `seed'
	local A_nvars = cond("`sub'" == "glm", `pz' + 1, `p')
	local A_betaname `b'
	local A_vcename `V'
	local A_bootfile `bootfile'
	local A_intercept `intercept'
	local A_suuname `Suu'
	local A_uutype = "`suu'" == ""
	// nothing is estimated when Suu is given, so its term is left out
	local A_uuignore = "`uuignore'" != "" | "`suu'" != ""
	local A_sxxname `sxx'
	local A_sxzname `sxz'
	local A_szzname `szz'
	local A_px `nx'
	local A_pz `pz'
	local A_pt `pt'
	local A_wname `wm'
	local A_mean = "`median'" != ""
	local A_method `method'
	local A_reps `simreps'
	local A_lambdaname `lambdam'
	local A_lbetaname `lbetam'
	// the rational extrapolant's tolerance and iteration limit
	local A_nleps 1e-10
	local A_nlreps 200
	// the fit also waits until no coefficient changes by more than this
	// fraction of its size: with a link that is not the canonical one the
	// deviance settles long before the coefficients do
	local A_btol 1e-10
	// what the study's design adds to the layout, A_design: a sum of the
	// plug-in's design flags, 0 for the plain one (set with the options:
	// rcal's calibration model above; for rcal and simex 1, the weight,
	// cluster, offset and rweight after their own variables, when weights,
	// an offset or clusters are given, which glm and ivreg always read)
	if inlist("`sub'", "rcal", "simex") & `"`wtype'`offset'`exposure'`clustvar'"' != "" local A_design 1
	local A_calname `calm'
	local A_calvname `calvm'
	// the cluster bootstrap adds its flag, 16 (rcal and simex: with their
	// design variables, which hold the clusters)
	if "`vtype'" == "bootstrap" & "`clustvar'" != "" local A_design = `A_design' + 16
	// DESIGN_ME_VARIANCE: mevar()'s variables follow the others
	if "`V_mevar'" != "" local A_design = `A_design' + 8
	// mcsimex: its weight, cluster, offset and rweight always (1), and a
	// validation subsample (2)
	if "`sub'" == "mcsimex" local A_design = 1 + 2 * ("`validation'" != "")
	local A_nmc `m'
	local A_kname `km'
	local A_piname `pim'

	// The positional arguments of each routine, in the order the plug-in
	// reads them.
	local args_glm   routine debug family famarg link lnkarg eps iter scale ///
		covType brep boottrim seed nvars nobs betaname vcename bootfile       ///
		intercept btol design
	local args_rcal  routine debug family famarg link lnkarg eps iter scale ///
		covType brep boottrim seed nvars nobs betaname vcename bootfile       ///
		intercept suuname uutype uuignore sxxname sxzname szzname px nw wname ///
		btol design calname calvname
	local args_simex routine debug family famarg link lnkarg eps iter scale ///
		covType brep boottrim seed nvars nobs betaname vcename bootfile       ///
		intercept suuname uutype mean method reps lambdaname nleps nlreps px  ///
		nw wname lbetaname btol design
	local args_ivreg routine debug family famarg link lnkarg eps iter scale ///
		covType brep boottrim seed px pz pt nobs betaname vcename bootfile    ///
		intercept btol design
	local args_mcsimex routine debug family famarg link lnkarg eps iter     ///
		scale covType brep boottrim seed nvars nobs betaname vcename         ///
		bootfile intercept mean method reps lambdaname nleps nlreps          ///
		lbetaname btol design nmc kname piname

	// The host variables of each routine, in the order the plug-in numbers
	// them: y the response, Z the error-free covariates, X the endogenous
	// ones, T the instruments, W the replicates (covariate by covariate).
	local vars_glm   y Z weight cluster offset trials rweight
	local vars_rcal  y Z W
	local vars_simex y Z W
	local vars_ivreg y Z X T weight cluster offset trials rweight
	local vars_mcsimex y Z C trials weight cluster offset rweight validation Ctrue
	// with the design flag 1, after the variables of vars_rcal or
	// vars_simex (and the binomial denominators)
	local design_vars weight cluster offset rweight
	local V_y `depvar'
	local V_Z `zvars'
	local V_X `endog'
	local V_T `inst'
	// the plug-in reads every missing value (. and .a to .z) as missing
	local V_W `allreps'
	local vars
	foreach v of local vars_`sub' {
		local vars `vars' `V_`v''
	}
	if inlist("`sub'", "rcal", "simex") & `famcode' == 2 {
		// the denominators are variable pz + px + 5, after fillers
		local at = `pz' + `px' + 5
		local nvars : word count `vars'
		if `nvars' >= `at' {
			di as err "kestra `sub' with family(binomial): the plug-in reads the denominators from variable `at'; use at most " `px' + 3 " replicate variables in all"
			exit 198
		}
		forvalues i = `=`nvars' + 1'/`=`at' - 1' {
			tempvar fill
			quietly generate byte `fill' = 0
			local vars `vars' `fill'
		}
		local vars `vars' `V_trials'
	}
	if inlist("`sub'", "rcal", "simex") & mod(`A_design', 2) == 1 {
		foreach v of local design_vars {
			local vars `vars' `V_`v''
		}
	}
	// a validation subsample: its indicator and the true values follow
	if `A_design' == 2 | `A_design' == 34 local vars `vars' `V_valid' `true'

	// mevar()'s variances, the last variables
	local vars `vars' `V_mevar'
	local pargs
	foreach a of local args_`sub' {
		if `"`A_`a''"' == "" | `: word count `A_`a''' != 1 {
			di as err "kestra: no value for the plug-in's argument `a'"
			exit 9
		}
		local pargs `pargs' `A_`a''
	}
	// nothing of an earlier call is read: the plug-in's locals are emptied
	// and its scalars dropped
	local kestra_status
	local kestra_disp
	local kestra_iter
	local kestra_dev
	local kestra_nu
	local kestra_method
	local kestra_forms
	local kestra_mtdisp
	local kestra_bfailed
	local kestra_nval
	local kestra_jkmethod
	local kestra_jkdefinite
	capture scalar drop kestra_disp
	capture scalar drop kestra_dev
	capture scalar drop kestra_nu
	capture scalar drop kestra_mtdisp
	LoadPlugin
	plugin call kestra_plugin `vars' if `touse', `pargs'

	// ---- what the plug-in answered: its status, then its numbers at full
	//      precision (the locals' "%f" texts say whether each was set and
	//      is a number; nan and inf are left missing)
	local status `kestra_status'
	capture confirm integer number `status'
	if _rc {
		di as err "kestra `sub': the plug-in set no status; kestra.plugin may be from another version of kestra"
		exit 498
	}
	// 4: no convergence within iterate(); glm keeps the last iterate's
	// estimates and covariance, the other routines store nothing
	if `status' == 4 & "`sub'" != "glm" {
		di as err "convergence not achieved"
		exit 430
	}
	if !inlist(`status', 0, 4) PluginFailure `status' `sub'
	local converged = `status' == 0
	tempname disp dev nu mtdisp
	PluginScalar `disp' kestra_disp `"`kestra_disp'"'
	PluginScalar `dev' kestra_dev `"`kestra_dev'"'
	PluginScalar `nu' kestra_nu `"`kestra_nu'"'
	PluginScalar `mtdisp' kestra_mtdisp `"`kestra_mtdisp'"'
	local iterations `kestra_iter'
	capture confirm integer number `iterations'
	if _rc local iterations .
	local bfailed `kestra_bfailed'
	capture confirm integer number `bfailed'
	if _rc local bfailed .
	local used `kestra_method'
	local forms `kestra_forms'
	// a validation subsample's rows, as the plug-in counted them
	local nvalfit `kestra_nval'
	capture confirm integer number `nvalfit'
	if _rc local nvalfit `nval'
	// the jackknife: the extrapolant its variance took, and whether it is
	// positive definite
	local jkused `kestra_jkmethod'
	local jkdefinite `kestra_jkdefinite'

	local N = `A_nobs'
	if "`wtype'" == "fweight" {
		summarize `V_rweight' if `touse', meanonly
		local N = r(sum)
	}
	tempname df
	scalar `df' = `N' - `p'

	// ---- rcal: the means the calibration is centred on (the plug-in keeps
	//      them to itself), so that predict can calibrate any observation:
	//      wm = sum k_i Wbar_i / sum k_i, zm the mean of Z
	tempname wmean zmean total
	if "`sub'" == "rcal" {
		// each observation weighted as the plug-in weighs its moments, by
		// weight x rweight (1 without weights)
		tempvar omega part
		quietly generate double `omega' = `V_weight' * `V_rweight' if `touse'
		quietly generate double `part' = .
		matrix `wmean' = J(1, `px', 0)
		forvalues j = 1/`px' {
			scalar `total' = 0
			foreach w of local wvars`j' {
				quietly replace `part' = `omega' * `w'
				summarize `part' if `touse', meanonly
				scalar `total' = `total' + r(sum)
			}
			quietly replace `part' = `omega' * `count1'
			summarize `part' if `touse', meanonly
			matrix `wmean'[1, `j'] = `total' / r(sum)
		}
		matrix colnames `wmean' = `xnames'
		if `pz' > 0 {
			summarize `omega' if `touse', meanonly
			scalar `total' = r(sum)
			matrix `zmean' = J(1, `pz', 0)
			forvalues j = 1/`pz' {
				local zj : word `j' of `zvars'
				quietly replace `part' = `omega' * `zj'
				summarize `part' if `touse', meanonly
				matrix `zmean'[1, `j'] = r(sum) / `total'
			}
			matrix colnames `zmean' = `znames'
		}
	}

	// ---- the results in the host's order: the terms as written (base
	//      levels and omitted columns as zeros), the error-prone covariates,
	//      then _cons.  Row i of the map is the plug-in's column i (_cons
	//      first, then Z, then X), column j the column of e(b).
	local P : word count `names'
	tempname map
	matrix `map' = J(`p', `P', 0)
	local i = `intercept'
	local j 0
	foreach omitted of local keptomit {
		local ++j
		if !`omitted' {
			local ++i
			matrix `map'[`i', `j'] = 1
		}
	}
	forvalues l = 1/`nx' {
		local ++i
		local ++j
		matrix `map'[`i', `j'] = 1
	}
	if `intercept' matrix `map'[1, `P'] = 1
	matrix `b' = `b' * `map'
	matrix `V' = `map'' * `V' * `map'
	if `modelbased' & `freescale' & `disp' < . {
		// through Mata, which names the scalar without doubt (in a matrix
		// expression a name is a matrix's)
		mata: st_replacematrix("`V'", st_numscalar("`disp'") :* st_matrix("`V'"))
	}
	if `adjusted' {
		local G = cond("`clustvar'" != "", `nclust', `N')
		matrix `V' = (`G' / (`G' - 1)) * `V'
	}
	matrix colnames `b' = `names'
	matrix colnames `V' = `names'
	matrix rownames `V' = `names'
	// the factor-variable information margins reads is built from the data;
	// rcal's and simex's error-prone covariates are no variables of it
	local fvinfo = cond(`px' > 0, "", "buildfvinfo")
	if "`vtype'" == "none" {
		ereturn post `b', esample(`touse') depname(`depvar') obs(`N') `fvinfo'
	}
	else ereturn post `b' `V', esample(`touse') depname(`depvar') obs(`N') `fvinfo'

	ereturn local subcmd `sub'
	ereturn local cmdline `"`cmdline'"'
	if "`sub'" == "glm" ereturn local title Generalized linear model
	if "`sub'" == "rcal" ereturn local title Regression calibration
	if "`sub'" == "simex" ereturn local title SIMEX
	if "`sub'" == "mcsimex" ereturn local title MC-SIMEX
	if "`sub'" == "ivreg" ereturn local title Instrumental variables GLM
	ereturn local family `famname'
	ereturn local link `lnkname'
	ereturn scalar famcode = `famcode'
	ereturn scalar famarg = `famarg'
	ereturn scalar lnkcode = `lnkcode'
	ereturn scalar lnkarg = `lnkarg'
	ereturn local trials `trials'
	ereturn local vce `vtype'
	ereturn local vcetype `vcetype'
	if "`clustvar'" != "" {
		ereturn local clustvar `clustvar'
		ereturn scalar N_clust = `nclust'
	}
	if "`vtype'" == "bootstrap" {
		ereturn scalar N_reps = `reps'
		ereturn scalar bfailed = `bfailed'
	}
	if "`wtype'" != "" {
		ereturn local wtype `wtype'
		ereturn local wexp `"`wexp'"'
	}
	if "`offset'" != "" ereturn local offset `offset'
	if "`exposure'" != "" ereturn local offset ln(`exposure')
	ereturn scalar k = `P'
	ereturn scalar rank = `p'
	ereturn scalar df_m = `p' - `intercept'
	ereturn scalar df = `df'
	ereturn scalar converged = `converged'
	ereturn scalar iterations = `iterations'
	if !inlist("`sub'", "simex", "mcsimex") {
		ereturn scalar deviance = `dev'
		ereturn scalar dispersion = `disp'
		ereturn scalar deviance_p = `disp' * `df'
		ereturn scalar dispers = `dev' / `df'
		ereturn scalar phi = cond(`freescale', `disp', 1)
	}
	else if !`freescale' ereturn scalar phi = 1
	if `px' > 0 {
		matrix rownames `Suu' = `xnames'
		matrix colnames `Suu' = `xnames'
		ereturn matrix Suu = `Suu'
		ereturn local errorprone `xnames'
		forvalues j = 1/`px' {
			ereturn local me`j' `wvars`j''
		}
	}
	if "`sub'" == "rcal" & inlist(`A_design', 2, 4, 34) {
		// the calibration model instead of the replicate moments
		local terms _cons `xnames' `znames'
		matrix rownames `calm' = `xnames'
		matrix colnames `calm' = `terms'
		local vterms
		foreach x of local xnames {
			foreach t of local terms {
				local vterms `vterms' `x':`t'
			}
		}
		matrix rownames `calvm' = `vterms'
		matrix colnames `calvm' = `vterms'
		ereturn matrix calmodel = `calm'
		ereturn matrix calmodel_V = `calvm'
		ereturn local calibration = cond(`A_design' == 4, "external", "validation")
		if `A_design' != 4 {
			ereturn scalar N_validation = `nvalfit'
			ereturn scalar calibrateall = `A_design' == 34
			ereturn local validation `validation'
			ereturn local true `true'
		}
	}
	else if "`sub'" == "rcal" {
		matrix rownames `sxx' = `xnames'
		matrix colnames `sxx' = `xnames'
		ereturn matrix sxx = `sxx'
		ereturn matrix wmean = `wmean'
		if `pz' > 0 {
			matrix rownames `sxz' = `xnames'
			matrix colnames `sxz' = `znames'
			matrix rownames `szz' = `znames'
			matrix colnames `szz' = `znames'
			ereturn matrix sxz = `sxz'
			ereturn matrix szz = `szz'
			ereturn matrix zmean = `zmean'
		}
		ereturn scalar nu = `nu'
		ereturn scalar uuignore = `A_uuignore'
	}
	if "`sub'" == "mcsimex" {
		// the matrices used, stacked as passed
		ereturn matrix pi = `pim'
		ereturn local misclassified `mc'
	}
	if inlist("`sub'", "simex", "mcsimex") {
		// the level estimates, in the order of e(b)
		matrix `lbetam' = `lbetam' * `map'
		matrix colnames `lbetam' = `names'
		local rows
		forvalues l = 1/`nlevels' {
			local rows `rows' level`l'
		}
		matrix rownames `lbetam' = `rows'
		ereturn matrix simex_b = `lbetam'
		ereturn matrix lambda = `lambdam'
		if "`vtype'" == "jackknife" {
			capture confirm integer number `jkused'
			if _rc local jkused `method'
			ereturn local jkextrapolant = word("quadratic rational linear rational-each", `jkused' + 1)
			capture confirm integer number `jkdefinite'
			if _rc local jkdefinite 1
			ereturn scalar jkdefinite = `jkdefinite'
			if !`jkdefinite' di as txt "warning: the jackknife variance is not positive definite"
		}
		if "`V_mevar'" != "" ereturn local mevar `V_mevar'
		capture confirm integer number `used'
		if _rc local used `method'
		ereturn local extrapolant = word("quadratic rational linear rational-each", `used' + 1)
		if `used' != `method' {
			di as txt "note: the rational extrapolant did not converge; the estimates are the quadratic extrapolant's"
		}
		// rational-each: the form each coefficient took (the plug-in's
		// 1 rational, 0 quadratic), in the order of e(b); "." for base
		// levels and omitted columns
		if `method' == 3 {
			tempname formm
			matrix `formm' = J(1, `p', 0)
			forvalues i = 1/`p' {
				matrix `formm'[1, `i'] = real(word("`forms'", `i')) + 1
			}
			matrix `formm' = `formm' * `map'
			local taken
			local quadratic
			forvalues j = 1/`P' {
				local f = `formm'[1, `j']
				local taken `taken' `=word(". quadratic rational", `f' + 1)'
				if `f' == 1 local quadratic `quadratic' `: word `j' of `names''
			}
			ereturn local forms `taken'
			if "`quadratic'" != "" {
				di as txt "note: the rational extrapolant did not converge for`quadratic'; their estimates are the quadratic extrapolant's"
			}
		}
		ereturn scalar simreps = `simreps'
		ereturn local summary = cond("`median'" != "", "median", "mean")
	}
	if "`sub'" == "ivreg" {
		ereturn local instd `endog'
		ereturn local insts `inst'
		if `mtdisp' < . ereturn scalar mtdisp = `mtdisp'
	}
	ereturn local eform `echoice'
	ereturn local predict kestra_p
	ereturn local marginsnotok stdp PEARson DEViance SCore
	if "`sub'" == "glm" {
		// the log likelihood as R's logLik gives it (the scale of the
		// Gaussian, gamma and inverse Gaussian counted as a parameter)
		tempvar mu
		tempname ll
		quietly kestra_p double `mu' if e(sample), mu
		LogLikelihood `ll' `mu' `V_weight' `V_rweight'
		if `ll' < . {
			ereturn scalar ll = `ll'
			ereturn scalar aic = -2 * `ll' + 2 * (`p' + `extra')
			ereturn scalar bic = -2 * `ll' + ln(`N') * (`p' + `extra')
		}
	}
	ereturn local cmd kestra
	Display, level(`level')
	if !`converged' {
		di as err "convergence not achieved"
		exit 430
	}
end

// The suboptions of vce(bootstrap, ...), handed to the caller as vce_reps,
// vce_seed, vce_saving and vce_cluster (empty when not given).
program BootOptions
	version 11
	syntax [, REPs(numlist integer max=1) SEED(numlist integer max=1) SAVing(string) CLuster(varname)]
	c_local vce_reps `reps'
	c_local vce_seed `seed'
	c_local vce_saving `"`saving'"'
	c_local vce_cluster `cluster'
end

// Declares the plug-in unless it is declared already (kestra.ado declares
// it when it is loaded, and a second declaration is refused with 110); one
// that cannot be loaded ends the command with the host's code and a word on
// installing it.
program LoadPlugin
	version 11
	capture program kestra_plugin, plugin using("kestra.plugin")
	local rc = _rc
	if inlist(`rc', 0, 110) exit
	di as err "kestra: the plug-in kestra.plugin could not be loaded (r(`rc'))."
	di as err "{p 4 4 2}It is built from the kestra sources against the plug-in kit of"
	di as err "Stata's maker (make stata-package STATA_KIT=the kit's folder) and installed"
	di as err "with net install kestra, from(build/stata-package) replace; see help kestra.{p_end}"
	exit `rc'
end

// Ends the command with the host's code for one of the plug-in's failing
// statuses (neither 0 nor 4); the plug-in has shown its own message.
program PluginFailure
	version 11
	args status sub
	// the plug-in's codes behind each of the host's
	local host_1   29
	local host_909 19 25
	local host_198 31 32 33 101 102 11 26 28 34 35 36 17 37
	if `: list status in host_1' {
		di as err "--Break--"
		exit 1
	}
	if `: list status in host_909' {
		di as err "kestra `sub': not enough memory (the plug-in's code `status')"
		exit 909
	}
	if `: list status in host_198' {
		di as err "kestra `sub': the plug-in refused its input (its code `status')"
		exit 198
	}
	di as err "kestra `sub': the plug-in stopped with code `status'"
	exit 498
end

// Sets the scalar target to the plug-in's host scalar source, or to missing
// where the plug-in did not set it or its "%f" text is no number (nan,
// inf); source is dropped.
program PluginScalar
	version 11
	args target source text
	scalar `target' = .
	capture confirm number `text'
	if !_rc {
		capture scalar `target' = scalar(`source')
		if _rc scalar `target' = .
	}
	capture scalar drop `source'
end

// c_local etitle: the column title of exp(b) for the choice "eform", "or",
// "irr" or "" and the family and link codes: eform gives Odds ratio for a
// logit binomial, IRR for a log-linked Poisson or negative binomial and
// exp(b) otherwise; or and irr go with their families only.
program EformTitle
	version 11
	args choice famcode lnkcode
	local title
	if "`choice'" == "eform" {
		local title exp(b)
		if inlist(`famcode', 1, 2) & `lnkcode' == 1 local title Odds ratio
		if inlist(`famcode', 3, 6) & `lnkcode' == 2 local title IRR
	}
	if "`choice'" == "or" {
		if !inlist(`famcode', 1, 2) {
			di as err "option or (odds ratios) goes with family(binomial) or family(bernoulli); eform gives exp(b) of any model"
			exit 198
		}
		local title Odds ratio
	}
	if "`choice'" == "irr" {
		if !inlist(`famcode', 3, 6) {
			di as err "option irr (incidence-rate ratios) goes with family(poisson) or family(nbinomial); eform gives exp(b) of any model"
			exit 198
		}
		local title IRR
	}
	c_local etitle `title'
end

// Sets the scalar result to the sum of variable t over e(sample), or to
// missing when t is missing anywhere there.
program SumOrMissing
	version 11
	args result t
	quietly count if e(sample) & missing(`t')
	if r(N) > 0 scalar `result' = .
	else {
		quietly summarize `t' if e(sample), meanonly
		scalar `result' = r(sum)
	}
end

// Sets the scalar ll to the log likelihood of the glm fit in e() at the
// fitted means mu, each observation weighted by w x f (f the frequency
// weights), as R's logLik gives it: the scale of the Gaussian, gamma and
// inverse Gaussian families at deviance / sum(w f) (the Gaussian's at
// deviance / sum f), missing for the power family.  c_local extra: 1 where
// the scale counts as a parameter, else 0.
program LogLikelihood
	version 11
	args ll mu w f
	local y `e(depvar)'
	local fam = e(famcode)
	local k 1
	if `fam' == 2 local k (`e(trials)')
	local extra = inlist(`fam', 0, 4, 5)
	c_local extra `extra'
	scalar `ll' = .
	if `fam' == 7 exit
	tempname N W s
	tempvar t
	quietly generate double `t' = `f'
	SumOrMissing `N' `t'
	quietly replace `t' = `f' * `w'
	SumOrMissing `W' `t'
	local phi (e(deviance) / `W')
	if `fam' == 0 {
		quietly replace `t' = cond(`w' > 0, `f' * ln(`w'), 0)
		SumOrMissing `s' `t'
		scalar `ll' = -`N' / 2 * (ln(2 * _pi * e(deviance) / `N') + 1) + `s' / 2
		exit
	}
	if `fam' == 5 {
		quietly replace `t' = `f' * `w' * ln(`y')
		SumOrMissing `s' `t'
		scalar `ll' = -0.5 * (`W' * (ln(2 * _pi * `phi') + 1) + 3 * `s')
		exit
	}
	if inlist(`fam', 1, 2) {
		local term lnfactorial(`k') - lnfactorial(`y') - lnfactorial(`k' - `y') ///
			+ cond(`y' > 0, `y' * ln(`mu' / `k'), 0)                           ///
			+ cond(`k' - `y' > 0, (`k' - `y') * ln(1 - `mu' / `k'), 0)
	}
	if `fam' == 3 local term cond(`y' > 0, `y' * ln(`mu'), 0) - `mu' - lnfactorial(`y')
	if `fam' == 4 {
		local term -lngamma(1 / `phi') - (1 / `phi') * ln(`mu' * `phi') ///
			+ (1 / `phi' - 1) * ln(`y') - `y' / (`mu' * `phi')
	}
	if `fam' == 6 {
		local theta (1 / e(famarg))
		local term lngamma(`theta' + `y') - lngamma(`theta') - lnfactorial(`y') ///
			+ `theta' * ln(`theta') + cond(`y' > 0, `y' * ln(`mu'), 0)           ///
			- (`theta' + `y') * ln(`theta' + `mu')
	}
	quietly replace `t' = `f' * `w' * (`term')
	SumOrMissing `ll' `t'
end

// One line of the header: a title and a text on the left, and on the right
// "label = value" when the value (an expression) is not missing; nothing
// when all of it is empty.
program HeaderLine
	version 11
	args ltitle ltext rtitle rvalue
	local right = `"`rtitle'"' != ""
	if `right' local right = (`rvalue') < .
	if `"`ltitle'`ltext'"' == "" & !`right' exit
	di as txt `"`ltitle'"' as res `"`ltext'"' _c
	if `right' di _col(51) as txt `"`rtitle'"' _col(68) "= " as res %10.0g (`rvalue') _c
	di
end

// The table of e(b) when there is no e(V): the estimates (or exp(b) under
// title), without standard errors.
program CoefficientsOnly
	version 11
	args title
	tempname b
	matrix `b' = e(b)
	local names : colnames `b'
	local head = cond(`"`title'"' == "", "Coefficient", `"`title'"')
	di as txt "{hline 13}{c TT}{hline 14}"
	di as txt %12s abbrev("`e(depvar)'", 12) " {c |}" %13s "`head'"
	di as txt "{hline 13}{c +}{hline 14}"
	local j 0
	foreach name of local names {
		local ++j
		_ms_parse_parts `name'
		if r(omit) == 1 | "`r(base)'" == "1" | regexm("`name'", "(^|#)[0-9]+b[.]") {
			local what = cond(regexm("`name'", "^[0-9]+b[.]"), "(base)", "(omitted)")
			di as txt %12s abbrev("`name'", 12) " {c |}" %13s "`what'"
		}
		else if `"`title'"' == "" {
			di as txt %12s abbrev("`name'", 12) " {c |}  " as res %11.0g `b'[1, `j']
		}
		else di as txt %12s abbrev("`name'", 12) " {c |}  " as res %11.0g exp(`b'[1, `j'])
	}
	di as txt "{hline 13}{c BT}{hline 14}"
end

program Display
	version 11
	syntax [, Level(cilevel) EFORM OR IRR]
	local choice `eform' `or' `irr'
	if `: word count `choice'' > 1 {
		di as err "give one of eform, or and irr"
		exit 198
	}
	// without an option the table is shown as the fit asked for it
	if "`choice'" == "" local choice `e(eform)'
	EformTitle "`choice'" `=e(famcode)' `=e(lnkcode)'
	tempname V
	capture matrix `V' = e(V)
	local haveV = _rc == 0

	local cov `e(vce)'
	if "`cov'" == "cluster" local cov cluster `e(clustvar)'
	if "`cov'" == "bootstrap" {
		local cov bootstrap, `=e(N_reps)' replications
		if "`e(clustvar)'" != "" local cov bootstrap over `=e(N_clust)' clusters, `=e(N_reps)' replications
		if e(bfailed) > 0 & e(bfailed) < . local cov `cov' (`=e(bfailed)' drawn again)
	}
	if "`cov'" == "none" local cov none (no standard errors)
	if "`e(subcmd)'" == "ivreg" & "`e(vce)'" == "irls" local cov irls (the first stage ignored)
	local l5
	local t5
	local l6
	local t6
	if inlist("`e(subcmd)'", "rcal", "simex") {
		local l5 "Error-prone: "
		local t5 `e(errorprone)'
	}
	if "`e(subcmd)'" == "mcsimex" {
		local l5 "Misclass.:   "
		local t5 `e(misclassified)'
	}
	if inlist("`e(subcmd)'", "simex", "mcsimex") {
		local l6 "Extrapolant: "
		local t6 `e(extrapolant)', `=e(simreps)' data sets per level
	}
	if "`e(subcmd)'" == "ivreg" {
		local l5 "Instrumented:"
		local t5 `e(instd)'
		local l6 "Instruments: "
		local t6 `e(insts)'
	}
	local lltitle = cond("`e(wtype)'" == "pweight", "Log pseudolikelihood", "Log likelihood")

	di
	HeaderLine "`e(title)'" "" "Number of obs" e(N)
	HeaderLine "Family:      " "`e(family)'" "Residual df" e(df)
	HeaderLine "Link:        " "`e(link)'" "Scale parameter" e(phi)
	HeaderLine "Covariance:  " "`cov'" "Deviance" e(deviance)
	HeaderLine "`l5'" "`t5'" "(1/df) Deviance" e(dispers)
	HeaderLine "`l6'" "`t6'" "Pearson" e(deviance_p)
	HeaderLine "" "" "(1/df) Pearson" e(dispersion)
	HeaderLine "" "" "Iterations" e(iterations)
	HeaderLine "" "" "`lltitle'" e(ll)
	HeaderLine "" "" "AIC" e(aic)
	HeaderLine "" "" "BIC" e(bic)
	if e(converged) == 0 {
		di as txt "note: convergence not achieved; the estimates are those of the last iteration"
	}
	di
	if !`haveV' {
		CoefficientsOnly `"`etitle'"'
		di as txt "{p 0 4 2}No standard errors: the covariance of the last SIMEX fit is no covariance of"
		di as txt "the SIMEX estimates; vce(bootstrap) or vce(jackknife) gives one.{p_end}"
		exit
	}
	local eopt
	if `"`etitle'"' != "" local eopt eform(`etitle')
	ereturn display, level(`level') `eopt'
	if "`e(clustvar)'" != "" & "`e(vce)'" == "bootstrap" {
		di as txt "(Replications based on " e(N_clust) " clusters in `e(clustvar)')"
	}
	else if "`e(clustvar)'" != "" & "`e(subcmd)'" != "rcal" {
		di as txt "(Std. err. adjusted for " e(N_clust) " clusters in `e(clustvar)')"
	}
	else if "`e(clustvar)'" != "" {
		di as txt "(Std. err. for " e(N_clust) " clusters in `e(clustvar)'; no small-sample factor)"
	}
end

capture program kestra_plugin, plugin using("kestra.plugin")
