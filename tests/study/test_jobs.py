"""scripts/study submit, cancel and status under stand-in sbatch, squeue, sacct, scontrol and
scancel, for what a one-machine Slurm cannot show: accounting, a controller that does not
answer, jobs Slurm has forgotten, no Slurm at all, a refused submission. The stand-ins answer
with lines the real commands wrote (sacct's in the format its manual gives)."""
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from study import jobs
import support

PLAN = '''
name = "standin"
results = "out"
latbreak = "{latbreak}"
seed = 3
seeds = 2
networks = 1
[lattices]
steps = [2]
type = ["h", "n"]
'''
FIRST, SECOND = "steps2_typeh_weik4_precr0", "steps2_typen_weik4_precr0"

# Any of the Slurm commands: logs its arguments, answers with <name>.out, .err and .rc from
# $STANDIN; sbatch without an answer of its own hands out job numbers from 41.
STANDIN = r'''#!/usr/bin/env python3
import os, sys
here, name = os.environ["STANDIN"], os.path.basename(sys.argv[0])
with open(os.path.join(here, "calls"), "a") as f:
    f.write(" ".join([name] + sys.argv[1:]) + "\n")
def answer(kind):
    try:
        with open(os.path.join(here, "%s.%s" % (name, kind))) as f:
            return f.read()
    except FileNotFoundError:
        return None
out, err, rc = answer("out"), answer("err"), answer("rc")
if name == "sbatch" and out is None:
    counter = os.path.join(here, "next_job")
    job = int(open(counter).read()) if os.path.exists(counter) else 41
    open(counter, "w").write(str(job + 1))
    out = "%d;latbreak-local\n" % job
sys.stdout.write(out or "")
sys.stderr.write(err or "")
sys.exit(int(rc or 0))
'''
NAMES = ("sbatch", "squeue", "sacct", "scontrol", "scancel")

# Real answers, of squeue -h -r -o %F|%K|%T and scontrol -o show job (cut after the fields read).
SQUEUE_RUNNING = "41|1|PENDING\n41|0|RUNNING\n"
SCONTROL_ENDED = (
    "JobId=42 ArrayJobId=41 ArrayTaskId=0 JobName=job.sbatch UserId=root(0) GroupId=root(0) "
    "MCS_label=N/A Priority=4294901755 Nice=0 Account=(null) QOS=(null) JobState=COMPLETED Reason=None "
    "Dependency=(null) Requeue=1 Restarts=0 BatchFlag=1 Reboot=0 ExitCode=0:0\n"
    "JobId=41 ArrayJobId=41 ArrayTaskId=1 JobName=job.sbatch UserId=root(0) GroupId=root(0) "
    "MCS_label=N/A Priority=4294901755 Nice=0 Account=(null) QOS=(null) JobState=CANCELLED Reason=None "
    "Dependency=(null) Requeue=1 Restarts=0 BatchFlag=1 Reboot=0 ExitCode=0:15\n")
INVALID = "slurm_load_jobs error: Invalid job id specified\n"
NO_ACCOUNTING = "Slurm accounting storage is disabled\n"
UNREACHABLE = "slurm_load_jobs error: Unable to contact slurm controller (connect failure)\n"


