"""Target precisions: a comparison of h against s run until its interval is narrow enough,
seeds added in order and nothing run twice, the interval the report's; a cap reached and
said; status's word per lattice; the estimator against the closed form."""
import html
import json
import math
import os
import subprocess
import unittest

import support

from study import target
from analysis import type_comparison

COMPARE = '''
name = "hs"
results = "out"
latbreak = "{latbreak}"
networks = 4
max_seeds = {cap}
[lattices]
steps = [3]
type = ["h", "s"]
[[compare]]
steps = 3
types = ["h", "s"]
half_width_percent = 3
'''
H = "steps3_typeh_weik4_precr0"
S = "steps3_types_weik4_precr0"


def study(verb, plan):
    return subprocess.run([support.STUDY, verb, plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=280)


def seeds(tmp, name):
    with open(os.path.join(tmp, "out", name, "study_lattice.json")) as f:
        return json.load(f)["seeds"]


def launches(tmp, name):
    with open(os.path.join(tmp, "out", name, "study_run.log")) as f:
        return [line.split("seed=")[1].split()[0] for line in f if line.startswith("$ ")]


def strengths(tmp, name):
    rows = target._tools()[0].folder_rows([os.path.join(tmp, "out", name)], target._tools()[0].Reading(), {}, [])
    return [r.strength for r in rows]


class Compare(unittest.TestCase):
    def test_run_until_met_then_nothing_more(self):
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "hs", COMPARE.format(latbreak=support.LATBREAK, cap=20))
        done = study("run", plan)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = [line for line in done.stdout.splitlines() if line.startswith("study: target, ")]
        self.assertGreater(len(lines), 1, done.stdout)   # the first seeds are too few for 3 %
        for line in lines[:-1]:
            self.assertIn("target not met", line)
            self.assertRegex(line, r"; added seeds? \d+")
        self.assertTrue(lines[-1].endswith("target 3 %: target met"), lines[-1])
        # Seeds in the plan's order first, then each added one the next unused: all distinct
        # and consecutive over the results folder, every one run once, without resume.
        h, s = seeds(tmp, H), seeds(tmp, S)
        self.assertEqual(h[:1] + s[:1], [1, 2])
        self.assertEqual(sorted(h + s), list(range(1, len(h) + len(s) + 1)))
        self.assertEqual(launches(tmp, H), [str(x) for x in h])
        self.assertEqual(launches(tmp, S), [str(x) for x in s])

        # The interval reached is the analysis's Welch interval on the same curves.
        a, b = strengths(tmp, H), strengths(tmp, S)
        self.assertEqual((len(a), len(b)), (4 * len(h), 4 * len(s)))
        _, low, high, _, _ = type_comparison.welch(a, b)
        half = 100 * (high - low) / 2 / (sum(b) / len(b))
        self.assertLessEqual(half, 3)
        self.assertIn(" %.3g %% of s's mean over %d and %d curves" % (half, len(a), len(b)), lines[-1])

        status = study("status", plan)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertRegex(status.stdout, r"(?m)^%s: finished, .*, target met$" % H)
        self.assertRegex(status.stdout, r"(?m)^%s: finished, .*, target met$" % S)

        records = {n: os.stat(os.path.join(tmp, "out", H, n)).st_mtime_ns
                   for n in os.listdir(os.path.join(tmp, "out", H)) if n.startswith("run_seed")}
        again = study("run", plan)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("added", again.stdout)
        self.assertEqual(launches(tmp, H), [str(x) for x in h])
        self.assertEqual({n: os.stat(os.path.join(tmp, "out", H, n)).st_mtime_ns for n in records}, records)

        # The report states the target and that it was met, on standard output and on the page.
        report = study("report", plan)
        self.assertEqual(report.returncode, 0, report.stderr)
        said = [line for line in report.stdout.splitlines() if line.startswith("target, ")]
        self.assertEqual(len(said), 1, report.stdout)
        self.assertIn("half-width of the 95 % Welch interval of the difference", said[0])
        self.assertTrue(said[0].endswith("target met"), said[0])
        with open(os.path.join(tmp, "out", "report", "report.html")) as f:
            page = f.read()
        self.assertIn('id="targets"', page)
        self.assertIn(html.escape(said[0][len("target, "):]), page)

    def test_cap_reached_is_said(self):
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "hs", COMPARE.format(latbreak=support.LATBREAK, cap=2).replace(
            "half_width_percent = 3", "half_width_percent = 0.2"))
        done = study("run", plan)
        self.assertEqual(done.returncode, 0, done.stderr)   # a rerun would change nothing
        self.assertEqual((len(seeds(tmp, H)), len(seeds(tmp, S))), (2, 2))
        last = done.stdout.splitlines()[-1]
        self.assertIn("target not met, max_seeds reached; about ", last)
        self.assertIn("(max_seeds 2 and 2: 8 and 8 networks)", last)
        status = study("status", plan)
        self.assertIn("%s: finished, 8 of 8 networks finished" % H, status.stdout)
        self.assertRegex(status.stdout, r"(?m)^%s: .*, target not met, max_seeds reached$" % S)
        self.assertEqual(status.returncode, 0)
        # A higher cap goes on from where the study stands; status first says it wants more.
        support.write_plan(tmp, "hs", COMPARE.format(latbreak=support.LATBREAK, cap=3).replace(
            "half_width_percent = 3", "half_width_percent = 0.2"))
        status = study("status", plan)
        self.assertEqual(status.returncode, 1)
        self.assertIn("wants 1 more seed of", status.stdout)
        done = study("run", plan)
        self.assertEqual((len(seeds(tmp, H)), len(seeds(tmp, S))), (3, 3))
        self.assertEqual(seeds(tmp, H)[:2] + seeds(tmp, S)[:2], [1, 3, 2, 4])

    def test_slurm_adds_the_seeds_still_wanted_once(self):
        """slurm writes the seeds a target wants into the job arrays; until they have run
        they are counted as coming, so slurm again adds none."""
        tmp = support.scratch(self)
        loose = support.write_plan(tmp, "hs", COMPARE.format(latbreak=support.LATBREAK, cap=20).replace(
            "half_width_percent = 3", "half_width_percent = 50"))
        self.assertEqual(study("run", loose).returncode, 0)
        plan = support.write_plan(tmp, "hs", COMPARE.format(latbreak=support.LATBREAK, cap=20).replace(
            "half_width_percent = 3", "half_width_percent = 1"))
        first = study("slurm", plan)
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertRegex(first.stdout, r"# %s: seeds? [\d ]+ added" % H)
        h, s = seeds(tmp, H), seeds(tmp, S)
        self.assertGreater(len(h), 1)
        with open(os.path.join(tmp, "out", H, "job.sbatch")) as f:
            job = f.read()
        self.assertIn("#SBATCH --array=0-%d\n" % (len(h) - 1), job)
        self.assertIn("seeds=(%s)\n" % " ".join(map(str, h)), job)
        again = study("slurm", plan)
        self.assertNotIn("added", again.stdout)
        self.assertEqual((seeds(tmp, H), seeds(tmp, S)), (h, s))


