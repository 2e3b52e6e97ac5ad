"""Discrete power law P(s) = s^-alpha / zeta(alpha, smin) for s >= smin, fitted as Clauset,
Shalizi and Newman do (SIAM Review 51, 661, 2009): alpha by maximum likelihood for each
candidate smin, smin where the Kolmogorov-Smirnov distance between the data above it and
the fit is smallest; uncertainty from the Fisher information at the chosen smin and from a
nonparametric bootstrap of the whole procedure.
"""
import math

import numpy as np
from scipy import optimize, special

ALPHA_RANGE = (1.0 + 1e-6, 12.0)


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


def fisher_error(alpha, n, smin):
    """1/sqrt(n I(alpha)), I = d^2 ln zeta(alpha, smin)/d alpha^2 by central differences."""
    h = 1e-4
    f = lambda a: math.log(special.zeta(a, smin))  # noqa: E731
    curvature = (f(alpha + h) - 2 * f(alpha) + f(alpha - h)) / (h * h)
    return 1.0 / math.sqrt(n * curvature) if curvature > 0 else math.nan


def ks_distance(s, smin, alpha):
    """Largest gap between the empirical and the fitted distribution of the sizes >= smin,
    over every integer from smin to the largest size (both are step functions there)."""
    tail = np.sort(np.asarray(s, dtype=np.int64))
    tail = tail[tail >= smin]
    k = np.arange(smin, tail[-1] + 1)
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
