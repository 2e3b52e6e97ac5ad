"""Pictures of a fracture study, drawn to PNG (headless).

  latplot.py curves SOURCE -o curves.png             IV curves, envelopes, strength points
  latplot.py damage EDGELIST BROKEN -o damage.png    where and when the fuses broke
                                                     [--nxy N] [--iv IV]
  latplot.py damage-ensemble FOLDER -o d.png         the damage of every finished network
  latplot.py strength SOURCE... -o strength.png      strengths on Weibull and Gumbel paper
                                                     [--sizes FOLDER...]
  latplot.py avalanches SOURCE... -o avalanches.png  burst sizes, their power law and its tests
  latplot.py size FOLDER... -o size.png              strength and toughness against the side L;
                                                     types side by side and compared

A SOURCE is a catalogue or a study folder (see curve_table.py). strength, avalanches and
size take the finished curves only and say on standard error how many they left out.
Every command prints the numbers it plots, so a picture can be checked by reading them;
every picture's title names the lattice (steps, type, weik, precr) and n, and the PNG keeps
the title in its metadata (key Title).

--json FILE (every command) writes the printed numbers as one JSON object; nan is null.
Every object has "command", "picture", "lattice" (steps, type, weik, precr: each the sorted
list of its distinct values, null where not known) and "n" (curves; 1 for damage). An
estimate with an interval is {"value", "low", "high"}. An exponent E is {value, s_min,
sizes_above, error_fisher, error_bootstrap_over_curves, s_min_bootstrap_over_curves,
bootstrap_replicates, p_indicative, gof_replicates, rejected, at_bound, flag}, flag one of
"rejected", "at bound", "not tested", "not rejected". Further keys by command:
  curves      curves: [{name, strength, peak_voltage}]
  damage      network, in_plane (per layer), vertical (per pair of layers), broken, links,
              largest_crack_at_end, broken_at_peak, largest_crack_at_peak
  damage-ensemble  networks, missing, steps, interface, share_before_peak, broken,
              broken_at_peak, largest_cluster_at_peak (each {mean, sd, values}),
              post_peak_profile: [{height, vertical, mean, sd, crossing_networks}]
  strength    quantity, mean, replicates,
              weibull: {m, scale, m_unbiased (intervals), unbiasing_factor, anderson_darling, p},
              gumbel: {location, scale (intervals), anderson_darling, p},
              joint (with --sizes; as size's joint, else null)
  avalanches  avalanches, largest, finals (sizes left out), largest_run_elsewhere,
              exponent_csn: E, exponent_fixed: E or null, fixed_s_min_rule ("stable", "given"),
              with_final: {exponent_csn: E, exponent_fixed: E, avalanches},
              alpha_bound: {high, reached_at, chosen_at_bound},
              exponent: {value, fisher_error, bootstrap_error (over single avalanches; replaced
              by exponent_csn.error_bootstrap_over_curves), bootstrap, error_fisher,
              error_bootstrap_over_curves, rejected, at_bound, flag},
              s_min: {value, bootstrap_error, sizes_above},
              goodness_of_fit: {ks, p, replicates, dropped, seed, rejected, reject_below_or_at,
              indicative},
              alternatives: [{name, R, p, verdict, parameters}] (R < 0 favours the alternative),
              scan: [{s_min, exponent, fisher_error, sizes_above, ks, at_bound}],
              windows: [{label, avalanches, s_min, sizes_above, exponent, fisher_error, at_bound}]
  size        groups: [one object per type, as below, with type, weik, precr]; with one type
              its keys are also at the top. comparisons: [{type_a, type_b, L, n_a, n_b, mean_a,
              mean_b, sd_a, sd_b, difference, difference_low, difference_high, welch_dof, p,
              holm_p, difference_per_cent_of_b, difference_per_cent_low, difference_per_cent_high,
              anderson_darling_ksample, anderson_darling_p, anderson_darling_holm_p,
              weibull_m_ratio, weibull_m_ratio_low, weibull_m_ratio_high, resolved, stronger,
              resolve_per_cent, networks_to_resolve, sentence}], comparison_sentences.
              Per type: sizes: [{steps, L, n, strength_per_area: {mean, standard_error,
              standard_error_spread}, weibull_m, toughness_per_area: {mean, standard_error},
              toughness_per_volume: {mean, standard_error}}],
              fits: [{name, formula, parameters: {P: {value, error}}, chi2, dof, reduced_chi2, p,
              residuals}], lower_chi2, verdict (robust), verdict_plain, not_robust_because,
              delta_chi2, criterion: {delta_chi2, p, robust_share},
              leave_one_out: [{L_left_out, delta_chi2, verdict}],
              bootstrap: {replicates, seed, verdict_shares},
              corrected: {verdict, forms: [{name, parent, delta_chi2_against_parent,
              correction_resolved}]} or null, smallest_left_out (the same keys without the
              smallest size, with L_left_out) or null,
              joint: {weibull, weibull_one_modulus, gumbel ({name, parameters, loglik, aic}),
              centre_ln_L, modulus_exponent, one_modulus_p, weakest_link_ruled_out,
              loglik_weibull_minus_gumbel, preferred, words, per_size: [{L, m, n}]} or null
"""
import argparse
import json
import math
import os
import re
import textwrap
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402
import numpy as np  # noqa: E402

from analysis import avalanche_stats
from analysis import curve_table
from analysis import damage_ensemble
from analysis import figure_style
from analysis import fracture_data as fd
from analysis import load_windows
from analysis import power_law
from analysis import run_files
from analysis import size_distribution
from analysis import size_effect
from analysis import strength_stats as ss
from analysis import type_comparison
from analysis import weibull_unbias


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


def lattices_of(rows):
    return [r.lattice for r in rows]


def lattice_json(lattices):
    """Each lattice field as the sorted list of its distinct values (null: not known)."""
    out = {}
    for k, field in enumerate(figure_style.FIELDS):
        values = {lat.key()[k] for lat in lattices}
        out[field] = sorted(values, key=lambda v: (v is None, "" if v is None else v))
    return out


