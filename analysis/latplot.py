"""Pictures of a fracture study, drawn to PNG (headless).

  latplot.py curves CATALOGUE -o curves.png         IV curves, envelopes, strength points
  latplot.py damage EDGELIST BROKEN -o damage.png   where and when the fuses broke
                                                    [--nxy N] [--iv IV]
  latplot.py strength SOURCE... -o strength.png     strengths on Weibull and Gumbel paper
  latplot.py avalanches SOURCE... -o avalanches.png burst sizes and their power law
  latplot.py size FOLDER... -o size.png             strength per area against the side L

A SOURCE is a catalogue or a study folder (see curve_table.py). strength, avalanches and
size take the finished curves only and say on standard error how many they left out.
Every command prints the numbers it plots, so a picture can be checked by reading them.
"""
import argparse
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402
import numpy as np  # noqa: E402

import curve_table  # noqa: E402
import fracture_data as fd  # noqa: E402
import power_law  # noqa: E402
import run_files  # noqa: E402
import size_effect  # noqa: E402
import strength_stats as ss  # noqa: E402


def colour_keyed_twin(ax, colour_left, colour_right):
    """A second y-axis on ax; each axis, its ticks and its label take its curve's colour."""
    twin = ax.twinx()
    for axis, colour, side in ((ax, colour_left, "left"), (twin, colour_right, "right")):
        axis.tick_params(axis="y", colors=colour)
        axis.yaxis.label.set_color(colour)
        axis.spines[side].set_color(colour)
    twin.spines["left"].set_visible(False)
    return twin


def legend_above(ax, **kw):
    """A legend above the plotting area: it never covers a bar, a point or a curve."""
    kw.setdefault("ncol", 1)
    return ax.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), fontsize=8, frameon=False, **kw)


def plain_log_ticks(axis, at=None, locator=None):
    """Numbers as numbers on a log axis (0.5, not 5x10^-1), at the given places if any."""
    if at is not None:
        axis.set_ticks(at)
    else:
        axis.set_major_locator(locator or ticker.MaxNLocator(6))  # also within less than a decade
    axis.set_major_formatter(ticker.FuncFormatter(lambda v, _: "%g" % v))
    axis.set_minor_formatter(ticker.NullFormatter())


def finished_rows(sources, what, args, lattice=None):
    """The curves of the sources as ivcat chooses them (finished only, unless --all); what is
    left out, and a catalogue whose folders changed since, said on standard error."""
    reading = curve_table.Reading(all=getattr(args, "all", False), mixed=getattr(args, "mixed", False),
                                  program="latplot %s" % what, lattice=lattice)
    rows = curve_table.read_sources(sources, reading)
    if reading.all:
        return rows
    # A catalogue made by hand (or with --all) may hold unfinished curves.
    kept = [r for r in rows if r.status.finished()]
    if len(kept) < len(rows):
        kinds = {}
        for r in rows:
            if not r.status.finished():
                kind = "".join("N" if c.isdigit() else c for c in r.status.status)
                kinds[kind] = kinds.get(kind, 0) + 1
        print("latplot %s: %d of %d curves left out, not finished (%s)"
              % (what, len(rows) - len(kept), len(rows), ", ".join("%s: %d" % k for k in sorted(kinds.items()))),
              file=sys.stderr)
    return kept


def draw_curves(curves):
    fig, ax = plt.subplots(figsize=(8, 6))
    for name, V, I in curves:
        # Records are states one fuse apart, drawn as points: lines between them would hatch
        # the picture after the peak, where the current falls from record to record.
        dv, di = fd.drawn_records(V, I)
        (line,) = ax.plot(dv, di, ".", ms=1.5, alpha=0.35)
        # The envelope's closing point (current 0) only bounds its area: not drawn.
        ev, ei = fd.envelope(V, I)
        ax.plot(ev[:-1], ei[:-1], lw=1.2, color=line.get_color())
        m = fd.measure_curve(V, I)
        ax.plot([m.peak_voltage], [m.strength], "o", ms=4, color=line.get_color())
    ax.set_xlabel("voltage across the buses")
    ax.set_ylabel("total current")
    ax.set_title("%d current-voltage curves: records (points), envelopes (lines), strengths (dots)" % len(curves),
                 fontsize=10)
    fig.tight_layout()
    return fig


