"""Discrete power law P(s) = s^-alpha / zeta(alpha, smin) for s >= smin, fitted as Clauset,
Shalizi and Newman do (SIAM Review 51, 661, 2009): alpha by maximum likelihood for each
candidate smin, smin where the Kolmogorov-Smirnov distance between the data above it and
the fit is smallest; uncertainty from the Fisher information at the chosen smin and from a
nonparametric bootstrap of the whole procedure.

Goodness of fit by their semi-parametric bootstrap: synthetic samples of the same size take
each value from the fitted law above smin (with the tail's share) or else from the observed
values below it, and are refitted, smin included; p is the share of synthetic KS distances
at least the observed one (p <= 0.1 rules the power law out). Alternatives above the same
smin: a power law with exponential cutoff (nested: likelihood-ratio test, chi-bar-square p)
and a discretised lognormal (not nested: Vuong's normalised ratio, two-sided p). The ratio R
is ln L(power law) - ln L(alternative): negative favours the alternative.
"""
import math

import numpy as np
from scipy import optimize, special, stats

# Wide enough that a steep tail above a large cut-off is fitted, not clipped: a clipped
# exponent would have a large KS distance and could decide the cut-off. Fits that reach it
# say so (at_bound).
ALPHA_RANGE = (1.0 + 1e-6, 40.0)
GOF_REPLICATES = 1000
REJECT_P = 0.1
# Sizes up to this are drawn from the exact law; beyond, by the continuous approximation.
_TABLE_TOP = 1 << 20


def _neg_loglik(alpha, n, sum_log, smin):
    return n * math.log(special.zeta(alpha, smin)) + alpha * sum_log


def fit_alpha(s, smin):
    """Maximum-likelihood alpha of the sizes s >= smin (s integers >= 1)."""
    tail = np.asarray(s, dtype=float)
    tail = tail[tail >= smin]
    n, sum_log = len(tail), float(np.log(tail).sum())
    if n < 2:
        raise ValueError("fewer than two sizes at or above %d" % smin)
    res = optimize.minimize_scalar(_neg_loglik, bounds=ALPHA_RANGE, args=(n, sum_log, smin),
                                   method="bounded", options={"xatol": 1e-9})
    return float(res.x)


def at_bound(alpha):
    return alpha >= ALPHA_RANGE[1] * (1.0 - 1e-6)


def fisher_error(alpha, n, smin):
    """1/sqrt(n I(alpha)), I = d^2 ln zeta(alpha, smin)/d alpha^2 by central differences."""
    h = 1e-4
    f = lambda a: math.log(special.zeta(a, smin))  # noqa: E731
    curvature = (f(alpha + h) - 2 * f(alpha) + f(alpha - h)) / (h * h)
    return 1.0 / math.sqrt(n * curvature) if curvature > 0 else math.nan


def ks_distance(s, smin, alpha):
    """Largest gap between the empirical and the fitted distribution of the sizes >= smin
    over the integers from smin to the largest size. Between two distinct sizes the
    empirical one is flat and the fitted one rises, so the gap is largest at a size or
    just below the next one: only those integers are evaluated."""
    tail = np.sort(np.asarray(s, dtype=np.int64))
    tail = tail[tail >= smin]
    values = np.unique(tail)
    k = np.unique(np.concatenate([values, values[1:] - 1]))
    empirical = np.searchsorted(tail, k, side="right") / len(tail)
    fitted = 1.0 - special.zeta(alpha, k + 1) / special.zeta(alpha, smin)
    return float(np.max(np.abs(empirical - fitted)))