def _plain(value):
    """JSON-safe: numpy scalars as numbers, nan and infinities as null."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, np.ndarray)):
        return [_plain(v) for v in value]
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value) if math.isfinite(value) else None
    if isinstance(value, np.bool_):
        return bool(value)
    return value


def write_json(args, numbers):
    if getattr(args, "json", None):
        with open(args.json, "w") as f:
            json.dump(_plain(dict(numbers, command=args.command)), f, indent=1, sort_keys=True)
            f.write("\n")


def interval_json(value, interval):
    return {"value": value, "low": interval[0], "high": interval[1]}


def draw_curves(curves, lattices=()):
    fig, ax = plt.subplots(figsize=(8, 6))
    palette, mappable = figure_style.curve_colours(len(curves))
    for (name, V, I), colour in zip(curves, palette):
        # Records are states one fuse apart, drawn as points: lines between them would hatch
        # the picture after the peak, where the current falls from record to record.
        dv, di = fd.drawn_records(V, I)
        ax.plot(dv, di, ".", ms=1.5, alpha=0.35, color=colour)
        # The envelope's closing point (current 0) only bounds its area: not drawn.
        ev, ei = fd.envelope(V, I)
        ax.plot(ev[:-1], ei[:-1], lw=1.2, color=colour)
        m = fd.measure_curve(V, I)
        ax.plot([m.peak_voltage], [m.strength], "o", ms=4, color=colour)
    if mappable is not None:
        bar = fig.colorbar(mappable, ax=ax, label="curve, in the catalogue's order")
        bar.locator = ticker.MaxNLocator(integer=True)
        bar.update_ticks()
    ax.set_xlabel("voltage across the buses")
    ax.set_ylabel("total current")
    ax.set_title("records (points), envelopes (lines), strengths (dots)", fontsize=9)
    figure_style.set_title(fig, figure_style.title("current-voltage curves", lattices or [run_files.Lattice()],
                                                   len(curves)))
    fig.tight_layout()
    return fig


def plot_curves(args):
    # A folder is read through its catalogue or its IV files; a catalogue is checked first.
    if not os.path.isdir(args.catalogue):
        run_files.refuse_special(args.catalogue)
        problem = run_files.check_catalogue(args.catalogue)
        if problem:
            print("latplot curves: %s" % problem, file=sys.stderr)
    # Every curve of the source, finished or not: the picture shows what the source holds.
    rows = curve_table.read_rows(args.catalogue)
    curves = [(r.source, r.V, r.I) for r in rows]
    fig = draw_curves(curves, lattices_of(rows))
    listed = []
    for name, V, I in curves:
        m = fd.measure_curve(V, I)  # as ivtally takes it
        print("%s strength %.6g at voltage %.6g" % (name, m.strength, m.peak_voltage))
        listed.append({"name": name, "strength": m.strength, "peak_voltage": m.peak_voltage})
    figure_style.save(fig, args.output, args.dpi)
    print("curves: %d, picture %s" % (len(curves), args.output))
    write_json(args, {"lattice": lattice_json(lattices_of(rows)), "n": len(curves), "curves": listed,
                      "picture": args.output})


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


def draw_damage(d, lattice=None, network="one network"):
    g = d.geometry
    has_load = d.voltage is not None and len(d.voltage) > 0
    # Without the IV file there is no load panel: three panels in a row, none left empty.
    if has_load:
        fig, axes = plt.subplots(2, 2, figsize=(12, 9))
        ax_layers, ax_where, ax_load, ax_cluster = axes.ravel()
    else:
        fig, (ax_layers, ax_where, ax_cluster) = plt.subplots(1, 3, figsize=(15, 5.5))
        ax_load = None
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

    if has_load:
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

    ax_cluster.plot(steps, d.cluster, color="C0", lw=1.2)
    ax_cluster.set_yscale("log")
    ax_cluster.set_xlabel("fuses broken")
    ax_cluster.set_ylabel("largest crack (connected broken fuses)")
    if has_load:
        twin = colour_keyed_twin(ax_cluster, "C0", "C3")
        twin.plot(steps[:len(d.voltage)], d.voltage, color="C3", lw=0.6)
        twin.set_ylabel("applied voltage at the break")
        if d.peak:
            ax_cluster.axvline(d.peak, color="k", ls=":", lw=1, label="strength (fuse %d)" % d.peak)
            legend_above(ax_cluster)
    lattice = lattice or run_files.Lattice({"steps": g.steps})
    figure_style.set_title(fig, "damage of %s: %d of %d fuses broken, %dx%dx%d composite — %s; n = 1 network"
                           % (network, len(d.broken), d.links, g.Nx, g.Nx, g.Nz, figure_style.lattice_words([lattice])))
    fig.tight_layout()
    return fig


def damage_lattice(edgelist, geometry):
    """(lattice, network words) from the run record beside the edge list, when there is one."""
    m = re.search(r"seed(\d+)_(\d+)(?:\.gz|\.xz)?$", os.path.basename(edgelist))
    if not m:
        return run_files.Lattice({"steps": geometry.steps}), "one network"
    seed, network = int(m.group(1)), int(m.group(2))
    try:
        record = run_files.read_record(os.path.join(os.path.dirname(edgelist) or ".", run_files.record_name(seed)))
    except (OSError, run_files.RecordError):
        record = None
    lattice = record.lattice if record is not None else run_files.Lattice({"steps": geometry.steps})
    return lattice, "network %d of seed %d" % (network, seed)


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
    lattice, network = damage_lattice(args.edgelist, geometry)
    fig = draw_damage(d, lattice, network)
    figure_style.save(fig, args.output, args.dpi)
    for layer in range(geometry.Nz):
        print("layer %d in-plane %d" % (layer, d.in_plane[layer]))
    for layer in range(geometry.Nz - 1):
        print("layers %d-%d vertical %d" % (layer, layer + 1, d.vertical[layer]))
    if len(broken):
        print("largest crack %d fuses at the end" % d.cluster[-1])
    if d.peak:
        print("strength at fuse %d, largest crack then %d fuses" % (d.peak, d.cluster[d.peak - 1]))
    print("broken %d of %d, picture %s" % (len(broken), len(pairs), args.output))
    write_json(args, {"lattice": lattice_json([lattice]), "n": 1, "network": network,
                      "in_plane": d.in_plane.tolist(), "vertical": d.vertical.tolist(),
                      "broken": len(broken), "links": len(pairs),
                      "largest_crack_at_end": int(d.cluster[-1]) if len(broken) else None,
                      "broken_at_peak": d.peak,
                      "largest_crack_at_peak": int(d.cluster[d.peak - 1]) if d.peak else None,
                      "picture": args.output})


def _network_histogram(ax, values, colour, xlabel):
    values = np.asarray(values, dtype=float)
    ax.hist(values, bins=min(20, max(5, len(values) // 3)), color=colour)
    ax.axvline(values.mean(), color="k", ls=":", lw=1, label="mean %.3g" % values.mean())
    ax.set_xlabel(xlabel)
    ax.set_ylabel("networks")
    legend_above(ax)


def draw_damage_ensemble(e, lattices=()):
    js = e.json()
    fig, (ax_s, ax_p, ax_c) = plt.subplots(1, 3, figsize=(15, 5.5))
    _network_histogram(ax_s, js["share_before_peak"]["values"], "C0", "share of the breaks before the strength")
    h = e.heights
    vertical = (np.round(2 * h) % 2) == 1
    ax_p.barh(h[~vertical], e.profile_mean[~vertical], height=0.4, xerr=np.nan_to_num(e.profile_sd[~vertical]),
              color="C0", label="in-plane, in layer z")
    ax_p.barh(h[vertical], e.profile_mean[vertical], height=0.4, xerr=np.nan_to_num(e.profile_sd[vertical]),
              color="C1", label="vertical, between z and z+1")
    ax_p.axhline(e.geometry.interface, color="k", ls="--", lw=1, label="interface")
    ax_p.set_ylabel("layer z")
    ax_p.set_xlabel("broken fuses after the strength, per network (mean ± sd)\n"
                    "right: networks whose post-peak damage is largest at that height")
    ax_p.set_ylim(-0.5, e.geometry.Nz - 0.5)
    right = float(np.max(e.profile_mean + np.nan_to_num(e.profile_sd))) * 1.25 or 1.0
    ax_p.set_xlim(0, right)
    for height, count in zip(h, e.crossing_counts):
        if count:
            ax_p.text(right * 0.98, height, "%d" % count, ha="right", va="center", fontsize=8)
    legend_above(ax_p, ncol=3)
    _network_histogram(ax_c, js["largest_cluster_at_peak"]["values"], "C2",
                       "largest crack at the strength (connected broken fuses)")
    figure_style.set_title(fig, figure_style.title("damage over the ensemble", lattices or [run_files.Lattice()],
                                                   len(e.networks), unit="networks"))
    fig.tight_layout()
    return fig


def plot_damage_ensemble(args):
    rows = finished_rows([args.folder], "damage-ensemble", args)
    networks, missing = [], 0
    for r in rows:
        if r.seed_digits is None:
            missing += 1
            continue
        try:
            networks.append(damage_ensemble.read_network(args.folder, r.seed_digits, str(r.network)))
        except (OSError, ValueError):
            missing += 1
    if missing:
        print("latplot damage-ensemble: %d finished networks left out, their edge or broken list missing or"
              " unreadable" % missing, file=sys.stderr)
    e = damage_ensemble.EnsembleDamage(networks, missing)
    fig = draw_damage_ensemble(e, lattices_of(rows))
    figure_style.save(fig, args.output, args.dpi)
    js = e.json()
    print("networks %d: share of breaks before the strength %.4g +- %.3g (sd); largest crack at the strength"
          " %.4g +- %.3g fuses" % (len(networks), js["share_before_peak"]["mean"], js["share_before_peak"]["sd"],
                                   js["largest_cluster_at_peak"]["mean"], js["largest_cluster_at_peak"]["sd"]))
    for row in js["post_peak_profile"]:
        print("height %g (%s): %.4g +- %.3g broken after the strength; largest there in %d networks"
              % (row["height"], "vertical" if row["vertical"] else "in-plane", row["mean"], row["sd"],
                 row["crossing_networks"]))
    print("picture %s" % args.output)
    write_json(args, dict(js, lattice=lattice_json(lattices_of(rows)), n=len(networks), picture=args.output))


class StrengthStatistics:
    """Both laws fitted to one sample, with their goodness of fit, and the unbiased modulus."""

    def __init__(self, x, replicates=999):
        self.x = np.sort(np.asarray(x, dtype=float))
        self.n = len(self.x)
        self.survival = ss.plotting_positions(self.n)
        self.weibull = ss.WeibullFit(self.x)
        self.gumbel = ss.GumbelFit(self.x)
        self.unbiased = weibull_unbias.UnbiasedModulus(self.weibull.m, self.n)
        self.weibull_ad = float(self.weibull.law.anderson_darling())
        self.gumbel_ad = float(self.gumbel.law.anderson_darling())
        self.weibull_p = self.weibull.law.p_value(replicates)
        self.gumbel_p = self.gumbel.law.p_value(replicates)


def draw_strength(st, quantity, lattices=(), joint=None):
    fig, (ax_w, ax_g) = plt.subplots(1, 2, figsize=(11, 6.3))
    y = np.log(-np.log(st.survival))
    w, g, u = st.weibull, st.gumbel, st.unbiased
    ax_w.plot(np.log(st.x), y, "o", ms=4, color="C0", label="%d curves (median ranks)" % st.n)
    margin = 0.05 * (math.log(st.x[-1]) - math.log(st.x[0]))
    lx = np.linspace(math.log(st.x[0]) - margin, math.log(st.x[-1]) + margin, 50)
    ax_w.plot(lx, w.m * (lx - math.log(w.scale)), color="C1",
              label="Weibull MLE of this size alone: m = %.3g [%.3g, %.3g]\nscale = %.4g [%.4g, %.4g]\n"
              "(95 %% profile likelihood); Anderson-Darling p = %.2g\n"
              "unbiased m = %.3g [%.3g, %.3g] (n = %d, factor %.3f)"
              % (w.m, *w.m_interval, w.scale, *w.scale_interval, st.weibull_p, u.m, *u.interval, st.n, u.factor))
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
    figure_style.set_title(fig, figure_style.title("strength statistics", lattices or [run_files.Lattice()], st.n))
    if joint is not None:
        # The caption: what the sizes say about the per-size laws drawn here.
        fig.text(0.5, 0.005, textwrap.fill(joint.words(), 150), ha="center", va="bottom", fontsize=8)
        fig.tight_layout(rect=(0, 0.05, 1, 1))
    else:
        fig.tight_layout()
    return fig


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


def plot_strength(args):
    rows = finished_rows(args.sources, "strength", args)
    x, quantity = strength_quantity(rows)
    x = [v for v in x if v > 0]
    if len(x) < 3 or len(set(x)) < 2:
        raise ValueError("%d positive strengths: a fit needs at least three, two of them distinct" % len(x))
    st = StrengthStatistics(x, args.replicates)
    joint = sizes_joint_fit(args.sizes, args) if args.sizes else None
    fig = draw_strength(st, quantity, lattices_of(rows), joint)
    figure_style.save(fig, args.output, args.dpi)
    w, g, u = st.weibull, st.gumbel, st.unbiased
    print("%s: n %d, mean %.6g" % (quantity, st.n, st.x.mean()))
    print("weibull modulus m %.6g [%.6g, %.6g] scale %.6g [%.6g, %.6g] (95 %% profile likelihood)"
          % (w.m, *w.m_interval, w.scale, *w.scale_interval))
    print("weibull unbiased modulus m %.6g [%.6g, %.6g] (n %d: factor %.5f and exact 95 %% interval from"
          " simulated samples)" % (u.m, *u.interval, st.n, u.factor))
    print("gumbel location %.6g [%.6g, %.6g] scale %.6g [%.6g, %.6g] (95 %% profile likelihood)"
          % (g.location, *g.location_interval, g.scale, *g.scale_interval))
    print("anderson-darling weibull A2 %.4g p %.3g, gumbel A2 %.4g p %.3g (%d parametric bootstrap replicates)"
          % (st.weibull_ad, st.weibull_p, st.gumbel_ad, st.gumbel_p, args.replicates))
    if joint is not None:
        print(joint.words())
    print("picture %s" % args.output)
    write_json(args, {
        "lattice": lattice_json(lattices_of(rows)), "n": st.n, "quantity": quantity, "mean": float(st.x.mean()),
        "joint": joint.json() if joint is not None else None,
        "weibull": {"m": interval_json(w.m, w.m_interval), "scale": interval_json(w.scale, w.scale_interval),
                    "m_unbiased": interval_json(u.m, u.interval), "unbiasing_factor": u.factor,
                    "anderson_darling": st.weibull_ad, "p": st.weibull_p},
        "gumbel": {"location": interval_json(g.location, g.location_interval),
                   "scale": interval_json(g.scale, g.scale_interval),
                   "anderson_darling": st.gumbel_ad, "p": st.gumbel_p},
        "replicates": args.replicates, "picture": args.output})


class Avalanches:
    """The ensemble's avalanche statistics (avalanche_stats) with what the picture adds."""

    def __init__(self, curves, min_tail=10, bootstrap=100, gof_replicates=power_law.GOF_REPLICATES, seed=1,
                 fixed_smin=None):
        self.stats = avalanche_stats.Avalanches(curves, min_tail, bootstrap, gof_replicates, seed, fixed_smin)
        st = self.stats
        self.curves, self.sizes, self.finals = st.curves, st.sizes, st.finals
        self.fit, self.gof, self.comparisons, self.windows = st.fit, st.gof, st.comparisons, st.windows
        self.csn, self.fixed = st.without_final.csn, st.without_final.fixed
        self.tail_excess = self._tail_excess()

    def _tail_excess(self):
        """Observed over fitted probability in the last three occupied logarithmic bins."""
        edges = power_law.log_bins(self.sizes)
        _, density, counts = power_law.binned_density(self.sizes, edges)
        share = self.fit.n_tail / len(self.sizes)
        model = share * _binned_model(lambda k: np.log(self.fit.pmf(k)), edges, self.fit.smin)
        on = np.flatnonzero((counts > 0) & np.isfinite(model))[-3:]
        return float(np.sum(density[on]) / np.sum(model[on])) if len(on) else math.nan

    def rejected(self):
        return self.csn.rejected()

    def gof_words(self, e=None):
        e = e or self.csn
        if e.gof_replicates == 0:
            return "goodness of fit not computed"
        return "KS p = %.2g, indicative (%d replicates): %s" % (
            e.p, e.gof_replicates, "power law rejected" if e.rejected() else "power law not rejected")


