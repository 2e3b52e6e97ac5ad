"""The damage of every finished network of a lattice, as statistics over the ensemble.

Per network, from its edge list, broken list and IV file: the share of its breaks that come
before the strength (the breaks up to the strength's record), where the breaks after it lie
(the height profile of the post-peak damage: broken fuses per layer, vertical fuses half-way
between their layers, and the layer that holds most of them, which the final crack crosses),
and the largest crack at the strength. A file may be kept compressed (name.gz, as
scripts/study compact leaves an edge list, or name.xz, in place of name): the readers find it.
"""
import math
import os

import numpy as np

from analysis import fracture_data as fd
from analysis import run_files


class NetworkDamage:
    def __init__(self, pairs, broken, geometry, V, I):
        self.geometry = geometry
        self.broken = len(broken)
        self.peak = min(fd.measure_curve(V, I).broken_at_peak, len(broken))  # fuses broken at the strength
        self.share_before_peak = self.peak / len(broken) if len(broken) else math.nan
        a, b = pairs[broken, 0], pairs[broken, 1]
        vertical = (b - a) == geometry.Nxy
        # Heights in half layers: 2z for in-plane fuses of layer z, 2z + 1 for vertical ones above it.
        half = 2 * (a // geometry.Nxy) + vertical.astype(np.int64)
        self.post_peak_profile = np.bincount(half[self.peak:], minlength=2 * geometry.Nz - 1)
        self.crossing = int(np.argmax(self.post_peak_profile)) if self.peak < len(broken) else None
        self.largest_cluster_at_peak = int(fd.largest_crack(pairs, broken[:self.peak], geometry)[-1]) \
            if self.peak else 0


def read_network(folder, seed, network):
    pairs, _ = fd.read_edgelist(os.path.join(folder, run_files.edgelist_name(seed, network)))
    broken = fd.read_broken(os.path.join(folder, run_files.broken_name(seed, network)))
    V, I = fd.read_iv(os.path.join(folder, run_files.iv_name(seed, network)))
    if len(broken) and (broken.min() < 0 or broken.max() >= len(pairs)):
        raise ValueError("network %s of seed %s: a broken fuse the edge list does not have" % (network, seed))
    return NetworkDamage(pairs, broken, fd.Geometry.from_edges(pairs), V, I)


def _summary(values):
    v = np.asarray(values, dtype=float)
    return {"mean": float(v.mean()) if len(v) else math.nan,
            "sd": float(v.std(ddof=1)) if len(v) > 1 else math.nan, "values": v.tolist()}


class EnsembleDamage:
    """The statistics of a list of NetworkDamage of one geometry; networks whose files
    cannot be read are counted in missing."""

    def __init__(self, networks, missing=0):
        if not networks:
            raise ValueError("no finished network with its edge list, broken list and IV file")
        self.networks = networks
        self.missing = missing
        self.geometry = networks[0].geometry
        if any(n.geometry.steps != self.geometry.steps for n in networks):
            raise ValueError("the networks are of different sizes")
        profiles = np.array([n.post_peak_profile for n in networks], dtype=float)
        self.profile_mean = profiles.mean(axis=0)
        self.profile_sd = profiles.std(axis=0, ddof=1) if len(networks) > 1 else np.full(profiles.shape[1], math.nan)
        self.heights = np.arange(profiles.shape[1]) / 2.0  # in layers: x.5 are vertical fuses
        self.crossing_counts = np.bincount([n.crossing for n in networks if n.crossing is not None],
                                           minlength=profiles.shape[1])

    def json(self):
        g = self.geometry
        return {"networks": len(self.networks), "missing": self.missing, "steps": g.steps,
                "share_before_peak": _summary([n.share_before_peak for n in self.networks]),
                "broken": _summary([n.broken for n in self.networks]),
                "broken_at_peak": _summary([n.peak for n in self.networks]),
                "largest_cluster_at_peak": _summary([n.largest_cluster_at_peak for n in self.networks]),
                "post_peak_profile": [{"height": float(h), "vertical": bool(2 * h % 2 == 1),
                                       "mean": float(m), "sd": float(s), "crossing_networks": int(c)}
                                      for h, m, s, c in zip(self.heights, self.profile_mean, self.profile_sd,
                                                            self.crossing_counts)],
                "interface": g.interface}
