"""Weibull and Gumbel (minima) laws for a sample of strengths: maximum-likelihood fits,
95 % profile-likelihood intervals, and Anderson-Darling goodness of fit.

Both laws are one smallest-extreme-value law: a Weibull of modulus m and scale s for the
strengths x is the Gumbel (minima) law F(y) = 1 - exp(-exp((y - mu)/beta)) of y = ln x, with
m = 1/beta and s = exp(mu). So one fitter serves both, and the Anderson-Darling statistic of
the Weibull fit of x is that of the Gumbel fit of ln x (the statistic is unchanged by a
monotone map of the data).
"""
import math

import numpy as np
from scipy import optimize, stats

LEVEL = 0.95


def fit_gumbel_min(y):
    """(mu, beta) by maximum likelihood for samples along the last axis of y (vectorised,
    for the bootstrap). beta solves beta = sum(y w)/sum(w) - mean(y) with w = exp(y/beta),
    whose left side minus right side rises from -(max - mean) at 0 to +inf; a safeguarded
    Newton iteration in the standardised data finds it."""
    y = np.asarray(y, dtype=float)
    centre = y.mean(axis=-1, keepdims=True)
    spread = y.std(axis=-1, keepdims=True)
    if np.any(spread == 0) or y.shape[-1] < 2:
        raise ValueError("a fit needs at least two distinct values")
    u = (y - centre) / spread
    umax = u.max(axis=-1, keepdims=True)
    lo = np.zeros(u.shape[:-1])
    hi = umax[..., 0].copy()  # g(max - mean) > 0 because the weighted mean is below the max
    beta = np.clip(np.full(u.shape[:-1], math.sqrt(6) / math.pi), 1e-3 * hi, hi)
    for _ in range(200):
        w = np.exp((u - umax) / beta[..., None])
        sw = w.sum(axis=-1)
        m1 = (w * u).sum(axis=-1) / sw
        var = np.maximum((w * u * u).sum(axis=-1) / sw - m1 * m1, 0.0)
        g = beta - m1
        lo = np.where(g < 0, beta, lo)
        hi = np.where(g >= 0, beta, hi)
        step = g / (1.0 + var / beta ** 2)
        new = beta - step
        outside = (new <= lo) | (new >= hi)
        new = np.where(outside, 0.5 * (lo + hi), new)
        done = np.abs(new - beta) <= 1e-14 * beta
        beta = new
        if np.all(done):
            break
    w = np.exp((u - umax) / beta[..., None])
    mu = umax[..., 0] + beta * np.log(w.mean(axis=-1))
    return centre[..., 0] + spread[..., 0] * mu, spread[..., 0] * beta


def gumbel_min_loglik(y, mu, beta):
    z = (np.asarray(y, dtype=float) - mu) / beta
    return float(np.sum(-math.log(beta) + z - np.exp(z)))


def _profile_beta(y, beta):
    """Log-likelihood maximised over mu at fixed beta (mu has a closed form)."""
    ymax = y.max()
    mu = ymax + beta * math.log(np.mean(np.exp((y - ymax) / beta)))
    return gumbel_min_loglik(y, mu, beta)


def _profile_mu(y, mu, beta_hat):
    """Log-likelihood maximised over beta at fixed mu (concave in ln beta)."""
    res = optimize.minimize_scalar(lambda t: -gumbel_min_loglik(y, mu, math.exp(t)),
                                   bracket=(math.log(beta_hat) - 0.1, math.log(beta_hat) + 0.1),
                                   tol=1e-12)
    return -res.fun


def _interval(profile, hat, best, scale):
    """Where the profile log-likelihood falls chi2_1(LEVEL)/2 below its maximum best, on each
    side of hat; the search widens in steps of scale."""
    drop = stats.chi2.ppf(LEVEL, 1) / 2.0
    f = lambda t: profile(t) - (best - drop)  # noqa: E731
    ends = []
    for sign in (-1.0, 1.0):
        step = scale
        far = hat + sign * step
        while f(far) > 0:
            step *= 2.0
            far = hat + sign * step
            if step > 1e6 * scale:
                raise ValueError("the likelihood does not fall off: interval unbounded")
        # Relative to the parameter's own scale: strengths may be in any unit (1e-30 or 1e30).
        ends.append(optimize.brentq(f, min(hat, far), max(hat, far), xtol=1e-12 * max(abs(hat), scale)))
    return ends[0], ends[1]


