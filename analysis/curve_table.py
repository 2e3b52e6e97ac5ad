"""One row per curve of a catalogue or study folder: where it comes from, the lattice, and
what ivtally takes from it (strength, toughness), with the strength per unit cross-section,
the toughness per unit cross-section and per interior node (the composite's layers between
its buses: the slab's volume, which grows with steps), the peak and the network's status.

  curve_table.py CATALOGUE|FOLDER... -o curves.csv

A folder is read through its ivcat.txt when it has one (ivcat has then sorted out
unfinished, stale and duplicate curves), otherwise through its IV files, in ivcat's order.
The lattice and the status come from the folder's run records; where a folder has none,
they come from the files (the lattice side from the edge list, finished when the IV file
ends with the closing zero record), and the status column says so. Prints n, mean,
population deviation (ivtally's), sample deviation and standard error.
"""
import argparse
import csv
import math
import os
import re
import sys

import numpy as np

import fracture_data as fd
import run_record

COLUMNS = ("source", "combined_seed", "network", "steps", "type", "weik", "precr", "strength",
           "strength_per_area", "peak_voltage", "toughness", "toughness_per_area", "toughness_per_volume",
           "broken_at_peak", "broken_at_end",
           "status")

_IV_NAME = re.compile(r"iv_seed(\d+)_(\d+)$")


class CurveRow:
    def __init__(self, source, V, I):
        self.source = source
        self.V, self.I = V, I
        m = _IV_NAME.search(os.path.basename(source))
        self.combined_seed = int(m.group(1)) if m else None
        self.network = int(m.group(2)) if m else None
        self.lattice = run_record.Lattice()
        measures = fd.measure_curve(V, I)
        self.strength = measures.strength
        self.toughness = measures.toughness
        self.peak_voltage = measures.peak_voltage
        self.broken_at_peak = measures.broken_at_peak
        closed = fd.closed_by_zero_record(V, I)
        self.broken_at_end = max(len(V) - 1 - (1 if closed else 0), 0)
        self.status = run_record.NetworkStatus(
            "no run record; closed by a zero record" if closed else "no run record; not closed",
            from_record=False)

    def side(self):
        return 2 ** self.lattice.steps if self.lattice.steps is not None else None

    def strength_per_area(self):
        side = self.side()
        return self.strength / (side * side) if side else math.nan

    def toughness_per_area(self):
        side = self.side()
        return self.toughness / (side * side) if side else math.nan

    def toughness_per_volume(self):
        """Per node of the interior layers: the composite's nodes less its two bus layers."""
        if self.lattice.steps is None:
            return math.nan
        g = fd.Geometry(self.lattice.steps)
        return self.toughness / (g.N - 2 * g.Nxy)

    def identity(self):
        return (self.combined_seed, self.network) + self.lattice.key()

    def fields(self):
        def num(x):
            return "" if x is None or (isinstance(x, float) and math.isnan(x)) else repr(x)
        lat = self.lattice
        return [self.source, num(self.combined_seed), num(self.network), num(lat.steps),
                "" if lat.type is None else lat.type, num(lat.weik), num(lat.precr), num(self.strength),
                num(self.strength_per_area()), num(self.peak_voltage), num(self.toughness),
                num(self.toughness_per_area()), num(self.toughness_per_volume()),
                self.broken_at_peak, self.broken_at_end, self.status.status]


def _locate(source, bases):
    """The folder of a catalogue's "# path": relative to the catalogue's folder, then to the
    working directory; None when the file is in neither."""
    for base in bases:
        path = source if os.path.isabs(source) else os.path.join(base, source)
        if os.path.exists(path):
            return os.path.dirname(path) or "."
    return None


def _steps_from_edges(folder, row):
    """The lattice of a network from its edge list: the largest node number is that of the
    last top-bus node. The list is ordered by its lower node and the top bus has no in-plane
    links, so the last lines end at that node; the whole list is read only when they do not."""
    edgelist = os.path.join(folder, "edgelist_0_seed%d_%d" % (row.combined_seed, row.network))
    try:
        with open(edgelist, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(size - 4096, 0))
            lines = f.read().split(b"\n")[1 if size > 4096 else 0:]
        ends = [int(line.split()[1]) for line in lines if len(line.split()) >= 3]
        if ends:
            try:
                return fd.Geometry.from_edges(np.array([[0, max(ends)]])).steps
            except ValueError:
                pass
        pairs, _ = fd.read_edgelist(edgelist)
        return fd.Geometry.from_edges(pairs).steps
    except (OSError, ValueError):
        return None