class PowerLawFit:
    """The fit of a sample of sizes; smin is chosen among the distinct sizes that leave at
    least min_tail sizes at or above them."""

    def __init__(self, s, min_tail=10, bootstrap=100, seed=1):
        s = np.asarray(s, dtype=np.int64)
        if len(s) and s.min() < 1:
            raise ValueError("sizes must be at least 1")
        self.s = s
        self.min_tail = min_tail
        self.n_total = len(s)
        self.smin, self.alpha, self.ks = self._select(s, min_tail)
        self.n_tail = int(np.count_nonzero(s >= self.smin))
        self.alpha_error = fisher_error(self.alpha, self.n_tail, self.smin)
        self.candidates = self._scan  # (smin, alpha, ks) per candidate, for the picture
        rng = np.random.default_rng(seed)
        alphas, smins = [], []
        for _ in range(bootstrap):
            try:
                smin, alpha, _ = self._select(rng.choice(s, size=len(s)), min_tail, keep=False)
            except ValueError:
                continue
            alphas.append(alpha)
            smins.append(smin)
        self.bootstrap = len(alphas)
        self.alpha_bootstrap_error = float(np.std(alphas, ddof=1)) if len(alphas) > 1 else math.nan
        self.smin_bootstrap_error = float(np.std(smins, ddof=1)) if len(smins) > 1 else math.nan

    def _select(self, s, min_tail, keep=True):
        values = np.unique(s)
        tail_counts = len(s) - np.searchsorted(np.sort(s), values, side="left")
        candidates = values[tail_counts >= max(min_tail, 2)]
        if len(candidates) == 0 or len(values) < 2:
            raise ValueError("too few sizes for a power-law fit (%d; at least %d above the cut-off)"
                             % (len(s), max(min_tail, 2)))
        scan = []
        for smin in candidates:
            smin = int(smin)
            tail = s[s >= smin]
            if len(np.unique(tail)) < 2:
                continue
            alpha = fit_alpha(tail, smin)
            scan.append((smin, alpha, ks_distance(tail, smin, alpha)))
        if not scan:
            raise ValueError("no cut-off leaves two distinct sizes")
        if keep:
            self._scan = scan
        return min(scan, key=lambda c: c[2])

    def pmf(self, k):
        """Fitted probability of size k among the sizes >= smin."""
        k = np.asarray(k, dtype=float)
        return np.where(k >= self.smin, k ** -self.alpha / special.zeta(self.alpha, self.smin), 0.0)

    def tail(self):
        return self.s[self.s >= self.smin]

    def at_bound(self):
        """Whether the chosen exponent is the upper end of ALPHA_RANGE (then it is a bound,
        not an estimate)."""
        return at_bound(self.alpha)

    def bound_candidates(self):
        """The candidate cut-offs whose exponent reached the upper end of ALPHA_RANGE."""
        return [c[0] for c in self.candidates if at_bound(c[1])]

    def select(self, s):
        """(smin, alpha, ks) of the whole procedure on another sample (for a bootstrap)."""
        return self._select(np.asarray(s, dtype=np.int64), self.min_tail, keep=False)

    def scan_table(self):
        """(smin, alpha, Fisher error, sizes above, KS distance) per candidate cut-off."""
        rows = []
        for smin, alpha, ks in self.candidates:
            n = int(np.count_nonzero(self.s >= smin))
            rows.append((smin, alpha, fisher_error(alpha, n, smin), n, ks))
        return rows

    def goodness_of_fit(self, replicates=GOF_REPLICATES, seed=1):
        return GoodnessOfFit(self, replicates, seed)


def stable_smin(scan, top_tail=100):
    """The default fixed cut-off: the smallest candidate from which the exponent changes by
    less than its (Fisher) error at every larger candidate that still leaves top_tail sizes,
    scan being scan_table's rows. None when no candidate leaves top_tail sizes."""
    rows = sorted((r for r in scan if r[3] >= top_tail), key=lambda r: r[0])
    for i, (smin, alpha, _, _, _) in enumerate(rows):
        if all(abs(r[1] - alpha) < r[2] for r in rows[i + 1:]):
            return int(smin)
    return None


class FixedCutoffFit:
    """The exponent above a cut-off given, not chosen: its Fisher error, and the share of
    synthetic tails of the same size, drawn from the fit and refitted at the same cut-off,
    whose KS distance is at least the data's (the fixed cut-off's goodness of fit)."""

    def __init__(self, s, smin, replicates=0, seed=1):
        s = np.asarray(s, dtype=np.int64)
        self.smin = int(smin)
        tail = s[s >= self.smin]
        self.n_tail = len(tail)
        self.alpha = fit_alpha(tail, self.smin)
        self.alpha_error = fisher_error(self.alpha, self.n_tail, self.smin)
        self.ks = ks_distance(tail, self.smin, self.alpha)
        self.replicates = replicates
        self.p = math.nan
        if replicates > 0:
            rng = np.random.default_rng(seed)
            hits = 0
            for _ in range(replicates):
                synthetic = sample_power_law(self.alpha, self.smin, self.n_tail, rng)
                if len(np.unique(synthetic)) < 2:
                    continue
                a = fit_alpha(synthetic, self.smin)
                hits += ks_distance(synthetic, self.smin, a) >= self.ks
            self.p = hits / replicates
        self.rejected = bool(self.p <= REJECT_P)

    def at_bound(self):
        return at_bound(self.alpha)


