"""Both strength laws (Weibull, Gumbel of minima) fitted to one sample, with their
Anderson-Darling goodness of fit, and the Weibull modulus unbiased for the sample size."""
import numpy as np

from analysis import strength_stats as ss
from analysis import weibull_unbias


class StrengthStatistics:
    def __init__(self, x, replicates=999):
        self.x = np.sort(np.asarray(x, dtype=float))
        self.n = len(self.x)
        self.survival = ss.plotting_positions(self.n)
        self.weibull = ss.WeibullFit(self.x)
        self.gumbel = ss.GumbelFit(self.x)
        self.unbiased = weibull_unbias.UnbiasedModulus(self.weibull.m, self.n)
        self.weibull_ad = float(self.weibull.law.anderson_darling())
        self.gumbel_ad = float(self.gumbel.law.anderson_darling())
        self.weibull_p = self.weibull.law.p_value(replicates)
        self.gumbel_p = self.gumbel.law.p_value(replicates)