def plot_curves(args):
    run_files.refuse_special(args.catalogue)
    problem = run_files.check_catalogue(args.catalogue)
    if problem:
        print("latplot curves: %s" % problem, file=sys.stderr)
    curves = fd.read_catalogue(args.catalogue)
    fig = draw_curves(curves)
    for name, V, I in curves:
        m = fd.measure_curve(V, I)  # as ivtally takes it
        print("%s strength %.6g at voltage %.6g" % (name, m.strength, m.peak_voltage))
    fig.savefig(args.output, dpi=args.dpi)
    print("curves: %d, picture %s" % (len(curves), args.output))


class Damage:
    """What the damage picture shows of one network, as numbers."""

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


def draw_damage(d):
    g = d.geometry
    fig, axes = plt.subplots(2, 2, figsize=(12, 9))
    ax_layers, ax_where, ax_load, ax_cluster = axes.ravel()
    z = np.arange(g.Nz)
    ax_layers.barh(z, d.in_plane, height=0.4, label="in-plane, in layer z")
    ax_layers.barh(z[:-1] + 0.5, d.vertical, height=0.4, label="vertical, between z and z+1")
    ax_layers.set_ylabel("layer z (0: bottom bus, %d: top bus)" % (g.Nz - 1))
    ax_layers.set_xlabel("broken fuses")

    steps = np.arange(1, len(d.broken) + 1)
    ax_where.scatter(steps[~d.is_vertical], d.height[~d.is_vertical], s=4, label="in-plane")
    ax_where.scatter(steps[d.is_vertical], d.height[d.is_vertical], s=4, label="vertical")
    ax_where.set_xlabel("fuses broken")
    ax_where.set_ylabel("layer of the broken fuse")
    for ax in (ax_layers, ax_where):
        ax.axhline(g.interface, color="k", ls="--", lw=1, label="interface")
        ax.set_ylim(-0.5, g.Nz - 0.5)
        # Legends above the plotting area never cover a bar or a point.
        legend_above(ax, ncol=3)

    if d.voltage is not None and len(d.voltage):
        fraction = np.arange(1, len(d.voltage) + 1) / d.links
        cut = d.peak if d.peak else len(d.voltage)
        ax_load.plot(d.voltage[:cut], fraction[:cut], ".", ms=2, color="C2", label="up to the strength")
        ax_load.plot(d.voltage[cut:], fraction[cut:], ".", ms=2, color="C7", label="after it")
        if d.peak:
            ax_load.axvline(d.voltage[d.peak - 1], color="C3", ls=":", lw=1,
                            label="voltage at the strength (fuse %d)" % d.peak)
        legend_above(ax_load, ncol=3)
        ax_load.set_xlabel("applied voltage at the break")
        ax_load.set_ylabel("broken fraction of the fuses")
    else:
        ax_load.text(0.5, 0.5, "no IV file given (--iv)", ha="center", va="center", transform=ax_load.transAxes)
        ax_load.set_axis_off()

    ax_cluster.plot(steps, d.cluster, color="C0", lw=1.2)
    ax_cluster.set_yscale("log")
    ax_cluster.set_xlabel("fuses broken")
    ax_cluster.set_ylabel("largest crack (connected broken fuses)")
    if d.voltage is not None and len(d.voltage):
        twin = colour_keyed_twin(ax_cluster, "C0", "C3")
        twin.plot(steps[:len(d.voltage)], d.voltage, color="C3", lw=0.6)
        twin.set_ylabel("applied voltage at the break")
        if d.peak:
            ax_cluster.axvline(d.peak, color="k", ls=":", lw=1, label="strength (fuse %d)" % d.peak)
            legend_above(ax_cluster)
    fig.suptitle("%d of %d fuses broken, %dx%dx%d composite" % (len(d.broken), d.links, g.Nx, g.Nx, g.Nz))
    fig.tight_layout()
    return fig


