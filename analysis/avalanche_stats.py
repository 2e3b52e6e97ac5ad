"""The avalanche exponent of an ensemble of curves, with errors over curves.

Avalanches of one curve are correlated (they share its disorder and follow its load), so
the errors come from a bootstrap that resamples whole curves, the whole procedure repeated
on each replicate; the error of a bootstrap over single avalanches, which treats them as
independent, is kept beside it for comparison. Two exponents:

  CSN    the cut-off s_min chosen by the Kolmogorov-Smirnov criterion (Clauset, Shalizi
         and Newman), re-chosen on every replicate;
  fixed  a cut-off held fixed: given, or by default power_law.stable_smin (the smallest
         from which the exponent moves by less than its error up to the cut-off that
         leaves 100 sizes).

The goodness-of-fit p of either treats the avalanches as independent draws: with tens of
thousands of correlated avalanches it is indicative only (any small departure rejects);
a rejected fit is flagged, never shown bare. The statistics are given without the final
avalanche (the samples) and with it (one size per finished curve added).
"""
import math

import numpy as np

from analysis import fracture_data as fd
from analysis import load_windows
from analysis import power_law

FIXED_TOP_TAIL = 100


class Exponent:
    """One exponent: value, cut-off, sizes above, Fisher error, error over curves, the
    goodness of fit (indicative) and its flags."""

    def __init__(self, alpha, smin, n_tail, fisher, p=math.nan, replicates=0):
        self.alpha, self.smin, self.n_tail, self.fisher_error = alpha, smin, n_tail, fisher
        self.bootstrap_over_curves = math.nan
        self.smin_bootstrap_over_curves = math.nan
        self.bootstrap_replicates = 0
        self.p, self.gof_replicates = p, replicates
        self.at_bound = power_law.at_bound(alpha)

    def rejected(self):
        return bool(self.gof_replicates > 0 and self.p <= power_law.REJECT_P)

    def flag(self):
        """'rejected', 'at bound', 'not tested' or 'not rejected': what a table shows beside
        the value."""
        if self.at_bound:
            return "at bound"
        if self.gof_replicates == 0 or not math.isfinite(self.p):
            return "not tested"
        return "rejected" if self.rejected() else "not rejected"

    def json(self):
        return {"value": self.alpha, "s_min": self.smin, "sizes_above": self.n_tail,
                "error_fisher": self.fisher_error, "error_bootstrap_over_curves": self.bootstrap_over_curves,
                "s_min_bootstrap_over_curves": self.smin_bootstrap_over_curves,
                "bootstrap_replicates": self.bootstrap_replicates, "p_indicative": self.p,
                "gof_replicates": self.gof_replicates, "rejected": self.rejected(), "at_bound": self.at_bound,
                "flag": self.flag()}


def curve_bootstrap(per_curve, replicates, seed, select, fixed_smin=None):
    """(CSN alphas, CSN smins, fixed alphas) over replicates that draw whole curves with
    replacement; select is a fit's select (the CSN procedure). Replicates where no cut-off
    is left are skipped."""
    rng = np.random.default_rng(seed)
    alphas, smins, fixed = [], [], []
    k = len(per_curve)
    for _ in range(replicates):
        pooled = np.concatenate([per_curve[i] for i in rng.integers(0, k, size=k)] + [np.zeros(0, np.int64)])
        try:
            smin, alpha, _ = select(pooled)
        except ValueError:
            continue
        alphas.append(alpha)
        smins.append(smin)
        if fixed_smin is not None:
            tail = pooled[pooled >= fixed_smin]
            if len(np.unique(tail)) >= 2:
                fixed.append(power_law.fit_alpha(tail, fixed_smin))
    return np.array(alphas), np.array(smins), np.array(fixed)


def _sd(x):
    return float(np.std(x, ddof=1)) if len(x) > 1 else math.nan


class EnsembleFit:
    """Both exponents of the pooled sizes of a list of per-curve size arrays."""

    def __init__(self, per_curve, min_tail=10, bootstrap=100, gof_replicates=power_law.GOF_REPLICATES, seed=1,
                 fixed_smin=None, naive_bootstrap=0):
        self.per_curve = [np.asarray(c, dtype=np.int64) for c in per_curve]
        self.sizes = np.concatenate(self.per_curve + [np.zeros(0, np.int64)])
        self.fit = power_law.PowerLawFit(self.sizes, min_tail=min_tail, bootstrap=naive_bootstrap, seed=seed)
        self.gof = self.fit.goodness_of_fit(gof_replicates, seed) if gof_replicates > 0 else None
        self.csn = Exponent(self.fit.alpha, self.fit.smin, self.fit.n_tail, self.fit.alpha_error,
                            self.gof.p if self.gof else math.nan, self.gof.replicates if self.gof else 0)
        self.scan = self.fit.scan_table()
        self.fixed_rule = "given" if fixed_smin is not None else "stable"
        if fixed_smin is None:
            fixed_smin = power_law.stable_smin(self.scan, FIXED_TOP_TAIL)
        self.fixed = None
        if fixed_smin is not None and np.count_nonzero(self.sizes >= fixed_smin) >= 2:
            f = power_law.FixedCutoffFit(self.sizes, fixed_smin, gof_replicates, seed)
            self.fixed = Exponent(f.alpha, f.smin, f.n_tail, f.alpha_error, f.p, replicates=gof_replicates)
        alphas, smins, fixed = curve_bootstrap(self.per_curve, bootstrap, seed, self.fit.select,
                                               self.fixed.smin if self.fixed else None)
        self.csn.bootstrap_over_curves, self.csn.smin_bootstrap_over_curves = _sd(alphas), _sd(smins)
        self.csn.bootstrap_replicates = len(alphas)
        if self.fixed is not None:
            self.fixed.bootstrap_over_curves, self.fixed.bootstrap_replicates = _sd(fixed), len(fixed)


class Avalanches:
    """The avalanches of (V, I) or (V, I, figures) curves: samples before each final
    avalanche, the finals, the fits without and with the finals, and the load windows."""

    def __init__(self, curves, min_tail=10, bootstrap=100, gof_replicates=power_law.GOF_REPLICATES, seed=1,
                 fixed_smin=None):
        curves = fd.with_figures(curves)
        runs = [fd.CurveRuns(V, I, figures) for V, I, figures in curves]
        self.curves = len(curves)
        per_curve = [r.samples() for r in runs]
        self.finals = [r.final_size() for r in runs if r.final is not None]
        # Where the largest run is not the one at the strength, a size rule would cut elsewhere.
        self.largest_run_elsewhere = sum(1 for r in runs if r.final is not None and int(np.argmax(r.sizes)) != r.final)
        self.without_final = EnsembleFit(per_curve, min_tail, bootstrap, gof_replicates, seed, fixed_smin,
                                         naive_bootstrap=bootstrap)
        with_final = [np.append(r.samples(), r.final_size()) if r.final is not None else r.samples() for r in runs]
        self.with_final = EnsembleFit(with_final, min_tail, bootstrap, gof_replicates, seed, fixed_smin)
        self.sizes = self.without_final.sizes
        self.fit = self.without_final.fit
        self.gof = self.without_final.gof
        self.comparisons = power_law.compare_alternatives(self.fit)
        self.windows = load_windows.windows(curves, min_tail)
