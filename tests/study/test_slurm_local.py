"""The study's cluster path on a real Slurm: scripts/slurm-local starts a one-machine cluster
once for these cases; a study submitted and followed with status to the end, against a
local run of the same plan; a task stopped by the TERM before its time limit, requeued and
finished; a queued study cancelled. Where the cluster cannot start here (not root, Slurm or
munge not installed) every case is skipped and, run as a script, exits with SKIP (77); a
cluster whose daemons do not come up fails."""
import glob
import os
import shutil
import re
import subprocess
import sys
import tempfile
import time
import unittest

from study import jobs
import support

SLURM_LOCAL = os.path.join(support.REPO, "scripts", "slurm-local")
SKIP = 77
cluster = {}

PLAN = '''
name = "{name}"
results = "{results}"
latbreak = "{latbreak}"
seed = 3
seeds = 2
networks = 2
[lattices]
steps = {steps}
type = ["h"]
{slurm}
'''


def setUpModule():
    parent = tempfile.mkdtemp(prefix="slurm_local_")
    folder = os.path.join(parent, "cluster")
    done = subprocess.run([SLURM_LOCAL, "start", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    if done.returncode != 0:
        shutil.rmtree(parent, True)
    # Not root or no Slurm here: skipped. Daemons that would not come up: a fault.
    if done.returncode == 3:
        cluster["skipped"] = done.stderr.strip()
        raise unittest.SkipTest(cluster["skipped"])
    if done.returncode != 0:
        raise AssertionError("scripts/slurm-local start exited %d: %s" % (done.returncode, done.stderr))
    unittest.addModuleCleanup(shutil.rmtree, parent, True)
    unittest.addModuleCleanup(subprocess.run, [SLURM_LOCAL, "stop", folder])
    cluster["env"] = dict(os.environ, SLURM_CONF=os.path.join(folder, "slurm.conf"))
    cluster["folder"] = folder


def wait_until(what, check, seconds):
    """Asks check() every 0.2 s until it returns something true; fails after `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("not within %d s: %s" % (seconds, what))


class OnLocalSlurm(unittest.TestCase):
    def setUp(self):
        self.tmp = support.scratch(self)
        self.env = dict(cluster["env"])

    def plan(self, name, steps, results="out", slurm="", latbreak=support.LATBREAK):
        return support.write_plan(self.tmp, name, PLAN.format(name=name, results=results, latbreak=latbreak,
                                                              steps=steps, slurm=slurm))

    def study(self, verb, plan, env=None):
        return subprocess.run([support.STUDY, verb, plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env or self.env)

    def submit(self, plan, env=None):
        done = self.study("submit", plan, env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return re.findall(r": job (\d+), 2 task\(s\)", done.stdout)

    def follow(self, plan, seconds):
        """status until it says every lattice finished and no task is queued or running."""
        def settled():
            done = self.study("status", plan)
            words = set(re.findall(r"\d+ ([a-z_]+)", done.stdout))
            busy = words & {s.lower() for s in jobs.ACTIVE | {jobs.UNKNOWN}}
            return done.stdout if done.returncode == 0 and not busy else None
        return self.wait(plan, "the study finished under Slurm", settled, seconds)

    def wait(self, plan, what, check, seconds):
        """wait_until(), failing with what status, Slurm and the jobs' output say."""
        try:
            return wait_until(what, check, seconds)
        except AssertionError as e:
            raise AssertionError("%s\n%s" % (e, self.explain(plan)))

    def explain(self, plan):
        """What status, Slurm, the jobs' output and the daemons' logs say."""
        said = [self.study("status", plan).stdout,
                subprocess.run(["scontrol", "-o", "show", "job"], stdout=subprocess.PIPE, text=True,
                               env=self.env).stdout]
        logs = [os.path.join(cluster["folder"], name) for name in ("slurmctld.log", "slurmd.log")]
        for path in sorted(glob.glob(os.path.join(self.tmp, "out", "slurm-*.out"))) + logs:
            with open(path) as f:
                said.append("%s:\n%s" % (path, f.read()[-1500:]))
        return "\n".join(said)

    def squeue(self, *args):
        return subprocess.run(["squeue", "-h", "-r"] + list(args), stdout=subprocess.PIPE, text=True,
                              env=self.env, check=True).stdout

    def test_cluster_keeps_to_its_own_folder_and_ports(self):
        folder = cluster["folder"]
        with open(os.path.join(folder, "slurm.conf")) as f:
            conf = dict(line.strip().split("=", 1) for line in f if "=" in line and not line.startswith("#"))
        paths = [v for k, v in conf.items() if k.endswith(("File", "Location", "Dir", "Config"))]
        paths.append(conf["AuthInfo"].split("socket=", 1)[1].split(",")[0])
        self.assertEqual(len(paths), 8, conf)
        for path in paths:
            self.assertTrue(path.startswith(folder + os.sep), path)
        ports = {conf["SlurmctldPort"], conf["SlurmdPort"]}
        self.assertEqual(len(ports & {"6817", "6818"}), 0)
        self.assertEqual(len(ports), 2)
        # A second start on the same folder, or a stop of a folder it did not write, changes nothing.
        again = subprocess.run([SLURM_LOCAL, "start", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
        self.assertEqual((again.returncode, again.stdout), (3, ""))
        self.assertIn("exists", again.stderr)
        foreign = os.path.join(self.tmp, "foreign")
        os.mkdir(foreign)
        subprocess.run([SLURM_LOCAL, "stop", foreign], stderr=subprocess.DEVNULL, check=True)
        self.assertTrue(os.path.isdir(foreign))
        node = subprocess.run(["sinfo", "-h", "-o", "%T"], stdout=subprocess.PIPE, text=True, env=self.env)
        self.assertIn(node.stdout.strip(), ("idle", "mixed", "allocated"))

    def test_submitted_study_finishes_like_a_local_run(self):
        plan = self.plan("twosizes", "[2, 3]")
        jobs = self.submit(plan)
        self.assertEqual(len(jobs), 2)
        lines = self.follow(plan, 90).splitlines()
        for line, job in zip(lines, jobs):
            self.assertRegex(line, r"^steps[23]_typeh_weik4_precr0: finished, 4 of 4 networks finished, "
                                   r"\d+ fuses broken; job %s: 2 completed$" % job)
        self.assertEqual(lines[2], "study twosizes: 2 of 2 lattices done; finished")
        here = self.plan("twosizes", "[2, 3]", results="here")
        self.assertEqual(self.study("run", here).returncode, 0)
        for steps in (2, 3):
            name = "steps%d_typeh_weik4_precr0" % steps
            support.compare(self, os.path.join(self.tmp, "out", name), os.path.join(self.tmp, "here", name))
        # Submitted again, a finished study asks Slurm for nothing.
        again = self.study("submit", plan)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout.count("finished; not submitted"), 2, again.stdout)

    def test_term_before_time_limit_requeues_and_finishes(self):
        # The first network of seed 3 waits until it is stopped. The controller, looking
        # every 30 s, sends the TERM at its first look once the job is within
        # signal_seconds + 30 s of its limit: here 20 to 50 s after the start (srun and
        # latbreak's start took over 5 s on a loaded machine), 70 s before the limit.
        hold, env = support.write_hold(self.tmp, 3000)
        env["SLURM_CONF"] = self.env["SLURM_CONF"]
        plan = self.plan("timelimit", "[2]", latbreak=hold,
                         slurm='[slurm]\ntime = "2"\nsignal_seconds = 70')
        folder = os.path.join(self.tmp, "out", "steps2_typeh_weik4_precr0")
        job = self.submit(plan, env)[0]

        def requeued():
            out = subprocess.run(["scontrol", "-o", "show", "job", job], stdout=subprocess.PIPE, text=True,
                                 env=self.env).stdout
            task = [line for line in out.splitlines() if "ArrayTaskId=0 " in line]
            return task and "Restarts=1" in task[0] and "JobState=PENDING" in task[0] and task[0]
        # Requeued, it waits the cluster's cred_expire + 1 s before it starts again.
        self.wait(plan, "task 0 requeued after its TERM", requeued, 90)
        record = os.path.join(folder, "run_seed3000.json")
        self.assertTrue(os.path.exists(record), self.explain(plan))
        with open(record) as f:
            self.assertIn('"interrupted"', f.read())
        lines = self.follow(plan, 90).splitlines()
        self.assertRegex(lines[0], r"finished, 4 of 4 networks finished, \d+ fuses broken; job %s: 2 completed$"
                         % job)
        with open(os.path.join(self.tmp, "out", "slurm-steps2_typeh_weik4_precr0-%s_0.out" % job)) as f:
            out = f.read()
        self.assertIn("seed 3: interrupted; requeued (1 of 5)", out)
        self.assertTrue(out.rstrip().endswith("seed 3: finished"), out[-300:])
        want = os.path.join(self.tmp, "reference")
        for seed in (3, 4):
            support.reference(want, ["steps=2", "type=h", "weik=4", "precr=0", "niter=100000000",
                                     "networks=2", "threads=1"], seed, 1)
        support.compare(self, folder, want)

    def test_cancel_stops_a_queued_study(self):
        plan = self.plan("queued", "[2, 3]", slurm='[slurm]\noptions = ["--begin=now+1hour"]')
        numbers = self.submit(plan)
        status = self.study("status", plan)
        for job in numbers:
            self.assertRegex(status.stdout, r"; job %s: 2 pending\n" % job)
        again = self.study("submit", plan)
        self.assertEqual(again.returncode, 1)
        self.assertEqual(again.stderr.count("is queued or running; not submitted again"), 2, again.stderr)
        run = self.study("run", plan)
        self.assertEqual(run.returncode, 2)
        self.assertIn("Slurm has jobs of this study queued or running", run.stderr)

        cancel = self.study("cancel", plan)
        self.assertEqual(cancel.returncode, 0, cancel.stderr)
        self.assertEqual(cancel.stdout.count(" cancelled\n"), 2, cancel.stdout)
        self.assertEqual(self.squeue("-j", ",".join(numbers), "-o", "%i"), "")
        status = self.study("status", plan)
        for job in numbers:
            self.assertRegex(status.stdout, r"; job %s: 2 cancelled\n" % job)
        self.assertIn("no job queued or running", self.study("cancel", plan).stdout)
        # Nothing queued any more: a new submit goes through, with new job numbers.
        fresh = self.submit(plan)
        self.assertEqual(len(set(fresh) - set(numbers)), 2)
        self.assertEqual(self.study("cancel", plan).returncode, 0)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if "skipped" in cluster:
        print("local Slurm not started, every case skipped: %s" % cluster["skipped"], file=sys.stderr)
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)
