"""A study of two lattices killed during its second lattice, run again to the end, and
reported: the report's numbers are curve_table.py's and ivtally's on the same folders.
A reader that leaves early stops nothing; a plan that lowers networks below its records
is named a refused resume."""
import os
import signal
import subprocess
import unittest

import report_check
import support

PLAN = '''
name = "twolattices"
results = "out"
latbreak = "{latbreak}"
ranks = 2
networks = 3
[[lattices]]
steps = 2
type = "h"
[[lattices]]
steps = 3
type = "n"
'''


class KilledAndRunAgain(unittest.TestCase):
    def test_kill_in_second_lattice_then_finish(self):
        tmp = support.scratch(self)
        # Seeds are handed out in the plan's order from 1: the second lattice has seed 2.
        hold, env = support.write_hold(tmp, 2000)
        plan = support.write_plan(tmp, "twolattices", PLAN.format(latbreak=hold))
        second = os.path.join(tmp, "out", "steps3_typen_weik4_precr0")
        first = os.path.join(tmp, "out", "steps2_typeh_weik4_precr0")
        run = subprocess.Popen([support.STUDY, "run", plan], env=env, stdout=subprocess.PIPE,
                               text=True, start_new_session=True)
        try:
            support.wait_for_record(second, 2000)
        finally:
            os.killpg(run.pid, signal.SIGKILL)
            first_out, _ = run.communicate()
        with open(os.path.join(tmp, "pid_2000")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        support.wait_for_lock_free(second, 2000)
        self.assertIn("lattice 1 of 2, steps2_typeh_weik4_precr0: finished, 6 of 6", first_out)

        status = subprocess.run([support.STUDY, "status", plan], stdout=subprocess.PIPE, text=True)
        lines = status.stdout.splitlines()
        self.assertEqual(status.returncode, 1)
        self.assertTrue(lines[0].startswith("steps2_typeh_weik4_precr0: finished, 6 of 6"), lines)
        self.assertTrue(lines[1].startswith("steps3_typen_weik4_precr0: killed"), lines)
        self.assertRegex(lines[2], r"^study twolattices: 1 of 2 lattices done; about .* left")

        again = subprocess.run([support.STUDY, "run", plan], env=env, stdout=subprocess.PIPE, text=True)
        self.assertEqual(again.returncode, 0, again.stdout)
        lines = again.stdout.splitlines()
        self.assertEqual(lines[0], "study: lattice 1 of 2, steps2_typeh_weik4_precr0: finished, "
                                   "6 of 6 networks finished; skipped")
        self.assertRegex(lines[1], r"^study: lattice 2 of 2, steps3_typen_weik4_precr0: finished, "
                                   r"6 of 6 networks finished in .* s \(resumed\)$")
        with open(os.path.join(second, "study_run.log")) as f:
            launches = [line for line in f if line.startswith("$ ")]
        self.assertEqual(len(launches), 2)
        self.assertNotIn("resume=1", launches[0])
        self.assertTrue(launches[1].rstrip().endswith("seed=2 resume=1"), launches[1])

        for folder, steps, kind, seed in ((first, 2, "h", 1), (second, 3, "n", 2)):
            want = os.path.join(tmp, "reference", os.path.basename(folder))
            support.reference(want, ["steps=%d" % steps, "type=%s" % kind, "weik=4", "precr=0",
                                     "niter=100000000", "networks=3", "threads=1"], seed, 2)
            support.compare(self, folder, want)

        report = report_check.run_report(plan)
        self.assertEqual(report.returncode, 0, report.stderr)
        rows = report_check.check_against_tools(self, os.path.join(tmp, "out"), (first, second))
        self.assertEqual([(r["state"], r["n"]) for r in rows.values()], [("finished", "6")] * 2)
        self.assertNotIn("Unfinished", open(os.path.join(tmp, "out", "report", "report.html")).read())


SMALL = '''
name = "small"
results = "out"
latbreak = "{latbreak}"
networks = {networks}
[lattices]
steps = [2, 3]
'''


class ReadersAndEdits(unittest.TestCase):
    def test_reader_gone_then_networks_lowered(self):
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "small", SMALL.format(latbreak=support.LATBREAK, networks=2))
        # `run | head -1`: the first line read, the pipe closed; the second lattice still runs.
        run = subprocess.Popen([support.STUDY, "run", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(run.stdout.readline().startswith(b"study: lattice 1 of 2, steps2_types_weik4_precr0: finished"))
        run.stdout.close()
        err = run.stderr.read().decode()
        self.assertEqual(run.wait(timeout=120), 0, err)
        self.assertEqual(err, "")
        status = subprocess.Popen([support.STUDY, "status", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(status.stdout.readline().startswith(b"steps2_types_weik4_precr0: finished, 2 of 2"))
        status.stdout.close()
        self.assertEqual(status.stderr.read(), b"")
        self.assertEqual(status.wait(timeout=120), 0)
        status.stderr.close()
        run.stderr.close()

        # Fewer networks than the records hold, all finished: nothing to run, finished still.
        support.write_plan(tmp, "small", SMALL.format(latbreak=support.LATBREAK, networks=1))
        done = subprocess.run([support.STUDY, "run", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("steps2_types_weik4_precr0: finished", done.stdout)

    def test_lowered_niter_is_a_refused_resume(self):
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "small", SMALL.format(latbreak=support.LATBREAK, networks=2).replace("[lattices]", "niter = 5\n[lattices]"))
        first = subprocess.run([support.STUDY, "run", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertNotIn("refused", first.stdout + first.stderr)
        # Curves cut at niter 5, then a plan asking for niter 3: latbreak would refuse to go on.
        support.write_plan(tmp, "small", SMALL.format(latbreak=support.LATBREAK, networks=2).replace("[lattices]", "niter = 3\n[lattices]"))
        done = subprocess.run([support.STUDY, "run", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 2, done.stdout)
        for line in lines:
            self.assertRegex(line, r"^study: lattice \d of 2, steps\d_types_weik4_precr0: refused resume, "
                                   r"0 of 2 networks finished: the plan lowers networks or niter")
        status = subprocess.run([support.STUDY, "status", plan], stdout=subprocess.PIPE, text=True)
        self.assertTrue(status.stdout.startswith("steps2_types_weik4_precr0: refused resume"), status.stdout)
        with open(os.path.join(tmp, "out", "steps2_types_weik4_precr0", "study_run.log")) as f:
            self.assertEqual(sum(1 for line in f if line.startswith("$ ")), 1)  # not launched again


if __name__ == "__main__":
    unittest.main()
