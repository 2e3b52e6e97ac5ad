"""How mean strength per area falls with the side L: weighted least-squares fits of the two
classical two-parameter forms, and of a three-parameter form when there are enough sizes.

  power law      sigma = A L^-alpha            (Weibull scaling of weakest-link failure)
  log law        sigma = A (ln L)^-psi         (fuse networks: failure at the worst defect)
and, with at least THREE_PARAMETER_SIZES, each with a correction to scaling:
  with asymptote sigma = sigma_inf + A L^-alpha
  log law, 1/L   sigma = A (ln L)^-psi (1 + c/L)

Weights are 1/se^2 with se the standard error of each mean, taken as known
(absolute_sigma), so the reduced chi^2 says whether a form is consistent with the errors.

A verdict is given only where the data carry it: the two-parameter form of lower chi^2 is
preferred when the other's chi^2 is at least DELTA_CHI2 higher and its own p-value is at
least P_ACCEPT; when both p-values are below P_ACCEPT both are rejected; otherwise the
laws cannot be told apart. The verdict is repeated with each size left out, and the
standard errors (from a few curves per size, themselves uncertain by about
1/sqrt(2(n - 1))) are bootstrapped over the curves of each size, with a fixed seed.

The verdict given names a law only when it is robust: the plain verdict names it, every
leave-one-size-out verdict names it too (so at least four sizes) and at least
ROBUST_SHARE of the bootstrap replicates over curves do; otherwise it is NOT_ROBUST, with
the shares beside it. The three-parameter forms get their own verdict by the same rule on
their chi^2 (no robustness check: with four sizes they have one degree of freedom), and
each says whether its correction is resolved (its parent's chi^2 at least DELTA_CHI2
higher). The analysis without the smallest size is given beside the one over all sizes.
"""
import math

import numpy as np
from scipy import optimize, stats

THREE_PARAMETER_SIZES = 4
DELTA_CHI2 = 4.0
P_ACCEPT = 0.05
ROBUST_SHARE = 0.8
BOTH_REJECTED = "both rejected"
CANNOT_TELL = "cannot tell the laws apart"
NOT_ROBUST = "not robust"


class FitForm:
    def __init__(self, name, formula, params, model, guess, tex=None, symbols=None):
        self.name = name
        self.formula = formula
        self.params = params  # parameter names, in order
        self.tex = tex or formula            # the formula for a picture (matplotlib mathtext)
        self.symbols = symbols or params     # the parameter names for a picture
        self.model = model
        self.guess = guess    # (L, y) -> starting values


def _log_linear_guess(x):
    def guess(L, y):
        slope, intercept = np.polyfit(np.log(x(L)), np.log(y), 1)
        return [math.exp(intercept), -slope]
    return guess


POWER = FitForm("power law", "A L^-alpha", ("A", "alpha"),
                lambda L, A, a: A * L ** -a, _log_linear_guess(lambda L: L),
                r"$A\,L^{-\alpha}$", ("A", r"$\alpha$"))
LOG = FitForm("log law", "A (ln L)^-psi", ("A", "psi"),
              lambda L, A, p: A * np.log(L) ** -p, _log_linear_guess(np.log),
              r"$A\,(\ln L)^{-\psi}$", ("A", r"$\psi$"))


def _asymptote_guess(L, y):
    A, a = POWER.guess(L, y)
    return [0.5 * float(np.min(y)), A, a]


ASYMPTOTE = FitForm("power law with asymptote", "sigma_inf + A L^-alpha", ("sigma_inf", "A", "alpha"),
                    lambda L, s, A, a: s + A * L ** -a, _asymptote_guess,
                    r"$\sigma_\infty + A\,L^{-\alpha}$", (r"$\sigma_\infty$", "A", r"$\alpha$"))


def _log_corrected_guess(L, y):
    return LOG.guess(L, y) + [0.0]


LOG_CORRECTED = FitForm("log law with 1/L", "A (ln L)^-psi (1 + c/L)", ("A", "psi", "c"),
                        lambda L, A, p, c: A * np.log(L) ** -p * (1.0 + c / L), _log_corrected_guess,
                        r"$A\,(\ln L)^{-\psi}(1 + c/L)$", ("A", r"$\psi$", "c"))
# Each three-parameter form and the two-parameter form it reduces to.
PARENT = {ASYMPTOTE.name: POWER.name, LOG_CORRECTED.name: LOG.name}


DEGENERATE_CORRELATION = 0.9999


