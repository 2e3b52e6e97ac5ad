"""Avalanches by the load at which they start, and the effective exponent in each window.

The load of an avalanche is the voltage of the rise that starts it over the voltage at the
curve's strength, V/V_peak. The sample avalanches (those before the final one) fall into
the windows below the peak; the runs that make up the final avalanche, from the strength
to the loss of conduction, form the last window. Each window's exponent is fitted above
its own cut-off (Clauset, Shalizi and Newman): a cut-off shared with the integrated fit
would measure mostly P(1)/P(2) where small sizes dominate, not a tail. The integrated
exponent mixes the steep regime far from failure with the flatter one near it; the windows
show each.
"""
import math

import numpy as np

from analysis import fracture_data as fd
from analysis import power_law

# (label, lowest V/V_peak, below this V/V_peak); the last window is the final avalanche's runs.
WINDOWS = (("V/V_peak < 0.8", 0.0, 0.8), ("0.8-0.95", 0.8, 0.95), ("0.95-1", 0.95, math.inf))
AFTER = "after the peak"  # the runs of the final avalanche


def avalanche_loads(V, I, figures=None):
    """(sizes, load, final) of the runs of one curve: load is V/V_peak at the run's first
    record, final whether the run belongs to the final avalanche. figures: the curve's, when
    known (fracture_data.figures)."""
    V = np.asarray(V, dtype=float)
    figures = figures or fd.figures([(V, I)])[0]
    runs = fd.CurveRuns(V, np.asarray(I, dtype=float), figures)
    if len(runs.sizes) == 0:
        return runs.sizes, np.zeros(0), np.zeros(0, dtype=bool)
    m = fd.CurveMeasures.of(figures)
    load = V[runs.starts] / m.peak_voltage if m.peak_voltage > 0 else np.full(len(runs.sizes), math.nan)
    final = np.zeros(len(runs.sizes), dtype=bool)
    if runs.final is not None:
        final[runs.final:] = True
    return runs.sizes, load, final


class Window:
    """The exponent of one window's sizes above the cut-off that fits them best; nan where
    too few sizes leave a cut-off."""

    def __init__(self, label, sizes, min_tail=10):
        self.label = label
        self.sizes = np.asarray(sizes, dtype=np.int64)
        self.n = len(self.sizes)
        self.smin, self.n_tail = None, 0
        self.alpha = self.alpha_error = math.nan
        self.at_bound = False
        try:
            fit = power_law.PowerLawFit(self.sizes, min_tail=min_tail, bootstrap=0)
        except ValueError:
            return
        self.smin, self.n_tail, self.alpha, self.alpha_error = fit.smin, fit.n_tail, fit.alpha, fit.alpha_error
        self.at_bound = fit.at_bound()


def windows(curves, min_tail=10):
    """The windows of the avalanches of (V, I) or (V, I, figures) curves, each fitted above its
    own cut-off."""
    sizes, load, final = [], [], []
    for V, I, figures in fd.with_figures(curves):
        s, f, a = avalanche_loads(V, I, figures)
        sizes.append(s)
        load.append(f)
        final.append(a)
    sizes, load, final = (np.concatenate(x) if x else np.zeros(0) for x in (sizes, load, final))
    final = final.astype(bool)
    out = [Window(label, sizes[(~final) & (load >= lo) & (load < hi)], min_tail) for label, lo, hi in WINDOWS]
    out.append(Window(AFTER, sizes[final], min_tail))
    return out