def exponent_words(e):
    """τ ± its error over curves, the Fisher error and the cut-off; "AT THE BOUND" where the
    exponent is the fit's upper end."""
    return "τ = %.3f ± %.3f over curves (Fisher ± %.3f), $s_{min}$ = %d (%d sizes)%s" % (
        e.alpha, e.bootstrap_over_curves, e.fisher_error, e.smin, e.n_tail, ", AT THE BOUND" if e.at_bound else "")


def lognormal_limit(law):
    """A lognormal of huge sigma (and mu far below the data) follows, over the data, the
    integrated continuous power law: the limit of the discretised lognormal."""
    return ": at its limit, the integrated continuous power law" if law.sigma > 20 else ""


def _binned_model(log_pmf, edges, lo):
    """A law's probability averaged over each bin from lo on (nan below)."""
    out = np.full(len(edges) - 1, math.nan)
    for j, (a, b) in enumerate(zip(edges[:-1], edges[1:])):
        if a >= lo:
            out[j] = np.exp(log_pmf(np.arange(a, b))).sum() / (b - a)
    return out


# In order of preference: lower left, lower middle, upper right, lower right, upper middle, upper left.
INSET_PLACES = ([0.06, 0.08, 0.34, 0.28], [0.33, 0.08, 0.34, 0.28], [0.6, 0.62, 0.34, 0.28],
                [0.6, 0.08, 0.34, 0.28], [0.33, 0.62, 0.34, 0.28], [0.06, 0.62, 0.34, 0.28])