class SizeFit:
    """One form fitted to (L, mean, se), from its own guess and any further starting values
    (the best of them kept). A fit is degenerate when an error is not finite or two
    parameters are correlated beyond DEGENERATE_CORRELATION: they trade off against each
    other and are not determined (an asymptote far away with an exponent near zero imitates
    a logarithm)."""

    def __init__(self, form, L, y, se, starts=()):
        self.form = form
        L, y, se = (np.asarray(v, dtype=float) for v in (L, y, se))
        best = None
        for start in [form.guess(L, y)] + list(starts):
            try:
                values, cov = optimize.curve_fit(form.model, L, y, p0=start, sigma=se, absolute_sigma=True,
                                                 maxfev=20000)
            except RuntimeError:
                continue
            chi2 = float(np.sum(((y - form.model(L, *values)) / se) ** 2))
            if best is None or chi2 < best[0]:
                best = (chi2, values, cov)
        if best is None:
            raise RuntimeError("%s: the fit did not converge" % form.name)
        self.values, cov = best[1], best[2]
        with np.errstate(invalid="ignore"):
            self.errors = np.sqrt(np.diag(cov))
        self.degenerate = not np.all(np.isfinite(self.errors)) or not np.all(self.errors > 0)
        if not self.degenerate:
            corr = cov / np.outer(self.errors, self.errors)
            self.degenerate = bool(np.max(np.abs(corr - np.diag(np.diag(corr)))) > DEGENERATE_CORRELATION)
        self.degenerate = bool(self.degenerate)
        self.residuals = (y - form.model(L, *self.values)) / se  # in standard errors
        self.chi2 = float(np.sum(self.residuals ** 2))
        self.dof = len(L) - len(self.values)
        self.reduced_chi2 = self.chi2 / self.dof if self.dof > 0 else math.nan
        self.p_value = float(stats.chi2.sf(self.chi2, self.dof)) if self.dof > 0 else math.nan

    def __call__(self, L):
        return self.form.model(np.asarray(L, dtype=float), *self.values)

    def describe(self):
        parts = ["%s = %.4g +- %.2g" % (p, v, e) for p, v, e in zip(self.form.params, self.values, self.errors)]
        return "%s (%s): %s, chi2 %.3g on %d dof, reduced %.3g, p %.3g%s" % (
            self.form.name, self.form.formula, ", ".join(parts), self.chi2, self.dof, self.reduced_chi2,
            self.p_value, " (DEGENERATE: parameters not determined)" if self.degenerate else "")


def fit_sizes(L, y, se, corrections=True):
    """The fits that the sizes allow, and the name of the better two-parameter form (the
    lower chi^2: both have two parameters, so this is also the lower reduced chi^2)."""
    L = np.asarray(L, dtype=float)
    if len(L) < 3 or np.any(np.asarray(se) <= 0):
        # Two sizes fit either form exactly: nothing would tell the forms apart.
        raise ValueError("fits need at least three sizes, each with a positive standard error")
    fits = [SizeFit(POWER, L, y, se), SizeFit(LOG, L, y, se)]
    if corrections and len(L) >= THREE_PARAMETER_SIZES:
        # Each also starts from its parent's fit with the correction off: never worse than it.
        power, log = fits
        for form, start in ((ASYMPTOTE, [0.0] + list(power.values)), (LOG_CORRECTED, list(log.values) + [0.0])):
            try:
                fits.append(SizeFit(form, L, y, se, [start]))
            except (RuntimeError, ValueError):  # four points may not pin three parameters
                pass
    better = min(fits[:2], key=lambda f: f.chi2)
    return fits, better


def verdict(fits):
    """The verdict on two fits of equally many parameters (by default the power law and the
    log law): the preferred form's name, BOTH_REJECTED or CANNOT_TELL."""
    better, other = sorted(fits[:2], key=lambda f: f.chi2)
    if better.p_value < P_ACCEPT:
        return BOTH_REJECTED
    if other.chi2 - better.chi2 >= DELTA_CHI2:
        return better.form.name
    return CANNOT_TELL


def robust_verdict(plain, leave_one_out, shares):
    """(verdict, why): plain when it names no law; the law when every leave-one-size-out
    verdict and at least ROBUST_SHARE of the bootstrap replicates name it; else NOT_ROBUST
    with the reason in words."""
    if plain not in (POWER.name, LOG.name):
        return plain, ""
    reasons = []
    if not leave_one_out:
        reasons.append("no leave-one-size-out check (it needs four sizes)")
    else:
        other = [L for L, _, v in leave_one_out if v != plain]
        if other:
            reasons.append("the verdict differs without L = %s (of %d sizes)"
                           % (", ".join("%g" % L for L in other), len(leave_one_out)))
    share = shares.get(plain, 0.0)
    if share < ROBUST_SHARE:
        reasons.append("%s in %.0f %% of the bootstrap replicates (%s)" % (
            plain, 100 * share, ", ".join("%s %.0f %%" % (v, 100 * f)
                                          for v, f in sorted(shares.items(), key=lambda kv: -kv[1]))))
    if reasons:
        return NOT_ROBUST, "%s preferred by the fit, but %s" % (plain, "; ".join(reasons))
    return plain, ""


