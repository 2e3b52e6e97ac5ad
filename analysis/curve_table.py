"""One row per curve of a catalogue or study folder: where it comes from, the lattice, and
what ivtally takes from it (strength, toughness), with the strength per unit cross-section,
the toughness per unit cross-section and per interior node (the composite's layers between
its buses: the slab's volume, which grows with steps), the peak and the network's status.

  curve_table.py CATALOGUE|FOLDER... [--all] [--mixed] -o curves.csv

A folder is read through its ivcat.txt when it has one, otherwise through its IV files,
chosen by ivcat (ivcat --selection, joined_list.py): finished curves only, each network
once, what is left out counted per reason on standard error; --all takes every curve as
read. A catalogue is checked against the list of what it joined, which ivcat writes beside
it, and its figures come from that list (ivcat --figures) or, without them, from ivcat
--figures-of: a catalogue whose list has its figures is read without the programs. Curves
of different lattices are refused unless --mixed. The lattice and the status
come from the folders' run records; where a folder has none, the side comes from the edge
list and the status column says so. Prints n, mean, population deviation (ivtally's),
sample deviation and standard error.
"""
if not __package__:  # started as a file: make sure the repository's package is the one imported
    import _entry
    _entry.need_repository(__file__)

import argparse
import contextlib
import csv
import errno
import math
import os
import sys

import numpy as np

from analysis import fracture_data as fd
from analysis import joined_list
from analysis import run_files

COLUMNS = ("source", "combined_seed", "network", "steps", "type", "weik", "precr", "strength",
           "strength_per_area", "peak_voltage", "toughness", "toughness_per_area", "toughness_per_volume",
           "broken_at_peak", "broken_at_end",
           "status")



class RowStatus:
    def __init__(self, text, finished, from_record=True):
        self.status = text              # the record's words, or what the files say
        self._finished = finished
        self.from_record = from_record

    def finished(self):
        return self._finished