def along(x, y, per_segment=20):
    """Points along a polyline drawn on log axes (x, y > 0): what a line covers, not only its ends."""
    x, y = np.log(np.asarray(x, dtype=float)), np.log(np.asarray(y, dtype=float))
    if len(x) < 2:
        return np.exp(x), np.exp(y)
    t = np.linspace(0.0, 1.0, per_segment, endpoint=False)
    xs = np.concatenate([x[:-1, None] + t * np.diff(x)[:, None], x[-1:, None]], axis=None)
    ys = np.concatenate([y[:-1, None] + t * np.diff(y)[:, None], y[-1:, None]], axis=None)
    return np.exp(xs), np.exp(ys)


def free_place(ax, xs, ys, vlines=(), places=INSET_PLACES, pad=0.04):
    """The first of places (axes fractions: left, bottom, width, height) that holds fewest of
    the points (xs, ys) and vertical lines at vlines, in data units: an inset there covers
    no data where any place can."""
    ax.autoscale_view()
    pts = ax.transAxes.inverted().transform(ax.transData.transform(np.column_stack([xs, ys])))
    lines = ax.transAxes.inverted().transform(ax.transData.transform(
        np.column_stack([np.asarray(vlines, dtype=float), np.ones(len(vlines))])))[:, 0] if len(vlines) else []
    best, fewest = places[0], None
    for place in places:
        x0, y0, w, h = place
        inside = np.count_nonzero((pts[:, 0] > x0 - pad) & (pts[:, 0] < x0 + w + pad)
                                  & (pts[:, 1] > y0 - pad) & (pts[:, 1] < y0 + h + pad))
        inside += sum(1 for x in lines if x0 - pad < x < x0 + w + pad)
        if fewest is None or inside < fewest:
            best, fewest = place, inside
    return best


