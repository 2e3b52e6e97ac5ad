"""latplot curves: every IV curve of a source with its envelope and strength point."""
import os
import sys

import matplotlib.pyplot as plt
from matplotlib import ticker

from analysis import curve_table
from analysis import figure_style
from analysis import fracture_data as fd
from analysis import run_files
from analysis.figure_numbers import DRAWING, lattice_json, lattices_of, plain


def numbers(curves, lattices=(), picture=None):
    """curves: (name, V, I) each; every one measured as ivtally takes it."""
    listed, drawn = [], []
    for name, V, I in curves:
        m = fd.measure_curve(V, I)
        listed.append({"name": name, "strength": m.strength, "peak_voltage": m.peak_voltage})
        # The envelope's closing point (current 0) only bounds its area: not drawn.
        ev, ei = fd.envelope(V, I)
        drawn.append({"records": fd.drawn_records(V, I), "envelope": (ev[:-1], ei[:-1]),
                      "peak": (m.peak_voltage, m.strength)})
    title = figure_style.title("current-voltage curves", list(lattices) or [run_files.Lattice()], len(curves))
    return plain({"lattice": lattice_json(lattices), "n": len(curves), "curves": listed, "picture": picture,
                  DRAWING: {"curves": drawn, "title": title}})


def compute(args):
    # A folder is read through its catalogue or its IV files; a catalogue is checked first.
    if not os.path.isdir(args.catalogue):
        run_files.refuse_special(args.catalogue)
        problem = run_files.check_catalogue(args.catalogue)
        if problem:
            print("latplot curves: %s" % problem, file=sys.stderr)
    # Every curve of the source, finished or not: the picture shows what the source holds.
    rows = curve_table.read_rows(args.catalogue)
    return numbers([(r.source, r.V, r.I) for r in rows], lattices_of(rows), args.output)


def draw(numbers):
    d = numbers[DRAWING]
    fig, ax = plt.subplots(figsize=(8, 6))
    palette, mappable = figure_style.curve_colours(len(d["curves"]))
    for curve, colour in zip(d["curves"], palette):
        # Records are states one fuse apart, drawn as points: lines between them would hatch
        # the picture after the peak, where the current falls from record to record.
        ax.plot(*curve["records"], ".", ms=1.5, alpha=0.35, color=colour)
        ax.plot(*curve["envelope"], lw=1.2, color=colour)
        ax.plot([curve["peak"][0]], [curve["peak"][1]], "o", ms=4, color=colour)
    if mappable is not None:
        bar = fig.colorbar(mappable, ax=ax, label="curve, in the catalogue's order")
        bar.locator = ticker.MaxNLocator(integer=True)
        bar.update_ticks()
    ax.set_xlabel("voltage across the buses")
    ax.set_ylabel("total current")
    ax.set_title("records (points), envelopes (lines), strengths (dots)", fontsize=9)
    figure_style.set_title(fig, d["title"])
    fig.tight_layout()
    return fig


def text(numbers):
    return (["%s strength %.6g at voltage %.6g" % (c["name"], c["strength"], c["peak_voltage"])
             for c in numbers["curves"]]
            + ["curves: %d, picture %s" % (numbers["n"], numbers["picture"])])
