"""scripts/study compact: the edge lists of finished networks replaced by their .gz, which
every reader takes in their place with the same results (the report and its figures, the
ParaView export, the ensemble's damage, latbreak extending the lattice), while unfinished
and running networks keep theirs, and nothing is written through a planted link."""
import fcntl
import glob
import gzip
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import report_check
import support

PLAN = '''
name = "compacted"
results = "out"
latbreak = "{latbreak}"
ranks = 1
[[lattices]]
steps = 3
type = "s"
networks = 3
[[lattices]]
steps = 2
type = "h"
networks = 2
niter = 5
'''
FINISHED = "steps3_types_weik4_precr0"     # seed 1: combined seed 1000, every network finished
UNFINISHED = "steps2_typeh_weik4_precr0"   # seed 2: stopped at niter 5
ANALYSIS = os.path.join(support.REPO, "analysis")


def study(verb, plan):
    return subprocess.run([support.STUDY, verb, plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=300, env=dict(os.environ, BUILD_DIR=report_check.BUILD))


def tool(*args):
    return subprocess.run([report_check.PYTHON] + [os.path.join(ANALYSIS, args[0])] + list(args[1:]),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=support.REPO, MPLBACKEND="Agg"))


def contents(folder):
    """Every file of a folder by name (links by their target's name), to see what changed."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            out[name] = "-> " + os.readlink(path)
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


class Compact(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.made = tempfile.mkdtemp(prefix="study_compact_")
        cls.plan = support.write_plan(cls.made, "compacted", PLAN.format(latbreak=support.LATBREAK))
        run = study("run", cls.plan)  # exit status 1: a lattice stopped early, as planned
        assert "%s: finished, 3 of 3" % FINISHED in run.stdout and "stopped early" in run.stdout, run.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.made, ignore_errors=True)

    def copy(self):
        """A copy of the study run once; its plan's path."""
        where = os.path.join(support.scratch(self), "study")
        shutil.copytree(self.made, where, symlinks=True)
        return os.path.join(where, "compacted.toml")

    @staticmethod
    def lattice(plan, name):
        return os.path.join(os.path.dirname(plan), "out", name)

    def test_readers_give_what_they_gave_before(self):
        before, after = self.copy(), self.copy()
        folder = self.lattice(after, FINISHED)
        plain = contents(folder)
        unfinished = contents(self.lattice(after, UNFINISHED))
        done = study("compact", after)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertRegex(lines[0], r"^%s: 3 edge lists compacted \(0\.\d MB to 0\.\d MB\)$" % FINISHED)
        self.assertEqual(lines[1], "%s: 0 edge lists compacted; 2 networks not finished or running, left as they "
                                   "are" % UNFINISHED)
        self.assertRegex(lines[2], r"^study: 3 edge lists compacted .* saved\)")
        self.assertEqual(contents(self.lattice(after, UNFINISHED)), unfinished)
        now = contents(folder)
        for n in range(3):
            name = "edgelist_0_seed1000_%d" % n
            self.assertNotIn(name, now)
            self.assertEqual(gzip.decompress(now[name + ".gz"]), plain[name])
            self.assertLess(len(now[name + ".gz"]), len(plain[name]) / 2)
        self.assertFalse([n for n in now if n.endswith(".tmp")])

        # The report (its figures' numbers and tables), the damage of one network, the ParaView
        # export and the ensemble's damage, on the study before and after.
        reports = [subprocess.Popen([support.STUDY, "report", p], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, env=dict(os.environ, BUILD_DIR=report_check.BUILD))
                   for p in (before, after)]
        for report in reports:
            self.addCleanup(report.communicate)
            self.addCleanup(report.kill)
        outputs = {}
        for plan in (before, after):
            folder, made = self.lattice(plan, FINISHED), os.path.join(os.path.dirname(plan), "made")
            os.mkdir(made)
            edges, broken = os.path.join(folder, "edgelist_0_seed1000_1"), os.path.join(folder,
                                                                                        "brokenlist_sorted_seed1000_1")
            for run in (tool("crack2vtk.py", edges, broken, "-o", os.path.join(made, "crack.vtk")),
                        tool("latplot.py", "damage", edges, broken, "--iv", os.path.join(folder, "iv_seed1000_1"),
                             "-o", os.path.join(made, "damage.png"), "--json", os.path.join(made, "damage.json")),
                        tool("latplot.py", "damage-ensemble", folder, "-o", os.path.join(made, "ensemble.png"),
                             "--json", os.path.join(made, "ensemble.json"))):
                self.assertEqual(run.returncode, 0, run.stderr)
            # Their own picture's path apart, byte for byte.
            outputs[plan] = {name: contents(made)[name].replace(os.path.dirname(plan).encode(), b"STUDY")
                             for name in ("crack.vtk", "damage.json", "ensemble.json")}
        self.assertEqual(outputs[after], outputs[before])
        self.assertIn(b"broken fuses", outputs[after]["crack.vtk"])
        said = []
        for plan, report in zip((before, after), reports):
            out, err = report.communicate(timeout=300)
            self.assertIn("%s: n 3, strength " % FINISHED, out, err)
            said.append((report.returncode, out.replace(os.path.dirname(plan), "STUDY"),
                         err.replace(os.path.dirname(plan), "STUDY")))
        self.assertEqual(said[1], said[0])  # exit status 1 both: the unfinished lattice is said so
        compared = 0
        for path in glob.glob(os.path.join(os.path.dirname(before), "out", "report", "**", "*"), recursive=True):
            if not path.endswith((".csv", ".json", ".txt")):
                continue
            other = path.replace(os.path.dirname(before), os.path.dirname(after))
            with open(path) as a, open(other) as b:
                self.assertEqual(b.read(), a.read().replace(os.path.dirname(before), os.path.dirname(after)), path)
            compared += 1
        self.assertGreater(compared, 10)
        with open(os.path.join(os.path.dirname(after), "out", "report", FINISHED, "damage.json")) as f:
            self.assertGreater(json.load(f)["broken"], 0)

    def test_extend_after_compact_is_an_uninterrupted_run(self):
        plan = self.copy()
        self.assertEqual(study("compact", plan).returncode, 0)
        with open(plan) as f:
            text = f.read()
        with open(plan, "w") as f:
            f.write(text.replace("networks = 3", "networks = 4"))
        run = study("run", plan)
        self.assertRegex(run.stdout, r"%s: finished, 4 of 4 networks finished in .* \(resumed\)" % FINISHED)
        folder = self.lattice(plan, FINISHED)
        with open(os.path.join(folder, "study_run.log")) as f:
            log = f.read()
        self.assertIn("resume=1", log)
        self.assertNotIn("written again", log)
        want = os.path.join(os.path.dirname(plan), "reference")
        support.reference(want, ["steps=3", "type=s", "weik=4", "precr=0", "niter=100000000", "networks=4",
                                 "threads=1"], 1, 1)
        got = contents(folder)
        for n in range(4):
            name = "edgelist_0_seed1000_%d" % n
            with open(os.path.join(want, name), "rb") as f:
                expected = f.read()
            if n < 3:  # compacted: never written plain again
                self.assertNotIn(name, got)
                self.assertEqual(gzip.decompress(got[name + ".gz"]), expected)
            else:      # the new network keeps its plain list
                self.assertEqual(got[name], expected)
                self.assertNotIn(name + ".gz", got)
            with open(os.path.join(want, "brokenlist_sorted_seed1000_%d" % n), "rb") as f:
                self.assertEqual(got["brokenlist_sorted_seed1000_%d" % n], f.read())
        with open(os.path.join(want, "run_seed1000.json")) as f, open(os.path.join(folder, "run_seed1000.json")) as g:
            self.assertEqual([n["status"] for n in json.load(g)["networks"]],
                             [n["status"] for n in json.load(f)["networks"]])
        again = study("compact", plan)
        self.assertTrue(again.stdout.startswith("%s: 1 edge lists compacted (" % FINISHED), again.stdout)
        self.assertIn(", 3 compacted before", again.stdout.splitlines()[0])

    def test_a_running_rank_is_left_alone(self):
        plan = self.copy()
        folder = self.lattice(plan, FINISHED)
        before = contents(folder)
        fd = os.open(os.path.join(folder, ".run_seed1000.lock"), os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)  # as a live latbreak holds it
            held = study("compact", plan)
            self.assertEqual(held.returncode, 0, held.stderr)
            self.assertEqual(held.stdout.splitlines()[0], "%s: 0 edge lists compacted; 3 networks not finished or "
                                                          "running, left as they are" % FINISHED)
            self.assertEqual(contents(folder), before)
        finally:
            os.close(fd)
        freed = study("compact", plan)
        self.assertTrue(freed.stdout.startswith("%s: 3 edge lists compacted" % FINISHED), freed.stdout)

    def test_no_write_through_a_planted_link(self):
        plan = self.copy()
        folder = self.lattice(plan, FINISHED)
        outside = os.path.join(os.path.dirname(plan), "outside")
        with open(outside, "w") as f:
            f.write("outside\n")
        edges = [os.path.join(folder, "edgelist_0_seed1000_%d" % n) for n in range(3)]
        with open(edges[0], "rb") as f:
            first = f.read()
        # Network 0: links at its .gz and at the first temporary the writer will try; network 1:
        # a link in place of its plain list.
        planted = "0badc0ffee00"
        temporary = os.path.join(folder, ".edgelist_0_seed1000_0.gz.%s.tmp" % planted)
        os.symlink(outside, edges[0] + ".gz")
        os.symlink(outside, temporary)
        os.rename(edges[1], edges[1] + ".kept")
        os.symlink(outside, edges[1])
        names = iter([planted])
        real = secrets.token_hex
        from study import cli  # the command in this process, so that the writer's first temporary name is known
        with mock.patch.object(secrets, "token_hex", side_effect=lambda n: next(names, None) or real(n)), \
                mock.patch.object(sys, "stdout", new=open(os.devnull, "w")) as quiet, \
                mock.patch.object(sys, "stderr", new=tempfile.TemporaryFile("w+")) as err:
            status = cli.main(["study", "compact", plan])
            err.seek(0)
            said = err.read()
            quiet.close()
            err.close()
        self.assertEqual(status, 1, said)
        with open(outside) as f:
            self.assertEqual(f.read(), "outside\n")
        self.assertEqual(os.readlink(temporary), outside)
        self.assertFalse(os.path.islink(edges[0] + ".gz"))
        with open(edges[0] + ".gz", "rb") as f:
            self.assertEqual(gzip.decompress(f.read()), first)
        self.assertFalse(os.path.lexists(edges[0]))
        self.assertRegex(said, r"scripts/study: %s is a symbolic link; left as it is" % re.escape(edges[1]))
        self.assertEqual(os.readlink(edges[1]), outside)
        self.assertFalse(os.path.lexists(edges[1] + ".gz"))
        self.assertTrue(os.path.lexists(edges[2] + ".gz"))


if __name__ == "__main__":
    unittest.main()
