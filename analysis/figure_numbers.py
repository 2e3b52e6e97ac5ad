"""What every latplot figure shares before drawing: the curves it reads, the lattice as
JSON, and the one printer that writes a figure's numbers as text lines and as JSON.

A figure's numbers are one dict of plain data (numbers, lists, strings; nan kept): the keys
its --json writes, and under DRAWING what only the picture and its printed lines use (there
long numeric series are numpy arrays; the figure draws the same from lists)."""
import json
import math
import sys

import numpy as np

from analysis import curve_table
from analysis import figure_style

DRAWING = "drawing"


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


def plain(value, series=False):
    """Plain data: numpy scalars as Python numbers, arrays as lists (nan kept). Under DRAWING
    (series) numeric arrays stay arrays: the records of every curve of a large study take
    about four times the memory as lists of floats."""
    if isinstance(value, dict):
        return {str(k): plain(v, series or k == DRAWING) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return value if series else value.tolist()
    if isinstance(value, (list, tuple)):
        return [plain(v, series) for v in value]
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.floating):
        return float(value)
    return value


def _json_ready(value):
    """nan and infinities as null."""
    if isinstance(value, dict):
        return {k: _json_ready(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_json_ready(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def emit(numbers, lines, args):
    """Prints the figure's lines; with --json writes its numbers (DRAWING left out) and the command."""
    for line in lines:
        print(line)
    if getattr(args, "json", None):
        written = {k: v for k, v in numbers.items() if k != DRAWING}
        with open(args.json, "w") as f:
            json.dump(_json_ready(dict(written, command=args.command)), f, indent=1, sort_keys=True)
            f.write("\n")