def annotate(row, folder, records):
    """Lattice and status of a row from its folder's run record; records caches them by
    (folder, seed)."""
    if folder is None or row.combined_seed is None:
        return
    key = (os.path.abspath(folder), row.combined_seed)
    if key not in records:
        records[key] = run_record.load(folder, row.combined_seed)
    record = records[key]
    if record is not None:
        row.lattice = record.lattice
        row.status = record.status(row.network, len(row.V))
    else:
        row.lattice = run_record.Lattice(steps=_steps_from_edges(folder, row))


def iv_files(folder):
    """The IV files of a folder in ivcat's order: combined seed, then network, as numbers."""
    names = []
    for name in os.listdir(folder):
        m = re.fullmatch(r"iv_seed(\d+)_(\d+)", name)
        if m and os.path.isfile(os.path.join(folder, name)):
            names.append((int(m.group(1)), int(m.group(2)), name))
    return [os.path.join(folder, n) for _, _, n in sorted(names)]


def read_rows(source, records=None):
    """Rows of a catalogue file, or of a folder (its ivcat.txt, or else its IV files)."""
    records = {} if records is None else records
    rows = []
    if os.path.isdir(source):
        catalogue = os.path.join(source, "ivcat.txt")
        if not os.path.isfile(catalogue):
            for path in iv_files(source):
                V, I = fd.read_iv(path)
                row = CurveRow(path, V, I)
                annotate(row, source, records)
                rows.append(row)
            return rows
        source = catalogue
    bases = [os.path.dirname(source) or ".", "."]
    for name, V, I in fd.read_catalogue(source):
        row = CurveRow(name, V, I)
        annotate(row, _locate(name, bases), records)
        rows.append(row)
    return rows


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(COLUMNS)
        for row in rows:
            out.writerow(row.fields())


class Summary:
    """n, mean, population deviation (as ivtally), sample deviation, standard error."""

    def __init__(self, values):
        self.n = len(values)
        self.mean, self.population_deviation = fd.population_statistics(values)
        self.sample_deviation = float(np.std(values, ddof=1)) if self.n > 1 else math.nan
        self.standard_error = self.sample_deviation / math.sqrt(self.n) if self.n > 1 else math.nan

    def line(self, what):
        return "%s: n %d, mean %g, population deviation %g, sample deviation %g, standard error %g" % (
            what, self.n, self.mean, self.population_deviation, self.sample_deviation, self.standard_error)


def summaries(rows):
    per_area = [r.strength_per_area() for r in rows]
    out = [("strength", Summary([r.strength for r in rows])),
           ("toughness", Summary([r.toughness for r in rows]))]
    if rows and not any(math.isnan(x) for x in per_area):
        out.insert(1, ("strength per area", Summary(per_area)))
        out.append(("toughness per area", Summary([r.toughness_per_area() for r in rows])))
        out.append(("toughness per volume", Summary([r.toughness_per_volume() for r in rows])))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("sources", nargs="+", metavar="CATALOGUE|FOLDER")
    p.add_argument("-o", "--output", default="curves.csv")
    args = p.parse_args(argv)
    try:
        records = {}
        rows = [row for source in args.sources for row in read_rows(source, records)]
        write_csv(args.output, rows)
    except (OSError, ValueError) as err:
        print("curve_table: %s" % err, file=sys.stderr)
        return 1
    unknown = sum(1 for r in rows if not r.status.from_record)
    if unknown:
        print("curve_table: %d of %d curves have no run record; lattice and status from their files"
              % (unknown, len(rows)), file=sys.stderr)
    finished = sum(1 for r in rows if r.status.finished())
    print("curves %d (%d finished), table %s" % (len(rows), finished, args.output))
    for what, summary in summaries(rows):
        print(summary.line(what))
    return 0


if __name__ == "__main__":
    sys.exit(main())
