"""Unbiasing factors of the maximum-likelihood Weibull modulus, by simulation.

m_hat / m has a law that depends on n only (the modulus of a sample of any Weibull law,
divided by the true one, is that of a standard sample), so one simulation per n gives
  factor(n) = 1 / E[m_hat / m]           unbiased modulus = factor * m_hat
  q_lo, q_hi: the 2.5 and 97.5 % quantiles of m_hat / m, so [m_hat / q_hi, m_hat / q_lo]
  is an exact 95 % interval of m (the unbiased modulus lies inside it).
The table is kept beside this file (weibull_unbias.csv); `weibull_unbias.py --write`
regenerates it with the fixed seed. Between tabulated n the values are interpolated
linearly in 1/n; above the largest n the bias is taken as falling like 1/n and the
quantiles from the asymptotic normal law (sd of m_hat/m: sqrt(6)/pi/sqrt(n)).
"""
if not __package__:  # started as a file: make sure the repository's package is the one imported
    import _entry
    _entry.need_repository(__file__)

import argparse
import csv
import math
import os
import sys

import numpy as np

from analysis import strength_stats as ss

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "weibull_unbias.csv")
SEED = 20501
SIZES = (list(range(3, 31)) + list(range(32, 51, 2)) + list(range(55, 101, 5)) + list(range(110, 201, 10))
         + [250, 300, 400, 500])
COLUMNS = ("n", "factor", "factor_error", "q_lo", "q_hi", "replicates")


def simulate(n, replicates, seed):
    """(factor, its standard error, q_lo, q_hi) from replicates standard Weibull samples of n,
    fitted in chunks (the vectorised fitter holds a chunk in memory)."""
    rng = np.random.default_rng([seed, n])
    ratios = []
    chunk = max(1, 2000000 // n)
    for start in range(0, replicates, chunk):
        # ln of a standard Weibull (m = 1) value is a standard Gumbel (minima) value.
        y = np.log(-np.log(rng.random((min(chunk, replicates - start), n))))
        _, beta = ss.fit_gumbel_min(y)
        ratios.append(1.0 / beta)
    r = np.concatenate(ratios)
    mean = float(r.mean())
    error = float(r.std(ddof=1) / math.sqrt(len(r))) / mean ** 2  # of 1/mean
    q_lo, q_hi = np.quantile(r, [0.025, 0.975])
    return 1.0 / mean, error, float(q_lo), float(q_hi)


def write_table(path=TABLE, sizes=SIZES, seed=SEED):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(COLUMNS)
        for n in sizes:
            replicates = 200000 if n <= 50 else 100000
            factor, error, q_lo, q_hi = simulate(n, replicates, seed)
            out.writerow([n, "%.5f" % factor, "%.1e" % error, "%.5f" % q_lo, "%.5f" % q_hi, replicates])


_loaded = None


def table():
    """{n: (factor, factor_error, q_lo, q_hi)} from the kept table."""
    global _loaded
    if _loaded is None:
        with open(TABLE) as f:
            _loaded = {int(r["n"]): (float(r["factor"]), float(r["factor_error"]), float(r["q_lo"]),
                                     float(r["q_hi"])) for r in csv.DictReader(f)}
    return _loaded


def factors(n):
    """(factor, q_lo, q_hi) for a sample of n (n >= the table's smallest)."""
    t = table()
    ns = sorted(t)
    if n < ns[0]:
        raise ValueError("no unbiasing factor below n = %d" % ns[0])
    if n in t:
        return t[n][0], t[n][2], t[n][3]
    if n > ns[-1]:
        top = t[ns[-1]]
        factor = 1.0 - (1.0 - top[0]) * ns[-1] / n
        sd = math.sqrt(6.0) / math.pi / math.sqrt(n)
        mean = 1.0 / factor
        return factor, mean - 1.959964 * sd, mean + 1.959964 * sd
    hi = next(k for k in ns if k > n)
    lo = max(k for k in ns if k < n)
    w = (1.0 / n - 1.0 / hi) / (1.0 / lo - 1.0 / hi)
    return tuple(w * a + (1.0 - w) * b for a, b in zip((t[lo][0], t[lo][2], t[lo][3]),
                                                       (t[hi][0], t[hi][2], t[hi][3])))


class UnbiasedModulus:
    """The unbiased modulus of a maximum-likelihood modulus m_hat from n strengths."""

    def __init__(self, m_hat, n):
        self.n = n
        self.factor, q_lo, q_hi = factors(n)
        self.m = self.factor * m_hat
        self.interval = (m_hat / q_hi, m_hat / q_lo)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--write", action="store_true", help="regenerate the table (a few minutes)")
    p.add_argument("-o", "--output", default=TABLE)
    args = p.parse_args(argv)
    if args.write:
        write_table(args.output)
        print("table %s" % args.output)
    else:
        for n in (5, 10, 20, 40):
            factor, q_lo, q_hi = factors(n)
            print("n %d: factor %.4f, 95 %% quantiles of m_hat/m %.4f %.4f" % (n, factor, q_lo, q_hi))
    return 0


if __name__ == "__main__":
    sys.exit(main())
