"""A study's Slurm jobs: submit each lattice's unfinished seeds as one job array, keep the
job numbers in the lattice's folder (study_jobs.json), tell their states, cancel them.

A task's state comes from squeue while Slurm holds it queued or running; once it has left
the queue, from sacct where the cluster keeps accounting, else from `scontrol show job`,
which knows a finished job for the cluster's MinJobAge. A task none of them knows any more
has ended. Without squeue on PATH this machine is not where the jobs run, and they are
taken as not queued here. Standard library only.
"""
import json
import os
import subprocess
import sys
import time

from study import local
from study import plan as study_plan
from study import safe_files
from study import slurm
from study import state as study_state

JOBS = "study_jobs.json"
# Slurm's states of a job that is queued or running (or on its way in or out).
ACTIVE = {"PENDING", "RUNNING", "CONFIGURING", "COMPLETING", "REQUEUED", "REQUEUE_HOLD",
          "REQUEUE_FED", "RESIZING", "SUSPENDED", "STOPPED", "SIGNALING", "STAGE_OUT",
          "RESV_DEL_HOLD", "SPECIAL_EXIT"}
ENDED = "ENDED"        # known to none of squeue, sacct and scontrol
UNKNOWN = "UNKNOWN"    # Slurm could not be asked


def _call(cmd):
    """(exit status, standard output, standard error); 127 when the command is not there."""
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    except FileNotFoundError:
        return 127, "", "%s: not found" % cmd[0]
    except subprocess.TimeoutExpired:
        return 124, "", "%s: no answer in 60 s" % cmd[0]
    return done.returncode, done.stdout, done.stderr.strip()


def task_ids(text):
    """Array task numbers of Slurm's notations: "3", "0-3", "[0,2-3%2]" -> [0, 2, 3]."""
    text = text.strip().strip("[]").split("%")[0]
    ids = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        if low.isdigit() and (not high or high.isdigit()):
            ids.extend(range(int(low), int(high or low) + 1))
    return ids


def _first_word(state):
    # sacct writes "CANCELLED by 0"; squeue and scontrol the bare word.
    return state.split()[0].rstrip("+") if state.split() else UNKNOWN


def parse_squeue(text):
    """squeue -h -r -o %F|%K|%T: {(job, task): state}."""
    found = {}
    for line in text.splitlines():
        fields = line.strip().split("|")
        if len(fields) == 3 and fields[0].isdigit():
            for task in task_ids(fields[1]):
                found[(fields[0], task)] = _first_word(fields[2])
    return found


def parse_sacct(text):
    """sacct -n -X -P -o JobID,State: {(job, task): state}; "123_[1-3]" are tasks not yet split."""
    found = {}
    for line in text.splitlines():
        fields = line.strip().split("|")
        if len(fields) != 2:
            continue
        job, _, tasks = fields[0].partition("_")
        if job.isdigit() and tasks:
            for task in task_ids(tasks):
                found[(job, task)] = _first_word(fields[1])
    return found


def parse_scontrol(text):
    """scontrol -o show job: one line per task record, ArrayJobId=, ArrayTaskId=, JobState=."""
    found = {}
    for line in text.splitlines():
        words = dict(w.split("=", 1) for w in line.split() if "=" in w)
        job, tasks = words.get("ArrayJobId", ""), words.get("ArrayTaskId", "")
        if job.isdigit() and tasks:
            for task in task_ids(tasks):
                found[(job, task)] = _first_word(words.get("JobState", ""))
    return found


def task_states(wanted):
    """{(job, task): state} for every (job, task) in `wanted`, asked once per command.
    None when there is no squeue here."""
    if not wanted:
        return {}
    jobs = ",".join(sorted({job for job, _ in wanted}, key=int))
    status, out, err = _call(["squeue", "-h", "-r", "-j", jobs, "-o", "%F|%K|%T"])
    if status == 127:
        return None
    # squeue refuses a list in which no job is known any more; that is not a failure.
    if status != 0 and "Invalid job id" not in err:
        return {key: UNKNOWN for key in wanted}
    found = parse_squeue(out) if status == 0 else {}
    left = [key for key in wanted if key not in found]
    if left:
        status, out, err = _call(["sacct", "-n", "-X", "-P", "-j", jobs, "-o", "JobID,State"])
        if status == 0:
            found.update((k, v) for k, v in parse_sacct(out).items() if k not in found)
        else:
            for job in sorted({job for job, _ in left}, key=int):
                status, out, err = _call(["scontrol", "-o", "show", "job", job])
                found.update((k, v) for k, v in parse_scontrol(out).items() if k not in found)
    return {key: found.get(key, ENDED) for key in wanted}


def read_jobs(lattice):
    """The jobs submitted for a lattice, oldest first: [{"job", "tasks", "seeds", "submitted"}]."""
    path = os.path.join(lattice.folder, JOBS)
    try:
        data = json.loads(study_plan.run_files.read_bytes(path, study_plan.run_files.JSON_LINE_LIMIT))
    except FileNotFoundError:
        return []
    except (OSError, ValueError) as e:
        raise study_plan.PlanError("%s: unreadable (%s)" % (path, e))
    return data.get("jobs", []) if isinstance(data, dict) else []


def _add_job(lattice, entry):
    jobs = read_jobs(lattice) + [entry]
    path = os.path.join(lattice.folder, JOBS)
    safe_files.write_text(path, json.dumps({"jobs": jobs}, indent=1) + "\n")


