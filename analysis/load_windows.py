"""Avalanches by the load at which they start, and the effective exponent in each window.

The load of an avalanche is the voltage of the rise that starts it over the voltage at the
curve's strength, V/V_peak; avalanches that start after the strength's record form the last
window. The integrated exponent mixes the steep regime far from failure with the flatter one
near it; the windows show each.
"""
import math

import numpy as np

import fracture_data as fd
import power_law

# (label, lowest V/V_peak, below this V/V_peak); the last window is "after the peak".
WINDOWS = (("V/V_peak < 0.8", 0.0, 0.8), ("0.8-0.95", 0.8, 0.95), ("0.95-1", 0.95, math.inf))
AFTER = "after the peak"


def avalanche_loads(V, I):
    """(sizes, load, after) of the sample avalanches of one curve (those split_avalanches
    keeps): load is V/V_peak at the avalanche's first record, after whether that record
    comes after the strength's."""
    V = np.asarray(V, dtype=float)
    sizes, _ = fd.split_avalanches(V, np.asarray(I, dtype=float))
    if len(sizes) == 0:
        return sizes, np.zeros(0), np.zeros(0, dtype=bool)
    # As avalanche_sizes counts: the first rise is the first record above zero voltage.
    first = int(np.argmax(V[1:] > 0.0))
    starts = first + np.concatenate([[0], np.cumsum(sizes)[:-1]]) + 1  # index in V
    m = fd.measure_curve(V, I)
    load = V[starts] / m.peak_voltage if m.peak_voltage > 0 else np.full(len(sizes), math.nan)
    return np.asarray(sizes), load, starts > m.broken_at_peak


class Window:
    def __init__(self, label, sizes, smin):
        self.label = label
        self.sizes = np.asarray(sizes, dtype=np.int64)
        self.n = len(self.sizes)
        self.n_tail = int(np.count_nonzero(self.sizes >= smin))
        self.alpha = self.alpha_error = math.nan
        if self.n_tail >= 2 and len(np.unique(self.sizes[self.sizes >= smin])) >= 2:
            self.alpha = power_law.fit_alpha(self.sizes, smin)
            self.alpha_error = power_law.fisher_error(self.alpha, self.n_tail, smin)


def windows(curves, smin):
    """The windows of the avalanches of (V, I) curves, each exponent fitted above smin."""
    sizes, load, after = [], [], []
    for V, I in curves:
        s, f, a = avalanche_loads(V, I)
        sizes.append(s)
        load.append(f)
        after.append(a)
    sizes, load, after = (np.concatenate(x) if x else np.zeros(0) for x in (sizes, load, after))
    after = after.astype(bool)
    out = [Window(label, sizes[(~after) & (load >= lo) & (load < hi)], smin) for label, lo, hi in WINDOWS]
    out.append(Window(AFTER, sizes[after], smin))
    return out