_cumulative = {}  # (alpha, smin) -> the sampler's table; one law at a time, a table is 8 MB


def sample_power_law(alpha, smin, size, rng):
    """size draws of the discrete power law above smin: exactly up to _TABLE_TOP by its
    cumulative table, beyond it by the continuous law (its share there is tiny)."""
    key = (alpha, smin)
    if key not in _cumulative:
        _cumulative.clear()
        k = np.arange(smin, max(_TABLE_TOP, smin + 1), dtype=float)
        _cumulative[key] = np.cumsum(k ** -alpha) / special.zeta(alpha, smin)
    cdf = _cumulative[key]
    u = rng.random(size)
    out = np.searchsorted(cdf, u, side="left").astype(np.int64) + smin
    beyond = out >= smin + len(cdf)
    if np.any(beyond):
        top = smin + len(cdf)
        v = rng.random(np.count_nonzero(beyond))
        out[beyond] = np.floor((top - 0.5) * (1.0 - v) ** (-1.0 / (alpha - 1.0)) + 0.5).astype(np.int64)
    return out


class GoodnessOfFit:
    """Clauset, Shalizi and Newman's p-value of a fit: the whole fit, smin included, is
    repeated on synthetic samples drawn from it (seeded); p is the share of them whose KS
    distance is at least the data's. Replicates where no cut-off leaves enough sizes are
    dropped and counted."""

    def __init__(self, fit, replicates=GOF_REPLICATES, seed=1):
        rng = np.random.default_rng(seed)
        head = fit.s[fit.s < fit.smin]
        share = fit.n_tail / fit.n_total
        distances = []
        for _ in range(replicates):
            n_tail = rng.binomial(fit.n_total, share) if len(head) else fit.n_total
            synthetic = np.concatenate([sample_power_law(fit.alpha, fit.smin, n_tail, rng),
                                        rng.choice(head, size=fit.n_total - n_tail) if len(head) else []])
            try:
                distances.append(fit._select(synthetic.astype(np.int64), fit.min_tail, keep=False)[2])
            except ValueError:
                continue
        self.replicates = len(distances)
        self.dropped = replicates - len(distances)
        self.ks = fit.ks
        self.p = float(np.mean(np.array(distances) >= fit.ks)) if distances else math.nan
        self.rejected = bool(self.p <= REJECT_P)


class CutoffFit:
    """Power law with exponential cutoff P(s) ~ s^-a exp(-lam s) for s >= smin, by maximum
    likelihood (a may fall below 1; lam >= 0, lam = 0 being the pure power law)."""

    TOP = 1 << 16  # terms summed exactly; beyond, x^-a e^(-lam x) is integrated

    def __init__(self, tail, smin):
        tail = np.asarray(tail, dtype=float)
        self.smin = smin
        self.n = len(tail)
        k = np.arange(smin, max(self.TOP, smin + 1), dtype=float)
        self._k, self._lnk = k, np.log(k)
        sum_log, total, scale = float(np.log(tail).sum()), float(tail.sum()), float(tail.mean())
        nll = lambda p: -self._loglik(p[0], p[1] / scale, sum_log, total)  # noqa: E731
        alpha0 = fit_alpha(tail, smin) if len(np.unique(tail)) > 1 else 2.0
        best = None
        for start in ((alpha0, 0.0), (alpha0, 1.0), (1.0, 0.5)):
            res = optimize.minimize(nll, start, method="L-BFGS-B", bounds=[(-5.0, ALPHA_RANGE[1]), (0.0, 200.0)])
            if best is None or res.fun < best.fun:
                best = res
        self.alpha, self.lam = float(best.x[0]), float(best.x[1]) / scale
        self.loglik = -float(best.fun)

    def _log_norm(self, a, lam):
        head = special.logsumexp(-a * self._lnk - lam * self._k)
        top = float(self._k[-1] + 1)
        rate = lam + (a - 1.0) / top
        if rate <= 0:
            return math.inf
        return float(np.logaddexp(head, -a * math.log(top) - lam * top - math.log(rate)))

    def _loglik(self, a, lam, sum_log, total):
        norm = self._log_norm(a, lam)
        if not math.isfinite(norm):
            return -1e300
        return -a * sum_log - lam * total - self.n * norm

    def log_pmf(self, k):
        k = np.asarray(k, dtype=float)
        return -self.alpha * np.log(k) - self.lam * k - self._log_norm(self.alpha, self.lam)