# Slurm as submit meets it: sbatch --parsable --array=LIST SCRIPT runs the listed array
# tasks at once, one after another, and prints its job number; srun runs its command;
# the queue is empty again when sbatch returns; no accounting; scontrol and scancel know
# no job.
SUBMIT_STANDINS = {
    "sbatch": r"""#!/usr/bin/env python3
import os, subprocess, sys
tasks = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--array=")][0].split(",")
count = os.path.join(os.environ["STANDIN"], "jobs")
job = str(500 + (len(open(count).read().split()) if os.path.exists(count) else 0))
open(count, "a").write(job + "\n")
for task in tasks:
    env = dict(os.environ, SLURM_ARRAY_TASK_ID=task, SLURM_JOB_ID=job, SLURM_RESTART_COUNT="0")
    subprocess.call(["bash", sys.argv[-1]], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(job)
""",
    "srun": '#!/bin/bash\nwhile [[ $1 == --* ]]; do shift; done\nexec "$@"\n',
    "scontrol": "#!/bin/sh\nexit 0\n",
    "scancel": "#!/bin/sh\nexit 1\n",
    "squeue": "#!/bin/sh\nexit 0\n",  # nothing queued: each job ran within its sbatch
    "sacct": "#!/bin/sh\necho 'sacct: error: Slurm accounting storage is disabled' >&2\nexit 1\n",
}


