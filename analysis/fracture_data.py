"""Readers and derived quantities for latbreak's result files and ivcat catalogues.

Shared by the per-curve table, the plotting tool and the VTK exporter. The figures ivtally
takes from a curve (its envelope, strength, toughness and peak) are ivcat's
(joined_list.py): read from a catalogue's list, or asked of ivcat for other points, never
built again here. The rest is pure Python and numpy, so that the quantities the pictures
show can be checked without drawing them.
"""
import hashlib
import math

import numpy as np

from analysis import joined_list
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


def read_iv(path, lines=None):
    """(V, I) arrays of one IV file, zero records included, or of its first `lines` lines
    (those ivcat takes). A last line without its line end (a run cut off while writing it)
    is left out."""
    points = []
    with run_files.ResultLines(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2 or not line.endswith("\n") or (lines is not None and len(points) == lines):
                break
            points.append((float(fields[0]), float(fields[1])))
    arr = np.array(points, dtype=float).reshape(-1, 2)
    return arr[:, 0], arr[:, 1]


class _NotAsWritten(ValueError):
    """A data line latbreak would not write, though ivtally reads it."""


def _read_curves(path, lines):
    """[name, points] per curve of a catalogue; see read_catalogue."""
    curves = []
    with run_files.ResultLines(path) as f:
        for line in f:
            if line.startswith("#"):
                if lines is not None and len(curves) == len(lines):
                    break
                curves.append([line[1:].strip(), []])
                continue
            if not curves:
                continue
            points = curves[-1][1]
            if lines is not None and len(points) >= lines[len(curves) - 1]:
                continue
            fields = line.split()
            try:
                points.append((float(fields[0]), float(fields[1])))
            except (IndexError, ValueError):
                if lines is not None:
                    raise _NotAsWritten(line) from None
                break
    return curves


def read_catalogue(path, lines=None):
    """List of (name, V, I) per curve of a catalogue; the name is the text after '#'. lines,
    when given (from the figures of the catalogue's curves, which ivcat counts by ivtally's
    reading), is how many data lines each curve has; they are read as latbreak writes them
    (two numbers), and from a catalogue that writes them otherwise ivcat reads the points
    (--figures-of --points). Lines before the first '#' belong to no curve."""
    try:
        curves = _read_curves(path, lines)
    except _NotAsWritten:
        asked = joined_list.catalogue_figures(path, points=True)
        curves = [[c[0], a["points"]] for c, a in zip(_read_curves(path, [0] * len(asked)), asked)]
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


# The figures of curves by their points: those read with a list (remember) and those ivcat
# was asked for, so that a curve drawn after it is measured is asked once.
_FIGURES = {}


def _key(V, I, double):
    V = np.ascontiguousarray(V, dtype=float)
    I = np.ascontiguousarray(I, dtype=float)
    return (double, len(V), hashlib.sha1(V.tobytes() + b"/" + I.tobytes()).digest())


def remember(V, I, figures, double=False):
    """Takes figures (a dict as ivcat writes it) for the points (V, I)."""
    _FIGURES[_key(V, I, double)] = figures


def figures(curves, double=False):
    """The figures of (V, I) curves (see ivtally/joined_list.h): ivtally's, from the values in
    single precision as it stores them, or (double) from the values as written. Those not
    known are asked of ivcat together."""
    keys = [_key(V, I, double) for V, I in curves]
    ask = [k for k, key in enumerate(keys) if key not in _FIGURES]
    if ask:
        for k, f in zip(ask, joined_list.figures_of([curves[k] for k in ask], double)):
            _FIGURES[keys[k]] = f
    return [_FIGURES[key] for key in keys]


def with_figures(curves):
    """(V, I, figures) of (V, I) or (V, I, figures) curves, the missing figures asked together."""
    curves = [tuple(c) for c in curves]
    known = figures([c[:2] for c in curves if len(c) < 3 or c[2] is None])
    known.reverse()
    return [c[:2] + (c[2] if len(c) > 2 and c[2] is not None else known.pop(),) for c in curves]


def envelope_points(V, I, double=False):
    """Voltage envelope of a curve as (V, I, index) arrays, as ivtally builds it: points that
    exceed every earlier voltage, joined by the crossing where the curve rises past the last
    one again, closed at zero current. index is the record the point comes from (a crossing
    takes the record before it, the closing point the last rise)."""
    env = np.array(figures([(V, I)], double)[0]["envelope"], dtype=float).reshape(-1, 3)
    return env[:, 0], env[:, 1], env[:, 2].astype(np.int64)


def envelope(V, I, double=False):
    """(V, I) of the voltage envelope; see envelope_points."""
    ev, ei, _ = envelope_points(V, I, double)
    return ev, ei


def strength_point(V, I):
    """(voltage, current) of the largest current on the envelope."""
    m = measure_curve(V, I)
    return m.peak_voltage, m.strength


class CurveMeasures:
    """What ivtally takes from one curve, and where on the curve its strength lies."""

    def __init__(self, strength, toughness, peak_voltage, broken_at_peak):
        self.strength = strength
        self.toughness = toughness
        self.peak_voltage = peak_voltage
        self.broken_at_peak = broken_at_peak  # index of the peak's record: fuses broken by then

    @classmethod
    def of(cls, figures):
        return cls(figures["strength"], figures["toughness"], figures["peak_voltage"], figures["peak_index"])


def measure_curve(V, I):
    """Strength and toughness exactly as ivtally computes them (the values rounded to single
    precision, as its store holds them); the peak is the first envelope point of the largest
    current."""
    return CurveMeasures.of(figures([(V, I)])[0])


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


def avalanche_sizes(V):
    """Sizes of the runs of breaks between successive rises of the voltage envelope.

    Records are the curve's points after its opening zero record; a closing zero record
    is not a break. A rise is a record whose voltage exceeds every earlier one; each
    avalanche is that record and the breaks after it up to the next rise."""
    V = np.asarray(V, dtype=float)
    f = figures([(V, np.zeros(len(V)))])[0]
    return _runs(f, len(V))[0]


def _runs(f, records):
    """(sizes, starts) of the runs of a curve of `records` records with figures f: each run
    starts at a rise and ends before the next, the last at the closing zero record or the end."""
    starts = np.asarray([k for k in f["rises"] if k > 0], dtype=np.int64)  # the opening record is no break
    end = records - (1 if f["closed"] else 0)
    sizes = np.diff(np.append(starts, end)).astype(np.int64) if len(starts) else np.zeros(0, dtype=np.int64)
    return sizes, starts


class CurveRuns:
    """The runs of breaks of one curve (see avalanche_sizes), where each starts (its index
    in V) and, on a finished curve, which run begins the final avalanche: the run that holds
    the record of the strength's envelope point. Every break from there to the loss of
    conduction is one catastrophic event, whichever run is the largest. On an unfinished
    curve the last run is cut off by the end of the run and is dropped; final is None.
    figures: the curve's, when known (else asked of ivcat)."""

    def __init__(self, V, I, figures_=None):
        V = np.asarray(V, dtype=float)
        I = np.asarray(I, dtype=float)
        f = figures_ or figures([(V, I)])[0]
        self.sizes, self.starts = _runs(f, len(V))
        self.finished = f["closed"]
        self.final = None  # index of the first run of the final avalanche
        if len(self.sizes) == 0:
            return
        if not self.finished:
            self.sizes, self.starts = self.sizes[:-1], self.starts[:-1]
            return
        peak = f["peak_index"]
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