class LognormalFit:
    """Lognormal discretised on the integers, P(k) = (S(k) - S(k+1)) / S(smin) for k >= smin,
    S the survival function of ln s ~ N(mu, sigma^2), by maximum likelihood."""

    def __init__(self, tail, smin):
        self.smin = smin
        values, counts = np.unique(np.asarray(tail, dtype=float), return_counts=True)
        logs = np.log(values)
        start = (float(np.average(logs, weights=counts)), math.log(max(float(np.sqrt(np.cov(logs, fweights=counts)))
                                                                       if len(values) > 1 else 1.0, 0.1)))
        nll = lambda p: -float(np.sum(counts * self._log_pmf(values, p[0], math.exp(p[1]))))  # noqa: E731
        res = optimize.minimize(nll, start, method="Nelder-Mead",
                                options={"xatol": 1e-8, "fatol": 1e-10, "maxiter": 4000})
        self.mu, self.sigma = float(res.x[0]), math.exp(float(res.x[1]))
        self.loglik = -float(res.fun)

    def _log_pmf(self, k, mu, sigma):
        ls = stats.norm.logsf((np.log(k) - mu) / sigma)
        ls1 = stats.norm.logsf((np.log(k + 1.0) - mu) / sigma)
        top = stats.norm.logsf((math.log(self.smin) - mu) / sigma)
        with np.errstate(divide="ignore"):
            return ls + np.log1p(-np.exp(ls1 - ls)) - top

    def log_pmf(self, k):
        return self._log_pmf(np.asarray(k, dtype=float), self.mu, self.sigma)


class Comparison:
    """The power law against one alternative above the same smin: R = ln L(power law) -
    ln L(alternative), negative favouring the alternative, and its p-value."""

    def __init__(self, name, R, p, alternative):
        self.name, self.R, self.p, self.alternative = name, float(R), float(p), alternative

    def verdict(self, level=0.05):
        if not self.p < level:
            return "cannot tell apart"
        return "power law favoured" if self.R > 0 else "%s favoured" % self.name


def compare_alternatives(fit):
    """[exponential cutoff (nested), lognormal (Vuong)] for a fit."""
    tail = fit.tail().astype(float)
    n = len(tail)
    log_pl = -fit.alpha * np.log(tail) - math.log(special.zeta(fit.alpha, fit.smin))
    cut = CutoffFit(tail, fit.smin)
    R_cut = min(float(log_pl.sum()) - cut.loglik, 0.0)  # the cutoff nests the power law
    # Under the power law, -2R is half a point mass at 0 and half chi^2 with 1 dof.
    p_cut = 0.5 * float(stats.chi2.sf(-2.0 * R_cut, 1)) if R_cut < 0 else 1.0
    lognormal = LognormalFit(tail, fit.smin)
    diff = log_pl - lognormal.log_pmf(tail)
    R_ln = float(diff.sum())
    sd = float(diff.std())
    p_ln = float(special.erfc(abs(R_ln) / (sd * math.sqrt(2.0 * n)))) if sd > 0 else 1.0
    return [Comparison("exponential cutoff", R_cut, p_cut, cut), Comparison("lognormal", R_ln, p_ln, lognormal)]


def log_bins(s, per_decade=5):
    """Integer bin edges spaced evenly in log s from 1 past the largest size; every bin
    holds at least one integer."""
    top = max(int(np.max(s)), 1) + 1
    count = max(int(math.ceil(per_decade * math.log10(top))), 1)
    return np.unique(np.round(np.logspace(0, math.log10(top), count + 1)).astype(np.int64))


def binned_density(s, edges):
    """(centres, density, counts): the fraction of sizes in [edges[j], edges[j+1]) divided
    by the number of integers in the bin; centres are geometric means of the bin's ends."""
    counts, _ = np.histogram(s, bins=edges)
    width = np.diff(edges)
    density = counts / width / max(len(s), 1)
    centres = np.sqrt(edges[:-1] * (edges[1:] - 1).clip(min=1))
    return centres, density, counts
