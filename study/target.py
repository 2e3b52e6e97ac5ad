"""Target precisions of a study: whether each is met, and how many seeds it needs now.

A lattice's `relative_se_percent`: the standard error of its mean strength at most that
share of the mean. A [[compare]]'s `half_width_percent`: the half-width of the raw 95 %
Welch interval of the difference of two lattices' mean strengths (a less b) at most that
share of b's mean. Strengths are read as the report reads them: the curves ivcat would
join (ivcat --selection), each one's strength the peak current of its envelope
(curve_table).

Targets are on precision only, never on significance: a study that stopped once its test
turned significant would make that test's p too small (looked at after every seed, a test
passes by chance sooner or later), while a stop on an interval's width does not depend on
where the interval lies. The estimate here sizes a sample so that an interval becomes
narrow enough; the analysis tools' number of networks that would resolve a stated
difference at 80 % power answers another question and is not used here.

needs(plan) says, for every target of the plan, how many seeds each of its lattices wants
now; run adds them and runs them (study/local.py), slurm writes them into the job arrays,
status tells whether each target is met. Only a plan with a target needs numpy and scipy.
"""
import math
import os

from study import plan as study_plan
from study import state as study_state

RELATIVE_SE = "relative standard error"
HALF_WIDTH = "half-width"


def _comparison():
    """analysis/type_comparison (scipy), imported when a compare target asks for it."""
    _tools()
    from analysis import type_comparison
    return type_comparison


def _tools():
    """curve_table (numpy) and scipy.stats, imported when a target asks for them."""
    try:
        from analysis import curve_table
        from scipy import stats
    except ImportError as e:
        raise study_plan.PlanError("a target precision needs numpy and scipy (%s): run with scripts/python's "
                                   "interpreter, or install them with scripts/deps" % e)
    return curve_table, stats


class Target:
    """One target: a lattice's relative standard error, or a comparison's half-width."""

    def __init__(self, kind, lattices, percent, name):
        self.kind = kind
        self.lattices = lattices    # one, or a and b of a comparison
        self.percent = percent
        self.name = name


def targets(plan):
    """The plan's targets: the lattices' in the plan's order, then the comparisons'."""
    out = [Target(RELATIVE_SE, [lat], lat.relative_se, lat.name) for lat in plan.lattices
           if lat.relative_se is not None]
    return out + [Target(HALF_WIDTH, [c.a, c.b], c.half_width, c.name) for c in plan.compares]


class Sample:
    """A lattice's finished curves as a target counts them, and the curves still to come."""

    def __init__(self, lattice, strengths, ended, pending):
        self.lattice = lattice
        self.n = len(strengths)
        self.mean = sum(strengths) / self.n if self.n else math.nan
        self.variance = (sum((x - self.mean) ** 2 for x in strengths) / (self.n - 1)) if self.n > 1 else math.nan
        self.pending = pending                      # networks listed that have not ended yet
        # The share of ended networks that gave a curve (a network stopped at niter gives none).
        self.share = self.n / ended if ended else 1.0
        self.per_seed = lattice.run["ranks"] * lattice.run["networks"]

    def expected(self, seeds):
        """Curves once `seeds` seeds in all have ended."""
        return self.n + self.share * (self.pending + (seeds - len(self.lattice.seeds)) * self.per_seed)


def read_sample(lattice):
    curve_table, _ = _tools()
    strengths = []
    if os.path.isdir(lattice.folder):
        try:
            rows = curve_table.folder_rows([lattice.folder], curve_table.Reading(program="study"), {}, [])
        except ValueError as e:
            raise study_plan.PlanError("%s: %s" % (lattice.folder, e))
        strengths = [r.strength for r in rows]
    r = lattice.run
    st = study_state.lattice_state(lattice.folder, lattice.seeds, r["ranks"], r["networks"],
                                   lattice.options["steps"], r["niter"])
    ended = sum(1 for s in st.streams for status in s.statuses if status.kind not in study_state.OPEN)
    return Sample(lattice, strengths, ended, max(0, st.wanted - ended))


def precision(kind, samples, counts):
    """The target's measure, a fraction of the mean: with counts the samples' own sizes
    what the curves give now, with larger counts what they would give, their mean and
    deviation staying as measured. Infinite while a sample has fewer than two curves."""
    if any(c < 2 for c in counts):
        return math.inf
    if kind == RELATIVE_SE:
        s = samples[0]
        return math.sqrt(s.variance / counts[0]) / s.mean
    a, b = samples
    return _comparison().welch_half_width(a.variance, counts[0], b.variance, counts[1])[0] / b.mean


def seeds_for(kind, samples, start, caps, goal):
    """The fewest seeds per lattice, from `start` and within `caps`, whose expected curves
    bring the measure to `goal` (a fraction), or the caps.

    The one estimator of the networks a precision needs. For a lattice alone it is the
    smallest N with s / (sqrt(N) * mean) <= goal, that is N >= (s / (goal * mean))^2, in
    whole seeds. For a comparison, seeds are added one at a time where they lower the
    interval's variance s_a^2/N_a + s_b^2/N_b most per network, until
    t_0.975(Welch's dof) * sqrt(s_a^2/N_a + s_b^2/N_b) <= goal * mean_b (about
    (z_0.975 * sqrt(s_a^2 + s_b^2) / (goal * mean_b))^2 networks each when the deviations
    are alike). Precision only: no power term, since the interval's width, not a test,
    is the target."""
    path, seeds = [list(start)], list(start)
    while True:
        best, gain = None, 0.0
        for i, s in enumerate(samples):
            if seeds[i] >= caps[i]:
                continue
            now, more = s.expected(seeds[i]), s.expected(seeds[i] + 1)
            if more <= now:
                continue  # networks that give no curve
            g = (s.variance / max(now, 1) - s.variance / more) / s.per_seed if s.variance > 0 else 1e-300
            if best is None or g > gain:
                best, gain = i, g
        if best is None:
            break
        seeds[best] += 1
        path.append(list(seeds))

    def reached(k):
        return precision(kind, samples, [s.expected(t) for s, t in zip(samples, path[k])]) <= goal

    if not reached(len(path) - 1):
        return path[-1]
    low, high = 0, len(path) - 1   # the measure falls along the path: the first step that reaches the goal
    while low < high:
        mid = (low + high) // 2
        if reached(mid):
            high = mid
        else:
            low = mid + 1
    return path[low]