class Jobs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One finished study, run here once; every case works on a copy.
        cls.template = tempfile.mkdtemp(prefix="study_jobs_")
        plan = support.write_plan(cls.template, "standin", PLAN.format(latbreak=support.LATBREAK))
        subprocess.run([support.STUDY, "run", plan], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.template)

    def setUp(self):
        self.tmp = os.path.join(support.scratch(self), "study")
        shutil.copytree(self.template, self.tmp, symlinks=True)
        self.plan = os.path.join(self.tmp, "standin.toml")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        for name in NAMES:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(STANDIN)
            os.chmod(path, 0o755)
        self.env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], STANDIN=self.tmp)

    def folder(self, name):
        return os.path.join(self.tmp, "out", name)

    def answer(self, name, out="", err="", rc=0):
        for kind, text in (("out", out), ("err", err), ("rc", str(rc))):
            with open(os.path.join(self.tmp, "%s.%s" % (name, kind)), "w") as f:
                f.write(text)

    def forget(self, lattice, seed):
        """Removes a seed's files: the study sees that seed as not started."""
        for path in glob.glob(os.path.join(self.folder(lattice), "*seed%d*" % (seed * 1000))):
            os.remove(path)

    def submitted(self, lattice, job, tasks, earlier=()):
        entries = [{"job": j, "tasks": tasks, "seeds": [3 + t for t in tasks],
                    "submitted": "2026-01-01T00:00:00+0000"} for j in list(earlier) + [job]]
        with open(os.path.join(self.folder(lattice), jobs.JOBS), "w") as f:
            json.dump({"jobs": entries}, f)

    def study(self, verb, env=None):
        return subprocess.run([support.STUDY, verb, self.plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=env or self.env)

    def calls(self, name):
        try:
            with open(os.path.join(self.tmp, "calls")) as f:
                return [line.split()[1:] for line in f if line.split()[0] == name]
        except FileNotFoundError:
            return []

    def test_submit_sends_each_lattice_its_unfinished_seeds(self):
        self.forget(FIRST, 4)
        self.forget(SECOND, 5)
        self.forget(SECOND, 6)
        done = self.study("submit")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "study: lattice 1 of 2, %s: job 41, 1 task(s) (seeds 4)\n"
                                      "study: lattice 2 of 2, %s: job 42, 2 task(s) (seeds 5 6)\n" % (FIRST, SECOND))
        self.assertEqual(self.calls("sbatch"), [
            ["--parsable", "--array=1", os.path.join(self.folder(FIRST), "job.sbatch")],
            ["--parsable", "--array=0,1", os.path.join(self.folder(SECOND), "job.sbatch")]])
        with open(os.path.join(self.folder(SECOND), jobs.JOBS)) as f:
            entry = json.load(f)["jobs"]
        self.assertEqual([(e["job"], e["tasks"], e["seeds"]) for e in entry], [("42", [0, 1], [5, 6])])

    def test_finished_study_is_not_submitted(self):
        done = self.study("submit")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.count("finished; not submitted\n"), 2, done.stdout)
        self.assertEqual(self.calls("sbatch") + self.calls("squeue"), [])

    def test_submit_refuses_a_lattice_whose_job_is_queued(self):
        self.forget(FIRST, 3)
        self.forget(SECOND, 6)
        self.submitted(FIRST, "41", [0, 1])
        self.answer("squeue", SQUEUE_RUNNING)
        done = self.study("submit")
        self.assertEqual(done.returncode, 1)
        self.assertIn("%s: job 41 is queued or running; not submitted again" % FIRST, done.stderr)
        self.assertEqual(self.calls("sbatch"), [["--parsable", "--array=1",
                                                  os.path.join(self.folder(SECOND), "job.sbatch")]])

    def test_seed_broken_here_is_not_submitted(self):
        """A latbreak started by hand in a lattice folder holds its seed: that seed is left out.
        (A `study run` holds the study's lock, which submit takes too.)"""
        self.forget(FIRST, 3)
        self.forget(FIRST, 4)
        hold, env = support.write_hold(self.tmp, 3000)
        support.write_plan(self.tmp, "standin", PLAN.format(latbreak=hold))
        by_hand = subprocess.Popen([hold, "steps=2", "type=h", "weik=4", "precr=0", "niter=100000000",
                                    "networks=1", "threads=1", "seed=3", "resume=1"], env=env,
                                   cwd=self.folder(FIRST), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        try:
            support.wait_for_record(self.folder(FIRST), 3000)
            done = self.study("submit")
        finally:
            os.killpg(by_hand.pid, signal.SIGKILL)
            by_hand.wait()
            with open(os.path.join(self.tmp, "pid_3000")) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("%s: seed 3 is being broken now (its lock is held); not submitted" % FIRST, done.stderr)
        self.assertEqual(self.calls("sbatch"), [["--parsable", "--array=1",
                                                  os.path.join(self.folder(FIRST), "job.sbatch")]])

    def test_sbatch_refusal_keeps_no_job(self):
        self.forget(FIRST, 3)
        self.answer("sbatch", err="sbatch: error: Batch job submission failed: Invalid account or "
                                  "account/partition combination specified\n", rc=1)
        done = self.study("submit")
        self.assertEqual(done.returncode, 1)
        self.assertIn("%s: sbatch failed: sbatch: error: Batch job submission failed: Invalid account" % FIRST,
                      done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.folder(FIRST), jobs.JOBS)))
        self.assertIn("not submitted", done.stdout)

    def test_states_from_squeue_then_sacct_or_scontrol(self):
        # (what each command answers, the words status shows, whether run is refused)
        cases = [
            ("queued and running", {"squeue": (SQUEUE_RUNNING, "", 0)}, "1 running, 1 pending", True),
            ("left the queue, no accounting",
             {"squeue": ("", "", 0), "sacct": ("", NO_ACCOUNTING, 1), "scontrol": (SCONTROL_ENDED, "", 0)},
             "1 cancelled, 1 completed", False),
            ("forgotten by the controller, kept by accounting",
             {"squeue": ("", INVALID, 1), "sacct": ("41_0|COMPLETED\n41_1|CANCELLED by 0\n", "", 0),
              "scontrol": (SCONTROL_ENDED.replace("CANCELLED", "RUNNING"), "", 0)},
             "1 cancelled, 1 completed", False),
            ("one task left the queue",
             {"squeue": ("41|0|RUNNING\n", "", 0), "sacct": ("41_0|RUNNING\n41_1|TIMEOUT\n", "", 0)},
             "1 running, 1 timeout", True),
            ("known to none", {"squeue": ("", INVALID, 1), "sacct": ("", NO_ACCOUNTING, 1),
                               "scontrol": ("", INVALID, 1)}, "2 ended", False),
            ("controller down", {"squeue": ("", UNREACHABLE, 1)}, "2 unknown", True),
        ]
        self.submitted(FIRST, "41", [0, 1])
        for what, answers, words, refused in cases:
            with self.subTest(what):
                for name in NAMES:
                    for kind in ("out", "err", "rc"):
                        path = os.path.join(self.tmp, "%s.%s" % (name, kind))
                        if os.path.exists(path):
                            os.remove(path)
                for name, (out, err, rc) in answers.items():
                    self.answer(name, out, err, rc)
                status = self.study("status")
                self.assertEqual(status.returncode, 0, status.stderr)
                first = status.stdout.splitlines()[0]
                self.assertTrue(first.endswith("; job 41: %s" % words), first)
                self.assertNotIn("job", status.stdout.splitlines()[1])
                run = self.study("run")
                self.assertEqual(run.returncode, 2 if refused else 0, run.stderr)
                if refused:
                    self.assertIn("queued or running (or could not be asked): %s (job 41)" % FIRST, run.stderr)

    def test_no_slurm_here(self):
        # A PATH without any Slurm command: the study's folders copied off the cluster.
        tools = os.path.join(self.tmp, "tools")
        os.mkdir(tools)
        for name in ("bash", "env", "dirname"):
            os.symlink(shutil.which(name), os.path.join(tools, name))
        self.submitted(FIRST, "41", [0, 1])
        env = dict(self.env, PATH=tools)
        status = self.study("status", env)
        self.assertTrue(status.stdout.splitlines()[0].endswith("; job 41: state not known here (no squeue)"),
                        status.stdout)
        self.assertEqual(self.study("run", env).returncode, 0)
        cancel = self.study("cancel", env)
        self.assertIn("%s: no squeue here; nothing cancelled" % FIRST, cancel.stdout)

    def test_cancel_ends_only_queued_jobs(self):
        # Slurm is asked about each lattice's last job only: an earlier one had ended
        # before it was submitted.
        self.submitted(FIRST, "41", [0, 1], earlier=["30"])
        self.submitted(SECOND, "43", [0, 1])
        self.answer("squeue", SQUEUE_RUNNING)
        self.answer("scontrol", err=INVALID, rc=1)
        self.answer("sacct", err=NO_ACCOUNTING, rc=1)
        done = self.study("cancel")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "study: lattice 1 of 2, %s: job 41 cancelled\n"
                                      "study: lattice 2 of 2, %s: no job queued or running\n" % (FIRST, SECOND))
        self.assertEqual(self.calls("scancel"), [["41"]])
        self.assertEqual(self.calls("squeue"), [["-h", "-r", "-j", "41,43", "-o", "%F|%K|%T"]])
        self.answer("scancel", err="scancel: error: Kill job error on job id 41: Access/permission denied\n", rc=1)
        done = self.study("cancel")
        self.assertEqual(done.returncode, 1)
        self.assertIn("%s: scancel 41 failed: scancel: error: Kill job error" % FIRST, done.stderr)

    def test_array_notations(self):
        for text, ids in (("3", [3]), ("0-3", [0, 1, 2, 3]), ("[0,2-3%2]", [0, 2, 3]), ("[1]", [1]), ("", [])):
            with self.subTest(text):
                self.assertEqual(jobs.task_ids(text), ids)
        self.assertEqual(jobs.parse_scontrol(SCONTROL_ENDED), {("41", 0): "COMPLETED", ("41", 1): "CANCELLED"})
        self.assertEqual(jobs.parse_sacct("41_[1-2]|PENDING\n41_0|CANCELLED by 0\n41_0.batch|CANCELLED\n"),
                         {("41", 1): "PENDING", ("41", 2): "PENDING", ("41", 0): "CANCELLED"})


if __name__ == "__main__":
    unittest.main()
