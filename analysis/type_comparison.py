"""Strength of two lattice types compared at each size, as a referee would read it.

At one size, for types a and b: the difference of mean strength a - b with its Welch 95 %
interval and p; the same in per cent of b (the interval from the log of the ratio of means,
by the delta method with Welch's degrees of freedom); a test of the whole distributions
(Anderson-Darling k-sample statistic, p by permutation of the pooled sample); the ratio of
the Weibull moduli with an exact 95 % interval (m-hat/m of a Weibull sample depends on n
only, so the law of the ratio of two estimates is simulated once per pair of sample sizes);
and the number of networks per type that would resolve a stated relative difference.

A family is all sizes of one pair of types at one weik and precr: Holm's step-down
correction is applied over it, and a type is called stronger only where the corrected p is
below LEVEL. Each comparison has one sentence with the sign in words.
"""
import math
import warnings

import numpy as np
from scipy import stats

from analysis import strength_stats as ss

LEVEL = 0.05
POWER = 0.8
RESOLVE = 0.01  # the relative difference whose cost in networks is quoted: 1 % of the second mean


def welch_half_width(va, na, vb, nb):
    """(half-width of the 95 % Welch interval of a difference of two means, Welch's degrees
    of freedom) from the samples' variances and sizes; (0, nan) when both spreads are 0.
    The study's target precision predicts it for sizes not yet run."""
    se2 = va / na + vb / nb
    if se2 == 0:
        return 0.0, math.nan
    dof = se2 ** 2 / ((va / na) ** 2 / (na - 1) + (vb / nb) ** 2 / (nb - 1))
    return float(stats.t.ppf(1 - LEVEL / 2, dof) * math.sqrt(se2)), float(dof)


def welch(a, b):
    """(difference of means a - b, 95 % interval low, high, Welch's degrees of freedom, p)."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    na, nb = len(a), len(b)
    va, vb = a.var(ddof=1), b.var(ddof=1)
    d = float(a.mean() - b.mean())
    se2 = va / na + vb / nb
    if se2 == 0:
        return d, d, d, math.nan, 0.0 if d else 1.0
    half, dof = welch_half_width(va, na, vb, nb)
    p = 2 * stats.t.sf(abs(d) / math.sqrt(se2), dof)
    return d, d - half, d + half, dof, float(p)


def relative_difference(a, b):
    """(100 (mean a / mean b - 1), low, high): the 95 % interval from ln(mean a / mean b),
    whose variance is va/(na ma^2) + vb/(nb mb^2), with Welch's degrees of freedom."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    ma, mb = a.mean(), b.mean()
    ra, rb = a.var(ddof=1) / (len(a) * ma * ma), b.var(ddof=1) / (len(b) * mb * mb)
    ln_ratio = math.log(ma / mb)
    value = 100.0 * (ma / mb - 1.0)
    if ra + rb == 0:
        return value, value, value
    dof = (ra + rb) ** 2 / (ra * ra / (len(a) - 1) + rb * rb / (len(b) - 1))
    half = stats.t.ppf(1 - LEVEL / 2, dof) * math.sqrt(ra + rb)
    return value, 100.0 * math.expm1(ln_ratio - half), 100.0 * math.expm1(ln_ratio + half)


def holm(p_values):
    """Holm's step-down adjusted p-values, in the order given (nan stays nan, not counted)."""
    p = np.asarray(p_values, dtype=float)
    out = np.full(len(p), math.nan)
    ok = np.flatnonzero(np.isfinite(p))
    order = ok[np.argsort(p[ok], kind="stable")]
    m, running = len(order), 0.0
    for rank, k in enumerate(order):
        running = max(running, min(1.0, (m - rank) * p[k]))
        out[k] = running
    return out.tolist()