class CorrectedFits:
    """The three-parameter fits, their own verdict, and whether each one's correction is
    resolved against its two-parameter parent."""

    def __init__(self, fits):
        by_name = {f.form.name: f for f in fits}
        self.fits = [f for f in fits if f.form.name in PARENT]
        # A degenerate fit names no law: its parameters are not determined.
        usable = [f for f in self.fits if not f.degenerate]
        self.verdict = verdict(usable) if len(usable) == 2 and all(f.dof > 0 for f in usable) else None
        self.correction = {}  # name -> (parent chi^2 - own chi^2, resolved)
        for f in self.fits:
            gain = by_name[PARENT[f.form.name]].chi2 - f.chi2
            self.correction[f.form.name] = (gain, bool(gain >= DELTA_CHI2))


class SizeAnalysis:
    """Means of samples by side L, the fits, the verdict, its sensitivity to each size, and
    the bootstrap spread of the standard errors (and of the verdict) over the curves."""

    def __init__(self, L, samples, bootstrap=200, seed=1, without_smallest=True):
        self.L = np.asarray(L, dtype=float)
        self.samples = [np.asarray(s, dtype=float) for s in samples]
        self.n = np.array([len(s) for s in self.samples])
        self.mean = np.array([s.mean() if len(s) else math.nan for s in self.samples])
        self.se = np.array([_standard_error(s) for s in self.samples])
        self.usable = np.isfinite(self.se) & (self.se > 0)
        self.fits, self.better, self.verdict, self.plain_verdict = None, None, None, None
        self.not_robust_because = ""
        self.corrected = None
        self.smallest_left_out = None  # the analysis of the sizes but the smallest
        self.delta_chi2 = math.nan
        self.leave_one_out = []  # (L left out, delta chi^2, verdict)
        self.se_spread = np.full(len(self.L), math.nan)  # bootstrap sd of se / se
        self.verdict_shares = {}
        self.bootstrap = 0
        if np.count_nonzero(self.usable) < 3:
            return
        L, y, se = self.L[self.usable], self.mean[self.usable], self.se[self.usable]
        self.fits, self.better = fit_sizes(L, y, se)
        self.plain_verdict = verdict(self.fits)
        self.corrected = CorrectedFits(self.fits) if len(self.fits) > 2 else None
        self.delta_chi2 = abs(self.fits[0].chi2 - self.fits[1].chi2)
        if len(L) >= 4:
            for k in range(len(L)):
                keep = np.arange(len(L)) != k
                try:
                    fits, _ = fit_sizes(L[keep], y[keep], se[keep], corrections=False)
                except (ValueError, RuntimeError):
                    continue
                self.leave_one_out.append((float(L[k]), abs(fits[0].chi2 - fits[1].chi2), verdict(fits)))
        self._bootstrap(bootstrap, seed)
        self.verdict, self.not_robust_because = robust_verdict(self.plain_verdict, self.leave_one_out,
                                                               self.verdict_shares)
        if without_smallest and len(L) >= 4:
            order = np.argsort(self.L)
            keep = [k for k in order[1:]]
            self.smallest_left_out = SizeAnalysis(self.L[keep], [self.samples[k] for k in keep], bootstrap, seed,
                                                  without_smallest=False)

    def _bootstrap(self, replicates, seed):
        rng = np.random.default_rng(seed)
        kept = [s for s, u in zip(self.samples, self.usable) if u]
        L = self.L[self.usable]
        ses, verdicts = [], []
        for _ in range(replicates):
            draws = [rng.choice(s, size=len(s)) for s in kept]
            se = np.array([_standard_error(d) for d in draws])
            ses.append(se)
            if np.all(se > 0):
                try:
                    fits, _ = fit_sizes(L, np.array([d.mean() for d in draws]), se, corrections=False)
                except (ValueError, RuntimeError):
                    continue
                verdicts.append(verdict(fits))
        self.bootstrap = replicates
        if replicates > 1:
            spread = np.std(np.array(ses), axis=0, ddof=1) / self.se[self.usable]
            self.se_spread[self.usable] = spread
        for v in verdicts:
            self.verdict_shares[v] = self.verdict_shares.get(v, 0) + 1.0 / len(verdicts)


def _standard_error(values):
    return float(np.std(values, ddof=1) / math.sqrt(len(values))) if len(values) > 1 else math.nan
