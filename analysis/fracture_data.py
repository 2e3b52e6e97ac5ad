"""Readers and derived quantities for latbreak's result files and ivcat catalogues.

Shared by the per-curve table, the plotting tool and the VTK exporter. Pure Python and
numpy only, so that the quantities the pictures show can be checked without drawing them.
"""
import math
import re

import numpy as np

from analysis import run_files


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



# Each reader takes a file's plain name and reads it compressed where it is kept so
# (run_files.ResultLines: bounded lines, regular files only, never blocking on a FIFO).
def read_edgelist(path):
    """(pairs, thresholds): pairs an (Ne, 2) int array, thresholds (Ne,) floats."""
    pairs, thresholds = [], []
    with run_files.ResultLines(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 3:
                continue
            pairs.append((int(fields[0]), int(fields[1])))
            thresholds.append(float(fields[2]))
    return np.array(pairs, dtype=np.int64).reshape(-1, 2), np.array(thresholds, dtype=float)


def read_broken(path):
    with run_files.ResultLines(path) as f:
        return np.array([int(line) for line in f if line.strip()], dtype=np.int64)


def read_iv(path):
    """(V, I) arrays of one IV file, zero records included. A last line without its line
    end (a run cut off while writing it) is left out."""
    points = []
    with run_files.ResultLines(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2 or not line.endswith("\n"):
                break
            points.append((float(fields[0]), float(fields[1])))
    arr = np.array(points, dtype=float).reshape(-1, 2)
    return arr[:, 0], arr[:, 1]


# A number as the C++ stream extraction of a double reads it (no nan, no inf, no hex). The
# group is atomic: the stream takes the longest number, so "12" is one number, never 1 and 2.
_NUMBER = r"(?>[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)"
_DATA_LINE = re.compile(r"\s*(%s)\s*(%s)" % (_NUMBER, _NUMBER))


def read_catalogue(path):
    """List of (name, V, I) per curve; the name is the text after '#'. Read by ivtally's
    rules: the first line that is neither a '#' line nor starts with two numbers ends the
    catalogue, and data lines before the first '#' belong to no curve."""
    curves = []
    with run_files.ResultLines(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                curves.append([line[1:].strip(), []])
                continue
            m = _DATA_LINE.match(line)
            if not m:
                break
            v, i = float(m.group(1)), float(m.group(2))
            if not (math.isfinite(v) and math.isfinite(i)):
                break  # beyond the double range: the stream fails there too
            if curves:
                curves[-1][1].append((v, i))
    out = []
    for name, pts in curves:
        arr = np.array(pts, dtype=float).reshape(-1, 2)
        out.append((name, arr[:, 0], arr[:, 1]))
    return out


def closed_by_zero_record(V, I):
    """Whether a curve ends with the closing zero record (conduction lost); the opening
    zero record never closes a curve."""
    return len(V) > 1 and V[-1] == 0.0 and I[-1] == 0.0


def drawn_records(V, I):
    """The records that are data: the closing zero record is a marker, not a point."""
    if closed_by_zero_record(V, I):
        return V[:-1], I[:-1]
    return V, I


def envelope_points(V, I):
    """Voltage envelope of a curve as (V, I, index) arrays, built as ivtally builds it:
    points that exceed every earlier voltage, joined by the crossing where the curve rises
    past the last one again, closed at zero current. index is the record the point comes
    from (a crossing takes the record before it, the closing point the last rise)."""
    env = [(0.0, 0.0, 0)]
    best_v, best_k, prev_v, prev_i, prev_k, dipped = 0.0, 0, 0.0, 0.0, 0, False
    for k, (v, i) in enumerate(zip(V, I)):
        if v > best_v:
            if dipped:
                c = ((i - prev_i) * (best_v - prev_v)) / (v - prev_v) + prev_i
                env.append((best_v, c, prev_k))
            env.append((v, i, k))
            best_v, best_k, dipped = v, k, False
        else:
            dipped = True
        prev_v, prev_i, prev_k = v, i, k
    env.append((best_v, 0.0, best_k))
    arr = np.array(env, dtype=float)
    return arr[:, 0], arr[:, 1], arr[:, 2].astype(np.int64)


def envelope(V, I):
    """(V, I) of the voltage envelope; see envelope_points."""
    ev, ei, _ = envelope_points(V, I)
    return ev, ei


def strength_point(V, I):
    """(voltage, current) of the largest current on the envelope."""
    ev, ei = envelope(V, I)
    k = int(np.argmax(ei))
    return ev[k], ei[k]


class CurveMeasures:
    """What ivtally takes from one curve, and where on the curve its strength lies."""

    def __init__(self, strength, toughness, peak_voltage, broken_at_peak):
        self.strength = strength
        self.toughness = toughness
        self.peak_voltage = peak_voltage
        self.broken_at_peak = broken_at_peak  # index of the peak's record: fuses broken by then


def measure_curve(V, I):
    """Strength and toughness exactly as ivtally computes them: the values rounded to single
    precision (as its store holds them), envelope and trapezoid sum in double, in order.
    The peak is the first envelope point of the largest current."""
    with np.errstate(over="ignore"):
        V = np.asarray(V, dtype=np.float32).astype(float)
        I = np.asarray(I, dtype=np.float32).astype(float)
    ev, ei, ek = envelope_points(V.tolist(), I.tolist())
    toughness, strength, peak = 0.0, 0.0, 0
    prev_v, prev_i = 0.0, 0.0
    for j in range(1, len(ev)):
        v, i = float(ev[j]), float(ei[j])
        toughness = toughness + (0.5 * (i + prev_i)) * (v - prev_v)
        prev_v, prev_i = v, i
        if i > strength:
            strength, peak = i, j
    return CurveMeasures(strength, toughness, float(ev[peak]), int(ek[peak]))


def population_statistics(values):
    """(mean, population deviation) as ivtally writes them: the mean is the plain sum in list
    order over n; the deviation comes from Welford's running sum of squared differences from
    the running mean, which never cancels (equal values give exactly 0; 1 +- 1e-7 keeps its
    digits). No values give not-a-number."""
    total, running_mean, squares = 0.0, 0.0, 0.0
    for k, x in enumerate(values, 1):
        x = float(x)
        total += x
        delta = x - running_mean
        running_mean += delta / k
        squares += delta * (x - running_mean)
    n = len(values)
    if n == 0:
        return math.nan, math.nan
    return total / n, math.sqrt(squares / n)


# Midpoint offsets, in half lattice units, of the fuses that bound a common plaquette with a
# fuse or continue it: parallel neighbours one unit apart, perpendicular ones at a corner.
_CRACK_OFFSETS = [(dx, dy, dz) for dx in range(-2, 3) for dy in range(-2, 3) for dz in range(-2, 3)
                  if 0 < dx * dx + dy * dy + dz * dz <= 4]


def largest_crack(pairs, broken, geometry):
    """Size (in fuses) of the largest crack after each break. A crack is a connected set of
    broken fuses, two of them connected when they share a node or bound a common plaquette
    (parallel fuses one lattice unit apart: a crack across the current is a sheet of
    vertical fuses that share no node). Positions are periodic in x and y, as the lattice is."""
    period = 2 * geometry.Nx  # in half units
    parent, size, by_node, by_mid = {}, {}, {}, {}

    def root(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    def join(a, b):
        ra, rb = root(a), root(b)
        if ra == rb:
            return ra
        if size[ra] < size[rb]:
            ra, rb = rb, ra
        parent[rb] = ra
        size[ra] += size[rb]
        return ra

    out = np.zeros(len(broken), dtype=np.int64)
    best = 0
    for k, e in enumerate(broken):
        a, b = int(pairs[e, 0]), int(pairs[e, 1])
        (xa, xb), (ya, yb), (za, zb) = (np.asarray(c).tolist() for c in geometry.coordinates([a, b]))
        mid = []
        for ca, cb in ((xa, xb), (ya, yb)):
            d = cb - ca
            if 2 * abs(d) > geometry.Nx:  # the wrap link: the short way round
                d -= geometry.Nx if d > 0 else -geometry.Nx
            mid.append((2 * ca + d) % period)
        mid.append(za + zb)
        mid = tuple(mid)
        parent[k], size[k] = k, 1
        for node in (a, b):
            for other in by_node.get(node, ()):
                join(k, other)
            by_node.setdefault(node, []).append(k)
        for dx, dy, dz in _CRACK_OFFSETS:
            near = ((mid[0] + dx) % period, (mid[1] + dy) % period, mid[2] + dz)
            for other in by_mid.get(near, ()):
                join(k, other)
        by_mid.setdefault(mid, []).append(k)
        best = max(best, size[root(k)])
        out[k] = best
    return out


def _rises(V):
    """Indices, in the records after the opening zero record, of the rises (records above
    every earlier voltage), and the number of those records without a closing zero record."""
    V = np.asarray(V, dtype=float)[1:]
    if len(V) and V[-1] == 0.0:
        V = V[:-1]
    rises = []
    best = 0.0
    for k, v in enumerate(V):
        if v > best:
            rises.append(k)
            best = v
    return rises, len(V)


def avalanche_sizes(V):
    """Sizes of the runs of breaks between successive rises of the voltage envelope.

    Records are the curve's points after its opening zero record; a closing zero record
    is not a break. A rise is a record whose voltage exceeds every earlier one; each
    avalanche is that record and the breaks after it up to the next rise."""
    rises, n = _rises(V)
    rises.append(n)
    return np.diff(rises) if len(rises) > 1 else np.array([], dtype=np.int64)


class CurveRuns:
    """The runs of breaks of one curve (see avalanche_sizes), where each starts (its index
    in V) and, on a finished curve, which run begins the final avalanche: the run that holds
    the record of the strength's envelope point. Every break from there to the loss of
    conduction is one catastrophic event, whichever run is the largest. On an unfinished
    curve the last run is cut off by the end of the run and is dropped; final is None."""

    def __init__(self, V, I):
        V = np.asarray(V, dtype=float)
        I = np.asarray(I, dtype=float)
        rises, n = _rises(V)
        self.sizes = np.diff(rises + [n]).astype(np.int64) if rises else np.zeros(0, dtype=np.int64)
        self.starts = np.asarray(rises, dtype=np.int64) + 1
        self.finished = closed_by_zero_record(V, I)
        self.final = None  # index of the first run of the final avalanche
        if len(self.sizes) == 0:
            return
        if not self.finished:
            self.sizes, self.starts = self.sizes[:-1], self.starts[:-1]
            return
        peak = measure_curve(V, I).broken_at_peak
        self.final = max(int(np.searchsorted(self.starts, peak, side="right")) - 1, 0)

    def samples(self):
        """The runs before the final avalanche: the sample of the burst distribution."""
        return self.sizes if self.final is None else self.sizes[:self.final]

    def final_size(self):
        return None if self.final is None else int(self.sizes[self.final:].sum())

    def final_runs(self):
        """The runs the final avalanche is made of (empty on an unfinished curve)."""
        return self.sizes[:0] if self.final is None else self.sizes[self.final:]


def split_avalanches(V, I):
    """(sizes, final): the avalanches of one curve that are samples of the burst
    distribution, and the size of the final one (None on an unfinished curve); see
    CurveRuns."""
    runs = CurveRuns(V, I)
    return runs.samples(), runs.final_size()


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
