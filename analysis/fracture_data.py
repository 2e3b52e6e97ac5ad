"""Readers and derived quantities for latbreak's result files and ivcat catalogues.

Shared by the plotting tool and the VTK exporter. Pure Python and numpy only, so that
the quantities the pictures show can be checked without drawing them.
"""
import math
import re

import numpy as np

# steps s -> composite nodes: 4^s layers of 2s + 2
_COMPOSITE_SIZES = {(4 ** s) * (2 * s + 2): s for s in range(2, 9)}


class Geometry:
    """Node layout of a composite lattice: node (x, y, z) is z*Nxy + y*Nx + x."""

    def __init__(self, steps):
        self.steps = steps
        self.Nx = 2 ** steps
        self.Nxy = self.Nx * self.Nx
        self.Nz = 2 * steps + 2
        self.N = self.Nxy * self.Nz
        # The reference lattice's last interior layer is the adhesive interface.
        self.interface = steps

    @classmethod
    def from_nxy(cls, nxy):
        s = round(math.log(nxy, 4))
        if 4 ** s != nxy or not 2 <= s <= 8:
            raise ValueError("Nxy=%d is not a layer size of a composite (4^s, s = 2..8)" % nxy)
        return cls(s)

    @classmethod
    def from_edges(cls, edges):
        """The top-bus nodes always keep their links, so the largest node number is N - 1."""
        if len(edges) == 0:
            raise ValueError("empty edge list: give Nxy explicitly")
        n = int(edges[:, 1].max()) + 1
        if n not in _COMPOSITE_SIZES:
            raise ValueError("%d nodes is not the size of a composite lattice" % n)
        return cls(_COMPOSITE_SIZES[n])

    def coordinates(self, node):
        node = np.asarray(node, dtype=np.int64)
        return node % self.Nx, (node % self.Nxy) // self.Nx, node // self.Nxy


def read_edgelist(path):
    """(pairs, thresholds): pairs an (Ne, 2) int array, thresholds (Ne,) floats."""
    pairs, thresholds = [], []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 3:
                continue
            pairs.append((int(fields[0]), int(fields[1])))
            thresholds.append(float(fields[2]))
    return np.array(pairs, dtype=np.int64).reshape(-1, 2), np.array(thresholds, dtype=float)


def read_broken(path):
    with open(path) as f:
        return np.array([int(line) for line in f if line.strip()], dtype=np.int64)


def read_iv(path):
    """(V, I) arrays of one IV file, zero records included."""
    points = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2:
                points.append((float(fields[0]), float(fields[1])))
    arr = np.array(points, dtype=float).reshape(-1, 2)
    return arr[:, 0], arr[:, 1]


def read_catalogue(path):
    """List of (name, V, I) per curve; the name is the text after '#'."""
    curves = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                curves.append([line[1:].strip(), []])
                continue
            fields = line.split()
            if len(fields) < 2:
                break  # the line that ends a catalogue
            if curves:
                curves[-1][1].append((float(fields[0]), float(fields[1])))
    out = []
    for name, pts in curves:
        arr = np.array(pts, dtype=float).reshape(-1, 2)
        out.append((name, arr[:, 0], arr[:, 1]))
    return out


def envelope(V, I):
    """Voltage envelope of a curve as (V, I) arrays, built as ivtally builds it: points
    that exceed every earlier voltage, joined by the crossing where the curve rises past
    the last one again, closed at zero current."""
    env = [(0.0, 0.0)]
    best_v, prev_v, prev_i, dipped = 0.0, 0.0, 0.0, False
    for v, i in zip(V, I):
        if v > best_v:
            if dipped:
                c = ((i - prev_i) * (best_v - prev_v)) / (v - prev_v) + prev_i
                env.append((best_v, c))
            env.append((v, i))
            best_v, dipped = v, False
        else:
            dipped = True
        prev_v, prev_i = v, i
    env.append((best_v, 0.0))
    arr = np.array(env)
    return arr[:, 0], arr[:, 1]


def strength_point(V, I):
    """(voltage, current) of the largest current on the envelope."""
    ev, ei = envelope(V, I)
    k = int(np.argmax(ei))
    return ev[k], ei[k]


def avalanche_sizes(V):
    """Sizes of the runs of breaks between successive rises of the voltage envelope.

    Records are the curve's points after its opening zero record; a closing zero record
    is not a break. A rise is a record whose voltage exceeds every earlier one; each
    avalanche is that record and the breaks after it up to the next rise."""
    V = np.asarray(V, dtype=float)[1:]
    if len(V) and V[-1] == 0.0:
        V = V[:-1]
    rises = []
    best = 0.0
    for k, v in enumerate(V):
        if v > best:
            rises.append(k)
            best = v
    rises.append(len(V))
    return np.diff(rises) if len(rises) > 1 else np.array([], dtype=np.int64)


def broken_per_layer(pairs, broken, geometry):
    """(in_plane, vertical): in_plane[z] broken in-plane fuses of layer z, vertical[z]
    broken vertical fuses between layer z and z + 1."""
    in_plane = np.zeros(geometry.Nz, dtype=np.int64)
    vertical = np.zeros(geometry.Nz - 1, dtype=np.int64)
    for e in broken:
        a, b = pairs[e]
        z = a // geometry.Nxy
        if b - a == geometry.Nxy:
            vertical[z] += 1
        else:
            in_plane[z] += 1
    return in_plane, vertical


_IV_NAME = re.compile(r"iv_seed(\d+)_(\d+)$")


def companion_files(iv_path):
    """Edge-list and broken-edge file names that belong to an IV file name."""
    m = _IV_NAME.search(iv_path)
    if not m:
        return None
    prefix = iv_path[: m.start()]
    return (prefix + "edgelist_0_seed%s_%s" % m.groups(), prefix + "brokenlist_sorted_seed%s_%s" % m.groups())