def anderson_ksamp(a, b, permutations=999, seed=1):
    """(k-sample Anderson-Darling statistic, p): p by permutation of the pooled sample, not
    scipy's interpolated table (which stops at 0.001 and 0.25)."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        observed = stats.anderson_ksamp([a, b]).statistic
        rng = np.random.default_rng(seed)
        pooled, hits = np.concatenate([a, b]), 0
        for _ in range(permutations):
            rng.shuffle(pooled)
            hits += stats.anderson_ksamp([pooled[:len(a)], pooled[len(a):]]).statistic >= observed
    return float(observed), (1.0 + hits) / (permutations + 1.0)


_ratio_laws = {}


def modulus_ratio(a, b, replicates=4000, seed=1):
    """(m_a / m_b, low, high): the ratio of the Weibull moduli by maximum likelihood with its
    exact 95 % interval. m-hat/m has a law that depends on n only, so with q the quantiles
    of (m-hat_a/m-hat_b)/(m_a/m_b), simulated from standard samples, the interval is the
    ratio over q(0.975) and q(0.025)."""
    ratio = ss.WeibullFit(a).m / ss.WeibullFit(b).m
    key = (len(a), len(b), replicates, seed)
    if key not in _ratio_laws:
        rng = np.random.default_rng(seed)
        # Standard smallest-extreme-value samples: ln of unit Weibull strengths of modulus 1.
        ya = np.log(-np.log(rng.random((replicates, len(a)))))
        yb = np.log(-np.log(rng.random((replicates, len(b)))))
        q = fit_beta(yb) / fit_beta(ya)  # m = 1/beta
        _ratio_laws[key] = np.quantile(q, [LEVEL / 2, 1 - LEVEL / 2])
    lo, hi = _ratio_laws[key]
    return float(ratio), float(ratio / hi), float(ratio / lo)


def fit_beta(y):
    return ss.fit_gumbel_min(y)[1]


def power_two_sided(n, sd_a, sd_b, difference, level=LEVEL):
    """Power of Welch's test with n networks per type to find a true difference of means."""
    se = math.sqrt((sd_a ** 2 + sd_b ** 2) / n)
    if se == 0:
        return 1.0
    dof = (sd_a ** 2 + sd_b ** 2) ** 2 * (n - 1) / (sd_a ** 4 + sd_b ** 4) if sd_a or sd_b else n - 1
    crit = stats.t.ppf(1 - level / 2, dof)
    ncp = abs(difference) / se
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        power = float(stats.nct.sf(crit, dof, ncp) + stats.nct.cdf(-crit, dof, ncp))
    if not math.isfinite(power):  # far out the noncentral t fails: the normal law is exact enough there
        power = float(stats.norm.sf(crit - ncp) + stats.norm.cdf(-crit - ncp))
    return power


def networks_to_resolve(sd_a, sd_b, difference, power=POWER, level=LEVEL):
    """The fewest networks per type (equal numbers) with which Welch's two-sided test at
    level finds a true difference of means with the given power, from the deviations sd_a
    and sd_b (noncentral t). The study runner's target precision uses this too."""
    if difference == 0:
        return math.inf
    lo, hi = 2, 2
    while power_two_sided(hi, sd_a, sd_b, difference, level) < power:
        lo, hi = hi, hi * 2
        if hi > 1 << 40:
            return math.inf
    while lo < hi:
        mid = (lo + hi) // 2
        if power_two_sided(mid, sd_a, sd_b, difference, level) >= power:
            hi = mid
        else:
            lo = mid + 1
    return hi


