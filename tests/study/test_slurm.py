"""The batch scripts of scripts/study slurm, checked by bash and shellcheck and run under
stand-in sbatch, srun, scontrol and mpirun: a TERM and a requeue, the cap reached, a
missing folder, a resume latbreak refuses, hostile plan values; the files they leave
against latbreak runs made directly."""
import glob
import math
import os
import re
import shutil
import signal
import subprocess
import unittest

import support

from analysis import run_files

PLAN = '''
name = "cluster"
results = "out"
latbreak = "{latbreak}"
seed = 3
seeds = 2
networks = 2
requeue = {cap}
[lattices]
steps = [2]
type = ["h"]
'''

# Runs every array task of a batch script one after another, again while scontrol was asked
# to requeue it, as Slurm would; each batch shell writes its pid before the script starts.
SBATCH = r'''#!/usr/bin/env python3
import os, re, subprocess, sys
script, here = sys.argv[1], os.environ["STANDIN"]
last = int(re.search(r"^#SBATCH --array=0-(\d+)$", open(script).read(), re.M).group(1))
for task in range(last + 1):
    job, restarts = str(100 + task), 0
    while True:
        env = dict(os.environ, SLURM_ARRAY_TASK_ID=str(task), SLURM_JOB_ID=job,
                   SLURM_RESTART_COUNT=str(restarts))
        pid = os.path.join(here, "batch_%d_%d" % (task, restarts))
        with open(os.path.join(here, "out_%d_%d" % (task, restarts)), "w") as out:
            status = subprocess.call(["bash", "-c", 'echo $$ > "$0"; exec bash "$1"', pid, script],
                                     env=env, stdout=out, stderr=subprocess.STDOUT)
        open(os.path.join(here, "status_%d_%d" % (task, restarts)), "w").write("%d\n" % status)
        requeued = os.path.join(here, "requeued")
        if not os.path.exists(requeued) or job not in open(requeued).read().split():
            break
        os.remove(requeued)
        restarts += 1
'''
SRUN = '#!/bin/bash\nwhile [[ $1 == --* ]]; do shift; done\nexec "$@"\n'
SCONTROL = '#!/bin/bash\n[ "$1" = requeue ] && echo "$2" >> "$STANDIN/requeued"\n'
MPIRUN = r'''#!/bin/bash
while [[ $1 == -* ]]; do
  case $1 in --hostfile|-np|--map-by|--bind-to|-x) shift 2 ;; *) shift ;; esac
done
exec "$@"
'''


# No Slurm behind the stand-ins: scancel knows no job, so the batch script's trap falls back
# to TERMing srun, which the stand-in srun passes on (and a real Slurm on the machine is
# never asked).
SCANCEL = """#!/bin/sh
echo "scancel: error: Invalid job id $2" >&2
exit 1
"""


def sbatch_arguments(line):
    """The arguments sbatch takes from one #SBATCH line, by its own rules (src/sbatch/opt.c):
    words end at white space, ' and " quote, a backslash escapes the next character, an
    unquoted # ends the line."""
    words, k, text = [], 0, line[len("#SBATCH"):]
    while True:
        while k < len(text) and text[k].isspace():
            k += 1
        if k >= len(text):
            return words
        word, quote, escape = [], None, False
        while k < len(text) and (quote or not text[k].isspace()):
            c = text[k]
            k += 1
            if escape:
                escape = False
            elif c == "\\":
                escape = True
                continue
            elif quote:
                if c == quote:
                    quote = None
                    continue
            elif c in "'\"":
                quote = c
                continue
            elif c == "#":
                return words + ["".join(word)] if word else words
            word.append(c)
        words.append("".join(word))


HOSTILE = r'''
name = "a b'c\"d $(touch PWNED1) `touch PWNED2`; #x \\"
results = "out dir $(touch PWNED3)"
latbreak = "{latbreak}"
seed = 3
networks = 1
prologue = ["export SITE_SET_UP=1", 'echo "prologue ran" > "$STANDIN/prologue_ran"']
[slurm]
time = "1-00:00:00"
mem_per_cpu = "2G"
options = ["--comment=two words \"quoted\" 'single' $(touch PWNED4) #no comment \\", "--partition=long"]
[[lattices]]
steps = 2
type = "h"
folder = "lat $(touch PWNED5) 'q' #; `x`"
'''


