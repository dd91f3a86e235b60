*! version 1.1.0
*! kestra_p: predict after kestra (its e(predict)).  The linear predictor
*! from e(b) and the offset of the fit, and from it the fitted mean, its
*! residuals and scores by the family and link in e(); the standard error
*! of the linear predictor from e(V).  After kestra rcal the error-prone
*! covariates are the calibrated covariates E(X | Wbar, Z), made from
*! e(sxx), e(sxz), e(szz), e(Suu), e(wmean), e(zmean) and each
*! observation's replicates; after kestra simex they are the replicate
*! means.

program kestra_p
	version 11
	syntax newvarname [if] [in] [, XB ETA MU STDP PEARson DEViance SCore NOOFFset]
	local stat `xb' `eta' `mu' `stdp' `pearson' `deviance' `score'
	if `: word count `stat'' > 1 {
		di as err "only one statistic may be specified"
		exit 198
	}
	if "`stat'" == "" {
		di as txt "(option mu assumed; predicted mean of `e(depvar)')"
		local stat mu
	}
	if "`stat'" == "eta" local stat xb
	marksample touse, novarlist

	// the columns of e(b) that are estimated, with the value each takes at
	// an observation: a variable (factor levels and products made by
	// fvrevar), or 1 for _cons; base levels and omitted columns are left out
	tempname b
	matrix `b' = e(b)
	local names : colnames `b'
	local xnames `e(errorprone)'
	local px : word count `xnames'
	local zterms
	foreach name of local names {
		if "`name'" == "_cons" | `: list name in xnames' continue
		_ms_parse_parts `name'
		if !(r(omit) == 1 | "`r(base)'" == "1" | regexm("`name'", "(^|#)[0-9]+b[.]")) local zterms `zterms' `name'
	}
	local zvars
	if "`zterms'" != "" {
		fvrevar `zterms'
		local zvars `r(varlist)'
	}
	local xvars
	forvalues j = 1/`px' {
		tempvar x
		local xvars `xvars' `x'
	}
	if `px' > 0 ErrorProne "`xvars'" "`zvars'" `touse'
	local cols
	local values
	local j 0
	foreach name of local names {
		local ++j
		local value
		if "`name'" == "_cons" local value 1
		else if `: list name in xnames' {
			local at : list posof "`name'" in xnames
			local value : word `at' of `xvars'
		}
		else if `: list name in zterms' {
			local at : list posof "`name'" in zterms
			local value : word `at' of `zvars'
		}
		if "`value'" != "" {
			local cols `cols' `j'
			local values `values' `value'
		}
	}
	local n : word count `cols'

	tempvar xbv
	quietly generate double `xbv' = 0 if `touse'
	forvalues c = 1/`n' {
		local j : word `c' of `cols'
		local v : word `c' of `values'
		quietly replace `xbv' = `xbv' + `b'[1, `j'] * `v' if `touse'
	}
	if "`offset'" == "" & `"`e(offset)'"' != "" {
		quietly replace `xbv' = `xbv' + `e(offset)' if `touse'
	}
	if "`stat'" == "xb" {
		generate `typlist' `varlist' = `xbv' if `touse'
		label variable `varlist' "Linear prediction"
		exit
	}

	if "`stat'" == "stdp" {
		// sqrt(x'Vx) over the estimated columns
		tempname V
		capture matrix `V' = e(V)
		if _rc {
			di as err "stdp needs e(V), which kestra simex posts only with vce(bootstrap)"
			exit 321
		}
		tempvar s t
		quietly generate double `s' = 0 if `touse'
		forvalues c = 1/`n' {
			local j : word `c' of `cols'
			local v : word `c' of `values'
			local sum 0
			forvalues d = 1/`n' {
				local l : word `d' of `cols'
				local w : word `d' of `values'
				local sum `sum' + `V'[`j', `l'] * `w'
			}
			quietly generate double `t' = `sum' if `touse'
			quietly replace `s' = `s' + `v' * `t' if `touse'
			drop `t'
		}
		generate `typlist' `varlist' = sqrt(cond(`s' < 0, 0, `s')) if `touse'
		label variable `varlist' "S.E. of the linear prediction"
		exit
	}

	// the fitted mean mu = k g^-1(eta), k the binomial denominators (1 for
	// the other families; the nbinomial link has none), and with it
	// dmu/deta and the variance function V(mu)
	local fc = e(famcode)
	local lc = e(lnkcode)
	local k 1
	if `fc' == 2 local k (`e(trials)')
	local a e(lnkarg)
	local lp `xbv'
	tempvar m
	local f `k' * `lp'
	if `lc' == 1 local f `k' * invlogit(`lp')
	if `lc' == 2 local f `k' * exp(`lp')
	if `lc' == 3 local f exp(`lp') / (`a' * (1 - exp(`lp')))
	if `lc' == 4 local f `k' * (1 - exp(`lp'))
	if `lc' == 5 local f `k' * exp(-exp(-`lp'))
	if `lc' == 6 local f `k' * (1 - exp(-exp(`lp')))
	if `lc' == 7 local f `k' * normal(`lp')
	if `lc' == 8 local f `k' / `lp'
	if `lc' == 9 local f = cond(e(lnkarg) == 0, "`k' * exp(`lp')", "`k' * `lp'^(1 / `a')")
	if `lc' == 10 {
		local u (1 + `a' * `lp')^(1 / `a')
		local f = cond(e(lnkarg) == 0, "`k' * invlogit(`lp')", "`k' * `u' / (`u' + 1)")
	}
	quietly generate double `m' = `f' if `touse'
	if "`stat'" == "mu" {
		generate `typlist' `varlist' = `m' if `touse'
		label variable `varlist' "Predicted mean of `e(depvar)'"
		exit
	}

	local y `e(depvar)'
	local var 1
	if `fc' == 1 local var `m' * (1 - `m')
	if `fc' == 2 local var `m' * (1 - `m' / `k')
	if `fc' == 3 local var `m'
	if `fc' == 4 local var `m'^2
	if `fc' == 5 local var `m'^3
	if `fc' == 6 local var `m' + e(famarg) * `m'^2
	if `fc' == 7 local var `m'^e(famarg)
	if "`stat'" == "pearson" {
		generate `typlist' `varlist' = (`y' - `m') / sqrt(`var') if `touse'
		label variable `varlist' "Pearson residual"
		exit
	}

	if "`stat'" == "deviance" {
		// sign(y - mu) sqrt(d(y, mu)), d the family's unit deviance
		local fa e(famarg)
		local d (`y' - `m')^2
		if `fc' == 1 local d cond(`y' != 0, -2 * ln(`m'), -2 * ln(1 - `m'))
		if `fc' == 2 {
			local d 2 * (cond(`y' > 0, `y' * ln(`y' / `m'), 0) ///
				+ cond(`k' - `y' > 0, (`k' - `y') * ln((`k' - `y') / (`k' - `m')), 0))
		}
		if `fc' == 3 local d 2 * (cond(`y' > 0, `y' * ln(`y' / `m'), 0) - (`y' - `m'))
		if `fc' == 4 local d -2 * (ln(`y' / `m') - (`y' - `m') / `m')
		if `fc' == 5 local d (`y' - `m')^2 / (`y' * `m'^2)
		if `fc' == 6 {
			local d cond(`y' == 0, 2 / `fa' * ln(1 + `fa' * `m'), ///
				2 * `y' * ln(`y' / `m') - 2 / `fa' * (1 + `fa' * `y') * ln((1 + `fa' * `y') / (1 + `fa' * `m')))
		}
		if `fc' == 7 {
			local d 2 * (`y'^(2 - `fa') - `y' * `m'^(1 - `fa')) / (1 - `fa') ///
				- 2 * (`y'^(2 - `fa') - `m'^(2 - `fa')) / (2 - `fa')
		}
		tempvar dv
		quietly generate double `dv' = `d' if `touse' & !missing(`y')
		generate `typlist' `varlist' = cond(`y' < `m', -1, 1) * sqrt(cond(`dv' < 0, 0, `dv')) ///
			if `touse' & !missing(`y')
		label variable `varlist' "Deviance residual"
		exit
	}

	// score: (y - mu) (dmu/deta) / (phi V(mu)), the derivative of the log
	// likelihood with respect to the linear predictor
	if !(e(phi) < .) {
		di as err "score needs the scale e(phi), which kestra simex does not estimate for this family"
		exit 321
	}
	local dmu `k'
	if `lc' == 1 local dmu `m' * (1 - `m' / `k')
	if `lc' == 2 local dmu `m'
	if `lc' == 3 local dmu `m' * (1 + `a' * `m')
	if `lc' == 4 local dmu `m' - `k'
	if `lc' == 5 local dmu -`m' * ln(`m' / `k')
	if `lc' == 6 local dmu (`m' - `k') * ln(1 - `m' / `k')
	if `lc' == 7 local dmu `k' * normalden(`lp')
	if `lc' == 8 local dmu -`m'^2 / `k'
	if `lc' == 9 local dmu = cond(e(lnkarg) == 0, "`m'", "`m'^(1 - `a') * `k'^`a' / `a'")
	if `lc' == 10 {
		local dmu = cond(e(lnkarg) == 0, "`m' * (1 - `m' / `k')", ///
			"`k' * (`m' / `k')^(1 - `a') * (1 - `m' / `k')^(1 + `a')")
	}
	generate `typlist' `varlist' = (`y' - `m') * (`dmu') / (e(phi) * (`var')) if `touse'
	label variable `varlist' "Equation-level score"
end

// Generates xvars, one variable per error-prone covariate of e(), where
// touse marks: after simex the replicate means Wbar, after rcal the
// calibrated covariates
//   E(X | Wbar, Z) = wm + [sxx sxz] [sxx + Suu/k, sxz; sxz', szz]^-1 (Wbar - wm; Z - zm),
// k the replicates present (missing where the covariates have different
// numbers), Z the values zvars of the error-free columns of e(zmean);
// after rcal from a calibration model e(calmodel) c, c = (1, Wbar, Z), and
// on the validation rows (unless e(calibrateall)) the true values e(true).
program ErrorProne
	version 11
	args xvars zvars touse
	local px : word count `xvars'
	local means
	local counts
	forvalues j = 1/`px' {
		tempvar wbar count
		quietly generate double `wbar' = 0 if `touse'
		quietly generate int `count' = 0 if `touse'
		foreach w of varlist `e(me`j')' {
			quietly replace `wbar' = `wbar' + `w' if `touse' & !missing(`w')
			quietly replace `count' = `count' + 1 if `touse' & !missing(`w')
		}
		quietly replace `wbar' = `wbar' / `count' if `touse'
		local means `means' `wbar'
		local counts `counts' `count'
	}
	if "`e(subcmd)'" != "rcal" {
		forvalues j = 1/`px' {
			local xj : word `j' of `xvars'
			local wj : word `j' of `means'
			quietly generate double `xj' = `wj' if `touse'
		}
		exit
	}

	// a calibration model (e(calmodel): the constant, Wbar, Z): the
	// calibrated values, and on a validation row the true ones unless
	// every row was calibrated
	if "`e(calibration)'" != "" {
		tempname G
		matrix `G' = e(calmodel)
		local pz : word count `zvars'
		forvalues j = 1/`px' {
			local expr `G'[`j', 1]
			forvalues l = 1/`px' {
				local wl : word `l' of `means'
				local expr `expr' + `G'[`j', 1 + `l'] * `wl'
			}
			forvalues l = 1/`pz' {
				local zl : word `l' of `zvars'
				local expr `expr' + `G'[`j', 1 + `px' + `l'] * `zl'
			}
			local xj : word `j' of `xvars'
			quietly generate double `xj' = `expr' if `touse'
		}
		if "`e(calibration)'" == "validation" & !e(calibrateall) {
			tempvar valid
			if "`e(validation)'" != "" quietly generate byte `valid' = `e(validation)' == 1 if `touse'
			else {
				local present 0
				foreach t of varlist `e(true)' {
					local present `present' & !missing(`t')
				}
				quietly generate byte `valid' = 1 `present' if `touse'
			}
			forvalues j = 1/`px' {
				local xj : word `j' of `xvars'
				local tj : word `j' of `e(true)'
				quietly replace `xj' = `tj' if `touse' & `valid' == 1
			}
		}
		exit
	}

	tempvar k
	local count1 : word 1 of `counts'
	quietly generate int `k' = `count1' if `touse' & `count1' > 0
	forvalues j = 2/`px' {
		local countj : word `j' of `counts'
		quietly replace `k' = . if `countj' != `count1'
	}
	forvalues j = 1/`px' {
		local xj : word `j' of `xvars'
		quietly generate double `xj' = . if `touse'
	}
	quietly summarize `k' if `touse', meanonly
	if r(N) == 0 exit
	local kmax = r(max)
	local pz : word count `zvars'
	tempname sxx sxz szz Suu wm zm C M A
	matrix `sxx' = e(sxx)
	matrix `Suu' = e(Suu)
	matrix `wm' = e(wmean)
	matrix `C' = `sxx'
	if `pz' > 0 {
		matrix `sxz' = e(sxz)
		matrix `szz' = e(szz)
		matrix `zm' = e(zmean)
		matrix `C' = `sxx', `sxz'
	}
	forvalues kk = 1/`kmax' {
		if `pz' > 0 matrix `M' = (`sxx' + `Suu' / `kk', `sxz') \ (`sxz'', `szz')
		else matrix `M' = `sxx' + `Suu' / `kk'
		matrix `A' = `C' * invsym(`M')
		forvalues j = 1/`px' {
			local expr `wm'[1, `j']
			forvalues l = 1/`px' {
				local wl : word `l' of `means'
				local expr `expr' + `A'[`j', `l'] * (`wl' - `wm'[1, `l'])
			}
			forvalues l = 1/`pz' {
				local zl : word `l' of `zvars'
				local col = `px' + `l'
				local expr `expr' + `A'[`j', `col'] * (`zl' - `zm'[1, `l'])
			}
			local xj : word `j' of `xvars'
			quietly replace `xj' = `expr' if `touse' & `k' == `kk'
		}
	}
end
