"""Runs a study's lattices here, one after another, with scripts/mpirun.

A seed that has a run record goes on with resume=1; a lattice with nothing left to do is
skipped, so the same command after a kill finishes the study. One line per lattice on
standard output; latbreak's own output goes to study_run.log in the lattice's folder.
"""
import os
import signal
import subprocess
import sys
import time

import plan as study_plan
import state as study_state

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MPIRUN = os.path.join(REPO, "scripts", "mpirun")
LOG = "study_run.log"


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def binding(ranks, threads, cpus):
    """Launcher flags that give each rank `threads` cores. OpenMPI binds each rank to one
    core by default, which would cut threads=N to one; when the node has too few cores for
    ranks x threads it cannot bind that way, so the ranks then share every core."""
    if threads <= 1:
        return []
    if ranks * threads <= cpus:
        return ["--map-by", "slot:PE=%d" % threads, "--bind-to", "core"]
    return ["--bind-to", "none"]


def command(plan, lattice, seed, resume, cpus):
    ranks, threads = lattice.run["ranks"], lattice.run["threads"]
    cmd = [MPIRUN, "-np", str(ranks)] + binding(ranks, threads, cpus) + [plan.latbreak]
    cmd += lattice.latbreak_options() + ["seed=%d" % seed]
    return cmd + (["resume=1"] if resume else [])


class Runner:
    """Holds the launcher of the moment so that a TERM or an interrupt reaches it."""

    def __init__(self):
        self.child = None
        self.stopping = False

    def forward(self, signum, frame):
        self.stopping = True
        if self.child is not None and self.child.poll() is None:
            self.child.send_signal(signum)

    def launch(self, cmd, folder):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        with open(os.path.join(folder, LOG), "a+b") as log:
            # A killed run may have left half a line.
            torn = log.tell() > 0 and os.pread(log.fileno(), 1, log.tell() - 1) != b"\n"
            log.write((b"\n" if torn else b"") + ("$ %s\n" % " ".join(cmd)).encode())
            log.flush()
            self.child = subprocess.Popen(cmd, cwd=folder, stdout=log, stderr=subprocess.STDOUT, env=env)
            status = self.child.wait()
            self.child = None
        return status


def lattice_state(lattice):
    r = lattice.run
    return study_state.lattice_state(lattice.folder, lattice.seeds, r["ranks"], r["networks"],
                                     lattice.options["steps"])


def describe(lattice, st):
    return "%s: %s, %d of %d networks finished" % (lattice.name, st.state, st.finished, st.wanted)


def run(plan):
    """Runs every lattice that has something left; 0 when the whole study is finished."""
    study_plan.prepare(plan)
    runner = Runner()
    old = {s: signal.signal(s, runner.forward) for s in (signal.SIGTERM, signal.SIGINT)}
    cpus = usable_cpus()
    status = 0
    try:
        for i, lattice in enumerate(plan.lattices, 1):
            prefix = "study: lattice %d of %d, " % (i, len(plan.lattices))
            before = lattice_state(lattice)
            if before.done:
                print(prefix + describe(lattice, before) + "; skipped", flush=True)
                status = max(status, 0 if before.state == "finished" else 1)
                continue
            start = time.monotonic()
            resumed = False
            for seed in lattice.seeds:
                if runner.stopping:
                    break
                resume = any(study_state.has_record(lattice.folder, seed * 1000 + r)
                             for r in range(lattice.run["ranks"]))
                resumed = resumed or resume
                runner.launch(command(plan, lattice, seed, resume, cpus), lattice.folder)
            after = lattice_state(lattice)
            line = prefix + describe(lattice, after) + " in %.1f s" % (time.monotonic() - start)
            if resumed:
                line += " (resumed)"
            if after.state != "finished":
                line += "; see %s" % os.path.join(lattice.folder, LOG)
                status = 1
            print(line, flush=True)
            if runner.stopping:
                print("study: stopped by a signal; the same command goes on", file=sys.stderr)
                return 1
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)
    return status
