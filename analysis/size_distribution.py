"""Strength distributions fitted jointly over all sizes of one lattice type, the size
entering the parameters, as the fuse-network literature does (Duxbury, Leath and Beale;
Zapperi et al.):

  Weibull  F(x) = 1 - exp(-(x/s(L))^m(L)),  ln s = a0 + a1 l,  ln m = b0 + b1 l
  Gumbel   F(x) = 1 - exp(-exp((z - mu(L))/beta(L))) of z = -1/x,
           mu = c0 + c1 l,  ln beta = d0 + d1 l
           (with beta fixed this is 1 - exp(-A L^d exp(-k/x)), the log-L scaling of
           failure at the worst defect: mu moves with ln L)

with l = ln L - mean ln L. Both have four parameters, so their maximum log-likelihoods
compare directly (the difference is that of AIC over two); a difference below
LIKELIHOOD_MARGIN tells them apart only weakly and is said so. A weakest-link Weibull law
has one modulus at every size: the joint Weibull with b1 = 0 is nested, and a likelihood
ratio p below 0.05 rules the weakest-link law out.
"""
import math

import numpy as np
from scipy import optimize, stats

from analysis import strength_stats as ss

LIKELIHOOD_MARGIN = 2.0  # in ln L: an AIC difference of 4
P_RULE_OUT = 0.05


def _joint_loglik(per_size, p, data, fixed=False):
    """Sum over the sizes of per_size(l, x, ln x, location, log scale) with location and log
    scale linear in l: p = (location0, location1, log scale0[, log scale1]), the last 0 when
    fixed. -inf where an exponent overflows."""
    total = 0.0
    for l, x, lx in data:
        term = per_size(l, x, lx, p[0] + p[1] * l, p[2] + (0.0 if fixed else p[3]) * l)
        if not math.isfinite(term):
            return -math.inf
        total += term
    return total


def _weibull_term(l, x, lx, ln_s, ln_m):
    m = math.exp(ln_m)
    z = m * (lx - ln_s)
    if np.any(z > 700):
        return -math.inf
    return float(np.sum(ln_m - lx + z - np.exp(z)))


def _gumbel_term(l, x, lx, mu, ln_beta):
    z = (-1.0 / x - mu) / math.exp(ln_beta)
    if np.any(z > 700):
        return -math.inf
    return float(np.sum(-ln_beta + z - np.exp(z) - 2.0 * lx))  # dz/dx = 1/x^2


def _maximise(loglik, start):
    f = lambda p: -loglik(p) if math.isfinite(loglik(p)) else 1e300  # noqa: E731
    best = optimize.minimize(f, start, method="Nelder-Mead", options={"xatol": 1e-10, "fatol": 1e-10,
                                                                       "maxiter": 20000, "maxfev": 20000})
    again = optimize.minimize(f, best.x, method="BFGS")
    if again.fun < best.fun:
        best = again
    return best.x, -float(best.fun)


class JointFit:
    def __init__(self, name, params, values, loglik, n):
        self.name, self.params, self.values, self.loglik = name, params, np.asarray(values), loglik
        self.aic = 2 * len(params) - 2 * loglik
        self.n = n

    def json(self):
        return {"name": self.name, "parameters": dict(zip(self.params, self.values.tolist())),
                "loglik": self.loglik, "aic": self.aic}