class LatticeJobs:
    """A lattice's last job and the states of its tasks ({task: state}; None without squeue
    here). Only the last can be queued: submit refuses while it is."""

    def __init__(self, lattice, last, states):
        self.lattice = lattice
        self.last = last
        self.states = states

    def active(self):
        """The job number in a list when a task is queued or running, or Slurm did not tell."""
        busy = self.states and any(s in ACTIVE or s == UNKNOWN for s in self.states.values())
        return [self.last["job"]] if busy else []

    def words(self):
        """"job 12: 1 running, 1 pending"; "" when the lattice was never submitted."""
        if self.last is None:
            return ""
        if self.states is None:
            return "job %s: state not known here (no squeue)" % self.last["job"]
        counts = {}
        for s in self.states.values():
            counts[s] = counts.get(s, 0) + 1
        order = sorted(counts, key=lambda s: (s not in ACTIVE, s != "RUNNING", s))
        return "job %s: %s" % (self.last["job"], ", ".join("%d %s" % (counts[s], s.lower()) for s in order))


def lattice_jobs(plan):
    """LatticeJobs of every lattice, in the plan's order, from one query to Slurm."""
    lasts = [(read_jobs(lattice) or [None])[-1] for lattice in plan.lattices]
    states = task_states([(e["job"], t) for e in lasts if e for t in e["tasks"]])
    return [LatticeJobs(lattice, e, None if states is None or e is None else
                        {t: states[(e["job"], t)] for t in e["tasks"]})
            for lattice, e in zip(plan.lattices, lasts)]


def refuse_if_queued(plan):
    """PlanError naming the jobs when any job of the study is queued or running."""
    busy = ["%s (job %s)" % (j.lattice.name, ", ".join(j.active())) for j in lattice_jobs(plan) if j.active()]
    if busy:
        raise study_plan.PlanError("%s: Slurm has jobs of this study queued or running (or could "
                                   "not be asked): %s; "
                                   "wait for them or stop them with scripts/study cancel %s"
                                   % (plan.path, "; ".join(busy), plan.path))


def _open_seeds(lattice):
    """Array task numbers of the seeds a job would still change; notices for fatal ones."""
    r, tasks = lattice.run, []
    for i, seed in enumerate(lattice.seeds):
        st = study_state.lattice_state(lattice.folder, [seed], r["ranks"], r["networks"], lattice.options["steps"])
        if st.fatal:
            print("scripts/study: %s: seed %d has a record showing out of memory or failed:; not submitted"
                  % (lattice.name, seed), file=sys.stderr)
        elif st.state == "running":
            print("scripts/study: %s: seed %d is being broken now (its lock is held); not submitted"
                  % (lattice.name, seed), file=sys.stderr)
        elif not st.done:
            tasks.append(i)
    return tasks


def submit(plan, out):
    """sbatch per lattice with unfinished seeds, its array cut to those seeds; 0 when every
    such lattice was submitted, 1 when one was refused (queued already) or sbatch failed."""
    with open(os.devnull, "w") as quiet:
        slurm.write(plan, quiet)  # the scripts as the plan now says
    status = 0
    for i, jobs in enumerate(lattice_jobs(plan), 1):
        lattice = jobs.lattice
        prefix = "study: lattice %d of %d, %s: " % (i, len(plan.lattices), lattice.name)
        if jobs.active():
            print("scripts/study: %s: job %s is queued or running; not submitted again"
                  % (lattice.name, ", ".join(jobs.active())), file=sys.stderr)
            status = 1
            continue
        tasks = _open_seeds(lattice)
        if not tasks:
            out.write(prefix + "%s; not submitted\n" % local.lattice_state(lattice).state)
            continue
        array = ",".join(str(t) for t in tasks)
        code, text, err = _call(["sbatch", "--parsable", "--array=%s" % array,
                                 os.path.join(lattice.folder, slurm.JOB)])
        job = text.strip().split(";")[0]
        if code != 0 or not job.isdigit():
            print("scripts/study: %s: sbatch failed: %s" % (lattice.name, err or text.strip()), file=sys.stderr)
            status = 1
            continue
        seeds = [lattice.seeds[t] for t in tasks]
        _add_job(lattice, {"job": job, "tasks": tasks, "seeds": seeds,
                           "submitted": time.strftime("%Y-%m-%dT%H:%M:%S%z")})
        out.write(prefix + "job %s, %d task(s) (seeds %s)\n" % (job, len(tasks), " ".join(map(str, seeds))))
        out.flush()
    return status


def cancel(plan, out):
    """scancel for every job of the study that is queued or running; 0 unless scancel failed."""
    study_plan.check(plan)
    status = 0
    for i, jobs in enumerate(lattice_jobs(plan), 1):
        prefix = "study: lattice %d of %d, %s: " % (i, len(plan.lattices), jobs.lattice.name)
        active = jobs.active()
        if not active:
            out.write(prefix + ("no squeue here; nothing cancelled\n" if jobs.last and jobs.states is None
                                else "no job queued or running\n"))
            continue
        code, text, err = _call(["scancel"] + active)
        if code != 0:
            print("scripts/study: %s: scancel %s failed: %s" % (jobs.lattice.name, " ".join(active), err),
                  file=sys.stderr)
            status = 1
        else:
            out.write(prefix + "job %s cancelled\n" % ", ".join(active))
    return status
