"""scripts/mpirun: ranks kept inside the CPUs it was given, one CPU each; a first stop
passed on once however many arrive, a third stopping hard with a line; a reader that
closes standard output early ends nothing."""
import os
import signal
import subprocess
import unittest

import support

# A stand-in launcher: says it is ready, then reports each signal it gets, and ends when
# a line comes on the release FIFO.
LAUNCHER = r'''#!/usr/bin/python3
import os, signal, sys
if sys.argv[1:] == ["--version"]:
    sys.exit(0)
events = os.open(os.environ["EVENTS"], os.O_WRONLY)
def got(signum, frame):
    os.write(events, b"got %d\n" % signum)
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(s, got)
release = os.open(os.environ["RELEASE"], os.O_RDONLY | os.O_NONBLOCK)
os.set_blocking(release, True)
os.write(events, b"ready\n")
os.read(release, 1)
'''


def allowed(text):
    """Each rank's Cpus_allowed_list as a set, from `grep Cpus_allowed_list` output."""
    out = []
    for line in text.splitlines():
        cpus = set()
        for part in line.split(":", 1)[1].strip().split(","):
            a, _, b = part.partition("-")
            cpus.update(range(int(a), int(b or a) + 1))
        out.append(cpus)
    return out


class Launcher(unittest.TestCase):
    def run_in_mask(self, mask, *args):
        cmd = [support.MPIRUN] + list(args) + ["sh", "-c", "grep Cpus_allowed_list /proc/self/status"]
        done = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True, timeout=120,
                              preexec_fn=lambda: os.sched_setaffinity(0, mask))
        return allowed(done.stdout)

    def test_ranks_stay_inside_the_mask(self):
        mine = sorted(os.sched_getaffinity(0))
        if len(mine) < 2:
            self.skipTest("needs two CPUs")
        # The two highest CPUs: OpenMPI alone binds two ranks to CPUs 0 and 1.
        mask = set(mine[-2:])
        ranks = self.run_in_mask(mask, "-np", "2")
        self.assertEqual(len(ranks), 2)
        self.assertTrue(all(len(r) == 1 and r <= mask for r in ranks), ranks)
        self.assertEqual(set.union(*ranks), mask)
        # More ranks than CPUs: they share the mask, never leave it.
        self.assertEqual(self.run_in_mask(mask, "-np", "3"), [mask] * 3)
        # Two CPUs per rank: one rank gets both.
        self.assertEqual(self.run_in_mask(mask, "--cpus-per-rank", "2", "-np", "1"), [mask])

    def test_reader_gone_ends_nothing(self):
        tmp = support.scratch(self)
        script = "seq 200000; touch %s/done_$OMPI_COMM_WORLD_RANK" % tmp
        done = subprocess.run("%s -np 2 sh -c '%s' | head -1; echo \"${PIPESTATUS[0]}\"" % (support.MPIRUN, script),
                              shell=True, executable="/bin/bash", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=120)
        self.assertEqual(done.stdout, "1\n0\n", done.stderr)
        self.assertTrue(all(os.path.exists(os.path.join(tmp, "done_%d" % r)) for r in (0, 1)))
        self.assertNotIn("Traceback", done.stderr)


class Stops(unittest.TestCase):
    """Against a stand-in launcher, which reports what reaches it."""

    def setUp(self):
        tmp = support.scratch(self)
        os.mkdir(os.path.join(tmp, "bin"))
        with open(os.path.join(tmp, "bin", "mpirun"), "w") as f:
            f.write(LAUNCHER)
        os.chmod(os.path.join(tmp, "bin", "mpirun"), 0o755)
        self.fifos = [os.path.join(tmp, n) for n in ("events", "release")]
        for path in self.fifos:
            os.mkfifo(path)
        # Held open both ways here, so neither end ever waits for the other to open.
        self.events = os.fdopen(os.open(self.fifos[0], os.O_RDWR), "rb", buffering=0)
        self.release = os.open(self.fifos[1], os.O_RDWR)
        self.addCleanup(self.events.close)
        self.addCleanup(os.close, self.release)
        env = dict(os.environ, PATH=os.path.join(tmp, "bin") + os.pathsep + os.environ["PATH"],
                   EVENTS=self.fifos[0], RELEASE=self.fifos[1])
        self.launch = subprocess.Popen([support.MPIRUN, "-np", "2", "true"], env=env, stderr=subprocess.PIPE)
        self.addCleanup(self.launch.stderr.close)
        self.addCleanup(lambda: self.launch.poll() is None and self.launch.kill())
        self.assertEqual(self.events.readline(), b"ready\n")

    def test_first_stop_passed_once(self):
        self.launch.send_signal(signal.SIGINT)
        self.assertEqual(self.events.readline(), b"got 15\n")  # INT, TERM or HUP: passed on as TERM
        self.launch.send_signal(signal.SIGTERM)
        self.assertIn(b"signal 15 again; the ranks have their stop already", self.launch.stderr.readline())
        os.write(self.release, b"x")
        self.assertEqual(self.launch.wait(timeout=120), 0)
        os.write(self.events.fileno(), b"end\n")
        self.assertEqual(self.events.readline(), b"end\n")  # nothing more reached the launcher

    def test_third_stop_is_hard(self):
        for s in (signal.SIGTERM, signal.SIGHUP):
            self.launch.send_signal(s)
        self.assertEqual(self.events.readline(), b"got 15\n")
        self.assertIn(b"again; the ranks have their stop already", self.launch.stderr.readline())
        self.launch.send_signal(signal.SIGINT)
        self.assertIn(b"scripts/mpirun: signal 2 again (3 signals", self.launch.stderr.readline())
        self.assertEqual(self.launch.wait(timeout=120), 128 + signal.SIGKILL)


class Timing(unittest.TestCase):
    def test_one_more_after_30_s_is_hard(self):
        """The launcher's rule by its clock: a second stop within 30 s is ignored, one after is hard."""
        import contextlib
        import importlib.machinery
        import io
        from unittest import mock

        wrapper = importlib.machinery.SourceFileLoader("mpirun_wrapper", support.MPIRUN).load_module()
        for later, hard in ((29.0, False), (30.0, True)):
            with self.subTest(later=later):
                launch, sent = wrapper.Launch(), []
                launch.child = object()
                launch._send = lambda signum, group=False: sent.append((signum, group))
                err = io.StringIO()
                with mock.patch.object(wrapper.time, "monotonic", side_effect=[100.0, 100.0 + later]), \
                        contextlib.redirect_stderr(err):
                    launch.on_signal(signal.SIGTERM, None)
                    launch.on_signal(signal.SIGTERM, None)
                self.assertEqual(sent, [(signal.SIGTERM, False)] + ([(signal.SIGKILL, True)] if hard else []))
                self.assertIn("killing the ranks" if hard else "have their stop already", err.getvalue())


if __name__ == "__main__":
    unittest.main()