class SizeScaledFits:
    """The joint Weibull and Gumbel fits of samples (strengths > 0) by side L, the per-size
    Weibull moduli, and whether a weakest-link law is ruled out."""

    def __init__(self, L, samples):
        L = np.asarray(L, dtype=float)
        samples = [np.asarray(s, dtype=float) for s in samples]
        use = [k for k, s in enumerate(samples) if len(s) >= 3 and len(np.unique(s)) > 1 and np.all(s > 0)]
        self.L = L[use]
        if len(use) < 2:
            raise ValueError("joint fits need two sizes with three distinct positive strengths each")
        self.centre = float(np.mean(np.log(self.L)))
        data = [(math.log(L[k]) - self.centre, samples[k], np.log(samples[k])) for k in use]
        self.n = sum(len(samples[k]) for k in use)
        l = np.array([d[0] for d in data])
        self.per_size = [ss.WeibullFit(samples[k]) for k in use]
        ln_s = np.log([w.scale for w in self.per_size])
        ln_m = np.log([w.m for w in self.per_size])
        a1, a0 = np.polyfit(l, ln_s, 1)
        b1, b0 = np.polyfit(l, ln_m, 1)
        values, ll = _maximise(lambda p: _joint_loglik(_weibull_term, p, data), [a0, a1, b0, b1])
        self.weibull = JointFit("Weibull, scale and modulus as powers of L", ("a0", "a1", "b0", "b1"), values, ll,
                                self.n)
        values, ll = _maximise(lambda p: _joint_loglik(_weibull_term, p, data, fixed=True),
                               [a0, a1, float(np.mean(ln_m))])
        self.weibull_one_m = JointFit("Weibull, one modulus at every size", ("a0", "a1", "b0"), values, ll, self.n)
        per = [ss.ExtremeFit(-1.0 / samples[k]) for k in use]
        c1, c0 = np.polyfit(l, [g.mu for g in per], 1)
        d1, d0 = np.polyfit(l, np.log([g.beta for g in per]), 1)
        values, ll = _maximise(lambda p: _joint_loglik(_gumbel_term, p, data), [c0, c1, d0, d1])
        self.gumbel = JointFit("Gumbel of -1/x, location linear in ln L", ("c0", "c1", "d0", "d1"), values, ll,
                               self.n)
        # Nested: one modulus at every size against the modulus as a power of L.
        stat = max(2.0 * (self.weibull.loglik - self.weibull_one_m.loglik), 0.0)
        self.one_m_p = float(stats.chi2.sf(stat, 1))
        self.weakest_link_ruled_out = bool(self.one_m_p < P_RULE_OUT)
        self.loglik_difference = self.weibull.loglik - self.gumbel.loglik  # > 0 favours the Weibull

    def modulus(self, L):
        """m(L) of the joint Weibull."""
        b0, b1 = self.weibull.values[2:4]
        return np.exp(b0 + b1 * (np.log(np.asarray(L, dtype=float)) - self.centre))

    def modulus_exponent(self):
        """b1: m grows as L^b1."""
        return float(self.weibull.values[3])

    def preferred(self):
        d = self.loglik_difference
        if abs(d) < LIKELIHOOD_MARGIN:
            return "cannot tell apart"
        return "Weibull" if d > 0 else "Gumbel"

    def words(self):
        """One sentence for a caption."""
        m = "modulus m ∝ L^%.2f" % self.modulus_exponent()
        if self.weakest_link_ruled_out:
            wl = "one modulus at every size rejected (p %.2g): a weakest-link Weibull law is ruled out" % self.one_m_p
        else:
            wl = "one modulus at every size not rejected (p %.2g)" % self.one_m_p
        return "joint fits over the sizes: %s; %s; ln L(Weibull) − ln L(Gumbel) = %.3g: %s" % (
            m, wl, self.loglik_difference, self.preferred())

    def json(self):
        return {"weibull": self.weibull.json(), "weibull_one_modulus": self.weibull_one_m.json(),
                "gumbel": self.gumbel.json(), "centre_ln_L": self.centre,
                "modulus_exponent": self.modulus_exponent(), "one_modulus_p": self.one_m_p,
                "weakest_link_ruled_out": self.weakest_link_ruled_out,
                "loglik_weibull_minus_gumbel": self.loglik_difference, "preferred": self.preferred(),
                "words": self.words(),
                "per_size": [{"L": float(L), "m": interval_json(w.m, w.m_interval), "n": w.n}
                             for L, w in zip(self.L, self.per_size)]}


def interval_json(value, interval):
    return {"value": value, "low": interval[0], "high": interval[1]}
