"""What the damage picture shows of one network, as numbers: broken fuses per layer, where
and in which order they broke, the largest crack, and the load at each break."""
import numpy as np

from analysis import fracture_data as fd


class Damage:
    def __init__(self, pairs, broken, geometry, V=None, I=None):
        self.geometry = geometry
        self.links = len(pairs)
        self.broken = broken
        self.in_plane, self.vertical = fd.broken_per_layer(pairs, broken, geometry)
        a, b = pairs[broken, 0], pairs[broken, 1]
        self.is_vertical = (b - a) == geometry.Nxy
        # Vertical fuses sit half-way between their layers.
        self.height = a // geometry.Nxy + np.where(self.is_vertical, 0.5, 0.0)
        self.cluster = fd.largest_crack(pairs, broken, geometry)
        self.voltage = None
        self.peak = None
        if V is not None:
            # Record k + 1 belongs to broken fuse k; the closing zero record to none.
            dv, _ = fd.drawn_records(V, I)
            self.voltage = dv[1:1 + len(broken)]
            self.peak = fd.measure_curve(V, I).broken_at_peak  # fuses broken at the strength