class UnderSlurm(unittest.TestCase):
    def test_submit_again_until_the_target_is_met(self):
        """Under Slurm each submit adds the seeds the target still wants and sends only
        those: submitted again until status says the target is met, within the cap."""
        tmp = support.scratch(self)
        bin_ = os.path.join(tmp, "bin")
        os.mkdir(bin_)
        for name, text in SUBMIT_STANDINS.items():
            with open(os.path.join(bin_, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_, name), 0o755)
        env = dict(os.environ, PATH=bin_ + os.pathsep + os.environ["PATH"], STANDIN=tmp)
        plan = support.write_plan(tmp, "hs", COMPARE.format(latbreak=support.LATBREAK, cap=20))

        def call(verb):
            return subprocess.run([support.STUDY, verb, plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, timeout=280, env=env)
        submits = 0
        while call("status").returncode != 0:
            self.assertLess(submits, 10, "the target was not met after 10 submits")
            done = call("submit")
            self.assertEqual(done.returncode, 0, done.stderr)
            submits += 1
        self.assertGreater(submits, 1)  # the first seeds were too few: a later submit added more
        status = call("status")
        for name in (H, S):
            self.assertRegex(status.stdout, r"(?m)^%s: finished, .*, target met" % name)
        h, s = seeds(tmp, H), seeds(tmp, S)
        self.assertEqual(sorted(h + s), list(range(1, len(h) + len(s) + 1)))
        # Each job sent only seeds not finished before it: no seed submitted twice.
        for name, wanted in ((H, h), (S, s)):
            with open(os.path.join(tmp, "out", name, "study_jobs.json")) as f:
                sent = [seed for job in json.load(f)["jobs"] for seed in job["seeds"]]
            self.assertEqual(sorted(sent), sorted(wanted), name)
        again = call("submit")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("job ", again.stdout)  # nothing left to send


class Estimator(unittest.TestCase):
    class Lattice:
        def __init__(self, seeds, ranks, networks):
            self.seeds = list(range(seeds))
            self.run = {"ranks": ranks, "networks": networks}

    def sample(self, values, seeds, ranks=1, networks=None):
        lat = self.Lattice(seeds, ranks, networks or len(values) // seeds)
        return target.Sample(lat, values, len(values), 0)

    def test_relative_se_in_whole_seeds(self):
        """N >= (s / (goal * mean))^2 curves, rounded up to whole seeds of 5 networks."""
        values = [10.0 + (k % 5) for k in range(10)]
        s = self.sample(values, 2)
        mean = sum(values) / 10
        sd = math.sqrt(sum((x - mean) ** 2 for x in values) / 9)
        for goal in (0.02, 0.01, 0.005):
            n = (sd / (goal * mean)) ** 2
            got = target.seeds_for(target.RELATIVE_SE, [s], [2], [10000], goal)
            self.assertEqual(got, [max(2, math.ceil(n / 5))], goal)
        self.assertEqual(target.seeds_for(target.RELATIVE_SE, [s], [2], [7], 0.001), [7])   # the cap

    def test_comparison_adds_where_the_spread_is(self):
        """The wider sample gets more seeds; the interval reached is within the goal and one
        seed fewer on either side would not be."""
        a = self.sample([10.0, 10.2, 9.8, 10.1, 9.9, 10.0], 2)
        b = self.sample([10.0, 11.5, 8.4, 10.9, 9.2, 10.0], 2)
        goal = 0.02
        got = target.seeds_for(target.HALF_WIDTH, [a, b], [2, 2], [10000, 10000], goal)
        self.assertGreater(got[1], got[0])

        def reached(ta, tb):
            return target.precision(target.HALF_WIDTH, [a, b], [a.expected(ta), b.expected(tb)])

        self.assertLessEqual(reached(*got), goal)
        self.assertGreater(reached(got[0], got[1] - 1), goal)
        # Equal deviations: about (z_0.975 sqrt(2) s / (goal mean))^2 networks each.
        c = self.sample([10.0, 11.0, 9.0, 10.5, 9.5, 10.0], 2)
        d = self.sample([10.0, 11.0, 9.0, 10.5, 9.5, 10.0], 2)
        ta, tb = target.seeds_for(target.HALF_WIDTH, [c, d], [2, 2], [10000, 10000], 0.01)
        n = (1.959964 * math.sqrt(2 * c.variance) / (0.01 * d.mean)) ** 2
        self.assertLessEqual(abs(ta - tb), 1)
        self.assertAlmostEqual(3 * (ta + tb) / 2, n, delta=0.05 * n + 3)


if __name__ == "__main__":
    unittest.main()