class Need:
    """What one target says now.

    value: the measure in per cent (None while a lattice has fewer than two curves);
    met: value at most the target; curves: finished curves per lattice; seeds: the seeds
    per lattice it wants in all (at least those listed, at most max_seeds); capped: more
    than max_seeds would be needed; networks: networks per lattice it would need without
    a cap (None while not known)."""

    def __init__(self, target, value, curves, seeds, capped, networks):
        self.target = target
        self.value = value
        self.met = value is not None and value <= target.percent
        self.curves = curves
        self.seeds = seeds
        self.capped = capped
        self.networks = networks
        self.listed = [len(lat.seeds) for lat in target.lattices]  # when it was told

    def more(self):
        """{lattice: seeds to add}, for those that wanted more than they held."""
        return {lat: n - had for lat, n, had in zip(self.target.lattices, self.seeds, self.listed) if n > had}

    def word(self):
        if self.met:
            return "target met"
        return "target not met, max_seeds reached" if self.capped and not self.more() else "target not met"

    def text(self):
        t = self.target
        lats = t.lattices
        if t.kind == RELATIVE_SE:
            what = "%s: standard error of the mean strength" % t.name
            of = "the mean"
        else:
            what = "%s: half-width of the 95 %% Welch interval of the difference" % t.name
            of = "%s's mean" % lats[1].options["type"]
        curves = " and ".join(str(c) for c in self.curves)
        if self.value is None:
            line = "%s not known yet (%s curves), target %s %%" % (what, curves, _num(t.percent))
        else:
            line = "%s %s %% of %s over %s curves, target %s %%" % (what, _num(self.value), of, curves,
                                                                    _num(t.percent))
        line += ": " + self.word()
        if not self.met:
            if self.networks is not None:
                line += "; about %s networks in all would reach it" % " and ".join(str(n) for n in self.networks)
            more = self.more()
            if more:
                line += "; wants %s" % " and ".join(
                    "%d more seed%s of %s" % (n, "" if n == 1 else "s", lat.name) for lat, n in more.items())
            line += " (max_seeds %s: %s networks)" % (
                " and ".join(str(lat.max_seeds) for lat in lats),
                " and ".join(str(lat.max_seeds * _per_seed(lat)) for lat in lats))
        return line


def _num(x):
    return "%.3g" % x


def _per_seed(lattice):
    return lattice.run["ranks"] * lattice.run["networks"]


def need(target, samples):
    """How many seeds `target` wants now, from its lattices' samples ({lattice: Sample})."""
    lats = target.lattices
    s = [samples[lat] for lat in lats]
    listed = [len(lat.seeds) for lat in lats]
    caps = [max(lat.max_seeds, n) for lat, n in zip(lats, listed)]
    curves = [x.n for x in s]
    goal = target.percent / 100.0
    if any(x.n < 2 or not x.mean > 0 for x in s):
        # Nothing to estimate from: the listed networks first, then one more seed at a time.
        wanted = [n + (1 if x.n < 2 and x.pending == 0 else 0) for n, x in zip(listed, s)]
        capped = any(w > c for w, c in zip(wanted, caps))
        return Need(target, None, curves, [min(w, c) for w, c in zip(wanted, caps)], capped, None)
    value = 100.0 * precision(target.kind, s, curves)
    if value <= target.percent:
        return Need(target, value, curves, listed, False, None)
    wanted = seeds_for(target.kind, s, listed, caps, goal)
    capped = precision(target.kind, s, [x.expected(w) for x, w in zip(s, wanted)]) > goal
    unbounded = seeds_for(target.kind, s, listed, [study_plan.LIMITS["max_seeds"]] * len(s), goal)
    networks = [w * _per_seed(lat) for w, lat in zip(unbounded, lats)]
    return Need(target, value, curves, wanted, capped, networks)


def needs(plan):
    """A Need for every target of the plan, each lattice's curves read once."""
    found = targets(plan)
    samples = {}
    for t in found:
        for lat in t.lattices:
            if lat not in samples:
                samples[lat] = read_sample(lat)
    return [need(t, samples) for t in found]


def grow(plan, found):
    """Adds the seeds the needs want (the most any of a lattice's targets wants) and writes
    the markers; the caller holds the study lock exclusively. {lattice: seeds added}."""
    wanted = {}
    for n in found:
        for lat, seeds in zip(n.target.lattices, n.seeds):
            wanted[lat] = max(wanted.get(lat, 0), seeds)
    return study_plan.add_seeds(plan, wanted)


def word(lattice, found):
    """The word for a lattice's status line: its targets' (not met before met), or None."""
    words = [n.word() for n in found if lattice in n.target.lattices]
    if not words:
        return None
    return next((w for w in ("target not met", "target not met, max_seeds reached") if w in words), "target met")