class Comparison:
    """Types a and b at one size (side L), everything but the family's correction."""

    def __init__(self, type_a, type_b, L, a, b, permutations=999, replicates=4000, seed=1, resolve=RESOLVE):
        self.type_a, self.type_b, self.L = type_a, type_b, L
        self.a, self.b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
        self.n_a, self.n_b = len(self.a), len(self.b)
        self.mean_a, self.mean_b = float(self.a.mean()), float(self.b.mean())
        self.sd_a, self.sd_b = float(self.a.std(ddof=1)), float(self.b.std(ddof=1))
        self.difference, self.low, self.high, self.dof, self.p = welch(self.a, self.b)
        self.per_cent, self.per_cent_low, self.per_cent_high = relative_difference(self.a, self.b)
        self.ad_statistic, self.ad_p = anderson_ksamp(self.a, self.b, permutations, seed)
        try:
            self.m_ratio, self.m_ratio_low, self.m_ratio_high = modulus_ratio(self.a, self.b, replicates, seed)
        except ValueError:
            self.m_ratio = self.m_ratio_low = self.m_ratio_high = math.nan
        self.resolve = resolve
        self.networks_to_resolve = networks_to_resolve(self.sd_a, self.sd_b, resolve * self.mean_b)
        self.holm_p = self.ad_holm_p = math.nan

    def resolved(self):
        return bool(self.holm_p < LEVEL)

    def sentence(self):
        a, b = self.type_a, self.type_b
        need = ("about %s networks per type would resolve %g %%"
                % (_count(self.networks_to_resolve), 100 * self.resolve))
        if self.resolved():
            word = "stronger" if self.difference > 0 else "weaker"
            lo, hi = sorted((abs(self.per_cent_low), abs(self.per_cent_high)))
            return "%s is %s than %s by %.2g %% [%.2g, %.2g] at L = %d (Holm p %.2g)" % (
                a, word, b, abs(self.per_cent), lo, hi, self.L, self.holm_p)
        return ("at L = %d no difference between %s and %s is resolved (%s − %s = %+.2g %% [%+.2g, %+.2g], Holm p %.2g):"
                " %s" % (self.L, a, b, a, b, self.per_cent, self.per_cent_low, self.per_cent_high, self.holm_p, need))

    def json(self):
        return {"type_a": self.type_a, "type_b": self.type_b, "L": self.L, "n_a": self.n_a, "n_b": self.n_b,
                "mean_a": self.mean_a, "mean_b": self.mean_b, "sd_a": self.sd_a, "sd_b": self.sd_b,
                "difference": self.difference, "difference_low": self.low, "difference_high": self.high,
                "welch_dof": self.dof, "p": self.p, "holm_p": self.holm_p,
                "difference_per_cent_of_b": self.per_cent, "difference_per_cent_low": self.per_cent_low,
                "difference_per_cent_high": self.per_cent_high,
                "anderson_darling_ksample": self.ad_statistic, "anderson_darling_p": self.ad_p,
                "anderson_darling_holm_p": self.ad_holm_p,
                "weibull_m_ratio": self.m_ratio, "weibull_m_ratio_low": self.m_ratio_low,
                "weibull_m_ratio_high": self.m_ratio_high,
                "resolved": self.resolved(), "stronger": (a_or_b(self) if self.resolved() else None),
                "resolve_per_cent": 100 * self.resolve, "networks_to_resolve": self.networks_to_resolve,
                "sentence": self.sentence()}


def a_or_b(c):
    return c.type_a if c.difference > 0 else c.type_b


def _count(n):
    if not math.isfinite(n):
        return "no number of"
    # Two significant figures past a thousand, written out: 1031 -> "1000", 15400 -> "15000".
    return "%d" % n if n < 1000 else "%d" % float("%.2g" % n)


def compare_family(type_a, type_b, samples, **kw):
    """The comparisons of one family: samples maps each side L to (strengths of a, of b);
    sizes with fewer than two networks of a type are left out. Holm over the family."""
    out = [Comparison(type_a, type_b, L, a, b, **kw) for L, (a, b) in sorted(samples.items())
           if len(a) >= 2 and len(b) >= 2]
    for c, h in zip(out, holm([c.p for c in out])):
        c.holm_p = h
    for c, h in zip(out, holm([c.ad_p for c in out])):
        c.ad_holm_p = h
    return out


def family_sentence(comparisons):
    """The family's sentences joined: what the first lines of a report say."""
    return "; ".join(c.sentence() for c in comparisons)