class BatchScripts(unittest.TestCase):
    def setUp(self):
        self.tmp = support.scratch(self)
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        for name, text in (("sbatch", SBATCH), ("srun", SRUN), ("scontrol", SCONTROL), ("scancel", SCANCEL),
                           ("mpirun", MPIRUN)):
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.hold, env = support.write_hold(self.tmp, 3000)
        self.env = dict(env, PATH=self.bin + os.pathsep + env["PATH"], STANDIN=self.tmp)
        self.folder = os.path.join(self.tmp, "out", "steps2_typeh_weik4_precr0")

    def write(self, cap, niter=None):
        plan = PLAN.format(latbreak=self.hold, cap=cap)
        if niter is not None:
            plan = plan.replace("networks = 2", "networks = 2\nniter = %d" % niter)
        plan = support.write_plan(self.tmp, "cluster", plan)
        done = subprocess.run([support.STUDY, "slurm", plan], stdout=subprocess.PIPE, text=True, check=True)
        job = os.path.join(self.folder, "job.sbatch")
        self.assertIn("sbatch %s\n" % job, done.stdout)
        return job

    def submit_and_term(self, job):
        """Submits; TERMs task 0's first batch shell while its run is held."""
        sbatch = subprocess.Popen(["sbatch", job], env=self.env, cwd=self.tmp)
        support.wait_for_record(self.folder, 3000)
        with open(os.path.join(self.tmp, "batch_0_0")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
        self.assertEqual(sbatch.wait(timeout=120), 0)

    def result(self, task, restarts):
        with open(os.path.join(self.tmp, "status_%d_%d" % (task, restarts))) as f:
            status = int(f.read())
        with open(os.path.join(self.tmp, "out_%d_%d" % (task, restarts))) as f:
            return status, f.read()

    def last_line(self, task, restarts):
        status, out = self.result(task, restarts)
        # latbreak's closing line has no line end; the script's own line follows it.
        return status, out.splitlines()[-1][-len("seed 3: finished"):]

    def test_scripts_pass_bash_and_shellcheck(self):
        self.write(cap=3)
        for name in ("job.sbatch", "hosts_run.sh"):
            path = os.path.join(self.folder, name)
            subprocess.run(["bash", "-n", path], check=True)
            done = subprocess.run(["shellcheck", "-S", "warning", path], stdout=subprocess.PIPE, text=True)
            self.assertEqual(done.returncode, 0, done.stdout)
            with open(path) as f:
                text = f.read()
            self.assertIn('cd "$folder" || {', text)
        self.assertRegex(text, r"mpirun --hostfile \"\$hosts\" -np 1 --map-by slot:PE=1 --bind-to core \\\n"
                               r"    -x OPENBLAS_NUM_THREADS=1 -x OMP_NUM_THREADS=1")

    def test_term_then_requeue_finishes_like_a_direct_run(self):
        self.submit_and_term(self.write(cap=2))
        status, out = self.result(0, 0)
        self.assertEqual(status, 0, out)
        self.assertIn("seed 3: interrupted; requeued (1 of 2)", out)
        self.assertEqual(self.last_line(0, 1), (0, "seed 3: finished"))
        self.assertEqual(self.last_line(1, 0), (0, "seed 4: finished"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "status_0_2")))
        for seed in (3, 4):
            want = os.path.join(self.tmp, "reference")
            support.reference(want, ["steps=2", "type=h", "weik=4", "precr=0", "niter=100000000",
                                     "networks=2", "threads=1"], seed, 1)
        support.compare(self, self.folder, want)

    def test_cap_reached_stops_requeuing(self):
        self.submit_and_term(self.write(cap=0))
        status, out = self.result(0, 0)
        self.assertEqual(status, 1)
        self.assertIn("seed 3: interrupted after 0 requeue(s), the cap; submit again to go on", out)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "status_0_1")))
        self.assertEqual(self.last_line(1, 0), (0, "seed 4: finished"))

    def test_missing_folder_runs_nothing(self):
        job = self.write(cap=2)
        kept = os.path.join(self.tmp, "job.sbatch")
        shutil.copy(job, kept)
        shutil.rmtree(self.folder)
        empty = os.path.join(self.tmp, "submit")
        os.mkdir(empty)
        subprocess.run(["sbatch", kept], env=self.env, cwd=empty, check=True)
        for task in (0, 1):
            status, out = self.result(task, 0)
            self.assertEqual(status, 1)
            self.assertRegex(out, "cannot enter .*steps2_typeh_weik4_precr0; nothing run")
        self.assertEqual(os.listdir(empty), [])
        self.assertFalse(os.path.exists(self.folder))

    def test_refused_resume_is_not_requeued(self):
        """A plan edited to a smaller niter than its records ran: latbreak refuses the resume,
        and the task says so and stops instead of requeuing to its cap."""
        job = self.write(cap=3, niter=5)
        self.env["HOLD_SEED"] = "none"
        subprocess.run(["sbatch", job], env=self.env, cwd=self.tmp, check=True)
        self.assertEqual(self.last_line(0, 0), (0, "seed 3: finished"))
        for name in glob.glob(os.path.join(self.tmp, "status_*")):
            os.remove(name)
        # The curves cut at niter 5, then a plan asking for niter 3.
        plan = support.write_plan(self.tmp, "cluster", PLAN.format(latbreak=self.hold, cap=3).replace(
            "networks = 2", "networks = 2\nniter = 3"))
        subprocess.run([support.STUDY, "slurm", plan], stdout=subprocess.PIPE, check=True)
        subprocess.run(["sbatch", job], env=self.env, cwd=self.tmp, check=True)
        for task, seed in ((0, 3), (1, 4)):
            status, out = self.result(task, 0)
            self.assertEqual(status, 1, out)
            self.assertIn("latbreak: resume refused", out)
            self.assertIn("seed %d: refused resume (the plan lowers networks or niter below its run record's); "
                          "not requeued" % seed, out)
            self.assertFalse(os.path.exists(os.path.join(self.tmp, "status_%d_1" % task)))

    def test_hostile_values_are_carried_never_run(self):
        """Quotes, $( ), backquotes, ; and # in the name, the results folder, a lattice folder
        and an option: each #SBATCH line is one flag with the value as written, both
        scripts pass bash -n and shellcheck, and run under the stand-ins they make nothing
        but the study's files. The prologue alone runs, as written."""
        plan = support.write_plan(self.tmp, "hostile", HOSTILE.format(latbreak=self.hold))
        self.env["HOLD_SEED"] = "none"
        done = subprocess.run([support.STUDY, "slurm", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        results = os.path.join(self.tmp, "out dir $(touch PWNED3)")
        folder = os.path.join(results, "lat $(touch PWNED5) 'q' #; `x`")
        job, hosts = os.path.join(folder, "job.sbatch"), os.path.join(folder, "hosts_run.sh")
        name = "a b'c\"d $(touch PWNED1) `touch PWNED2`; #x \\"
        with open(job) as f:
            flags = [sbatch_arguments(line.rstrip("\n")) for line in f if line.startswith("#SBATCH")]
        for words in flags:
            self.assertEqual(len(words), 1, words)
            self.assertTrue(words[0].startswith("--"), words)
        flags = [w[0] for w in flags]
        self.assertIn("--job-name=%s-%s" % (name, os.path.basename(folder)), flags)
        self.assertIn("--comment=two words \"quoted\" 'single' $(touch PWNED4) #no comment \\", flags)
        self.assertIn("--partition=long", flags)
        self.assertIn("--time=1-00:00:00", flags)
        self.assertIn("--mem-per-cpu=2G", flags)
        self.assertIn("--output=%s" % os.path.join(results, "slurm-%s-%%A_%%a.out" % os.path.basename(folder)), flags)
        for path in (job, hosts):
            subprocess.run(["bash", "-n", path], check=True)
            check = subprocess.run(["shellcheck", "-S", "warning", path], stdout=subprocess.PIPE, text=True)
            self.assertEqual(check.returncode, 0, check.stdout)

        def files():
            return {os.path.join(d, n) for d, dirs, names in os.walk(self.tmp) for n in names + dirs}

        os.mkdir(os.path.join(self.tmp, "hosts"))
        before = files()
        subprocess.run(["sbatch", job], env=self.env, cwd=self.tmp, check=True)
        self.assertEqual(self.result(0, 0)[0], 0, self.result(0, 0)[1])
        subprocess.run([hosts, os.path.join(self.tmp, "no_hostfile")], env=self.env, cwd=os.path.join(self.tmp, "hosts"),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(self.tmp, "prologue_ran")) as f:
            self.assertEqual(f.read(), "prologue ran\n")
        standin = re.compile(r"(batch|out|status)_0_0|held_3000|prologue_ran")
        for path in sorted(files() - before):
            self.assertNotIn("PWNED", os.path.relpath(path, self.tmp).replace("$(touch PWNED", ""), path)
            if not path.startswith(folder + os.sep):
                self.assertRegex(os.path.basename(path), standin, path)
        self.assertEqual(glob.glob(os.path.join(self.tmp, "**", "PWNED*"), recursive=True), [])


SIZED = '''
name = "sized"
results = "out"
latbreak = "/nonexistent/latbreak"
networks = 25
requeue = 2
[slurm]
options = ["--partition=short"]
[[lattices]]
steps = 4
[[lattices]]
steps = 7
threads = 8
networks = 2
[[lattices]]
steps = 8
networks = 4
[lattices.slurm]
time = "3-00:00:00"
mem_per_cpu = ""
options = ["--partition=long"]
[[lattices]]
steps = 8
type = "h"
networks = 6
'''


class JobSizes(unittest.TestCase):
    def test_sizes_from_the_table_unless_given(self):
        """Time: networks x seconds per network / speed-up at the threads, doubled, ten
        minutes more, whole minutes, a day at most; memory from the rank's peak. A
        lattice's own [lattices.slurm] keys replace the plan's."""
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "sized", SIZED)
        done = subprocess.run([support.STUDY, "slurm", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stderr)

        def flags(folder):
            with open(os.path.join(tmp, "out", folder, "job.sbatch")) as f:
                return [line.split()[1] for line in f if line.startswith("#SBATCH")]

        cases = [
            # steps 4: 25 x 0.2 s on one thread
            ("steps4_types_weik4_precr0", 25 * run_files.seconds_per_network(4), "--partition=short",
             "--mem-per-cpu=%dM" % math.ceil(1.5 * run_files.peak_megabytes(4) + 256)),
            # steps 7 on 8 threads: the table's speed-up, memory shared among the 8 CPUs
            ("steps7_types_weik4_precr0", 2 * run_files.seconds_per_network(7) / run_files.speed_up(7, 8),
             "--partition=short", "--mem-per-cpu=%dM" % math.ceil((1.5 * run_files.peak_megabytes(7) + 256) / 8)),
        ]
        for folder, seconds, partition, mem in cases:
            with self.subTest(folder):
                minutes = math.ceil((2 * seconds + 600) / 60)
                got = flags(folder)
                self.assertIn("--time=%02d:%02d:00" % (minutes // 60, minutes % 60), got)
                self.assertIn(partition, got)
                self.assertIn(mem, got)
        self.assertLess(run_files.speed_up(7, 8), 8)
        self.assertEqual(run_files.speed_up(7, 6), run_files.speed_up(7, 4))
        self.assertEqual(run_files.speed_up(5, 8), 1.0)
        self.assertIn("--time=00:11:00", flags("steps4_types_weik4_precr0"))
        given = flags("steps8_types_weik4_precr0")
        self.assertIn("--time=3-00:00:00", given)
        self.assertIn("--partition=long", given)
        self.assertNotIn("--partition=short", given)
        self.assertFalse([f for f in given if f.startswith("--mem-per-cpu")], given)
        # The steps 8 h lattice: 6 networks of hours each on one thread cannot fit the day's cap.
        capped = flags("steps8_typeh_weik4_precr0")
        self.assertIn("--time=24:00:00", capped)
        hours = 6 * run_files.seconds_per_network(8) / 3600
        self.assertRegex(done.stderr, r"steps8_typeh_weik4_precr0: a task takes about %.1f h by the table.* it goes on "
                                      r"over about \d+ requeue\(s\), more than requeue = 2 allows" % hours)
        self.assertNotIn("steps8_types", done.stderr)

    def test_lattice_slurm_values_checked_and_carried(self):
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "sized", SIZED.replace("networks = 2\n", 'networks = 2\nmem_per_cpu = "1G"\n'))
        done = subprocess.run([support.STUDY, "slurm", plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn("lattice 2: unknown key mem_per_cpu", done.stderr)   # a Slurm key outside [lattices.slurm]
        self.assertFalse(os.path.exists(os.path.join(tmp, "out")))


if __name__ == "__main__":
    unittest.main()
