"""Study folders end to end: the per-curve table against ivtally and the run records, the
strength, avalanche and size pictures, and what the pictures draw."""
import contextlib
import csv
import fcntl
import io
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import matplotlib.collections
import matplotlib.image
import matplotlib.lines
import matplotlib.pyplot as plt
import numpy as np
import PIL.Image

from analysis import curve_table
from analysis import figure_avalanches
from analysis import figure_curves
from analysis import figure_damage
from analysis import figure_size
from analysis import figure_strength
from analysis import figure_style
from analysis import fracture_data as fd
from analysis import latplot
from analysis import run_files
from analysis import weibull_unbias
from analysis.avalanches import Avalanches
from analysis.damage import Damage
from analysis.size_study import SizeStudy
from analysis.strength_statistics import StrengthStatistics

IVTALLY = os.environ.get("IVTALLY") or shutil.which("ivtally")
LATBREAK = os.environ.get("LATBREAK")
IVCAT = os.environ.get("IVCAT")


def run_quietly(main, argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = main(argv)
    return status, out.getvalue(), err.getvalue()


def png_size(path):
    """(width, height) from the header, after checking that the whole image decodes to it."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    width, height = struct.unpack(">II", head[16:24])
    assert matplotlib.image.imread(path).shape[:2] == (height, width)
    return width, height


def write_curve(path, points):
    with open(path, "w") as f:
        f.write("".join("%.17g %.17g\n" % p for p in points))


def peak_curve(strength, finished=True):
    """A curve whose strength is strength, reached at voltage 1 by the second fuse."""
    points = [(0, 0), (0.5, strength / 2), (1.0, strength), (0.8, strength / 4), (0.9, strength / 8)]
    return points + [(0, 0)] if finished else points


def burst_curve(rng, bursts):
    """A finished curve of the given burst sizes: each burst a rise of the voltage and then
    breaks at lower voltages, the current falling slowly within a burst and rising from one
    burst to the next, most before the last: the strength is at the last burst's start, so
    the last burst alone is the final avalanche."""
    points, v, current = [(0.0, 0.0)], 0.0, 100.0
    for j, size in enumerate(bursts):
        v += 0.01 + rng.random()
        current += 10.0 if j == len(bursts) - 1 else 1.0
        for k in range(size):
            points.append((v - 0.001 * k * (k > 0), current * 0.999 ** k))
    return points + [(0.0, 0.0)]


def write_study(folder, steps, strengths, seed=1000, statuses=None, lattice=None, record=True, iv_lines=None):
    """A folder as latbreak leaves it: IV files, edge lists of the right size and a run record
    (iv_lines: the line counts it gives, by network; by default those of the files)."""
    os.makedirs(folder, exist_ok=True)
    nodes = 4 ** steps * (2 * steps + 2)
    networks = []
    for n, s in enumerate(strengths):
        status = statuses[n] if statuses else "lost conduction at iter 4"
        finished = status.startswith("lost")
        write_curve(os.path.join(folder, "iv_seed%d_%d" % (seed, n)), peak_curve(s, finished))
        with open(os.path.join(folder, "edgelist_0_seed%d_%d" % (seed, n)), "w") as f:
            f.write("0 %d 0.5\n" % (nodes - 1))  # the top bus's last node: the lattice's size
        lines = (iv_lines or {}).get(n, 6 if finished else 5)
        networks.append({"index": n, "status": status, "broken": 4, "iv_lines": lines})
    if record:
        options = {"seed": seed // 1000, "steps": steps, "type": "s", "weik": 4.0, "precr": 0}
        options.update(lattice or {})
        with open(os.path.join(folder, "run_seed%d.json" % seed), "w") as f:
            json.dump({"program": "latbreak", "combined_seed": seed, "options": options,
                       "networks": networks}, f)


def random_catalogue(rng, curves):
    """Curves with rises, dips and crossings, written with 17 digits."""
    lines = []
    for c in range(curves):
        lines.append("# iv_seed1000_%d" % c)
        lines.append("0 0")
        v = 0.0
        for _ in range(int(rng.integers(0, 40))):
            v = max(v + rng.normal(0.05, 0.3), 0.0)
            lines.append("%.17g %.17g" % (v, abs(rng.normal(5, 3))))
        if rng.random() < 0.7:
            lines.append("0 0")
    return "\n".join(lines) + "\n"


@unittest.skipUnless(IVTALLY and os.access(IVTALLY, os.X_OK), "ivtally not built (set IVTALLY)")
class TableAgreesWithIvtally(unittest.TestCase):
    # (what, catalogue text)
    CATALOGUES = [
        ("worked examples", "#\n0 0\n1 1\n2 1\n1.5 3\n3 0.5\n#\n0 1\n1 1\n"),
        ("one curve", "#\n0 0\n0.5 2\n0.25 1\n0 0\n"),
        ("an empty curve and one that never rises", "#\n#\n0 0\n0 3\n0 0\n#\n0 0\n1 2\n"),
        # Equal in single precision, as ivtally stores them: deviation 0, not 4e-09.
        ("equal in single precision", "#\n0 0\n1 1.00000001\n#\n0 0\n1 1.000000018\n"),
        ("random curves", random_catalogue(np.random.default_rng(1), 60)),
        # A sum of squares cancels here: nan or noise where the deviation is 0 or 1.2e-07.
        ("100 equal values", "#\n0 0\n1 3.3\n" * 100),
        ("1 000 values of 1 +- 1e-7", "".join("#\n0 0\n1 %r\n" % (1 + (-1) ** k * 1e-7) for k in range(1000))),
    ] + [
        # A line the stream reads in its own way, inside a curve that goes on to (5, 7): if the
        # reading stops at it, that curve's strength is 0.
        ("line %r" % line, "#\n0 0\n1 1\n#\n0 0\n%s\n5 7\n" % line)
        for line in ["12", "1-2", "1.5.5 9", "3 .5e1", "1 2 and text", "1e+ 2", "1e999 1", "nan 1", "0x10 1",
                     "  # blank first", "1_0 2", "+.5 -1", "1e-50 3", "1e39 1", "1 1e39"]
    ]

    def test_mean_and_deviation_to_the_printed_precision(self):
        for what, text in self.CATALOGUES:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "ivcat.txt"), "w") as f:
                    f.write(text)
                subprocess.run([IVTALLY], cwd=d, check=True, stdout=subprocess.DEVNULL)
                with open(os.path.join(d, "strength")) as f:
                    # Beyond the float range: infinities, and not-a-number that C's printf may sign.
                    expected = f.read().replace("-nan", "nan").split("\n")[:2]
                csv_path = os.path.join(d, "curves.csv")
                status, out, _ = run_quietly(curve_table.main, [os.path.join(d, "ivcat.txt"), "-o", csv_path])
                self.assertEqual(status, 0)
                got = {m[0]: "%s %s" % m[1:] for m in re.findall(r"^(\w+): n \d+, mean (\S+), population deviation (\S+),",
                                                              out, re.M)}
                self.assertEqual([got["strength"], got["toughness"]], expected)
                with open(csv_path) as f:
                    rows = list(csv.DictReader(f))
                self.assertEqual(len(rows), sum(line.startswith("#") for line in text.split("\n")))
                mean, dev = fd.population_statistics([float(r["strength"]) for r in rows])
                self.assertEqual("%g %g" % (mean, dev), expected[0])


@unittest.skipUnless(all(p and os.access(p, os.X_OK) for p in (LATBREAK, IVCAT, IVTALLY)),
                     "latbreak, ivcat and ivtally not built (set LATBREAK, IVCAT, IVTALLY)")
class TableOfARealRun(unittest.TestCase):
    def test_run_record_and_ivtally_agree_with_the_table(self):
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", OMP_THREAD_LIMIT="1")
            quiet = dict(cwd=d, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([LATBREAK, "steps=2", "niter=100000", "networks=5", "weik=3"], **quiet)
            subprocess.run([IVCAT, "-o", "ivcat.txt", "."], **quiet)
            subprocess.run([IVTALLY], **quiet)
            with open(os.path.join(d, "strength")) as f:
                expected = f.read().split("\n")[0]
            status, out, err = run_quietly(curve_table.main, [d, "-o", os.path.join(d, "curves.csv")])
            self.assertEqual(status, 0, err)
            self.assertNotIn("no run record", err)
            with open(os.path.join(d, "curves.csv")) as f:
                rows = list(csv.DictReader(f))
            self.assertEqual(len(rows), 5)
            for n, row in enumerate(rows):
                with open(os.path.join(d, "brokenlist_sorted_seed1000_%d" % n)) as f:
                    broken = len(f.readlines())
                self.assertEqual((row["combined_seed"], row["network"]), ("1000", str(n)))
                self.assertEqual((row["steps"], row["type"], row["weik"], row["precr"]), ("2", "s", "3.0", "0"))
                self.assertEqual(row["status"], "lost conduction at iter %d" % broken)
                self.assertEqual(int(row["broken_at_end"]), broken)
                self.assertLess(int(row["broken_at_peak"]), broken)
                self.assertEqual(float(row["strength_per_area"]), float(row["strength"]) / 16)
            self.assertIn("strength: n 5, mean %s, population deviation %s," % tuple(expected.split()), out)


class TableColumns(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def table(self, *sources):
        """Rows, standard output and error of curve_table over sources (options among them)."""
        path = os.path.join(self.dir.name, "out.csv")
        status, out, err = run_quietly(curve_table.main, list(sources) + ["-o", path])
        self.assertEqual(status, 0, err)
        with open(path) as f:
            return list(csv.DictReader(f)), out, err

    def test_worked_example_row(self):
        folder = os.path.join(self.dir.name, "s")
        os.makedirs(folder)
        write_curve(os.path.join(folder, "iv_seed1000_0"), [(0, 0), (1, 1), (2, 1), (1.5, 3), (3, 0.5), (0, 0)])
        rows, out, err = self.table(folder)
        (row,) = rows
        self.assertEqual(float(row["strength"]), 13 / 6)
        self.assertAlmostEqual(float(row["toughness"]), 17 / 6, places=15)
        self.assertEqual(float(row["peak_voltage"]), 2.0)
        # The peak is the crossing after record 3 (1.5, 3): three fuses broken by then.
        self.assertEqual((row["broken_at_peak"], row["broken_at_end"]), ("3", "4"))
        self.assertEqual(row["status"], "no run record; closed by a zero record")
        self.assertEqual(row["steps"], "")  # no edge list and no record: side unknown
        self.assertIn("have no run record", err)
        self.assertIn("strength: n 1, mean 2.16667, population deviation 0,", out)

    def test_status_and_lattice_from_the_run_record(self):
        folder = os.path.join(self.dir.name, "s")
        statuses = ["lost conduction at iter 4", "running", "niter reached", "lost conduction at iter 4",
                    "lost conduction at iter 4"]
        # Network 4's record counts 9 lines where its file has 6: not the curve the record made.
        write_study(folder, 3, [64.0, 32.0, 16.0, 48.0, 40.0], statuses=statuses, iv_lines={4: 9})
        write_curve(os.path.join(folder, "iv_seed1000_7"), peak_curve(8.0))  # not in the record
        lock = os.path.join(folder, ".run_seed1000.lock")
        # (lock file: held by a live run, free, or not there; status of the "running" network)
        for lock_state, running in [("free", "killed (record says running, run gone)"), ("held", "running"),
                                    ("missing", "killed (record says running, run gone)"),
                                    ("unopenable", "killed (record says running, run gone)")]:
            with self.subTest(lock=lock_state):
                open(lock, "w").close()
                fd_ = os.open(lock, os.O_RDWR)
                try:
                    if lock_state == "held":
                        fcntl.flock(fd_, fcntl.LOCK_EX)
                    elif lock_state == "missing":
                        os.unlink(lock)
                    elif lock_state == "unopenable":
                        os.unlink(lock)
                        os.symlink(os.path.basename(lock), lock)  # a link to itself: ELOOP
                    rows, out, _ = self.table(folder, "--all")
                    chosen, _, err = self.table(folder)
                finally:
                    os.close(fd_)
                    if os.path.lexists(lock):
                        os.unlink(lock)
                self.assertEqual([r["status"] for r in rows],
                                 [statuses[0], running, statuses[2], statuses[3],
                                  "stale or damaged: the record says 9 IV lines, the curve has 6",
                                  "not in run record (stale file)"])
                self.assertEqual({(r["steps"], r["type"], r["weik"], r["precr"]) for r in rows}, {("3", "s", "4.0", "0")})
                self.assertEqual([float(r["strength_per_area"]) for r in rows], [1.0, 0.5, 0.25, 0.75, 0.625, 0.125])
                self.assertIn("curves 6 (2 finished)", out)
                # By default only the finished curves the record vouches for, as ivcat chooses.
                self.assertEqual([r["network"] for r in chosen], ["0", "3"])
                self.assertIn("left out 1 curve (%s)" % ("still running" if lock_state == "held" else "killed"), err)
                self.assertIn("left out 1 curve (line count differs from the run record)", err)
                self.assertIn("left out 1 curve (stale: not listed by the run record)", err)

    def test_toughness_per_area_and_per_interior_node(self):
        # peak_curve's toughness is half its strength; the composite of steps s has 2s layers
        # between its buses, of L^2 nodes each.
        for steps in (2, 3, 5):
            with self.subTest(steps=steps):
                folder = os.path.join(self.dir.name, "s%d" % steps)
                write_study(folder, steps, [64.0, 32.0])
                rows, out, _ = self.table(folder)
                area = 4 ** steps
                self.assertEqual([float(r["toughness"]) for r in rows], [32.0, 16.0])
                self.assertEqual([float(r["toughness_per_area"]) for r in rows], [32.0 / area, 16.0 / area])
                np.testing.assert_allclose([float(r["toughness_per_volume"]) for r in rows],
                                           [32.0 / (area * 2 * steps), 16.0 / (area * 2 * steps)], rtol=1e-15)
                self.assertIn("toughness per volume: n 2, mean %g," % (24.0 / (area * 2 * steps)), out)

    def test_side_from_the_edge_list_without_a_record(self):
        folder = os.path.join(self.dir.name, "s")
        write_study(folder, 4, [128.0, 64.0], record=False)
        rows, out, _ = self.table(folder)
        self.assertEqual([r["steps"] for r in rows], ["4", "4"])
        self.assertEqual([float(r["strength_per_area"]) for r in rows], [0.5, 0.25])
        self.assertIn("strength per area: n 2, mean 0.375, population deviation 0.125, sample deviation 0.176777,"
                      " standard error 0.125", out)

    def test_side_from_edge_lists_whose_last_lines_do_not_tell(self):
        # (edge list, steps): the last lines end at the last node; only an earlier line does
        # (the whole list is read); no line names the last node of a composite.
        cases = [("0 2559 0.5\n", "4"), ("0 95 0.5\n" + "1 2 0.5\n" * 1000, "2"), ("0 99 0.5\n", "")]
        folder = os.path.join(self.dir.name, "s")
        os.makedirs(folder)
        for n, (text, _) in enumerate(cases):
            write_curve(os.path.join(folder, "iv_seed1000_%d" % n), peak_curve(1.0))
            with open(os.path.join(folder, "edgelist_0_seed1000_%d" % n), "w") as f:
                f.write(text)
        rows, out, _ = self.table(folder)
        self.assertEqual([r["steps"] for r in rows], [steps for _, steps in cases])
        self.assertNotIn("strength per area", out)  # not every side is known

    def test_catalogue_names_resolve_to_their_folders(self):
        write_study(os.path.join(self.dir.name, "a"), 2, [8.0, 16.0])
        write_study(os.path.join(self.dir.name, "b"), 2, [4.0], seed=2000)
        catalogue = os.path.join(self.dir.name, "ivcat.txt")
        with open(catalogue, "w") as f:
            for folder, seed, n in (("a", 1000, 0), ("a", 1000, 1), ("b", 2000, 0)):
                f.write("# %s/iv_seed%d_%d\n" % (folder, seed, n))
                with open(os.path.join(self.dir.name, folder, "iv_seed%d_%d" % (seed, n))) as iv:
                    f.write(iv.read())
        rows, _, _ = self.table(catalogue)
        self.assertEqual([(r["combined_seed"], r["network"], r["steps"]) for r in rows],
                         [("1000", "0", "2"), ("1000", "1", "2"), ("2000", "0", "2")])
        self.assertEqual([float(r["strength_per_area"]) for r in rows], [0.5, 1.0, 0.25])

    def test_folder_without_catalogue_in_ivcat_order(self):
        folder = os.path.join(self.dir.name, "s")
        os.makedirs(folder)
        for seed, n in ((1001, 0), (1000, 10), (1000, 9)):
            write_curve(os.path.join(folder, "iv_seed%d_%d" % (seed, n)), peak_curve(1.0))
        with open(os.path.join(folder, "iv_seed1000_2"), "w") as f:
            f.write("0 0\n0.5 1\n0.7 2")  # torn last line: left out
        rows, _, err = self.table(folder)
        self.assertEqual([os.path.basename(r["source"]) for r in rows],
                         ["iv_seed1000_9", "iv_seed1000_10", "iv_seed1001_0"])
        self.assertIn("left out 1 curve (no closing zero record)", err)
        rows, _, _ = self.table(folder, "--all")
        self.assertEqual([os.path.basename(r["source"]) for r in rows],
                         ["iv_seed1000_2", "iv_seed1000_9", "iv_seed1000_10", "iv_seed1001_0"])
        self.assertEqual(float(rows[0]["strength"]), 1.0)
        self.assertEqual(rows[0]["status"], "no run record; not closed")


class TableChoosesAsIvcat(unittest.TestCase):
    """What the table refuses, names or survives (scenarios of the issue, one row each)."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = lambda *names: os.path.join(self.dir.name, *names)  # noqa: E731

    def run_table(self, *argv):
        return run_quietly(curve_table.main, list(argv) + ["-o", self.path("out.csv")])

    def test_two_sizes_refused_unless_mixed(self):
        write_study(self.path("s4"), 4, [300.0, 310.0])
        write_study(self.path("s5"), 5, [330.0, 340.0], seed=2000)
        status, out, err = self.run_table(self.path("s4"), self.path("s5"))
        self.assertEqual(status, 1)
        self.assertIn("the curves come from 2 lattices: steps=4", err)
        self.assertNotIn("mean", out)
        status, out, err = self.run_table(self.path("s4"), self.path("s5"), "--mixed")
        self.assertEqual(status, 0, err)
        self.assertIn("strength: n 4, mean 320,", out)

    def test_fifo_at_a_record_name_and_bytes_that_are_not_utf8(self):
        folder = self.path(os.fsdecode(b"caf\xe9"))
        write_study(folder, 2, [8.0, 16.0])
        os.mkfifo(os.path.join(folder, "run_seed2000.json"))
        write_curve(os.path.join(folder, "iv_seed2000_0"), peak_curve(4.0))
        status, out, err = self.run_table(folder)
        # As ivcat: nothing vouches for the curves of a record that is no regular file.
        self.assertEqual(status, 0, err)
        self.assertIn("run_seed2000.json is not a regular file; its curves are left out", err)
        self.assertIn("strength: n 2,", out)
        with open(self.path("out.csv"), newline="", errors="surrogateescape") as f:
            self.assertEqual({r["source"] for r in csv.DictReader(f)},
                             {os.path.join(folder, "iv_seed%d_%d" % sn) for sn in ((1000, 0), (1000, 1))})

    def test_unreadable_catalogue_is_named(self):
        os.mkfifo(self.path("ivcat.txt"))
        for source in (self.path("ivcat.txt"), self.path("none.txt")):
            with self.subTest(source=source):
                status, _, err = self.run_table(source)
                self.assertEqual(status, 1)
                self.assertIn(source, err)


class StudyPictures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = lambda name: os.path.join(self.dir.name, name)  # noqa: E731

    def test_size_effect_table_fits_and_picture(self):
        # steps -> strengths per area; mean 0.6, 0.5, 0.45, 0.42, standard errors 0.1/sqrt(3)
        per_area = {2: [0.5, 0.6, 0.7], 3: [0.4, 0.5, 0.6], 4: [0.35, 0.45, 0.55], 5: [0.32, 0.42, 0.52]}
        folders = []
        for steps, values in per_area.items():
            folders.append(self.path("steps-%d" % steps))
            area = 4 ** steps
            write_study(folders[-1], steps, [v * area for v in values] + [0.1 * area],
                        statuses=["lost conduction at iter 4"] * 3 + ["niter reached"])
        # The same networks again in another folder: duplicates, left out.
        shutil.copytree(folders[0], self.path("again"))
        png = self.path("size.png")
        status, out, err = run_quietly(latplot.main, ["--dpi", "50", "size"] + folders + [self.path("again"), "-o", png])
        self.assertEqual(status, 0, err)
        for steps, mean in ((2, 0.6), (3, 0.5), (4, 0.45), (5, 0.42)):
            self.assertIn("steps %d L %d: n 3, mean strength per area %g, standard error 0.0577\n"
                          % (steps, 2 ** steps, mean), out)
        self.assertIn("power law (A L^-alpha): A = ", out)
        self.assertIn("log law (A (ln L)^-psi): A = ", out)
        self.assertIn("on 2 dof", out)
        # Means 0.6, 0.5, 0.45, 0.42 with errors 0.058: both laws fit, neither is preferred.
        self.assertIn("verdict: cannot tell the laws apart (delta chi2 ", out)
        for L in (4, 8, 16, 32):
            self.assertIn("  without L %d: delta chi2 " % L, out)
        self.assertRegex(out, r"steps 2 L 4: standard error uncertain by \d+ % \(200 bootstrap replicates")
        # Toughness of each curve is half its strength (see peak_curve), per area and per interior node.
        for steps, mean in ((2, 0.6), (5, 0.42)):
            self.assertIn("steps %d L %d: toughness per area %g +- 0.0289, per volume (interior nodes) %g +- "
                          % (steps, 2 ** steps, mean / 2, mean / 2 / (2 * steps)), out)
        # Four sizes: each law with its correction to scaling too, on the one degree of freedom left.
        self.assertRegex(out, r"power law with asymptote \(sigma_inf \+ A L\^-alpha\): .* on 1 dof")
        self.assertRegex(out, r"log law with 1/L \(A \(ln L\)\^-psi \(1 \+ c/L\)\): .* on 1 dof")
        self.assertIn("three-parameter verdict: cannot tell the laws apart; ", out)
        self.assertIn("without the smallest size L 4: verdict ", out)
        self.assertNotIn("three-parameter forms not fitted", out)
        self.assertIn("latplot size: left out 3 curves (duplicate):", err)
        self.assertIn("latplot size: left out 5 curves (niter reached):", err)
        self.assertEqual(png_size(png), (850, 525))  # 17 x 10.5 inches at 50 dpi

    def test_size_refuses_mixed_lattices(self):
        write_study(self.path("a"), 2, [8.0, 9.0])
        write_study(self.path("b"), 3, [30.0, 31.0], seed=2000, lattice={"weik": 2.0})
        status, _, err = run_quietly(latplot.main, ["size", self.path("a"), self.path("b"), "-o", self.path("x.png")])
        self.assertEqual(status, 1)
        self.assertIn("the curves come from 2 lattices: type=\"s\" weik=2.0 precr=0 (2 curves);", err)
        status, _, err = run_quietly(latplot.main, ["size", "--mixed", self.path("a"), self.path("b"),
                                                    "-o", self.path("x.png")])
        self.assertEqual(status, 0, err)

    def test_strength_on_weibull_and_gumbel_paper(self):
        strengths = [0.41, 0.47, 0.5, 0.52, 0.55, 0.58, 0.6]
        write_study(self.path("s"), 2, [16 * s for s in strengths] + [5.0],
                    statuses=["lost conduction at iter 4"] * 7 + ["interrupted"])
        png = self.path("strength.png")
        status, out, err = run_quietly(latplot.main, ["--dpi", "50", "strength", self.path("s"), "--replicates", "99",
                                                      "-o", png])
        self.assertEqual(status, 0, err)
        self.assertIn("strength per area (current / L^2): n 7, mean %.6g\n" % np.mean(strengths), out)
        self.assertIn("weibull modulus m ", out)
        self.assertIn("weibull unbiased modulus m ", out)
        self.assertIn("(n 7: factor %.5f" % weibull_unbias.factors(7)[0], out)
        self.assertIn("(99 parametric bootstrap replicates)", out)
        self.assertIn("latplot strength: left out 1 curve (interrupted): ", err)
        self.assertEqual(png_size(png), (550, 315))

    def test_avalanches_picture_leaves_the_final_avalanche_out(self):
        rng = np.random.default_rng(3)
        folder = self.path("s")
        os.makedirs(folder)
        finals, largest = [], 0
        for n in range(4):
            bursts = list(np.minimum(rng.zipf(2.5, size=60), 30)) + [300 + n]
            finals.append(bursts[-1])
            largest = max(largest, max(bursts[:-1]))
            write_curve(os.path.join(folder, "iv_seed1000_%d" % n), burst_curve(rng, bursts))
        png = self.path("avalanches.png")
        status, out, err = run_quietly(latplot.main, ["--dpi", "50", "avalanches", folder, "--bootstrap", "5",
                                                      "--gof-replicates", "20", "-o", png])
        self.assertEqual(status, 0, err)
        self.assertIn("avalanches 240 from 4 curves, largest %d\n" % largest, out)
        self.assertIn("final avalanches 4 (left out): mean %g, smallest 300, largest 303\n" % np.mean(finals), out)
        self.assertIn("exponent ", out)
        self.assertRegex(out, r"goodness of fit: KS distance \S+, p \S+ \(20 semi-parametric bootstrap replicates, "
                              r"seed 1\): the power law is (REJECTED|not rejected)")
        self.assertIn("against exponential cutoff (", out)
        self.assertIn("against lognormal (", out)
        self.assertIn("  s_min 1: exponent ", out)
        self.assertIn("window after the peak: ", out)
        self.assertEqual(png_size(png), (800, 300))


def write_burst_study(folder, steps, curves, seed=1000):
    """A finished study of burst curves with a run record that knows their line counts."""
    rng = np.random.default_rng(steps)
    points = []
    for n in range(curves):
        bursts = list(np.minimum(rng.zipf(2.3, size=60), 30)) + [200]
        points.append([(v, i * (1 + 0.1 * n)) for v, i in burst_curve(rng, bursts)])
    write_study(folder, steps, [1.0] * curves, seed=seed, iv_lines={n: len(p) for n, p in enumerate(points)})
    for n, p in enumerate(points):
        write_curve(os.path.join(folder, "iv_seed%d_%d" % (seed, n)), p)


class TitlesAndNumbers(unittest.TestCase):
    """Each picture names its lattice and n, in its title and in its PNG; --json holds what is printed."""

    LATTICE = "steps 3, type s, weik 4, precr 0"

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = lambda name: os.path.join(self.dir.name, name)  # noqa: E731

    def run_plot(self, argv):
        png, js = self.path("out.png"), self.path("out.json")
        status, out, err = run_quietly(latplot.main, ["--dpi", "30"] + argv + ["-o", png, "--json", js])
        self.assertEqual(status, 0, err)
        title = PIL.Image.open(png).info.get("Title", "")
        with open(js) as f:
            return out, title, json.load(f)

    def test_every_picture_names_its_lattice_and_n(self):
        folder = self.path("s3")
        write_burst_study(folder, 3, 5)
        # (command arguments, what else the JSON must hold, as printed)
        cases = [(["curves", folder], lambda j, out: self.assertIn("curves: %d," % len(j["curves"]), out)),
                 (["strength", folder, "--replicates", "19"],
                  lambda j, out: self.assertIn("weibull unbiased modulus m %.6g [%.6g, %.6g]" % (
                      j["weibull"]["m_unbiased"]["value"], j["weibull"]["m_unbiased"]["low"],
                      j["weibull"]["m_unbiased"]["high"]), out)),
                 (["avalanches", folder, "--bootstrap", "0", "--gof-replicates", "5"],
                  lambda j, out: self.assertIn("exponent %.6g +- %.3g (Fisher)" % (
                      j["exponent"]["value"], j["exponent"]["fisher_error"]), out))]
        for argv, check in cases:
            with self.subTest(command=argv[0]):
                out, title, numbers = self.run_plot(argv)
                self.assertIn(self.LATTICE, title)
                self.assertIn("n = 5 curves", title)
                self.assertEqual(numbers["lattice"], {"steps": [3], "type": ["s"], "weik": [4.0], "precr": [0]})
                self.assertEqual((numbers["n"], numbers["command"]), (5, argv[0]))
                check(numbers, out)
        # The size picture over steps 2 to 4, and its verdict as printed.
        folders = []
        for steps in (2, 3, 4):
            folders.append(self.path("z%d" % steps))
            write_study(folders[-1], steps, [4 ** steps * (0.6 - 0.03 * steps + 0.01 * k) for k in range(3)])
        out, title, numbers = self.run_plot(["size"] + folders + ["--bootstrap", "20"])
        self.assertIn("steps 2-4, type s, weik 4, precr 0", title)
        self.assertIn("n = 9 curves", title)
        self.assertIn("verdict: %s (delta chi2 %.3g" % (numbers["verdict"], numbers["delta_chi2"]), out)
        self.assertEqual([s["n"] for s in numbers["sizes"]], [3, 3, 3])
        self.assertEqual(len(numbers["leave_one_out"]), 0)  # three sizes: none can be spared
        # Damage: the lattice from the run record beside the edge list.
        lattice, network = figure_damage.damage_lattice(os.path.join(folder, "edgelist_0_seed1000_0"), fd.Geometry(3))
        fig = figure_damage.draw(figure_damage.numbers(WhatIsDrawn().damage(), lattice, network))
        self.assertIn(self.LATTICE, fig._suptitle.get_text())
        self.assertIn("network 0 of seed 1000", fig._suptitle.get_text())
        self.assertIn("n = 1 network", fig._suptitle.get_text())
        plt.close(fig)

    def test_lattice_words_for_mixed_and_unknown_lattices(self):
        def L(steps, type, weik, precr):
            options = {k: v for k, v in zip(run_files.Lattice.NAMES, (steps, type, weik, precr)) if v is not None}
            return run_files.Lattice(options)
        # (lattices, words)
        cases = [([L(2, "s", 4.0, 0), L(5, "s", 4.0, 0)], "steps 2, 5, type s, weik 4, precr 0"),
                 ([L(2, "h", 1.5, 0), L(3, "s", 20.0, 2), L(4, "s", 20.0, 2)],
                  "steps 2-4, type h, s, weik 1.5, 20, precr 0, 2"),
                 ([L(4, None, None, None)], "steps 4, type ?, weik ?, precr ?"),
                 ([L(4, "s", 4.0, 0), L(None, None, 4.0, 0)], "steps 4, ?, type s, ?, weik 4, precr 0")]
        for lattices, words in cases:
            with self.subTest(words=words):
                self.assertEqual(figure_style.lattice_words(lattices), words)

    def test_colours_stay_distinct_for_many_curves(self):
        rng = np.random.default_rng(4)
        for count in (3, 25):
            with self.subTest(curves=count):
                curves = [("c%d" % k, np.array([0.0, 1.0, 0.8, 1.5, 0.0]), np.array([0.0, 1.0, 0.5, 0.9, 0.0])
                           * (1 + rng.random())) for k in range(count)]
                fig = figure_curves.draw(figure_curves.numbers(curves))
                envelopes = [ln for ln in fig.axes[0].get_lines() if ln.get_linestyle() == "-"]
                self.assertEqual(len(envelopes), count)
                self.assertEqual(len({matplotlib.colors.to_hex(ln.get_color()) for ln in envelopes}), count)
                self.assertEqual(len(fig.axes), 1 if count <= 10 else 2)  # a colour bar beyond ten
                plt.close(fig)

    def test_a_rejected_power_law_is_said_and_drawn_so(self):
        rng = np.random.default_rng(6)

        def curves(mixed):
            # Mixed: steep bursts with a few from a flat law, as far from and near failure.
            out = []
            for _ in range(4):
                bursts = list(np.minimum(rng.zipf(3.5 if mixed else 2.5, size=150), 40))
                if mixed:
                    bursts += list(np.minimum(rng.zipf(1.7, size=30), 60))
                c = np.array(burst_curve(rng, bursts + [300]))
                out.append((c[:, 0], c[:, 1]))
            return out

        for mixed in (True, False):
            with self.subTest(mixed=mixed):
                a = Avalanches(curves(mixed), bootstrap=0, gof_replicates=20)
                self.assertEqual(a.rejected(), mixed, a.gof.p)
                fig = figure_avalanches.draw(figure_avalanches.numbers(a))
                line = [ln for ln in fig.axes[0].get_lines() if "power law MLE" in ln.get_label()][0]
                self.assertEqual(line.get_label().startswith("REJECTED"), mixed)
                self.assertEqual(line.get_linestyle(), "--" if mixed else "-")
                said = any("above the line" in ln.get_label() for ln in fig.axes[0].get_lines())
                self.assertEqual(said, a.tail_excess > 2.0)
                if mixed:
                    self.assertTrue(said, a.tail_excess)
                plt.close(fig)

    def test_no_empty_panel(self):
        folders = []
        for steps in (2, 3):
            folders.append(self.path("z%d" % steps))
            write_study(folders[-1], steps, [4 ** steps * (0.5 + 0.01 * k) for k in range(3)])
        damage = WhatIsDrawn().damage()
        damage.voltage = None  # no IV file
        # (what, figure, panels)
        # (what, figure, panels): two sizes give no fits, so no residual panel, but the
        # per-size m and the panel of words (the verdict's rule) stand.
        for what, fig, panels in [("size of two sizes", figure_size.draw(figure_size.numbers([SizeStudy(folders)])), 5),
                                  ("damage without IV", figure_damage.draw(figure_damage.numbers(damage)), 3)]:
            with self.subTest(what):
                self.assertEqual(len(fig.axes), panels)
                for ax in fig.axes:
                    if not ax.axison:  # a panel of words: it must hold some
                        self.assertTrue(any(t.get_text().strip() for t in ax.texts), "%s: an empty text panel" % what)
                        continue
                    drawn = [a for a in ax.lines + ax.collections if len(WhatIsDrawn.drawn_points(a)) > 0]
                    drawn += [bar for bar in ax.patches if bar.get_width() > 0]
                    self.assertTrue(drawn, "%s: an empty panel (%s)" % (what, ax.get_ylabel()))
                plt.close(fig)


class WhatIsDrawn(unittest.TestCase):
    def test_closing_record_and_envelope_closure_are_not_drawn(self):
        curves = [("a", np.array([0, 1, 2, 1.5, 3, 0.0]), np.array([0, 1, 1, 3, 0.5, 0.0])),
                  ("b", np.array([0, 0.5, 0.4]), np.array([0, 2, 1.0]))]
        fig = figure_curves.draw(figure_curves.numbers(curves))
        lines = [ln for ln in fig.axes[0].get_lines() if len(ln.get_xdata()) > 1]
        self.assertEqual(len(lines), 4)  # records and envelope of each curve
        for line in lines:
            self.assertNotEqual(line.get_ydata()[-1], 0.0, line.get_xdata())

    def damage(self):
        g = fd.Geometry(2)
        pairs = np.array([(i, i + g.Nxy) for i in range(g.N - g.Nxy)], dtype=np.int64)
        broken = np.arange(16, 32)  # every vertical fuse between layers 1 and 2: a crack sheet
        V = np.concatenate([[0], np.linspace(1, 2, 8), np.linspace(1.9, 1.0, 8), [0]])
        I = np.concatenate([[0], np.linspace(5, 9, 8), np.linspace(8, 1, 8), [0]])
        return Damage(pairs, broken, g, V, I)

    def test_crack_sheet_of_parallel_fuses_is_one_crack(self):
        d = self.damage()
        # Broken row by row, each fuse next to one before it: the crack grows by one each time,
        # though no two of these fuses share a node.
        np.testing.assert_array_equal(d.cluster, np.arange(1, 17))
        self.assertEqual(d.peak, 8)

    def test_crack_table(self):
        g = fd.Geometry(2)  # 4x4 per layer; node (x, y, z) = z*16 + y*4 + x
        node = lambda x, y, z: z * 16 + y * 4 + x  # noqa: E731
        vertical = lambda x, y, z: (node(x, y, z), node(x, y, z + 1))  # noqa: E731
        # (broken fuses in order, largest crack after each)
        cases = [
            ([vertical(0, 0, 1), vertical(2, 2, 1)], [1, 1]),                       # apart
            ([vertical(0, 0, 1), vertical(1, 0, 1), vertical(3, 3, 3)], [1, 2, 2]),  # neighbours
            ([vertical(0, 1, 1), vertical(3, 1, 1)], [1, 2]),                        # across the wrap
            ([vertical(0, 0, 1), vertical(0, 0, 3)], [1, 1]),                        # two layers apart
            ([vertical(0, 0, 1), (node(0, 0, 2), node(1, 0, 2)), vertical(1, 0, 2)], [1, 2, 3]),  # by nodes
        ]
        for fuses, expected in cases:
            with self.subTest(fuses=fuses):
                pairs = np.array(fuses, dtype=np.int64)
                got = fd.largest_crack(pairs, np.arange(len(fuses)), g)
                self.assertEqual(list(got), expected)

    def figures(self, folder):
        """(name, figure) of every picture with a legend or a second axis."""
        rng = np.random.default_rng(8)
        for steps in (2, 3, 4):
            write_study(os.path.join(folder, "s%d" % steps), steps,
                        [4 ** steps * (0.6 - 0.02 * steps + 0.05 * rng.random()) for _ in range(4)])
        study = SizeStudy([os.path.join(folder, "s%d" % s) for s in (2, 3, 4)])
        # An outlier squeezes the other strengths to the left, under where a legend inside would sit.
        strengths = StrengthStatistics(list(1.0 + 0.02 * rng.random(20)) + [3.0], replicates=19)
        bursts = [burst_curve(rng, list(np.minimum(rng.zipf(2.2, size=80), 40)) + [200]) for _ in range(3)]
        avalanches = Avalanches([(np.array(c)[:, 0], np.array(c)[:, 1]) for c in bursts], bootstrap=0,
                                gof_replicates=5)
        return [("damage", figure_damage.draw(figure_damage.numbers(self.damage()))),
                ("strength", figure_strength.draw(figure_strength.numbers(strengths, "strength"))),
                ("avalanches", figure_avalanches.draw(figure_avalanches.numbers(avalanches))),
                ("size", figure_size.draw(figure_size.numbers([study])))]

    @staticmethod
    def drawn_points(artist):
        """Display coordinates of the points or vertices that an artist draws."""
        if isinstance(artist, matplotlib.lines.Line2D):
            return artist.get_transform().transform(artist.get_xydata())
        offsets = artist.get_offsets()
        if len(offsets) and not isinstance(artist, matplotlib.collections.LineCollection):
            return artist.get_offset_transform().transform(offsets)
        paths = [artist.get_transform().transform(p.vertices) for p in artist.get_paths()]
        return np.concatenate(paths) if paths else np.zeros((0, 2))

    def test_legends_cover_no_data_and_twin_axes_are_colour_keyed(self):
        with tempfile.TemporaryDirectory() as d:
            figures = self.figures(d)
        twins_seen = 0
        for name, fig in figures:
            fig.canvas.draw()
            renderer = fig.canvas.get_renderer()
            legends = [ax.get_legend() for ax in fig.axes if ax.get_legend() is not None]
            self.assertTrue(legends, name)
            for legend in legends:
                box = legend.get_window_extent(renderer)
                for ax in fig.axes:
                    for bar in ax.patches:
                        self.assertFalse(box.overlaps(bar.get_window_extent(renderer)), "%s: a bar under a legend" % name)
                    for artist in ax.lines + ax.collections:
                        points = self.drawn_points(artist)
                        inside = [box.contains(x, y) for x, y in points]
                        self.assertFalse(any(inside), "%s: %s under a legend" % (name, artist.get_label()))
            for ax in fig.axes:
                partners = [o for o in fig.axes if o is not ax and ax.get_shared_x_axes().joined(ax, o)]
                if not partners:
                    continue
                twins_seen += 1
                data = [ln for ln in ax.get_lines() if ln.get_linestyle() == "-"]
                self.assertTrue(data, name)
                colour = matplotlib.colors.to_hex(data[0].get_color())
                self.assertEqual(matplotlib.colors.to_hex(ax.yaxis.label.get_color()), colour, name)
                for label in ax.get_yticklabels():
                    self.assertEqual(matplotlib.colors.to_hex(label.get_color()), colour, name)
            plt.close(fig)
        self.assertEqual(twins_seen, 4)  # damage: crack and voltage; avalanches: distance and exponent


if __name__ == "__main__":
    unittest.main()