class CurveRow:
    """One curve, with ivtally's figures of it (a dict as ivcat writes it)."""

    def __init__(self, source, V, I, figures):
        self.source = source
        self.V, self.I = V, I
        self.figures = figures
        fd.remember(V, I, figures)
        sn = run_files.parse_iv_name(os.path.basename(source))
        self.combined_seed = run_files.number(sn[0]) if sn else None
        self.network = run_files.number(sn[1]) if sn else None
        self.seed_digits = sn[0] if sn else None
        self.lattice = run_files.Lattice()
        self.recorded_lattice = None    # the lattice text of its run record, when it has one
        measures = fd.CurveMeasures.of(figures)
        self.strength = measures.strength
        self.toughness = measures.toughness
        self.peak_voltage = measures.peak_voltage
        self.broken_at_peak = measures.broken_at_peak
        closed = figures["closed"]
        self.broken_at_end = max(len(V) - 1 - (1 if closed else 0), 0)
        self.status = RowStatus("no run record; closed by a zero record" if closed else "no run record; not closed",
                                closed, from_record=False)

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
        return (self.combined_seed, self.network) + self.lattice.values

    def fields(self):
        def num(x):
            return "" if x is None or (isinstance(x, float) and math.isnan(x)) else repr(x)
        steps, type_, weik, precr = self.lattice.values
        return [self.source, num(self.combined_seed), num(self.network), num(steps),
                "" if type_ is None else type_, num(weik), num(precr), num(self.strength),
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
    links, so the last lines end at that node; the whole list is read only when they do not
    (or when it is kept compressed)."""
    edgelist = run_files.stored_form(os.path.join(folder, run_files.edgelist_name(row.seed_digits, row.network)))
    if run_files.regular_file_problem(edgelist):
        return None
    try:
        if edgelist.endswith(run_files.COMPRESSED):  # no end to seek to: read whole
            return fd.Geometry.from_edges(fd.read_edgelist(edgelist)[0]).steps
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
    except (OSError, ValueError, MemoryError):  # a planted giant tells no size either
        return None


def _record(folder, seed_digits, records, notices):
    """The run record of a seed in folder (None without one), read once per (folder, seed);
    a record that cannot be read is named once."""
    key = (os.path.abspath(folder), seed_digits)
    if key not in records:
        path = os.path.join(folder, run_files.record_name(seed_digits))
        records[key] = None
        if os.path.lexists(path):
            try:
                records[key] = run_files.read_record(path)
            except (OSError, run_files.RecordError) as e:
                notices.append("%s: %s; its curves are judged by their own lines" % (
                    path, e.strerror if isinstance(e, OSError) and e.strerror else e))
    return records[key]


def annotate(row, folder, records, notices, running=None):
    """Lattice and status of a row from its folder's run record. A row whose record says
    running goes to `running` (when given) as (row, folder, record), for settle_running to
    ask of all runs at once; without it, it is asked at once."""
    if folder is None or row.combined_seed is None:
        return
    record = _record(folder, row.seed_digits, records, notices)
    if record is None:
        row.lattice = run_files.Lattice({"steps": _steps_from_edges(folder, row)})
        return
    row.lattice = record.lattice
    row.recorded_lattice = record.lattice
    net = record.networks.get(row.network)
    if net is None:
        row.status = RowStatus("not in run record (stale file)", False)
        return
    status = net.status
    text = status.text
    if status.kind == run_files.RUNNING:
        if running is not None:
            running.append((row, folder, record))
            return
        text = running_text(run_files.run_alive(folder, row.seed_digits, record))
    elif status.finished() and net.iv_lines is not None and net.iv_lines != len(row.V):
        text = "stale or damaged: the record says %d IV lines, the curve has %d" % (net.iv_lines, len(row.V))
        row.status = RowStatus(text, False)
        return
    row.status = RowStatus(text, status.finished())


def running_text(alive):
    return "running" if alive else "killed (record says running, run gone)"


def settle_running(running):
    """The status of rows whose records say running: every run asked at once, each once."""
    runs = {}
    for row, folder, record in running:
        runs.setdefault((os.path.abspath(folder), row.seed_digits), (folder, row.seed_digits, record))
    keys = list(runs)
    alive = dict(zip(keys, run_files.runs_alive([runs[k] for k in keys])))
    for row, folder, record in running:
        row.status = RowStatus(running_text(alive[(os.path.abspath(folder), row.seed_digits)]), False)


class Reading:
    """How sources are read: all (every curve as read), mixed (lattices may differ),
    lattice (a recorded lattice -> the key compared for mixing), program (for the notices)."""

    def __init__(self, all=False, mixed=False, program="curve_table", lattice=None):
        self.all = all
        self.mixed = mixed
        self.program = program
        self.lattice = lattice or (lambda lat: lat.text)


def _said(text, program):
    """ivcat's lines on standard error under the program's name."""
    return [program + line[len("ivcat"):] if line.startswith("ivcat:") else line
            for line in text.splitlines() if line]


def folder_rows(folders, reading, records, notices, running=None):
    """Rows of folders chosen by ivcat, never through a catalogue a folder holds (it may be
    older than the folder's curves); records is read_sources' cache of run records."""
    try:
        joined, said = joined_list.select(folders, all=reading.all, mixed=reading.mixed)
    except joined_list.IvcatMissing:
        # The catalogue to make where ivcat is; read through it, the folder needs no ivcat.
        out = os.path.join(folders[0], "ivcat.txt") if len(folders) == 1 else "ivcat.txt"
        raise joined_list.IvcatMissing(joined_list.command_line(
            ["--figures"] + (["--all"] if reading.all else []) + (["--mixed"] if reading.mixed else []) +
            ["-o", out] + folders)) from None
    notices.extend(_said(said, reading.program))
    rows, lattices = [], {}
    for curve in joined["curves"]:
        folder = (folders or ["."])[curve["folder_index"]]
        path = os.path.normpath(os.path.join(folder, curve["file"]))  # the list's text may not hold its bytes
        V, I = fd.read_iv(path, curve["lines"])
        row = CurveRow(path, V, I, curve["figures"])
        annotate(row, folder, records, [], running)
        if curve["record"] is not None and row.recorded_lattice is not None and not reading.all:
            key = reading.lattice(row.recorded_lattice)
            lattices[key] = lattices.get(key, 0) + 1
        rows.append(row)
    if len(lattices) > 1 and not reading.mixed:
        raise run_files.SelectionError(
            "the curves come from %d lattices:%s their strengths are not samples of one distribution. "
            "Select each lattice on its own, or pass --mixed"
            % (len(lattices), "".join(" %s (%s);" % (k, run_files.plural(n, "curve", "curves"))
                                      for k, n in sorted(lattices.items()))))
    return rows


def catalogue_figures(catalogue):
    """The figures of a catalogue's curves: from its list when it has them and is of this
    catalogue, else from ivcat --figures-of (joined_list.IvcatMissing, with the command to
    run, where there is no ivcat)."""
    joined = None
    with contextlib.suppress(OSError):
        joined, _ = joined_list.read_of(catalogue, run_files.read_bytes(catalogue, run_files.TEXT_LINE_LIMIT))
    if joined is not None and joined.get("figures"):
        return [c["figures"] for c in joined["curves"]], [c["lines"] for c in joined["curves"]]
    try:
        curves = joined_list.catalogue_figures(catalogue)
    except joined_list.IvcatMissing:
        folders = joined["folders"] if joined else [os.path.dirname(catalogue) or "."]
        raise joined_list.IvcatMissing(joined_list.command_line(["--force", "--figures", "-o", catalogue] + folders)) \
            from None
    return [c["figures"] for c in curves], [c["lines"] for c in curves]


def _catalogue_rows(catalogue, records, notices, running):
    problem = run_files.check_catalogue(catalogue)
    if problem:
        notices.append(problem)
    bases = [os.path.dirname(catalogue) or ".", "."]
    rows = []
    try:
        # Bounded first: a line beyond any ivcat writes is refused before it is read whole.
        run_files.read_bytes(catalogue, run_files.TEXT_LINE_LIMIT)
        figures, lines = catalogue_figures(catalogue)
        curves = fd.read_catalogue(catalogue, lines)
    except joined_list.IvcatMissing:
        raise
    except OSError as e:
        if e.errno not in (errno.EFBIG, errno.ENOMEM):
            raise
        raise ValueError("%s: %s" % (catalogue, e.strerror)) from None
    except MemoryError:
        raise ValueError("%s: too large for the memory this process may have; not read" % catalogue) from None
    except ValueError as e:
        raise ValueError("%s: %s" % (catalogue, e)) from None
    if len(curves) != len(figures):
        raise ValueError("%s: %d curves, but figures of %d" % (catalogue, len(curves), len(figures)))
    for (name, V, I), f in zip(curves, figures):
        row = CurveRow(name, V, I, f)
        annotate(row, _locate(name, bases), records, notices, running)
        rows.append(row)
    return rows


def read_sources(sources, reading=None, err=None):
    """Rows of catalogues and folders in the order given; folders without a catalogue are
    chosen from together (as one ivcat over them). What is left out, and notices, go to err
    (standard error). Raises ValueError for lattices that must not be mixed."""
    reading = reading or Reading()
    err = err or sys.stderr
    records, notices, rows, running = {}, [], [], []
    folders = [s for s in sources if os.path.isdir(s) and not os.path.isfile(os.path.join(s, "ivcat.txt"))]
    for source in sources:
        if source in folders:
            if source == folders[0]:
                rows.extend(folder_rows(folders, reading, records, notices, running))
            continue
        catalogue = os.path.join(source, "ivcat.txt") if os.path.isdir(source) else source
        run_files.refuse_special(catalogue)
        rows.extend(_catalogue_rows(catalogue, records, notices, running))
    settle_running(running)
    for line in notices:
        print(line if line.startswith(reading.program + ":") else "%s: %s" % (reading.program, line), file=err)
    if not reading.all and not reading.mixed:
        lattices = {}
        for r in rows:
            if r.recorded_lattice is not None:
                key = reading.lattice(r.recorded_lattice)
                lattices[key] = lattices.get(key, 0) + 1
        if len(lattices) > 1:
            raise ValueError("the curves come from %d lattices:%s their strengths are not samples of one "
                             "distribution; --mixed joins them" % (
                                 len(lattices), "".join(" %s (%s);" % (k, run_files.plural(n, "curve", "curves"))
                                                        for k, n in sorted(lattices.items()))))
    return rows


def read_rows(source, records=None):
    """Rows of one catalogue or folder, every curve as read (the --all reading)."""
    return read_sources([source], Reading(all=True), err=open(os.devnull, "w"))


def write_csv(path, rows):
    with open(path, "w", newline="", errors="surrogateescape") as f:  # names keep their bytes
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
    for stream in (sys.stdout, sys.stderr):  # paths that are not UTF-8 keep their bytes
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("sources", nargs="+", metavar="CATALOGUE|FOLDER")
    p.add_argument("--all", action="store_true", help="every curve as read, finished or not, duplicates too")
    p.add_argument("--mixed", action="store_true", help="curves of different lattices (steps, type, weik, precr)")
    p.add_argument("-o", "--output", default="curves.csv")
    args = p.parse_args(argv)
    try:
        rows = read_sources(args.sources, Reading(all=args.all, mixed=args.mixed))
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