def draw_avalanches(a, lattices=()):
    fit = a.fit
    fig, (ax_p, ax_ks, ax_w) = plt.subplots(1, 3, figsize=(16, 6), gridspec_kw={"width_ratios": [5, 4, 3]})
    edges = power_law.log_bins(a.sizes)
    centres, density, counts = power_law.binned_density(a.sizes, edges)
    keep = counts > 0
    ax_p.loglog(centres[keep], density[keep], "o", ms=5, color="C0",
                label="%d avalanches before the final ones, logarithmic bins" % len(a.sizes))
    drawn_x, drawn_y = [centres[keep]], [density[keep]]
    # The laws averaged over the same bins, scaled by the share of sizes at or above smin.
    for e, colour, ls, name in ((a.csn, "C1", "-", "power law MLE (CSN)"), (a.fixed, "C5", "-", "power law MLE (fixed)")):
        if e is None:
            continue
        share = e.n_tail / len(a.sizes)
        on = (edges[:-1] >= e.smin) & keep
        law = lambda k, e=e: -e.alpha * np.log(k) - math.log(power_law.special.zeta(e.alpha, e.smin))  # noqa: E731
        model = share * _binned_model(law, edges, e.smin)
        ax_p.loglog(centres[on], model[on], "--" if e.rejected() else ls, color=colour, lw=1.2,
                    label="%s%s: %s\n%s" % ("REJECTED " if e.rejected() else "", name, exponent_words(e),
                                             a.gof_words(e)))
        lx, ly = along(centres[on], model[on])
        drawn_x.append(lx)
        drawn_y.append(ly)
    share = fit.n_tail / len(a.sizes)
    on = (edges[:-1] >= fit.smin) & keep
    for c, colour, ls in zip(a.comparisons, ("C2", "C4"), (":", "-.")):
        law = c.alternative
        words = ("τ = %.3g, λ = %.3g" % (law.alpha, law.lam) if c.name == "exponential cutoff"
                 else "μ = %.3g, σ = %.3g%s" % (law.mu, law.sigma, lognormal_limit(law)))
        ax_p.loglog(centres[on], share * _binned_model(law.log_pmf, edges, fit.smin)[on], ls, color=colour, lw=1,
                    label="%s (%s): R = %.3g, p = %.2g, %s" % (c.name, words, c.R if abs(c.R) > 1e-6 else 0.0, c.p,
                                                               c.verdict()))
    if a.tail_excess > 2.0:
        # Said where it shows: the largest sizes lie above the fitted line.
        ax_p.plot([], [], " ", label="largest sizes %.1f× above the line: τ falls as the load rises (right panel)"
                  % a.tail_excess)
    for k, s in enumerate(a.finals):
        ax_p.axvline(s, color="C3", lw=0.6, alpha=0.6,
                     label="final avalanches (strength to loss of conduction), left out (%d)" % len(a.finals)
                     if k == 0 else None)
    ax_p.set_xlabel("avalanche size s (fuses broken at one load)")
    ax_p.set_ylabel("P(s)   (P(s) ~ $s^{-τ}$)")
    legend_above(ax_p)

    scan = fit.scan_table()
    smins = np.array([r[0] for r in scan])
    alphas = np.array([r[1] for r in scan])
    errors = np.array([r[2] for r in scan])
    ks = np.array([r[4] for r in scan])
    # Inset: tau against the cut-off, where the steep small-s regime pulls it; placed where
    # it covers no bin, no fitted line and no final avalanche.
    for c in a.comparisons:
        lx, ly = along(centres[on], share * _binned_model(c.alternative.log_pmf, edges, fit.smin)[on])
        drawn_x.append(lx)
        drawn_y.append(ly)
    xs, ys = np.concatenate(drawn_x), np.concatenate(drawn_y)
    finite = np.isfinite(ys) & (ys > 0)
    place = free_place(ax_p, xs[finite], ys[finite], a.finals)
    inset = ax_p.inset_axes(place)
    inset.errorbar(smins, alphas, yerr=errors, fmt="s", ms=2, lw=0.8, color="C1")
    inset.axvline(fit.smin, color="k", ls=":", lw=0.8)
    if a.fixed is not None:
        inset.axvline(a.fixed.smin, color="C5", ls="--", lw=0.8)
    inset.set_xscale("log")
    plain_log_ticks(inset.xaxis, locator=ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
    inset.set_xlabel("$s_{min}$", fontsize=7, labelpad=1)
    inset.set_ylabel("τ", fontsize=7, labelpad=1)
    inset.tick_params(labelsize=6)

    ax_ks.plot(smins, ks, "o-", ms=3, color="C0")
    ax_ks.axvline(fit.smin, color="k", ls=":", lw=1, label="CSN cut-off %d" % fit.smin)
    if a.fixed is not None:
        ax_ks.axvline(a.fixed.smin, color="C5", ls="--", lw=1, label="fixed cut-off %d (%s)" % (
            a.fixed.smin, "given" if a.stats.without_final.fixed_rule == "given"
            else "τ stable within its error up to %d sizes left" % avalanche_stats.FIXED_TOP_TAIL))
    ax_ks.set_xscale("log")
    plain_log_ticks(ax_ks.xaxis, smins if len(smins) <= 8 else None, ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
    ax_ks.set_xlabel("lower cut-off $s_{min}$")
    ax_ks.set_ylabel("Kolmogorov-Smirnov distance")
    twin = colour_keyed_twin(ax_ks, "C0", "C1")
    twin.plot(smins, alphas, "s-", ms=3, color="C1")
    twin.fill_between(smins, alphas - errors, alphas + errors, color="C1", alpha=0.2, lw=0)
    twin.set_ylabel("exponent τ fitted above $s_{min}$ (band: Fisher error)")
    legend_above(ax_ks, title="cut-off at the smallest distance (Clauset, Shalizi, Newman)")

    labels = [w.label for w in a.windows]
    x = np.arange(len(labels))
    taus = np.array([w.alpha for w in a.windows])
    errs = np.array([w.alpha_error for w in a.windows])
    ax_w.axhline(fit.alpha, color="C1", lw=1, ls="--" if a.rejected() else "-",
                 label="all loads: τ = %.3f" % fit.alpha)
    ax_w.errorbar(x, taus, yerr=np.where(np.isfinite(errs), errs, 0), fmt="o", color="C0", capsize=3,
                  label="effective τ in the window\n(each from its own $s_{min}$; Fisher error)")
    ax_w.set_xticks(x)
    ax_w.set_xticklabels(["%s\nn=%d\n$s_{min}$=%s" % (lab.replace("V/V_peak ", "").replace(load_windows.AFTER,
                                                                                        "after the\npeak: the\nfinal's runs"),
                                                     w.n, w.smin if w.smin is not None else "–")
                          for lab, w in zip(labels, a.windows)], fontsize=8)
    ax_w.set_xlim(-0.5, len(labels) - 0.5)
    ax_w.set_xlabel("V/V_peak at the avalanche's start")
    ax_w.set_ylabel("exponent τ")
    legend_above(ax_w)
    figure_style.set_title(fig, figure_style.title("avalanche sizes", lattices or [run_files.Lattice()], a.curves)
                           + ", %d avalanches" % len(a.sizes))
    fig.tight_layout()
    return fig


def smin_ladder(scan, chosen):
    """The cut-offs the printed table shows: 1, 2, 3, 4, 6, 8, 12, 16, ... and the chosen ones."""
    ladder = {1, 2, 3, 4, 5, 6, 8}
    v = 8
    while v < 10 ** 7:
        ladder.update({int(v * 1.5), v * 2})
        v *= 2
    return [r for r in scan if r[0] in ladder or r[0] in chosen]


def exponent_line(name, e):
    return ("%s: exponent %.6g from s_min %d (%d sizes above), error %.3g (bootstrap over curves, %d replicates),"
            " %.3g (Fisher); goodness of fit p %.3g (indicative, %d replicates): %s"
            % (name, e.alpha, e.smin, e.n_tail, e.bootstrap_over_curves, e.bootstrap_replicates, e.fisher_error,
               e.p, e.gof_replicates, e.flag().upper() if e.flag() in ("rejected", "at bound") else e.flag()))


def plot_avalanches(args):
    rows = finished_rows(args.sources, "avalanches", args)
    a = Avalanches([(r.V, r.I) for r in rows], args.min_tail, args.bootstrap, args.gof_replicates, args.seed,
                   args.smin)
    fig = draw_avalanches(a, lattices_of(rows))
    figure_style.save(fig, args.output, args.dpi)
    fit, st = a.fit, a.stats
    print("avalanches %d from %d curves, largest %d" % (len(a.sizes), len(rows), a.sizes.max()))
    if a.finals:
        print("final avalanches %d (left out): mean %.6g, smallest %d, largest %d"
              % (len(a.finals), np.mean(a.finals), min(a.finals), max(a.finals)))
        print("final avalanche: every break from the run at the strength to the loss of conduction; in %d curves"
              " the largest run is elsewhere" % st.largest_run_elsewhere)
    print("exponent %.6g +- %.3g (Fisher), +- %.3g (%d bootstrap samples over avalanches); s_min %d +- %.3g,"
          " %d sizes above" % (fit.alpha, fit.alpha_error, fit.alpha_bootstrap_error, fit.bootstrap, fit.smin,
                               fit.smin_bootstrap_error, fit.n_tail))
    print(exponent_line("CSN cut-off", a.csn))
    if a.fixed is not None:
        print(exponent_line("fixed cut-off (%s)" % st.without_final.fixed_rule, a.fixed))
    else:
        print("fixed cut-off: none (no cut-off leaves %d sizes)" % avalanche_stats.FIXED_TOP_TAIL)
    wf = st.with_final
    print(exponent_line("with the final avalanches, CSN cut-off", wf.csn))
    if wf.fixed is not None:
        print(exponent_line("with the final avalanches, fixed cut-off", wf.fixed))
    if fit.bound_candidates():
        print("exponent bound %g reached at cut-offs %s%s" % (
            power_law.ALPHA_RANGE[1], " ".join(str(c) for c in fit.bound_candidates()),
            " (the chosen one: the exponent is a bound)" if fit.at_bound() else ""))
    if a.gof is not None:
        print("goodness of fit: KS distance %.4g, p %.3g (%d semi-parametric bootstrap replicates, seed %d): %s"
              % (a.gof.ks, a.gof.p, a.gof.replicates, args.seed,
                 "the power law is REJECTED (p <= %g)" % power_law.REJECT_P if a.gof.rejected
                 else "the power law is not rejected (p > %g)" % power_law.REJECT_P))
        print("  the p is indicative: the synthetic avalanches are independent, those of one curve are not,"
              " and with many avalanches any small departure rejects")
    for c in a.comparisons:
        law = c.alternative
        words = ("exponent %.4g, cutoff rate %.3g" % (law.alpha, law.lam) if c.name == "exponential cutoff"
                 else "mu %.4g, sigma %.4g%s" % (law.mu, law.sigma, lognormal_limit(law)))
        print("against %s (%s): R %.4g (< 0 favours the %s), p %.3g (%s): %s"
              % (c.name, words, c.R if abs(c.R) > 1e-6 else 0.0, c.name, c.p,
                 "nested likelihood ratio" if c.name == "exponential cutoff" else "Vuong", c.verdict()))
    scan = fit.scan_table()
    chosen = {fit.smin} | ({a.fixed.smin} if a.fixed is not None else set())
    print("exponent against s_min (%d candidates):" % len(scan))
    for smin, alpha, error, n, ks in smin_ladder(scan, chosen):
        print("  s_min %d: exponent %.4g +- %.3g, %d sizes, KS distance %.4g%s%s"
              % (smin, alpha, error, n, ks, "  (CSN)" if smin == fit.smin else "",
                 "  (fixed)" if a.fixed is not None and smin == a.fixed.smin else ""))
    if math.isfinite(a.tail_excess):
        print("largest sizes (last three occupied bins) %.3g times the fitted probability" % a.tail_excess)
    for w in a.windows:
        print("window %s: %d avalanches, %d from its s_min %s, exponent %.4g +- %.3g%s"
              % (w.label, w.n, w.n_tail, w.smin if w.smin is not None else "-", w.alpha, w.alpha_error,
                 " (at the bound)" if w.at_bound else ""))
    print("picture %s" % args.output)
    write_json(args, {
        "lattice": lattice_json(lattices_of(rows)), "n": len(rows), "avalanches": len(a.sizes),
        "largest": int(a.sizes.max()), "finals": a.finals, "tail_excess": a.tail_excess,
        "largest_run_elsewhere": st.largest_run_elsewhere,
        "exponent": {"value": fit.alpha, "fisher_error": fit.alpha_error,
                     "bootstrap_error": fit.alpha_bootstrap_error, "bootstrap": fit.bootstrap,
                     "error_fisher": a.csn.fisher_error, "error_bootstrap_over_curves": a.csn.bootstrap_over_curves,
                     "rejected": a.csn.rejected(), "at_bound": a.csn.at_bound, "flag": a.csn.flag()},
        "exponent_csn": a.csn.json(),
        "exponent_fixed": a.fixed.json() if a.fixed is not None else None,
        "fixed_s_min_rule": st.without_final.fixed_rule,
        "with_final": {"exponent_csn": wf.csn.json(), "exponent_fixed": wf.fixed.json() if wf.fixed else None,
                       "avalanches": len(wf.sizes)},
        "alpha_bound": {"high": power_law.ALPHA_RANGE[1], "reached_at": fit.bound_candidates(),
                        "chosen_at_bound": fit.at_bound()},
        "s_min": {"value": fit.smin, "bootstrap_error": fit.smin_bootstrap_error, "sizes_above": fit.n_tail},
        "goodness_of_fit": None if a.gof is None else {
            "ks": a.gof.ks, "p": a.gof.p, "replicates": a.gof.replicates, "dropped": a.gof.dropped,
            "seed": args.seed, "rejected": a.gof.rejected, "reject_below_or_at": power_law.REJECT_P,
            "indicative": True},
        "alternatives": [{"name": c.name, "R": c.R, "p": c.p, "verdict": c.verdict(),
                          "parameters": ({"exponent": c.alternative.alpha, "rate": c.alternative.lam}
                                         if c.name == "exponential cutoff"
                                         else {"mu": c.alternative.mu, "sigma": c.alternative.sigma})}
                         for c in a.comparisons],
        "scan": [{"s_min": r[0], "exponent": r[1], "fisher_error": r[2], "sizes_above": r[3], "ks": r[4],
                  "at_bound": power_law.at_bound(r[1])} for r in scan],
        "windows": [{"label": w.label, "avalanches": w.n, "s_min": w.smin, "sizes_above": w.n_tail,
                     "exponent": w.alpha, "fisher_error": w.alpha_error, "at_bound": w.at_bound}
                    for w in a.windows],
        "picture": args.output})


class SizeStudy:
    """Strength and toughness per area, and toughness per volume, by side L over the rows of
    one lattice (all but steps), duplicates of a network dropped; the strength's size
    analysis, the per-size Weibull fits and the joint size-scaled fits."""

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


VERDICT_RULE = ("a law is named when Δχ² ≥ %g, its p ≥ %g, every size left out names it and %.0f %% of the"
                " bootstrap replicates over curves do" % (size_effect.DELTA_CHI2, size_effect.P_ACCEPT,
                                                          100 * size_effect.ROBUST_SHARE))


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
    return [SizeStudy(folders, args, args.bootstrap, args.seed, "type %s" % key[0] if several else "", groups[key])
            for key in keys]


def _size_axis(a, study, spread=None):
    a.set_xscale("log", base=2)
    a.set_xticks(study.L)
    a.set_xticklabels(["%d\nn=%d" % (L, s.n) + ("\nse ±%.0f%%" % (100 * e) if spread is not None and math.isfinite(e)
                                                else "")
                       for L, s, e in zip(study.L, study.summary, spread if spread is not None else study.L)])
    a.minorticks_off()
    a.set_xlabel(("side L (steps %d to %d; n: curves)" % (study.steps[0], study.steps[-1])
                  if len(study.steps) > 1 else "side L")
                 + ("\nse ±: bootstrap uncertainty of the standard error" if spread is not None else ""))


def _all_sizes_axis(a, studies):
    """The side axis of several lattices: every side once, the curves per lattice listed."""
    if len(studies) == 1:
        _size_axis(a, studies[0])
        return
    Ls = sorted({float(L) for st in studies for L in st.L})
    a.set_xscale("log", base=2)
    a.set_xticks(Ls)
    a.set_xticklabels(["%d" % L for L in Ls])
    a.minorticks_off()
    a.set_xlabel("side L")


FORM_STYLES = {"power law": ("-", "o"), "log law": ("--", "s"), "power law with asymptote": (":", "^"),
               "log law with 1/L": ("-.", "v")}


def draw_size(studies):
    studies = studies if isinstance(studies, list) else [studies]
    several = len(studies) > 1
    has_fits = any(st.fits for st in studies)
    fig = plt.figure(figsize=(17, 10.5))
    grid = fig.add_gridspec(2, 3, width_ratios=[3, 2, 2])
    ax = fig.add_subplot(grid[0, 0:2] if not has_fits else grid[0, 0])
    ax_r = fig.add_subplot(grid[0, 1]) if has_fits else None
    ax_m = fig.add_subplot(grid[0, 2])
    ax_ta, ax_tv = fig.add_subplot(grid[1, 0]), fig.add_subplot(grid[1, 1])
    ax_c = fig.add_subplot(grid[1, 2])  # the joint fits' words and the comparisons
    lo = min(st.L.min() for st in studies)
    hi = max(st.L.max() for st in studies)
    curve = np.geomspace(lo * 0.9, hi * 1.1, 100)
    residual_lim = 2.0
    for g, st in enumerate(studies):
        base = "C%d" % (g % 10) if several else "k"
        offset = 1.0 + 0.02 * (g - (len(studies) - 1) / 2.0)
        ax.errorbar(st.L * offset, st.mean, yerr=np.where(np.isfinite(st.se), st.se, 0), fmt="o", color=base,
                    capsize=3, label=("%s: " % st.name if several else "") + "mean ± standard error")
        for k, fit in enumerate(st.fits or []):
            ls, marker = FORM_STYLES[fit.form.name]
            colour = base if several else "C%d" % k
            params = "" if several else ": " + ", ".join("%s = %.3g" % (p, v)
                                                         for p, v in zip(fit.form.symbols, fit.values))
            ax.plot(curve, fit(curve), color=colour, ls=ls, lw=1.0,
                    label="%s%s %s%s, reduced χ² %.2g, p %.2g%s"
                    % ("%s: " % st.name if several else "", fit.form.name, fit.form.tex, params, fit.reduced_chi2,
                       fit.p_value, " (preferred)" if fit.form.name == st.verdict else ""))
            ax_r.plot(st.L[st.usable] * (offset + 0.015 * (k - 1.5)), fit.residuals, marker=marker, ls="none",
                      color=colour, label=None if several else fit.form.name)
            residual_lim = max(residual_lim, 1.15 * float(np.abs(fit.residuals).max()))
        # The per-size Weibull moduli: a weakest-link law would have one at every size.
        steps = sorted(st.weibull)
        if steps:
            Ls = np.array([2.0 ** s for s in steps])
            m = np.array([st.weibull[s].m for s in steps])
            low = np.array([st.weibull[s].m_interval[0] for s in steps])
            high = np.array([st.weibull[s].m_interval[1] for s in steps])
            ax_m.errorbar(Ls * offset, m, yerr=[m - low, high - m], fmt="o", color=base if several else "C0",
                          capsize=3, label=("%s: " % st.name if several else "") + "per size, 95 % interval")
        if st.joint is not None:
            ax_m.plot(curve, st.joint.modulus(curve), color=base if several else "C1", lw=1,
                      label=("%s: " % st.name if several else "") + "joint Weibull m ∝ $L^{%.2f}$%s" % (
                          st.joint.modulus_exponent(),
                          " (no weakest link)" if st.joint.weakest_link_ruled_out else ""))
        for a, key, colour in ((ax_ta, "per area", "C4"), (ax_tv, "per volume", "C5")):
            summaries = st.toughness[key]
            mean = np.array([s.mean for s in summaries])
            se = np.array([s.standard_error for s in summaries])
            a.errorbar(st.L * offset, mean, yerr=np.where(np.isfinite(se), se, 0), fmt="o-",
                       color=base if several else colour, capsize=3,
                       label=("%s: " % st.name if several else "") + "mean ± standard error")
    if ax_r is not None:
        ax_r.axhline(0, color="k", lw=0.8)
        ax_r.axhspan(-1, 1, color="0.9", zorder=0)
        if several:
            # Marker: the form; colour: the lattice.
            handles = [matplotlib.lines.Line2D([], [], marker=FORM_STYLES[f.form.name][1], ls="none", color="0.3",
                                               label=f.form.name) for f in next(st for st in studies if st.fits).fits]
            handles += [matplotlib.lines.Line2D([], [], marker="s", ls="none", color="C%d" % (g % 10), label=st.name)
                        for g, st in enumerate(studies)]
            legend_above(ax_r, handles=handles, ncol=2)
        else:
            legend_above(ax_r, ncol=2)
        ax_r.set_ylim(-residual_lim, residual_lim)
        ax_r.set_ylabel("residual (standard errors)")
    for a in (ax, ax_r, ax_ta, ax_tv, ax_m):
        if a is not None:
            _all_sizes_axis(a, studies)
    if not several:
        _size_axis(ax, studies[0], studies[0].analysis.se_spread)  # how uncertain each standard error is
    ax.set_yscale("log")
    plain_log_ticks(ax.yaxis)
    ax.set_ylabel("strength per area (current / L²)")
    legend_above(ax)
    ax_m.set_yscale("log")
    plain_log_ticks(ax_m.yaxis)
    ax_m.set_ylabel("Weibull modulus m of the strength per area")
    legend_above(ax_m)
    for a, label in ((ax_ta, "toughness per area (energy / L²)"),
                     (ax_tv, "toughness per volume (energy / interior nodes:\nthe 2·steps·L² between the buses)")):
        a.set_yscale("log")
        plain_log_ticks(a.yaxis)
        a.set_ylabel(label)
        legend_above(a)
    ax_c.axis("off")
    lines = [VERDICT_RULE] + [st.verdict_words() for st in studies]
    for st in studies:
        if st.joint is not None:
            lines.append(("%s: " % st.name if several else "") + st.joint.words())
    for c in getattr(studies[0], "comparisons", []) if studies else []:
        lines.append(c.sentence())
    ax_c.text(0.0, 1.0, "\n\n".join(textwrap.fill(t, 70) for t in lines), va="top", ha="left", fontsize=7,
              transform=ax_c.transAxes)
    lattices = [lat for st in studies for lat in st.lattice_list]
    figure_style.set_title(fig, figure_style.title("size effect", lattices or [run_files.Lattice()],
                                                   sum(s.n for st in studies for s in st.summary)))
    fig.tight_layout()
    return fig


def _fit_json(fit):
    return {"name": fit.form.name, "formula": fit.form.formula,
            "parameters": {p: {"value": v, "error": e} for p, v, e in zip(fit.form.params, fit.values, fit.errors)},
            "chi2": fit.chi2, "dof": fit.dof, "reduced_chi2": fit.reduced_chi2, "p": fit.p_value,
            "residuals": fit.residuals, "degenerate": fit.degenerate}


def analysis_json(an):
    """The size analysis's numbers (verdicts, fits, robustness) as JSON-ready data."""
    return {
        "fits": [_fit_json(f) for f in an.fits or []],
        "lower_chi2": an.better.form.name if an.better else None,
        "verdict": an.verdict, "verdict_plain": an.plain_verdict, "not_robust_because": an.not_robust_because or None,
        "delta_chi2": an.delta_chi2,
        "criterion": {"delta_chi2": size_effect.DELTA_CHI2, "p": size_effect.P_ACCEPT,
                      "robust_share": size_effect.ROBUST_SHARE},
        "leave_one_out": [{"L_left_out": L, "delta_chi2": d, "verdict": v} for L, d, v in an.leave_one_out],
        "bootstrap": {"replicates": an.bootstrap, "verdict_shares": an.verdict_shares},
        "corrected": None if an.corrected is None else {
            "verdict": an.corrected.verdict,
            "forms": [{"name": f.form.name, "parent": size_effect.PARENT[f.form.name],
                       "delta_chi2_against_parent": an.corrected.correction[f.form.name][0],
                       "correction_resolved": an.corrected.correction[f.form.name][1]} for f in an.corrected.fits]},
    }


def size_json(study, seed):
    an = study.analysis
    sizes = []
    for k, (s, L, summary) in enumerate(zip(study.steps, study.L, study.summary)):
        ta, tv = study.toughness["per area"][k], study.toughness["per volume"][k]
        w = study.weibull.get(s)
        sizes.append({"steps": s, "L": L, "n": summary.n,
                      "strength_per_area": {"mean": summary.mean, "standard_error": summary.standard_error,
                                            "standard_error_spread": an.se_spread[k]},
                      "weibull_m": interval_json(w.m, w.m_interval) if w else None,
                      "toughness_per_area": {"mean": ta.mean, "standard_error": ta.standard_error},
                      "toughness_per_volume": {"mean": tv.mean, "standard_error": tv.standard_error}})
    out = {"lattice": lattice_json(study.lattice_list), "n": sum(s.n for s in study.summary), "sizes": sizes}
    out.update(analysis_json(an))
    out["bootstrap"]["seed"] = seed
    out["smallest_left_out"] = None
    if an.smallest_left_out is not None:
        out["smallest_left_out"] = dict(analysis_json(an.smallest_left_out), L_left_out=float(np.min(study.L)))
    out["joint"] = study.joint.json() if study.joint is not None else None
    return out


def print_size(study):
    an = study.analysis
    prefix = "%s: " % study.name if study.name else ""
    for k, (s, L, summary) in enumerate(zip(study.steps, study.L, study.summary)):
        ta, tv = study.toughness["per area"][k], study.toughness["per volume"][k]
        print("%ssteps %d L %d: n %d, mean strength per area %.6g, standard error %.3g"
              % (prefix, s, L, summary.n, summary.mean, summary.standard_error))
        print("%ssteps %d L %d: toughness per area %.6g +- %.3g, per volume (interior nodes) %.6g +- %.3g"
              % (prefix, s, L, ta.mean, ta.standard_error, tv.mean, tv.standard_error))
        if math.isfinite(an.se_spread[k]):
            print("%ssteps %d L %d: standard error uncertain by %.0f %% (%d bootstrap replicates over the curves)"
                  % (prefix, s, L, 100 * an.se_spread[k], an.bootstrap))
        if s in study.weibull:
            w = study.weibull[s]
            print("%ssteps %d L %d: Weibull modulus %.4g [%.4g, %.4g]" % (prefix, s, L, w.m, *w.m_interval))
    if not study.fits:
        print(prefix + "no fits: they need three sizes with two finished curves each")
        return
    for fit in study.fits:
        print(prefix + fit.describe())
        print("  residuals (standard errors): %s" % " ".join("%.3g" % r for r in fit.residuals))
    print("%slower chi2: %s; plain verdict: %s (delta chi2 %.3g; a law is preferred when delta chi2 >= %g and its"
          " p >= %g)" % (prefix, study.better.form.name, an.plain_verdict, an.delta_chi2, size_effect.DELTA_CHI2,
                         size_effect.P_ACCEPT))
    for L, delta, verdict in an.leave_one_out:
        print("  without L %d: delta chi2 %.3g, verdict: %s" % (L, delta, verdict))
    if an.verdict_shares:
        print("  verdict over %d bootstrap replicates: %s" % (an.bootstrap, ", ".join(
            "%s %.2f" % kv for kv in sorted(an.verdict_shares.items(), key=lambda kv: -kv[1]))))
    print("%sverdict: %s%s" % (prefix, an.verdict, " (%s)" % an.not_robust_because if an.not_robust_because else ""))
    if an.corrected is not None:
        print("%sthree-parameter verdict: %s; %s" % (prefix, an.corrected.verdict, "; ".join(
            "%s: delta chi2 %.3g against the %s, correction %s" % (
                name, gain, size_effect.PARENT[name], "resolved" if ok else "not resolved")
            for name, (gain, ok) in an.corrected.correction.items())))
    elif len(study.L) < size_effect.THREE_PARAMETER_SIZES:
        print("%sthree-parameter forms not fitted: %d sizes, they need %d"
              % (prefix, len(study.L), size_effect.THREE_PARAMETER_SIZES))
    if an.smallest_left_out is not None and an.smallest_left_out.fits:
        sm = an.smallest_left_out
        print("%swithout the smallest size L %d: verdict %s (plain %s, delta chi2 %.3g)"
              % (prefix, np.min(study.L), sm.verdict, sm.plain_verdict, sm.delta_chi2))
    if study.joint is not None:
        print(prefix + study.joint.words())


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


def plot_size(args):
    studies = size_groups(args.folders, args)
    if not any(st.steps for st in studies):
        raise ValueError("no finished curve in %s" % " ".join(args.folders))
    comparisons = type_comparisons(studies, args.permutations) if len(studies) > 1 else []
    studies[0].comparisons = comparisons
    fig = draw_size(studies)
    figure_style.save(fig, args.output, args.dpi)
    for st in studies:
        if st.duplicates:
            print("latplot size: %d duplicate networks left out" % st.duplicates, file=sys.stderr)
        print_size(st)
    for c in comparisons:
        print(c.sentence())
    print("picture %s" % args.output)
    groups = []
    for st in studies:
        g = size_json(st, args.seed)
        key = next(iter(st.lattices)) if len(st.lattices) == 1 else (None, None, None)
        g.update({"type": key[0], "weik": key[1], "precr": key[2]})
        groups.append(g)
    numbers = dict(groups[0]) if len(groups) == 1 else {
        "lattice": lattice_json([lat for st in studies for lat in st.lattice_list]),
        "n": sum(g["n"] for g in groups)}
    numbers.update({"groups": groups, "comparisons": [c.json() for c in comparisons],
                    "comparison_sentences": [c.sentence() for c in comparisons], "picture": args.output})
    write_json(args, numbers)


def main(argv=None):
    for stream in (sys.stdout, sys.stderr):  # paths that are not UTF-8 keep their bytes
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dpi", type=int, default=100)
    sub = p.add_subparsers(dest="command", required=True)
    c = sub.add_parser("curves")
    c.add_argument("catalogue", metavar="SOURCE", help="a catalogue or a study folder")
    c.add_argument("-o", "--output", default="curves.png")
    c.set_defaults(run=plot_curves)
    d = sub.add_parser("damage")
    d.add_argument("edgelist", help="the network's edge list (kept as .gz in its place: read from that)")
    d.add_argument("broken")
    d.add_argument("--nxy", type=int, help="nodes per layer (default: derived from the edge list)")
    d.add_argument("--iv", help="the network's IV file: the load and the voltage against the damage")
    d.add_argument("-o", "--output", default="damage.png")
    d.set_defaults(run=plot_damage)
    e = sub.add_parser("damage-ensemble")
    e.add_argument("folder", metavar="FOLDER", help="a study folder of one lattice")
    e.add_argument("-o", "--output", default="damage-ensemble.png")
    e.set_defaults(run=plot_damage_ensemble)
    s = sub.add_parser("strength")
    s.add_argument("sources", nargs="+", metavar="SOURCE")
    s.add_argument("--all", action="store_true", help="every curve as read, finished or not")
    s.add_argument("--mixed", action="store_true", help="curves of different lattices")
    s.add_argument("--replicates", type=int, default=999, help="bootstrap replicates of the AD p-values")
    s.add_argument("--sizes", nargs="+", metavar="FOLDER", help="the folders of every size of this lattice: the"
                   " caption says what the joint size-scaled fits say (a weakest-link law ruled out or not)")
    s.add_argument("-o", "--output", default="strength.png")
    s.set_defaults(run=plot_strength)
    a = sub.add_parser("avalanches")
    a.add_argument("sources", nargs="+", metavar="SOURCE")
    a.add_argument("--all", action="store_true", help="every curve as read, finished or not")
    a.add_argument("--mixed", action="store_true", help="curves of different lattices")
    a.add_argument("--min-tail", type=int, default=10, help="fewest sizes above a candidate cut-off")
    a.add_argument("--bootstrap", type=int, default=100, help="bootstrap replicates (over curves, and over avalanches)")
    a.add_argument("--gof-replicates", type=int, default=power_law.GOF_REPLICATES,
                   help="synthetic samples of the goodness of fit (0: none)")
    a.add_argument("--seed", type=int, default=1, help="seed of the bootstraps")
    a.add_argument("--smin", type=int, help="the fixed cut-off (default: the smallest from which τ stays within"
                   " its error up to the cut-off that leaves %d sizes)" % avalanche_stats.FIXED_TOP_TAIL)
    a.add_argument("-o", "--output", default="avalanches.png")
    a.set_defaults(run=plot_avalanches)
    z = sub.add_parser("size")
    z.add_argument("folders", nargs="+", metavar="FOLDER")
    z.add_argument("--mixed", action="store_true", help="pool folders of different lattices (type, weik, precr) into"
                   " one sample; without it each lattice is fitted on its own and they are drawn together")
    z.add_argument("--all", action="store_true", help="every curve as read, finished or not")
    z.add_argument("--bootstrap", type=int, default=200, help="bootstrap replicates over the curves")
    z.add_argument("--seed", type=int, default=1, help="seed of the bootstrap")
    z.add_argument("--permutations", type=int, default=999,
                   help="permutations of the two-sample Anderson-Darling test between types")
    z.add_argument("-o", "--output", default="size.png")
    z.set_defaults(run=plot_size)
    for command in (c, d, e, s, a, z):
        command.add_argument("--json", metavar="FILE", help="also write the printed numbers as JSON")
    args = p.parse_args(argv)
    try:
        args.run(args)
    except (OSError, ValueError, ArithmeticError, RuntimeError) as err:  # RuntimeError: a fit that did not converge
        print("latplot: %s" % err, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