def plot_damage(args):
    pairs, _ = fd.read_edgelist(args.edgelist)
    broken = fd.read_broken(args.broken)
    if len(broken) and (broken.min() < 0 or broken.max() >= len(pairs)):
        raise ValueError("%s names an edge that %s does not have" % (args.broken, args.edgelist))
    geometry = fd.Geometry.from_nxy(args.nxy) if args.nxy else fd.Geometry.from_edges(pairs)
    V = I = None
    if args.iv:
        V, I = fd.read_iv(args.iv)
    d = Damage(pairs, broken, geometry, V, I)
    fig = draw_damage(d)
    fig.savefig(args.output, dpi=args.dpi)
    for layer in range(geometry.Nz):
        print("layer %d in-plane %d" % (layer, d.in_plane[layer]))
    for layer in range(geometry.Nz - 1):
        print("layers %d-%d vertical %d" % (layer, layer + 1, d.vertical[layer]))
    if len(broken):
        print("largest crack %d fuses at the end" % d.cluster[-1])
    if d.peak:
        print("strength at fuse %d, largest crack then %d fuses" % (d.peak, d.cluster[d.peak - 1]))
    print("broken %d of %d, picture %s" % (len(broken), len(pairs), args.output))


class StrengthStatistics:
    """Both laws fitted to one sample, with their goodness of fit."""

    def __init__(self, x, replicates=999):
        self.x = np.sort(np.asarray(x, dtype=float))
        self.n = len(self.x)
        self.survival = ss.plotting_positions(self.n)
        self.weibull = ss.WeibullFit(self.x)
        self.gumbel = ss.GumbelFit(self.x)
        self.weibull_ad = float(self.weibull.law.anderson_darling())
        self.gumbel_ad = float(self.gumbel.law.anderson_darling())
        self.weibull_p = self.weibull.law.p_value(replicates)
        self.gumbel_p = self.gumbel.law.p_value(replicates)


def draw_strength(st, quantity):
    fig, (ax_w, ax_g) = plt.subplots(1, 2, figsize=(11, 6))
    y = np.log(-np.log(st.survival))
    w, g = st.weibull, st.gumbel
    ax_w.plot(np.log(st.x), y, "o", ms=4, color="C0", label="%d curves (median ranks)" % st.n)
    margin = 0.05 * (math.log(st.x[-1]) - math.log(st.x[0]))
    lx = np.linspace(math.log(st.x[0]) - margin, math.log(st.x[-1]) + margin, 50)
    ax_w.plot(lx, w.m * (lx - math.log(w.scale)), color="C1",
              label="Weibull MLE: m = %.3g [%.3g, %.3g]\nscale = %.4g [%.4g, %.4g]\n"
              "(95 %% profile likelihood); Anderson-Darling p = %.2g"
              % (w.m, *w.m_interval, w.scale, *w.scale_interval, st.weibull_p))
    ax_w.set_xlabel("ln(%s)" % quantity)
    ax_w.set_ylabel("ln(-ln S)   (S: survival probability)")

    ax_g.plot(st.x, y, "o", ms=4, color="C0", label="%d curves (median ranks)" % st.n)
    gx = np.linspace(st.x[0] - 0.05 * np.ptp(st.x), st.x[-1] + 0.05 * np.ptp(st.x), 50)
    ax_g.plot(gx, (gx - g.location) / g.scale, color="C2",
              label="Gumbel (minima) MLE: location = %.4g [%.4g, %.4g]\nscale = %.3g [%.3g, %.3g]\n"
              "(95 %% profile likelihood); Anderson-Darling p = %.2g"
              % (g.location, *g.location_interval, g.scale, *g.scale_interval, st.gumbel_p))
    ax_g.set_xlabel(quantity)
    ax_g.set_ylabel("ln(-ln S)")
    legend_above(ax_w, title="Weibull paper")
    legend_above(ax_g, title="Gumbel paper")
    fig.tight_layout()
    return fig


def strength_quantity(rows):
    """Strength per area when every curve's lattice is known, else the total current."""
    if rows and all(r.side() for r in rows):
        return [r.strength_per_area() for r in rows], "strength per area (current / L^2)"
    return [r.strength for r in rows], "strength (largest envelope current)"


