"""The ensemble's avalanche statistics (avalanche_stats) with what the picture adds: how far
the largest sizes lie above the fitted law, and the laws averaged over logarithmic bins."""
import math

import numpy as np

from analysis import avalanche_stats
from analysis import power_law


def binned_model(log_pmf, edges, lo):
    """A law's probability averaged over each bin from lo on (nan below)."""
    out = np.full(len(edges) - 1, math.nan)
    for j, (a, b) in enumerate(zip(edges[:-1], edges[1:])):
        if a >= lo:
            out[j] = np.exp(log_pmf(np.arange(a, b))).sum() / (b - a)
    return out


class Avalanches:
    def __init__(self, curves, min_tail=10, bootstrap=100, gof_replicates=power_law.GOF_REPLICATES, seed=1,
                 fixed_smin=None):
        self.stats = avalanche_stats.Avalanches(curves, min_tail, bootstrap, gof_replicates, seed, fixed_smin)
        st = self.stats
        self.seed = seed
        self.curves, self.sizes, self.finals = st.curves, st.sizes, st.finals
        self.fit, self.gof, self.comparisons, self.windows = st.fit, st.gof, st.comparisons, st.windows
        self.csn, self.fixed = st.without_final.csn, st.without_final.fixed
        self.tail_excess = self._tail_excess()

    def _tail_excess(self):
        """Observed over fitted probability in the last three occupied logarithmic bins."""
        edges = power_law.log_bins(self.sizes)
        _, density, counts = power_law.binned_density(self.sizes, edges)
        share = self.fit.n_tail / len(self.sizes)
        model = share * binned_model(lambda k: np.log(self.fit.pmf(k)), edges, self.fit.smin)
        on = np.flatnonzero((counts > 0) & np.isfinite(model))[-3:]
        return float(np.sum(density[on]) / np.sum(model[on])) if len(on) else math.nan

    def rejected(self):
        return self.csn.rejected()

    def gof_words(self, e=None):
        e = e or self.csn
        if e.gof_replicates == 0:
            return "goodness of fit not computed"
        return "KS p = %.2g, indicative (%d replicates): %s" % (
            e.p, e.gof_replicates, "power law rejected" if e.rejected() else "power law not rejected")