class ExtremeFit:
    """A smallest-extreme-value fit of y with 95 % profile-likelihood intervals."""

    def __init__(self, y):
        self.y = np.sort(np.asarray(y, dtype=float))
        self.n = len(self.y)
        if self.n < 3:
            raise ValueError("a fit needs at least three values")
        mu, beta = fit_gumbel_min(self.y)
        self.mu, self.beta = float(mu), float(beta)
        self.loglik = gumbel_min_loglik(self.y, self.mu, self.beta)
        # ln beta keeps the search for the beta interval off zero.
        lb = _interval(lambda t: _profile_beta(self.y, math.exp(t)), math.log(self.beta), self.loglik, 0.1)
        self.beta_interval = (math.exp(lb[0]), math.exp(lb[1]))
        self.mu_interval = _interval(lambda m: _profile_mu(self.y, m, self.beta), self.mu, self.loglik,
                                     0.1 * self.beta)

    def cdf(self, y):
        return -np.expm1(-np.exp((np.asarray(y, dtype=float) - self.mu) / self.beta))

    def anderson_darling(self):
        return anderson_darling(self.y, self.mu, self.beta)

    def p_value(self, replicates=999, seed=1):
        return ad_p_value(self.y, replicates, seed)


class WeibullFit:
    """Weibull law of positive strengths x: modulus m and scale s, F(x) = 1 - exp(-(x/s)^m)."""

    def __init__(self, x):
        x = np.asarray(x, dtype=float)
        if np.any(x <= 0):
            raise ValueError("Weibull strengths must be positive")
        self.law = ExtremeFit(np.log(x))
        self.n = self.law.n
        self.m = 1.0 / self.law.beta
        self.scale = math.exp(self.law.mu)
        self.m_interval = (1.0 / self.law.beta_interval[1], 1.0 / self.law.beta_interval[0])
        self.scale_interval = (math.exp(self.law.mu_interval[0]), math.exp(self.law.mu_interval[1]))


class GumbelFit:
    """Gumbel law of the smallest value for strengths x: F(x) = 1 - exp(-exp((x - a)/b))."""

    def __init__(self, x):
        self.law = ExtremeFit(x)
        self.n = self.law.n
        self.location, self.scale = self.law.mu, self.law.beta
        self.location_interval, self.scale_interval = self.law.mu_interval, self.law.beta_interval


def anderson_darling(y, mu, beta):
    """A^2 of sorted samples (last axis) against the Gumbel (minima) law (mu, beta)."""
    y = np.asarray(y, dtype=float)
    n = y.shape[-1]
    ez = np.exp((y - np.asarray(mu)[..., None]) / np.asarray(beta)[..., None])
    ln_f = np.log(-np.expm1(-ez))
    ln_sf = -ez
    i = np.arange(1, n + 1)
    return -n - np.sum((2 * i - 1) * (ln_f + ln_sf[..., ::-1]), axis=-1) / n


def ad_p_value(y, replicates=999, seed=1):
    """p-value of the Anderson-Darling statistic with both parameters fitted, by parametric
    bootstrap: the law of A^2 with fitted location and scale does not depend on them, so
    the replicates are drawn from the standard law and refitted one by one."""
    y = np.sort(np.asarray(y, dtype=float))
    mu, beta = fit_gumbel_min(y)
    observed = float(anderson_darling(y, mu, beta))
    rng = np.random.default_rng(seed)
    sims = np.sort(np.log(-np.log(rng.random((replicates, len(y))))), axis=-1)
    smu, sbeta = fit_gumbel_min(sims)
    a2 = anderson_darling(sims, smu, sbeta)
    return (1.0 + np.count_nonzero(a2 >= observed)) / (replicates + 1.0)


def plotting_positions(n):
    """Survival probabilities of the sorted sample: Bernard's median ranks (i - 0.3)/(n + 0.4)."""
    i = np.arange(1, n + 1)
    return 1.0 - (i - 0.3) / (n + 0.4)