def plot_strength(args):
    rows = finished_rows(args.sources, "strength", args)
    x, quantity = strength_quantity(rows)
    x = [v for v in x if v > 0]
    if len(x) < 3 or len(set(x)) < 2:
        raise ValueError("%d positive strengths: a fit needs at least three, two of them distinct" % len(x))
    st = StrengthStatistics(x, args.replicates)
    fig = draw_strength(st, quantity)
    fig.savefig(args.output, dpi=args.dpi)
    w, g = st.weibull, st.gumbel
    print("%s: n %d, mean %.6g" % (quantity, st.n, st.x.mean()))
    print("weibull modulus m %.6g [%.6g, %.6g] scale %.6g [%.6g, %.6g] (95 %% profile likelihood)"
          % (w.m, *w.m_interval, w.scale, *w.scale_interval))
    print("gumbel location %.6g [%.6g, %.6g] scale %.6g [%.6g, %.6g] (95 %% profile likelihood)"
          % (g.location, *g.location_interval, g.scale, *g.scale_interval))
    print("anderson-darling weibull A2 %.4g p %.3g, gumbel A2 %.4g p %.3g (%d parametric bootstrap replicates)"
          % (st.weibull_ad, st.weibull_p, st.gumbel_ad, st.gumbel_p, args.replicates))
    print("picture %s" % args.output)


class Avalanches:
    def __init__(self, curves, min_tail=10, bootstrap=100):
        self.sizes, self.finals = [], []
        for V, I in curves:
            sizes, final = fd.split_avalanches(V, I)
            self.sizes.extend(int(s) for s in sizes)
            if final is not None:
                self.finals.append(final)
        self.sizes = np.array(self.sizes, dtype=np.int64)
        self.fit = power_law.PowerLawFit(self.sizes, min_tail=min_tail, bootstrap=bootstrap)


