"""Pictures of a fracture study, drawn to PNG (headless).

  latplot.py curves CATALOGUE -o curves.png        IV curves, envelopes, strength points
  latplot.py damage EDGELIST BROKEN -o damage.png  where the fuses broke [--nxy N] [--iv IV]
  latplot.py stats CATALOGUE -o stats.png          strength survival with Weibull and
                                                   Gumbel fits, avalanche sizes

Every command prints the numbers it plots, so a picture can be checked by reading them.
"""
import argparse
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import fracture_data as fd  # noqa: E402


def plot_curves(args):
    curves = fd.read_catalogue(args.catalogue)
    fig, ax = plt.subplots(figsize=(8, 6), dpi=args.dpi)
    for name, V, I in curves:
        (line,) = ax.plot(V, I, lw=0.6, alpha=0.5)
        ev, ei = fd.envelope(V, I)
        ax.plot(ev, ei, lw=1.2, color=line.get_color())
        sv, si = fd.strength_point(V, I)
        ax.plot([sv], [si], "o", ms=4, color=line.get_color())
        print("%s strength %.6g at voltage %.6g" % (name, si, sv))
    ax.set_xlabel("voltage")
    ax.set_ylabel("current")
    ax.set_title("%d current-voltage curves: records (thin), envelopes, strengths (dots)" % len(curves))
    fig.tight_layout()
    fig.savefig(args.output)
    print("curves: %d, picture %s" % (len(curves), args.output))


def plot_damage(args):
    pairs, _ = fd.read_edgelist(args.edgelist)
    broken = fd.read_broken(args.broken)
    geometry = fd.Geometry.from_nxy(args.nxy) if args.nxy else fd.Geometry.from_edges(pairs)
    in_plane, vertical = fd.broken_per_layer(pairs, broken, geometry)

    fig, (ax_layers, ax_where, ax_steps) = plt.subplots(1, 3, figsize=(15, 5), dpi=args.dpi)
    z = np.arange(geometry.Nz)
    ax_layers.barh(z, in_plane, height=0.4, label="in-plane, in layer z")
    ax_layers.barh(z[:-1] + 0.5, vertical, height=0.4, label="vertical, between z and z+1")
    ax_layers.set_ylabel("layer z (0: bottom bus, %d: top bus)" % (geometry.Nz - 1))
    ax_layers.set_xlabel("broken fuses")
    ax_layers.legend(loc="lower right", fontsize=8)

    # Where each fuse broke against when: vertical fuses sit half-way between their layers.
    steps = np.arange(len(broken))
    a, b = pairs[broken, 0], pairs[broken, 1]
    is_vertical = (b - a) == geometry.Nxy
    height = a // geometry.Nxy + np.where(is_vertical, 0.5, 0.0)
    ax_where.scatter(steps[~is_vertical], height[~is_vertical], s=4, label="in-plane")
    ax_where.scatter(steps[is_vertical], height[is_vertical], s=4, label="vertical")
    ax_where.set_xlabel("step")
    ax_where.set_ylabel("layer of the broken fuse")
    ax_where.legend(loc="upper right", fontsize=8)
    for ax in (ax_layers, ax_where):
        ax.axhline(geometry.interface, color="k", ls="--", lw=1)
        ax.set_ylim(-0.5, geometry.Nz - 0.5)
    ax_layers.text(0.98, (geometry.interface + 0.6) / geometry.Nz, "interface", ha="right",
                   transform=ax_layers.transAxes)

    ax_steps.plot(steps + 1, (steps + 1) / len(pairs), lw=1, label="broken fraction")
    ax_steps.set_xlabel("step")
    ax_steps.set_ylabel("damage (fraction of fuses broken)")
    if args.iv:
        V, _ = fd.read_iv(args.iv)
        twin = ax_steps.twinx()
        twin.plot(np.arange(1, len(V)), V[1:], color="C1", lw=0.6, label="voltage")
        twin.set_ylabel("voltage at the break")
    fig.suptitle("%d of %d fuses broken, %dx%dx%d composite" % (len(broken), len(pairs), geometry.Nx,
                                                                 geometry.Nx, geometry.Nz))
    fig.tight_layout()
    fig.savefig(args.output)
    for layer in range(geometry.Nz):
        print("layer %d in-plane %d" % (layer, in_plane[layer]))
    for layer in range(geometry.Nz - 1):
        print("layers %d-%d vertical %d" % (layer, layer + 1, vertical[layer]))
    print("broken %d of %d, picture %s" % (len(broken), len(pairs), args.output))


def plot_stats(args):
    from scipy import stats

    curves = fd.read_catalogue(args.catalogue)
    strengths = np.sort([fd.strength_point(V, I)[1] for _, V, I in curves])
    sizes = np.concatenate([fd.avalanche_sizes(V) for _, V, _ in curves] or [np.array([], dtype=int)])

    fig, (ax_s, ax_a) = plt.subplots(1, 2, figsize=(11, 5), dpi=args.dpi)
    n = len(strengths)
    if n:
        survival = 1.0 - np.arange(1, n + 1) / (n + 1.0)
        ax_s.plot(strengths, survival, "o", ms=4, label="empirical")
        print("strengths %d, mean %.6g" % (n, strengths.mean()))
    positive = strengths[strengths > 0]
    if len(positive) >= 3 and np.ptp(positive) > 0:
        grid = np.linspace(positive.min() * 0.9, positive.max() * 1.1, 200)
        shape, _, scale = stats.weibull_min.fit(positive, floc=0)
        ax_s.plot(grid, stats.weibull_min.sf(grid, shape, 0, scale), label="Weibull k=%.3g" % shape)
        loc, gscale = stats.gumbel_l.fit(positive)
        ax_s.plot(grid, stats.gumbel_l.sf(grid, loc, gscale), label="Gumbel (minima)")
        print("weibull shape %.6g scale %.6g" % (shape, scale))
        print("gumbel location %.6g scale %.6g" % (loc, gscale))
    else:
        print("fits skipped: fewer than three distinct positive strengths")
    ax_s.set_xlabel("strength (largest envelope current)")
    ax_s.set_ylabel("survival probability")
    ax_s.legend(fontsize=8)

    if len(sizes):
        bins = np.unique(np.logspace(0, np.log10(sizes.max() + 1), 20).astype(int))
        counts, edges = np.histogram(sizes, bins=bins)
        density = counts / np.diff(edges) / len(sizes)
        keep = counts > 0
        ax_a.loglog(np.sqrt(edges[:-1] * edges[1:])[keep], density[keep], "o-", ms=4)
        print("avalanches %d, largest %d" % (len(sizes), sizes.max()))
    ax_a.set_xlabel("avalanche size (fuses)")
    ax_a.set_ylabel("probability density")
    fig.tight_layout()
    fig.savefig(args.output)
    print("picture %s" % args.output)


def main(argv=None):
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
    d.add_argument("--iv", help="the network's IV file, to show the voltage against step")
    d.add_argument("-o", "--output", default="damage.png")
    d.set_defaults(run=plot_damage)
    s = sub.add_parser("stats")
    s.add_argument("catalogue")
    s.add_argument("-o", "--output", default="stats.png")
    s.set_defaults(run=plot_stats)
    args = p.parse_args(argv)
    try:
        args.run(args)
    except (OSError, ValueError) as err:
        print("latplot: %s" % err, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
