"""latplot strength: the strengths on Weibull and Gumbel paper, both laws' fits and their
goodness of fit; with --sizes, what the joint size-scaled fits say."""
import argparse
import math
import textwrap

import matplotlib.pyplot as plt
import numpy as np

from analysis import figure_style
from analysis import run_files
from analysis import size_distribution
from analysis.figure_axes import legend_above
from analysis.figure_numbers import DRAWING, finished_rows, lattice_json, lattices_of, plain
from analysis.size_distribution import interval_json
from analysis.strength_statistics import StrengthStatistics


def sizes_joint_fit(folders, args):
    """The joint size-scaled fits over the folders (one lattice but steps), or None."""
    reading = argparse.Namespace(all=getattr(args, "all", False), mixed=True)
    rows = finished_rows(folders, "strength", reading, lattice=lambda lat: lat.without_steps)
    if len({r.lattice.values[1:] for r in rows}) > 1:
        raise ValueError("--sizes: the folders hold different lattices (type, weik, precr)")
    by_steps = {}
    for r in rows:
        if r.lattice.steps is not None:
            by_steps.setdefault(r.lattice.steps, []).append(r.strength_per_area())
    steps = sorted(by_steps)
    try:
        return size_distribution.SizeScaledFits([2.0 ** s for s in steps], [by_steps[s] for s in steps])
    except (ValueError, ArithmeticError):
        return None


def strength_quantity(rows):
    """Strength per area when every curve's lattice is known, else the total current."""
    if rows and all(r.side() for r in rows):
        return [r.strength_per_area() for r in rows], "strength per area (current / L^2)"
    return [r.strength for r in rows], "strength (largest envelope current)"


def numbers(st, quantity, lattices=(), joint=None, replicates=999, picture=None):
    """st: a StrengthStatistics; joint: the SizeScaledFits of --sizes or None."""
    w, g, u = st.weibull, st.gumbel, st.unbiased
    title = figure_style.title("strength statistics", list(lattices) or [run_files.Lattice()], st.n)
    return plain({
        "lattice": lattice_json(lattices), "n": st.n, "quantity": quantity, "mean": float(st.x.mean()),
        "joint": joint.json() if joint is not None else None,
        "weibull": {"m": interval_json(w.m, w.m_interval), "scale": interval_json(w.scale, w.scale_interval),
                    "m_unbiased": interval_json(u.m, u.interval), "unbiasing_factor": u.factor,
                    "anderson_darling": st.weibull_ad, "p": st.weibull_p},
        "gumbel": {"location": interval_json(g.location, g.location_interval),
                   "scale": interval_json(g.scale, g.scale_interval),
                   "anderson_darling": st.gumbel_ad, "p": st.gumbel_p},
        "replicates": replicates, "picture": picture,
        DRAWING: {"x": st.x, "survival": st.survival, "title": title}})


def compute(args):
    rows = finished_rows(args.sources, "strength", args)
    x, quantity = strength_quantity(rows)
    x = [v for v in x if v > 0]
    if len(x) < 3 or len(set(x)) < 2:
        raise ValueError("%d positive strengths: a fit needs at least three, two of them distinct" % len(x))
    st = StrengthStatistics(x, args.replicates)
    joint = sizes_joint_fit(args.sizes, args) if args.sizes else None
    return numbers(st, quantity, lattices_of(rows), joint, args.replicates, args.output)


def _interval(e):
    return e["value"], e["low"], e["high"]


def draw(numbers):
    d, w, g = numbers[DRAWING], numbers["weibull"], numbers["gumbel"]
    x, n, quantity = np.asarray(d["x"], dtype=float), numbers["n"], numbers["quantity"]
    fig, (ax_w, ax_g) = plt.subplots(1, 2, figsize=(11, 6.3))
    y = np.log(-np.log(np.asarray(d["survival"], dtype=float)))
    m, scale = w["m"]["value"], w["scale"]["value"]
    ax_w.plot(np.log(x), y, "o", ms=4, color="C0", label="%d curves (median ranks)" % n)
    margin = 0.05 * (math.log(x[-1]) - math.log(x[0]))
    lx = np.linspace(math.log(x[0]) - margin, math.log(x[-1]) + margin, 50)
    ax_w.plot(lx, m * (lx - math.log(scale)), color="C1",
              label="Weibull MLE of this size alone: m = %.3g [%.3g, %.3g]\nscale = %.4g [%.4g, %.4g]\n"
              "(95 %% profile likelihood); Anderson-Darling p = %.2g\n"
              "unbiased m = %.3g [%.3g, %.3g] (n = %d, factor %.3f)"
              % (*_interval(w["m"]), *_interval(w["scale"]), w["p"], *_interval(w["m_unbiased"]), n,
                 w["unbiasing_factor"]))
    ax_w.set_xlabel("ln(%s)" % quantity)
    ax_w.set_ylabel("ln(-ln S)   (S: survival probability)")

    ax_g.plot(x, y, "o", ms=4, color="C0", label="%d curves (median ranks)" % n)
    gx = np.linspace(x[0] - 0.05 * np.ptp(x), x[-1] + 0.05 * np.ptp(x), 50)
    ax_g.plot(gx, (gx - g["location"]["value"]) / g["scale"]["value"], color="C2",
              label="Gumbel (minima) MLE: location = %.4g [%.4g, %.4g]\nscale = %.3g [%.3g, %.3g]\n"
              "(95 %% profile likelihood); Anderson-Darling p = %.2g"
              % (*_interval(g["location"]), *_interval(g["scale"]), g["p"]))
    ax_g.set_xlabel(quantity)
    ax_g.set_ylabel("ln(-ln S)")
    legend_above(ax_w, title="Weibull paper")
    legend_above(ax_g, title="Gumbel paper")
    figure_style.set_title(fig, d["title"])
    if numbers["joint"] is not None:
        # The caption: what the sizes say about the per-size laws drawn here.
        fig.text(0.5, 0.005, textwrap.fill(numbers["joint"]["words"], 150), ha="center", va="bottom", fontsize=8)
        fig.tight_layout(rect=(0, 0.05, 1, 1))
    else:
        fig.tight_layout()
    return fig


def text(numbers):
    w, g = numbers["weibull"], numbers["gumbel"]
    lines = ["%s: n %d, mean %.6g" % (numbers["quantity"], numbers["n"], numbers["mean"]),
             "weibull modulus m %.6g [%.6g, %.6g] scale %.6g [%.6g, %.6g] (95 %% profile likelihood)"
             % (*_interval(w["m"]), *_interval(w["scale"])),
             "weibull unbiased modulus m %.6g [%.6g, %.6g] (n %d: factor %.5f and exact 95 %% interval from"
             " simulated samples)" % (*_interval(w["m_unbiased"]), numbers["n"], w["unbiasing_factor"]),
             "gumbel location %.6g [%.6g, %.6g] scale %.6g [%.6g, %.6g] (95 %% profile likelihood)"
             % (*_interval(g["location"]), *_interval(g["scale"])),
             "anderson-darling weibull A2 %.4g p %.3g, gumbel A2 %.4g p %.3g (%d parametric bootstrap replicates)"
             % (w["anderson_darling"], w["p"], g["anderson_darling"], g["p"], numbers["replicates"])]
    if numbers["joint"] is not None:
        lines.append(numbers["joint"]["words"])
    return lines + ["picture %s" % numbers["picture"]]
