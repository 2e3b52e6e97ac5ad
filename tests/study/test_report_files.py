"""scripts/study report as an attacker and a clumsy user meet it: a curve that no run record
of the plan names, curves all left out, a plan edited after its runs, links planted where
the report writes, a stop by TERM, INT or HUP while latplot draws, standard output closed
early, strengths far below single precision; and the marks on fits that are not results."""
import csv
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from study import report
import report_check
import support
import test_report

PLAN = '''
name = "files"
results = "out"
latbreak = "{latbreak}"
networks = 3
{extra}
[[lattices]]
steps = 2
type = "h"
{weik}
[[lattices]]
steps = 3
type = "h"
{weik}
'''
STEPS2, STEPS3 = "steps2_typeh_weik4_precr0", "steps3_typeh_weik4_precr0"


def write_plan(folder, extra="", weik=""):
    return support.write_plan(folder, "files", PLAN.format(latbreak=support.LATBREAK, extra=extra, weik=weik))


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def page_text(results):
    parsed = test_report.Page()
    with open(os.path.join(results, "report", "report.html")) as f:
        parsed.feed(f.read())
    return parsed


BASE = None


def setUpModule():
    """One study run once; each test reports on its own copy."""
    global BASE
    BASE = tempfile.mkdtemp(prefix="study_test_")
    unittest.addModuleCleanup(shutil.rmtree, BASE, True)
    plan = write_plan(BASE)
    run = subprocess.run([support.STUDY, "run", plan], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        raise AssertionError(run.stdout)


class StudyCopy(unittest.TestCase):
    def copy(self):
        tmp = support.scratch(self)
        shutil.copytree(os.path.join(BASE, "out"), os.path.join(tmp, "out"), symlinks=True)
        shutil.copy(os.path.join(BASE, "files.toml"), tmp)
        return tmp, os.path.join(tmp, "files.toml"), os.path.join(tmp, "out")


def plant_copy_under_another_seed(results):
    folder = os.path.join(results, STEPS2)
    shutil.copy(os.path.join(folder, "iv_seed1000_0"), os.path.join(folder, "iv_seed7000_0"))
    return STEPS2, ["iv_seed7000_0"]


def plant_run_of_another_seed(results):
    # A run the plan never made, with its own record, in the lattice's folder.
    support.reference(os.path.join(results, STEPS2), ["steps=2", "type=h", "weik=4", "precr=0", "networks=1"], 9, 1)
    return STEPS2, ["iv_seed9000_0"]


def cut_every_curve(results):
    folder = os.path.join(results, STEPS3)
    names = sorted(n for n in os.listdir(folder) if n.startswith("iv_seed"))
    for name in names:
        with open(os.path.join(folder, name), "a") as f:
            f.write("1 1\n")
    return STEPS3, names


class CurvesAccountedFor(StudyCopy):
    def test_every_curve_joined_or_named(self):
        for plant in (plant_copy_under_another_seed, plant_run_of_another_seed, cut_every_curve):
            with self.subTest(plant.__name__):
                tmp, plan, results = self.copy()
                lattice, curves = plant(results)
                run = report_check.run_report(plan)
                self.assertEqual(run.returncode, 1, run.stderr)
                page = page_text(results)
                top = page.text.get("curves", "")
                left = {(r["lattice"], r["curve"]): r["reason"] for r in read(os.path.join(results, "report",
                                                                                           "left_out.csv"))}
                n = {r["lattice"]: int(r["n"]) for r in read(os.path.join(results, "report", "lattices.csv"))}
                joined = 0
                for curve in curves:
                    # Named at the top, with the lattice; either left out of n with its reason,
                    # or (where ivcat's selection has no rule for it) said to be in n.
                    self.assertIn(curve, top)
                    self.assertIn(curve, run.stderr)
                    if (lattice, curve) in left:
                        self.assertTrue(left[(lattice, curve)])
                    else:
                        self.assertIn("%s: 1 curve joined that no run record of the plan's seeds names" % lattice, top)
                        joined += 1
                self.assertEqual(n[lattice], 3 * (lattice == STEPS2) + joined)
                if plant is cut_every_curve:
                    # left_out.csv lists them all when nothing is left to join, and no
                    # catalogue of an earlier join stands for this one.
                    self.assertEqual(sorted(c for (_, c) in left), curves)
                    self.assertEqual(set(left.values()), {"line count differs from the run record"})
                    self.assertFalse(os.path.exists(os.path.join(results, STEPS3, "ivcat.txt")))
                self.assertEqual(n[STEPS3 if lattice == STEPS2 else STEPS2], 3)
                # The size study names the lattice that had the problem, never the other one.
                for row in read(os.path.join(results, "report", "size_effect.csv")):
                    said = row["verdict"] + " " + row["flags"]
                    other = STEPS3 if lattice == STEPS2 else STEPS2
                    self.assertNotIn(other, said)
                    if joined:
                        self.assertIn(lattice, said)

def children(pid):
    """Every descendant of pid, from /proc."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        for task in glob.glob("/proc/%d/task/*/children" % p):
            try:
                with open(task) as f:
                    kids = [int(x) for x in f.read().split()]
            except OSError:
                continue
            found += kids
            todo += kids
    return found


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


class Stops(StudyCopy):
    def test_signal_while_latplot_draws(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                tmp, plan, results = self.copy()
                temporary = os.path.join(tmp, "tmp")
                os.mkdir(temporary)
                env = dict(os.environ, BUILD_DIR=report_check.BUILD, TMPDIR=temporary)
                proc = subprocess.Popen([support.STUDY, "report", plan], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
                drawing, end = [], time.monotonic() + 120
                while not drawing and proc.poll() is None and time.monotonic() < end:
                    drawing = [p for p in children(proc.pid) if "latplot.py" in cmdline(p)]
                    time.sleep(0.01)
                self.assertTrue(drawing, "no latplot seen")
                proc.send_signal(signum)
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 1, err)
                self.assertIn("stopped by %s" % signum.name, err)
                self.assertIn("the report is not complete", err)
                self.assertNotIn("Traceback", err)
                for pid in drawing:
                    self.assertFalse(os.path.exists("/proc/%d" % pid) and "latplot.py" in cmdline(pid), pid)
                left = [os.path.relpath(os.path.join(d, f), temporary) for d, _, fs in os.walk(temporary) for f in fs]
                self.assertEqual(os.listdir(temporary), [], left)
                # latplot drew into the temporary folder only: nothing of it reached the report.
                for lattice in (STEPS2, STEPS3):
                    folder = os.path.join(results, "report", lattice)
                    self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])
                self.assertEqual([p for p in glob.glob(os.path.join(results, "**", "*"), recursive=True)
                                  if p.endswith(".tmp") or ".partial" in p], [])


class Links(StudyCopy):
    def test_link_at_the_report_folder(self):
        for folder in ("report", os.path.join("report", STEPS2), STEPS2):
            with self.subTest(folder=folder):
                tmp, plan, results = self.copy()
                target = os.path.join(tmp, "elsewhere")
                if folder.startswith("report"):
                    os.makedirs(os.path.join(results, os.path.dirname(folder)), exist_ok=True)
                    os.mkdir(target)
                else:
                    os.rename(os.path.join(results, folder), target)
                before = sorted(os.listdir(target))
                os.symlink(target, os.path.join(results, folder))
                run = report_check.run_report(plan)
                self.assertEqual(run.returncode, 2)
                self.assertIn(os.path.join(results, folder), run.stderr)
                self.assertIn("link", run.stderr)
                self.assertEqual(sorted(os.listdir(target)), before)

    def test_links_at_the_files_it_writes(self):
        tmp, plan, results = self.copy()
        os.makedirs(os.path.join(results, "report", STEPS2))
        planted = [os.path.join(results, "report", name) for name in ("lattices.csv", "left_out.csv", "report.html")]
        planted += [os.path.join(results, "report", STEPS2, name) for name in ("strength.png", "strength.json")]
        planted += [os.path.join(results, STEPS2, name) for name in ("curves.csv", "ivcat.log", "ivtally.log")]
        victims = []
        for k, path in enumerate(planted):
            victim = os.path.join(tmp, "victim%d" % k)
            with open(victim, "w") as f:
                f.write("keep\n")
            if os.path.lexists(path):
                os.remove(path)
            os.symlink(victim, path)
            victims.append(victim)
        run = report_check.run_report(plan)
        self.assertEqual(run.returncode, 0, run.stderr)
        for path, victim in zip(planted, victims):
            with self.subTest(path=path):
                with open(victim) as f:
                    self.assertEqual(f.read(), "keep\n")
                self.assertFalse(os.path.islink(path))
                self.assertGreater(os.path.getsize(path), 0)


class ClumsyUser(StudyCopy):
    def test_plan_edited_after_its_runs_and_no_reader(self):
        tmp, plan, results = self.copy()
        with open(plan) as f:
            text = f.read()
        with open(plan, "w") as f:
            f.write(text.replace("networks = 3", "networks = 3\nniter = 5000"))
        proc = subprocess.Popen([support.STUDY, "report", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, BUILD_DIR=report_check.BUILD))
        proc.stdout.close()  # as `| head -1` does once it has its line
        with proc.stderr:
            err = proc.stderr.read().decode()
        proc.wait()
        # Standard output closed early: no traceback, the whole report written.
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(err, "")
        with open(os.path.join(results, "report", "report.html")) as f:
            self.assertTrue(f.read().endswith("</html>\n"))
        # Provenance from the records, the plan's new value beside theirs.
        for row in read(os.path.join(results, "report", "provenance.csv")):
            with self.subTest(lattice=row["lattice"]):
                self.assertIn("niter=100000000", row["options"].split())
                self.assertNotIn("niter=5000", row["options"].split())
                self.assertEqual(row["flags"], "options: differs from the plan: niter: plan 5000, records 100000000")
                self.assertEqual(row["seeds"], {STEPS2: "1", STEPS3: "2"}[row["lattice"]])
        page = page_text(results)
        marked = [flags for flags in page.flags["provenance"][1:]]
        self.assertEqual(len(marked), 2)
        for flags in marked:
            (why, word), = flags.values()
            self.assertIn("plan 5000", why)
            self.assertEqual(word, "differs from the plan")


class SmallStrengths(unittest.TestCase):
    def test_weik_far_below_one(self):
        tmp = support.scratch(self)
        plan = write_plan(tmp, weik="weik = 0.02")
        subprocess.run([support.STUDY, "run", plan], check=True, stdout=subprocess.DEVNULL)
        run = report_check.run_report(plan)
        results = os.path.join(tmp, "out")
        rows = read(os.path.join(results, "report", "lattices.csv"))
        page = page_text(results)
        for row, shown, flags in zip(rows, page.tables["lattices"][1:], page.flags["lattices"][1:]):
            with self.subTest(lattice=row["lattice"]):
                strength = float(row["strength_mean"])
                self.assertTrue(0 < strength < 1e-38, strength)  # below single precision, not 0
                self.assertTrue(0 < float(row["strength_per_area_mean"]) < strength)
                on_page = shown[list(row).index("strength_mean")]
                self.assertIn("e-", on_page)
                self.assertTrue(report_check.same_to_digits(on_page, strength))
                self.assertIn("double precision", row["flags"])
                self.assertIn("double precision", [w for _, w in flags.values()])
                self.assertIn(row["lattice"] + ": n 3, strength %s" % on_page, run.stdout)


def avalanches(**change):
    """latplot avalanches' JSON of a sound power law, with the changes asked for."""
    def exponent(value, s_min):
        return {"value": value, "s_min": s_min, "error_fisher": 0.05, "error_bootstrap_over_curves": 0.1,
                "p_indicative": 0.4, "gof_replicates": 1000, "rejected": False, "at_bound": False,
                "flag": "not rejected"}
    av = {"exponent_csn": exponent(2.5, 2), "exponent_fixed": exponent(2.4, 3), "largest": 300, "finals": [400],
          "with_final": {"exponent_csn": exponent(2.2, 2)},
          "alternatives": [{"name": "exponential cutoff", "parameters": {"exponent": 2.4, "rate": 0.01}},
                           {"name": "lognormal", "parameters": {"mu": -1.2, "sigma": 1.1}}]}
    for path, value in change.items():
        keys = path.split("__")
        obj = av
        for k in keys[:-1]:
            obj = obj[int(k)] if isinstance(obj, list) else obj[k]
        obj[int(keys[-1]) if isinstance(obj, list) else keys[-1]] = value
    return av


class LeftOutReasons(unittest.TestCase):
    """A curve ivcat leaves out for a reason run_files' selection does not know takes ivcat's
    words: named in its line, or the one reason whose count is short."""

    CASES = [
        # (curves ivcat joined, what it said, reasons expected for the others)
        ({1, 2, 3, 4}, "", {}),
        ({1, 2, 3}, "ivcat: left out 1 curve (seed not in the plan): ./iv_seed4000_0",
         {4: "seed not in the plan"}),
        (set(), "ivcat: left out 4 curves (seed not in the plan): ./iv_seed1000_0, ./iv_seed2000_0, ./iv_seed3000_0"
         " and 1 more", {k: "seed not in the plan" for k in (1, 2, 3, 4)}),
        ({1}, "ivcat: left out 1 curve (a): ./iv_seed3000_0\nivcat: left out 1 curve (b): ./iv_seed2000_0",
         {2: "b", 3: "a", 4: report.UNKNOWN_REASON}),
    ]

    def test_reasons(self):
        folder = support.scratch(self)
        for k in range(1, 5):
            with open(os.path.join(folder, "iv_seed%d000_0" % k), "w") as f:
                f.write("1 1\n2 0.5\n0 0\n")
        for joined, said, expected in self.CASES:
            with self.subTest(said=said):
                names = {"iv_seed%d000_0" % k for k in joined}
                got = report.left_out_curves(folder, names, said)
                self.assertEqual(got, [("iv_seed%d000_0" % k, why) for k, why in sorted(expected.items())])


class Marks(unittest.TestCase):
    CASES = [
        # "not rejected" and a test not asked for are no problem: no mark.
        ({}, {}),
        ({"exponent_csn__gof_replicates": 0, "exponent_csn__flag": "not tested"}, {}),
        ({"exponent_csn__flag": "not tested"}, {"avalanche_exponent": "not tested"}),
        ({"exponent_csn__flag": "rejected", "exponent_csn__p_indicative": 0.002}, {"avalanche_exponent": "rejected"}),
        ({"exponent_fixed__flag": "at bound"}, {"avalanche_exponent_fixed": "at bound"}),
        ({"with_final__exponent_csn__flag": "rejected"}, {"avalanche_exponent_with_final": "rejected"}),
        # Less than a decade of sizes: the finals count for the exponent with them.
        ({"exponent_csn__s_min": 1, "largest": 4, "finals": [6]},
         {"avalanche_exponent": "degenerate", "avalanche_exponent_fixed": "degenerate",
          "avalanche_exponent_with_final": "degenerate"}),
        ({"largest": 15, "finals": [300]}, {"avalanche_exponent": "degenerate", "avalanche_exponent_fixed": "degenerate"}),
        ({"exponent_csn__value": None}, {"avalanche_exponent": "degenerate"}),
        ({"alternatives__0__parameters__rate": 0.0}, {"avalanche_alternatives": "degenerate"}),
        ({"alternatives__1__parameters__mu": -1.44e5}, {"avalanche_alternatives": "degenerate"}),
        ({"alternatives__1__parameters__sigma": None}, {"avalanche_alternatives": "degenerate"}),
        ({"alternatives__1__flag": "not robust"}, {"avalanche_alternatives": "not robust"}),
    ]

    def test_fits_that_are_not_results(self):
        for change, expected in self.CASES:
            with self.subTest(change=change):
                flags = report.fit_flags({"weibull": {"m": {"value": 9.0}}}, avalanches(**change))
                self.assertEqual(sorted(flags), sorted(expected))
                for column, word in expected.items():
                    self.assertEqual(report.mark_word(flags[column]), word, flags[column])
        # A rejected exponent's mark gives its p.
        flags = report.fit_flags({}, avalanches(exponent_csn__flag="rejected", exponent_csn__p_indicative=0.002))
        self.assertEqual(flags["avalanche_exponent"], "rejected: power law p 0.002 (indicative)")

    def test_analysis_flag_on_weibull(self):
        flags = report.fit_flags({"weibull": {"m": {"value": 9.0, "flag": "not robust"}}}, None)
        self.assertEqual(flags, {"weibull_m": "not robust"})

    def test_marks_on_the_page(self):
        rows = [{"lattice": "a", "n": 3, "avalanche_exponent": 2.5,
                 "flags": {"avalanche_exponent": "rejected: p 0.001"}},
                {"lattice": "b", "n": 3, "avalanche_exponent": 2.6, "flags": {}}]
        page = test_report.Page()
        page.feed(report.html_table("fits", ("lattice", "n", "avalanche_exponent", "flags"), rows))
        self.assertEqual(page.tables["fits"][1:], [["a", "3", "2.5"], ["b", "3", "2.6"]])
        self.assertEqual(page.flags["fits"][1:], [{2: ["rejected: p 0.001", "rejected"]}, {}])
        self.assertEqual(report.csv_bytes(("lattice", "avalanche_exponent", "flags"), rows).decode().splitlines()[1:],
                         ["a,2.5,avalanche_exponent: rejected: p 0.001", "b,2.6,"])
        # A flag on a whole row (a verdict the analysis calls not robust) marks its first cell.
        row = {"type": "h", "verdict": "log law", "flag": "not robust: 35 % of the replicates"}
        page = test_report.Page()
        page.feed(report.html_table("size_effect", ("type", "verdict", "flags"), [row]))
        self.assertEqual(page.tables["size_effect"][1:], [["h", "log law"]])
        self.assertEqual(page.flags["size_effect"][1:], [{0: [row["flag"], "not robust"]}])


if __name__ == "__main__":
    unittest.main()
