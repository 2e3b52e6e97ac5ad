"""latplot damage-ensemble: the damage of every finished network of one lattice folder."""
import sys

import matplotlib.pyplot as plt
import numpy as np

from analysis import damage_ensemble
from analysis import figure_style
from analysis import run_files
from analysis.figure_axes import legend_above
from analysis.figure_numbers import DRAWING, finished_rows, lattice_json, lattices_of, plain


def numbers(e, lattices=(), picture=None):
    """e: a damage_ensemble.EnsembleDamage."""
    title = figure_style.title("damage over the ensemble", list(lattices) or [run_files.Lattice()],
                               len(e.networks), unit="networks")
    return plain(dict(e.json(), lattice=lattice_json(lattices), n=len(e.networks), picture=picture, **{DRAWING: {
        "heights": e.heights, "profile_mean": e.profile_mean, "profile_sd": e.profile_sd,
        "crossing_counts": e.crossing_counts, "interface": e.geometry.interface, "layers": e.geometry.Nz,
        "title": title}}))


def compute(args):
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
    return numbers(damage_ensemble.EnsembleDamage(networks, missing), lattices_of(rows), args.output)


def _network_histogram(ax, values, colour, xlabel):
    values = np.asarray(values, dtype=float)
    ax.hist(values, bins=min(20, max(5, len(values) // 3)), color=colour)
    ax.axvline(values.mean(), color="k", ls=":", lw=1, label="mean %.3g" % values.mean())
    ax.set_xlabel(xlabel)
    ax.set_ylabel("networks")
    legend_above(ax)


def draw(numbers):
    d = numbers[DRAWING]
    fig, (ax_s, ax_p, ax_c) = plt.subplots(1, 3, figsize=(15, 5.5))
    _network_histogram(ax_s, numbers["share_before_peak"]["values"], "C0", "share of the breaks before the strength")
    h = np.asarray(d["heights"], dtype=float)
    mean, sd = np.asarray(d["profile_mean"], dtype=float), np.asarray(d["profile_sd"], dtype=float)
    vertical = (np.round(2 * h) % 2) == 1
    ax_p.barh(h[~vertical], mean[~vertical], height=0.4, xerr=np.nan_to_num(sd[~vertical]),
              color="C0", label="in-plane, in layer z")
    ax_p.barh(h[vertical], mean[vertical], height=0.4, xerr=np.nan_to_num(sd[vertical]),
              color="C1", label="vertical, between z and z+1")
    ax_p.axhline(d["interface"], color="k", ls="--", lw=1, label="interface")
    ax_p.set_ylabel("layer z")
    ax_p.set_xlabel("broken fuses after the strength, per network (mean ± sd)\n"
                    "right: networks whose post-peak damage is largest at that height")
    ax_p.set_ylim(-0.5, d["layers"] - 0.5)
    right = float(np.max(mean + np.nan_to_num(sd))) * 1.25 or 1.0
    ax_p.set_xlim(0, right)
    for height, count in zip(h, d["crossing_counts"]):
        if count:
            ax_p.text(right * 0.98, height, "%d" % count, ha="right", va="center", fontsize=8)
    legend_above(ax_p, ncol=3)
    _network_histogram(ax_c, numbers["largest_cluster_at_peak"]["values"], "C2",
                       "largest crack at the strength (connected broken fuses)")
    figure_style.set_title(fig, d["title"])
    fig.tight_layout()
    return fig


def text(numbers):
    share, cluster = numbers["share_before_peak"], numbers["largest_cluster_at_peak"]
    lines = ["networks %d: share of breaks before the strength %.4g +- %.3g (sd); largest crack at the strength"
             " %.4g +- %.3g fuses" % (numbers["n"], share["mean"], share["sd"], cluster["mean"], cluster["sd"])]
    for row in numbers["post_peak_profile"]:
        lines.append("height %g (%s): %.4g +- %.3g broken after the strength; largest there in %d networks"
                     % (row["height"], "vertical" if row["vertical"] else "in-plane", row["mean"], row["sd"],
                        row["crossing_networks"]))
    return lines + ["picture %s" % numbers["picture"]]
