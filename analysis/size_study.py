"""The size study of one lattice (all but steps): strength and toughness per area, and
toughness per volume, by side L, duplicates of a network dropped; the strength's size
analysis, the per-size Weibull fits and the joint size-scaled fits. One study per type
among a set of folders, and the comparisons of types at each side. latplot size draws it;
the study's report runs latplot size over each weik and precr."""
import argparse

import numpy as np

from analysis import curve_table
from analysis import run_files
from analysis import size_distribution
from analysis import size_effect
from analysis import strength_stats as ss
from analysis import type_comparison
from analysis.figure_numbers import finished_rows

VERDICT_RULE = ("a law is named when Δχ² ≥ %g, its p ≥ %g, every size left out names it and %.0f %% of the"
                " bootstrap replicates over curves do" % (size_effect.DELTA_CHI2, size_effect.P_ACCEPT,
                                                          100 * size_effect.ROBUST_SHARE))


def group_name(type_):
    """A study's name among several of one weik and precr: its lines and legends start with it."""
    return "type %s" % type_


class SizeStudy:
    def __init__(self, folders, args=None, bootstrap=200, seed=1, name="", rows=None):
        """The rows of the folders (lattices must agree in all but steps unless --mixed), or
        the rows given."""
        if rows is None:
            rows = finished_rows(folders, "size", args, lattice=lambda lat: lat.without_steps)
        seen = set()
        self.name = name  # the lattice without steps, for legends: "" when there is one lattice
        self.by_steps, self.toughness_area, self.toughness_volume = {}, {}, {}
        self.lattices = set()
        self.lattice_list = []
        self.duplicates = 0
        for row in rows:
            if row.lattice.steps is None:
                raise ValueError("the lattice side of %s is not known" % row.source)
            if row.identity() in seen:  # catalogues of one network
                self.duplicates += 1
                continue
            seen.add(row.identity())
            self.lattices.add(row.lattice.values[1:])
            self.lattice_list.append(row.lattice)
            self.by_steps.setdefault(row.lattice.steps, []).append(row.strength_per_area())
            self.toughness_area.setdefault(row.lattice.steps, []).append(row.toughness_per_area())
            self.toughness_volume.setdefault(row.lattice.steps, []).append(row.toughness_per_volume())
        self.steps = sorted(self.by_steps)
        self.L = np.array([2.0 ** s for s in self.steps])
        self.summary = [curve_table.Summary(self.by_steps[s]) for s in self.steps]
        self.toughness = {"per area": [curve_table.Summary(self.toughness_area[s]) for s in self.steps],
                          "per volume": [curve_table.Summary(self.toughness_volume[s]) for s in self.steps]}
        self.analysis = size_effect.SizeAnalysis(self.L, [self.by_steps[s] for s in self.steps], bootstrap, seed)
        self.mean, self.se, self.usable = self.analysis.mean, self.analysis.se, self.analysis.usable
        self.fits, self.better, self.verdict = self.analysis.fits, self.analysis.better, self.analysis.verdict
        self.weibull = {}  # steps -> the per-size Weibull fit, where there is one
        for st in self.steps:
            x = [v for v in self.by_steps[st] if v > 0]
            if len(x) >= 3 and len(set(x)) >= 2:
                self.weibull[st] = ss.WeibullFit(x)
        try:
            self.joint = size_distribution.SizeScaledFits(self.L, [self.by_steps[st] for st in self.steps])
        except (ValueError, ArithmeticError):
            self.joint = None

    def verdict_words(self):
        an = self.analysis
        if self.fits is None:
            return "no verdict: fits need three sizes with two curves each"
        words = "verdict: %s (Δχ² = %.2g)" % (an.verdict, an.delta_chi2)
        if an.not_robust_because:
            words += ": " + an.not_robust_because
        return (self.name + ": " if self.name else "") + words


def size_groups(folders, args):
    """One SizeStudy per type among the folders (which must agree in weik and precr), each
    named "type h"; with --mixed, one study of all."""
    if getattr(args, "mixed", False):
        return [SizeStudy(folders, args, args.bootstrap, args.seed)]
    reading = argparse.Namespace(all=getattr(args, "all", False), mixed=True)
    rows = finished_rows(folders, "size", reading, lattice=lambda lat: lat.without_steps)
    groups, texts = {}, {}
    for row in rows:
        groups.setdefault(row.lattice.values[1:], []).append(row)
        if row.recorded_lattice is not None:
            texts[row.lattice.without_steps] = texts.get(row.lattice.without_steps, 0) + 1
    if len({key[1:] for key in groups}) > 1 and not getattr(args, "all", False):
        raise ValueError("the curves come from %d lattices:%s their strengths are not samples of one "
                         "distribution (types are drawn side by side, weik and precr must agree); --mixed joins "
                         "them" % (len(texts), "".join(" %s (%s);" % (k, run_files.plural(n, "curve", "curves"))
                                                       for k, n in sorted(texts.items()))))
    keys = sorted(groups, key=str)
    several = len(keys) > 1
    return [SizeStudy(folders, args, args.bootstrap, args.seed, group_name(key[0]) if several else "", groups[key])
            for key in keys]


def type_comparisons(studies, permutations=999):
    """The comparisons of every pair of lattices that differ only in type, over the sides
    both have (one family each, Holm over its sides)."""
    out = []
    for i, a in enumerate(studies):
        for b in studies[i + 1:]:
            ka, kb = next(iter(a.lattices)), next(iter(b.lattices))
            if len(a.lattices) != 1 or len(b.lattices) != 1 or ka[1:] != kb[1:]:
                continue
            common = sorted(set(a.steps) & set(b.steps))
            out.extend(type_comparison.compare_family(
                ka[0], kb[0], {2 ** s: (a.by_steps[s], b.by_steps[s]) for s in common}, permutations=permutations))
    return out
