"""latplot damage: where and when the fuses of one network broke, and the load meanwhile."""
import os
import re

import matplotlib.pyplot as plt
import numpy as np

from analysis import figure_style
from analysis import fracture_data as fd
from analysis import run_files
from analysis.damage import Damage
from analysis.figure_axes import colour_keyed_twin, legend_above
from analysis.figure_numbers import DRAWING, lattice_json, plain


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


def numbers(d, lattice=None, network="one network", picture=None):
    g = d.geometry
    lattice = lattice or run_files.Lattice({"steps": g.steps})
    broken = len(d.broken)
    title = "damage of %s: %d of %d fuses broken, %dx%dx%d composite — %s; n = 1 network" % (
        network, broken, d.links, g.Nx, g.Nx, g.Nz, figure_style.lattice_words([lattice]))
    return plain({
        "lattice": lattice_json([lattice]), "n": 1, "network": network,
        "in_plane": d.in_plane, "vertical": d.vertical, "broken": broken, "links": d.links,
        "largest_crack_at_end": int(d.cluster[-1]) if broken else None,
        "broken_at_peak": d.peak, "largest_crack_at_peak": int(d.cluster[d.peak - 1]) if d.peak else None,
        "picture": picture,
        DRAWING: {"layers": g.Nz, "interface": g.interface, "is_vertical": d.is_vertical, "height": d.height,
                  "cluster": d.cluster, "voltage": d.voltage, "title": title}})


def compute(args):
    pairs, _ = fd.read_edgelist(args.edgelist)
    broken = fd.read_broken(args.broken)
    if len(broken) and (broken.min() < 0 or broken.max() >= len(pairs)):
        raise ValueError("%s names an edge that %s does not have" % (args.broken, args.edgelist))
    geometry = fd.Geometry.from_nxy(args.nxy) if args.nxy else fd.Geometry.from_edges(pairs)
    V = I = None
    if args.iv:
        V, I = fd.read_iv(args.iv)
    lattice, network = damage_lattice(args.edgelist, geometry)
    return numbers(Damage(pairs, broken, geometry, V, I), lattice, network, args.output)


def draw(numbers):
    d = numbers[DRAWING]
    Nz, peak = d["layers"], numbers["broken_at_peak"]
    voltage = np.asarray(d["voltage"] if d["voltage"] is not None else [], dtype=float)
    is_vertical, height = np.asarray(d["is_vertical"], dtype=bool), np.asarray(d["height"], dtype=float)
    has_load = len(voltage) > 0
    # Without the IV file there is no load panel: three panels in a row, none left empty.
    if has_load:
        fig, axes = plt.subplots(2, 2, figsize=(12, 9))
        ax_layers, ax_where, ax_load, ax_cluster = axes.ravel()
    else:
        fig, (ax_layers, ax_where, ax_cluster) = plt.subplots(1, 3, figsize=(15, 5.5))
        ax_load = None
    z = np.arange(Nz)
    ax_layers.barh(z, numbers["in_plane"], height=0.4, label="in-plane, in layer z")
    ax_layers.barh(z[:-1] + 0.5, numbers["vertical"], height=0.4, label="vertical, between z and z+1")
    ax_layers.set_ylabel("layer z (0: bottom bus, %d: top bus)" % (Nz - 1))
    ax_layers.set_xlabel("broken fuses")

    steps = np.arange(1, numbers["broken"] + 1)
    ax_where.scatter(steps[~is_vertical], height[~is_vertical], s=4, label="in-plane")
    ax_where.scatter(steps[is_vertical], height[is_vertical], s=4, label="vertical")
    ax_where.set_xlabel("fuses broken")
    ax_where.set_ylabel("layer of the broken fuse")
    for ax in (ax_layers, ax_where):
        ax.axhline(d["interface"], color="k", ls="--", lw=1, label="interface")
        ax.set_ylim(-0.5, Nz - 0.5)
        # Legends above the plotting area never cover a bar or a point.
        legend_above(ax, ncol=3)

    if has_load:
        fraction = np.arange(1, len(voltage) + 1) / numbers["links"]
        cut = peak if peak else len(voltage)
        ax_load.plot(voltage[:cut], fraction[:cut], ".", ms=2, color="C2", label="up to the strength")
        ax_load.plot(voltage[cut:], fraction[cut:], ".", ms=2, color="C7", label="after it")
        if peak:
            ax_load.axvline(voltage[peak - 1], color="C3", ls=":", lw=1,
                            label="voltage at the strength (fuse %d)" % peak)
        legend_above(ax_load, ncol=3)
        ax_load.set_xlabel("applied voltage at the break")
        ax_load.set_ylabel("broken fraction of the fuses")

    ax_cluster.plot(steps, d["cluster"], color="C0", lw=1.2)
    ax_cluster.set_yscale("log")
    ax_cluster.set_xlabel("fuses broken")
    ax_cluster.set_ylabel("largest crack (connected broken fuses)")
    if has_load:
        twin = colour_keyed_twin(ax_cluster, "C0", "C3")
        twin.plot(steps[:len(voltage)], voltage, color="C3", lw=0.6)
        twin.set_ylabel("applied voltage at the break")
        if peak:
            ax_cluster.axvline(peak, color="k", ls=":", lw=1, label="strength (fuse %d)" % peak)
            legend_above(ax_cluster)
    figure_style.set_title(fig, d["title"])
    fig.tight_layout()
    return fig


def text(numbers):
    layers = len(numbers["in_plane"])
    lines = ["layer %d in-plane %d" % (layer, numbers["in_plane"][layer]) for layer in range(layers)]
    lines += ["layers %d-%d vertical %d" % (layer, layer + 1, numbers["vertical"][layer])
              for layer in range(layers - 1)]
    if numbers["broken"]:
        lines.append("largest crack %d fuses at the end" % numbers["largest_crack_at_end"])
    if numbers["broken_at_peak"]:
        lines.append("strength at fuse %d, largest crack then %d fuses"
                     % (numbers["broken_at_peak"], numbers["largest_crack_at_peak"]))
    lines.append("broken %d of %d, picture %s" % (numbers["broken"], numbers["links"], numbers["picture"]))
    return lines
