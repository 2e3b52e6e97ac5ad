"""One writer at a time and stops that arrive: while `scripts/study run` holds a run, a
second run or slurm stops at once naming it and status reads beside it; INT to its
process group, TERM or HUP reach the rank once, which records `interrupted`, and the run
says so. A seed whose lock a live run outside the study holds is left to it."""
import fcntl
import json
import os
import signal
import subprocess
import unittest

import support

PLAN = '''
name = "stops"
results = "out"
latbreak = "{latbreak}"
networks = 2
seeds = {seeds}
[[lattices]]
steps = 3
type = "h"
'''
FOLDER = os.path.join("out", "steps3_typeh_weik4_precr0")


def study(verb, plan, **kw):
    return subprocess.run([support.STUDY, verb, plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=120, **kw)


def statuses(folder, combined):
    with open(os.path.join(folder, "run_seed%d.json" % combined)) as f:
        return [n["status"] for n in json.load(f)["networks"]]


class Stops(unittest.TestCase):
    def start_held(self, seeds=1):
        self.tmp = support.scratch(self)
        hold, self.env = support.write_hold(self.tmp, 1000)
        self.plan = support.write_plan(self.tmp, "stops", PLAN.format(latbreak=hold, seeds=seeds))
        self.folder = os.path.join(self.tmp, FOLDER)
        run = subprocess.Popen([support.STUDY, "run", self.plan], env=self.env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: run.poll() is None and os.killpg(run.pid, signal.SIGKILL))
        support.wait_for_record(self.folder, 1000)
        return run

    def test_second_writer_stops_naming_the_first_and_status_reads_beside_it(self):
        run = self.start_held()
        for verb in ("run", "slurm"):
            done = study(verb, self.plan, env=self.env)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("is in use by scripts/study run, pid %d on " % run.pid, done.stderr)
        status = study("status", self.plan)
        self.assertEqual(status.returncode, 1, status.stderr)
        self.assertTrue(status.stdout.startswith("steps3_typeh_weik4_precr0: running, 0 of 2"), status.stdout)
        run.send_signal(signal.SIGTERM)
        run.communicate(timeout=120)
        self.assertEqual(statuses(self.folder, 1000), ["interrupted"])

    def test_a_stop_reaches_the_rank_once_and_is_called_interrupted(self):
        for label, send in (("INT to the process group (Ctrl-C)", lambda p: os.killpg(p.pid, signal.SIGINT)),
                            ("TERM", lambda p: p.send_signal(signal.SIGTERM)),
                            ("HUP", lambda p: p.send_signal(signal.SIGHUP))):
            with self.subTest(label):
                run = self.start_held()
                send(run)
                out, err = run.communicate(timeout=120)
                self.assertEqual(run.returncode, 1, err)
                self.assertRegex(out, r"^study: lattice 1 of 1, steps3_typeh_weik4_precr0: interrupted, "
                                      r"0 of 2 networks finished in .* s; see ")
                self.assertIn("study: stopped by a signal; the same command goes on", err)
                self.assertEqual(statuses(self.folder, 1000), ["interrupted"])
                with open(os.path.join(self.folder, "study_run.log")) as f:
                    log = f.read()
                self.assertEqual(log.count("stopped by signal 15"), 1, log)
                self.assertNotIn("killing the ranks", log + err)
                status = study("status", self.plan)
                self.assertTrue(status.stdout.startswith("steps3_typeh_weik4_precr0: interrupted, 0 of 2"),
                                status.stdout)

    def test_a_seed_a_live_run_holds_is_left_to_it(self):
        self.tmp = support.scratch(self)
        hold, env = support.write_hold(self.tmp, 1000)
        plan = support.write_plan(self.tmp, "stops", PLAN.format(latbreak=support.LATBREAK, seeds=2))
        self.assertEqual(study("slurm", plan).returncode, 0)
        folder = os.path.join(self.tmp, FOLDER)
        held = subprocess.Popen([support.MPIRUN, "-np", "1", hold, "steps=3", "type=h", "weik=4", "precr=0",
                                 "niter=100000000", "networks=2", "threads=1", "seed=1"], cwd=folder, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: held.poll() is None and held.kill())
        support.wait_for_record(folder, 1000)
        before = sorted(os.listdir(folder))
        done = study("run", plan)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("; seed 1 left to the live run that holds its lock", done.stdout)
        finished = statuses(folder, 2000)
        self.assertEqual(len(finished), 2)
        self.assertTrue(all(s.startswith("lost conduction at iter ") for s in finished), finished)
        self.assertFalse(os.path.exists(os.path.join(folder, "superseded")))
        with open(os.path.join(folder, ".run_seed1000.lock")) as lock:
            with self.assertRaises(BlockingIOError):  # still held by the run left alone
                fcntl.flock(lock, fcntl.LOCK_SH | fcntl.LOCK_NB)
        self.assertTrue(set(before) <= set(os.listdir(folder)))
        held.send_signal(signal.SIGTERM)
        held.wait(timeout=120)
        self.assertEqual(statuses(folder, 1000), ["interrupted"])


class NoLocking(unittest.TestCase):
    def test_a_file_system_that_cannot_lock_gives_one_notice(self):
        """As on some network file systems: flock fails with ENOLCK; the command goes on."""
        import contextlib
        import errno
        import io
        from unittest import mock

        from study import lock as study_lock

        tmp = support.scratch(self)
        err = io.StringIO()
        refuse = mock.patch("fcntl.flock", side_effect=OSError(errno.ENOLCK, "No locks available"))
        with refuse, contextlib.redirect_stderr(err):
            for exclusive in (True, False):
                study_lock.take(tmp, "run", exclusive).release()
        self.assertEqual(err.getvalue().splitlines(), [
            "scripts/study: %s/.study.lock cannot be locked here (No locks available); going on without the "
            "study lock" % tmp] * 2)


if __name__ == "__main__":
    unittest.main()