def draw_avalanches(a):
    fit = a.fit
    fig, (ax_p, ax_ks) = plt.subplots(1, 2, figsize=(11, 5.5))
    edges = power_law.log_bins(a.sizes)
    centres, density, counts = power_law.binned_density(a.sizes, edges)
    keep = counts > 0
    ax_p.loglog(centres[keep], density[keep], "o", ms=5, color="C0",
                label="%d avalanches, logarithmic bins" % len(a.sizes))
    # The model averaged over the same bins, scaled by the share of sizes at or above smin.
    share = fit.n_tail / len(a.sizes)
    model = np.array([fit.pmf(np.arange(lo, hi)).sum() / (hi - lo) for lo, hi in zip(edges[:-1], edges[1:])])
    on = (edges[:-1] >= fit.smin) & keep
    ax_p.loglog(centres[on], share * model[on], "-", color="C1",
                label="MLE: τ = %.3f ± %.3f (bootstrap ± %.3f)\nfrom $s_{min}$ = %d (%d sizes)"
                % (fit.alpha, fit.alpha_error, fit.alpha_bootstrap_error, fit.smin, fit.n_tail))
    for k, s in enumerate(a.finals):
        ax_p.axvline(s, color="C3", lw=0.6, alpha=0.6,
                     label="final avalanches, left out (%d)" % len(a.finals) if k == 0 else None)
    ax_p.set_xlabel("avalanche size s (fuses broken at one load)")
    ax_p.set_ylabel("P(s)   (P(s) ~ $s^{-τ}$)")
    legend_above(ax_p)

    smins = np.array([c[0] for c in fit.candidates])
    alphas = np.array([c[1] for c in fit.candidates])
    ks = np.array([c[2] for c in fit.candidates])
    ax_ks.plot(smins, ks, "o-", ms=3, color="C0")
    ax_ks.axvline(fit.smin, color="k", ls=":", lw=1)
    ax_ks.set_xscale("log")
    plain_log_ticks(ax_ks.xaxis, smins if len(smins) <= 8 else None, ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
    ax_ks.set_xlabel("lower cut-off $s_{min}$")
    ax_ks.set_ylabel("Kolmogorov-Smirnov distance")
    twin = colour_keyed_twin(ax_ks, "C0", "C1")
    twin.plot(smins, alphas, "s-", ms=3, color="C1")
    twin.set_ylabel("exponent τ fitted above $s_{min}$")
    ax_ks.set_title("cut-off at the smallest distance (Clauset, Shalizi, Newman)\n", fontsize=10)
    fig.tight_layout()
    return fig


def plot_avalanches(args):
    rows = finished_rows(args.sources, "avalanches", args)
    a = Avalanches([(r.V, r.I) for r in rows], args.min_tail, args.bootstrap)
    fig = draw_avalanches(a)
    fig.savefig(args.output, dpi=args.dpi)
    fit = a.fit
    print("avalanches %d from %d curves, largest %d" % (len(a.sizes), len(rows), a.sizes.max()))
    if a.finals:
        print("final avalanches %d (left out): mean %.6g, smallest %d, largest %d"
              % (len(a.finals), np.mean(a.finals), min(a.finals), max(a.finals)))
    print("exponent %.6g +- %.3g (Fisher), +- %.3g (%d bootstrap samples); s_min %d +- %.3g, %d sizes above"
          % (fit.alpha, fit.alpha_error, fit.alpha_bootstrap_error, fit.bootstrap, fit.smin,
             fit.smin_bootstrap_error, fit.n_tail))
    print("picture %s" % args.output)


class SizeStudy:
    """Strength per area by side L over several folders, duplicates of a network dropped."""

    def __init__(self, folders, args=None):
        seen = set()
        self.by_steps = {}
        self.lattices = set()
        self.duplicates = 0
        # Sizes are compared: lattices must agree in all but steps.
        for row in finished_rows(folders, "size", args, lattice=lambda lat: lat.without_steps):
            if row.lattice.steps is None:
                raise ValueError("the lattice side of %s is not known" % row.source)
            if row.identity() in seen:  # catalogues of one network
                self.duplicates += 1
                continue
            seen.add(row.identity())
            self.lattices.add(row.lattice.values[1:])
            self.by_steps.setdefault(row.lattice.steps, []).append(row.strength_per_area())
        self.steps = sorted(self.by_steps)
        self.L = np.array([2.0 ** s for s in self.steps])
        self.summary = [curve_table.Summary(self.by_steps[s]) for s in self.steps]
        self.mean = np.array([s.mean for s in self.summary])
        self.se = np.array([s.standard_error for s in self.summary])
        self.fits, self.better = None, None
        usable = np.isfinite(self.se) & (self.se > 0)
        if np.count_nonzero(usable) >= 3:
            self.fits, self.better = size_effect.fit_sizes(self.L[usable], self.mean[usable], self.se[usable])
        self.usable = usable


def draw_size(study):
    fig, (ax, ax_r) = plt.subplots(1, 2, figsize=(11, 5.5), gridspec_kw={"width_ratios": [3, 2]})
    ax.errorbar(study.L, study.mean, yerr=np.where(np.isfinite(study.se), study.se, 0), fmt="o", color="k",
                capsize=3, label="mean ± standard error")
    grid = np.geomspace(study.L.min() * 0.9, study.L.max() * 1.1, 100)
    styles = {"power law": ("C0", "-", "o"), "log law": ("C1", "--", "s"),
              "power law with asymptote": ("C2", ":", "^")}
    if study.fits:
        for fit in study.fits:
            colour, ls, marker = styles[fit.form.name]
            params = ", ".join("%s = %.3g" % (p, v) for p, v in zip(fit.form.symbols, fit.values))
            ax.plot(grid, fit(grid), color=colour, ls=ls,
                    label="%s %s: %s, reduced χ² %.2g%s" % (fit.form.name, fit.form.tex, params, fit.reduced_chi2,
                                                             " (better)" if fit is study.better else ""))
            offset = {"o": 0.97, "s": 1.0, "^": 1.03}[marker]
            ax_r.plot(study.L[study.usable] * offset, fit.residuals, marker=marker, ls="none", color=colour,
                      label=fit.form.name)
        ax_r.axhline(0, color="k", lw=0.8)
        ax_r.axhspan(-1, 1, color="0.9", zorder=0)
        legend_above(ax_r, ncol=len(study.fits))
        lim = max(2.0, 1.15 * max(np.abs(f.residuals).max() for f in study.fits))
        ax_r.set_ylim(-lim, lim)
    else:
        ax_r.text(0.5, 0.5, "fits need three sizes\nwith two curves each", ha="center", va="center",
                  transform=ax_r.transAxes)
    for a in (ax, ax_r):
        a.set_xscale("log", base=2)
        a.set_xticks(study.L)
        a.set_xticklabels(["%d\nn=%d" % (L, s.n) for L, s in zip(study.L, study.summary)])
        a.minorticks_off()
        a.set_xlabel("side L (steps %d to %d; n: curves)" % (study.steps[0], study.steps[-1])
                     if len(study.steps) > 1 else "side L")
    ax.set_yscale("log")
    plain_log_ticks(ax.yaxis)
    ax.set_ylabel("strength per area (current / L²)")
    legend_above(ax)
    ax_r.set_ylabel("residual (standard errors)")
    fig.tight_layout()
    return fig


def plot_size(args):
    study = SizeStudy(args.folders, args)
    if len(study.lattices) > 1 and not args.mixed:
        raise ValueError("the folders hold different lattices (type, weik, precr): %s; --mixed joins them"
                         % sorted(study.lattices, key=str))
    if not study.steps:
        raise ValueError("no finished curve in %s" % " ".join(args.folders))
    fig = draw_size(study)
    fig.savefig(args.output, dpi=args.dpi)
    if study.duplicates:
        print("latplot size: %d duplicate networks left out" % study.duplicates, file=sys.stderr)
    for s, L, summary in zip(study.steps, study.L, study.summary):
        print("steps %d L %d: n %d, mean strength per area %.6g, standard error %.3g"
              % (s, L, summary.n, summary.mean, summary.standard_error))
    if study.fits:
        for fit in study.fits:
            print(fit.describe())
            print("  residuals (standard errors): %s" % " ".join("%.3g" % r for r in fit.residuals))
        print("better fit: %s" % study.better.form.name)
        if len(study.L) < size_effect.THREE_PARAMETER_SIZES:
            print("three-parameter form not fitted: %d sizes, it needs %d"
                  % (len(study.L), size_effect.THREE_PARAMETER_SIZES))
    else:
        print("no fits: they need three sizes with two finished curves each")
    print("picture %s" % args.output)


def main(argv=None):
    for stream in (sys.stdout, sys.stderr):  # paths that are not UTF-8 keep their bytes
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dpi", type=int, default=100)
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("curves")
    c.add_argument("catalogue")
    c.add_argument("-o", "--output", default="curves.png")
    c.set_defaults(run=plot_curves)
    d = sub.add_parser("damage")
    d.add_argument("edgelist")
    d.add_argument("broken")
    d.add_argument("--nxy", type=int, help="nodes per layer (default: derived from the edge list)")
    d.add_argument("--iv", help="the network's IV file: the load and the voltage against the damage")
    d.add_argument("-o", "--output", default="damage.png")
    d.set_defaults(run=plot_damage)
    s = sub.add_parser("strength")
    s.add_argument("sources", nargs="+", metavar="SOURCE")
    s.add_argument("--all", action="store_true", help="every curve as read, finished or not")
    s.add_argument("--mixed", action="store_true", help="curves of different lattices")
    s.add_argument("--replicates", type=int, default=999, help="bootstrap replicates of the AD p-values")
    s.add_argument("-o", "--output", default="strength.png")
    s.set_defaults(run=plot_strength)
    a = sub.add_parser("avalanches")
    a.add_argument("sources", nargs="+", metavar="SOURCE")
    a.add_argument("--all", action="store_true", help="every curve as read, finished or not")
    a.add_argument("--mixed", action="store_true", help="curves of different lattices")
    a.add_argument("--min-tail", type=int, default=10, help="fewest sizes above a candidate cut-off")
    a.add_argument("--bootstrap", type=int, default=100, help="bootstrap samples of the exponent")
    a.add_argument("-o", "--output", default="avalanches.png")
    a.set_defaults(run=plot_avalanches)
    z = sub.add_parser("size")
    z.add_argument("folders", nargs="+", metavar="FOLDER")
    z.add_argument("--mixed", action="store_true", help="join folders of different lattices (type, weik, precr)")
    z.add_argument("--all", action="store_true", help="every curve as read, finished or not")
    z.add_argument("-o", "--output", default="size.png")
    z.set_defaults(run=plot_size)
    args = p.parse_args(argv)
    try:
        args.run(args)
    except (OSError, ValueError, ArithmeticError, RuntimeError) as err:  # RuntimeError: a fit that did not converge
        print("latplot: %s" % err, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
