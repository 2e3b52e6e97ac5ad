"""Runs a study's lattices here, one after another, with scripts/mpirun.

A seed that has a run record goes on with resume=1; a finished seed, and a lattice with
nothing left to do, are skipped, so the same command after a kill finishes the study. A
plan with target precisions then adds the seeds its targets want, and runs them, until
each target is met or its lattices hold max_seeds. A seed whose lock a live
run holds is left to it. One line per lattice on standard output; latbreak's own output
goes to study_run.log in the lattice's folder.

INT, TERM and HUP are passed to the launcher, which gives every rank one TERM: each rank
records its network `interrupted`, the runner waits for that and exits 1.
"""
import os
import signal
import subprocess
import time

from study import plan as study_plan
from study.plan import run_files
from study import safe_files
from study import state as study_state
from study import target

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MPIRUN = os.path.join(REPO, "scripts", "mpirun")
LOG = study_plan.LOG
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
REFUSED = b"latbreak: resume refused"


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def command(plan, lattice, seed, resume):
    """scripts/mpirun binds each rank to `threads` of the CPUs this process may use."""
    ranks, threads = lattice.run["ranks"], lattice.run["threads"]
    cmd = [MPIRUN, "--cpus-per-rank", str(threads), "-np", str(ranks), plan.latbreak]
    cmd += lattice.latbreak_options() + ["seed=%d" % seed]
    return cmd + (["resume=1"] if resume else [])


class Runner:
    """Holds the launcher of the moment so that every stop reaches it."""

    def __init__(self):
        self.child = None
        self.stopping = False

    def forward(self, signum, frame):
        # Each one is passed on: scripts/mpirun gives the ranks the first, and stops hard
        # at the third (or one more after 30 s).
        self.stopping = True
        if self.child is not None and self.child.poll() is None:
            self.child.send_signal(signum)

    def launch(self, cmd, folder):
        """Runs cmd with its output appended to the folder's log; (status, whether latbreak
        refused to resume, its reason)."""
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        with safe_files.open_append(os.path.join(folder, LOG)) as log:
            end = log.seek(0, os.SEEK_END)
            # A killed run may have left half a line.
            torn = end > 0 and os.pread(log.fileno(), 1, end - 1) != b"\n"
            log.write((b"\n" if torn else b"") + ("$ %s\n" % " ".join(cmd)).encode())
            log.flush()
            start = log.tell()
            # Its own session: a Ctrl-C at the terminal reaches the launcher only through
            # forward(), once, not also directly.
            self.child = subprocess.Popen(cmd, cwd=folder, stdout=log, stderr=subprocess.STDOUT, env=env,
                                          start_new_session=True)
            status = self.child.wait()
            self.child = None
            said = os.pread(log.fileno(), min(log.seek(0, os.SEEK_END) - start, 1 << 20), start)
        reason = ""
        if REFUSED in said:
            lines = said[said.index(REFUSED):].decode("utf-8", "replace").splitlines()
            reason = "; ".join([lines[0][len(REFUSED) + 2:].strip()] +
                               [line.strip() for line in lines[1:6] if line.startswith("  ")])
        return status, REFUSED in said, reason


def lattice_state(lattice):
    r = lattice.run
    return study_state.lattice_state(lattice.folder, lattice.seeds, r["ranks"], r["networks"],
                                     lattice.options["steps"], r["niter"])


def describe(lattice, st, word=None):
    return "%s: %s, %d of %d networks finished" % (lattice.name, word or st.state, st.finished, st.wanted)


def _seed_done(lattice, seed):
    r = lattice.run
    return study_state.lattice_state(lattice.folder, [seed], r["ranks"], r["networks"], lattice.options["steps"],
                                     r["niter"]).done


def _run_lattice(plan, runner, out, i, lattice):
    """Runs the lattice's seeds that have something left; prints its line. 0 when it is finished."""
    prefix = "study: lattice %d of %d, " % (i, len(plan.lattices))
    before = lattice_state(lattice)
    if before.done:
        out.line(prefix + describe(lattice, before) + "; skipped")
        return 0 if before.state == "finished" else 1
    if before.refused:
        out.line(prefix + describe(lattice, before) + ": the plan lowers networks or niter below "
                 "what its run records ran with, and latbreak goes on only with the same or more; "
                 "not run")
        return 1
    start = time.monotonic()
    resumed, refused, busy = False, [], []
    ranks = range(lattice.run["ranks"])
    for seed in lattice.seeds:
        if runner.stopping:
            break
        combined = [run_files.combined_seed(seed, r) for r in ranks]
        if any(study_state.lock_held(lattice.folder, c) for c in combined):
            busy.append(seed)  # a live run of it elsewhere: never started over
            continue
        if _seed_done(lattice, seed):
            continue
        resume = any(study_state.has_record(lattice.folder, c) for c in combined)
        resumed = resumed or resume
        _, was_refused, reason = runner.launch(command(plan, lattice, seed, resume), lattice.folder)
        if was_refused:
            refused.append("seed %d: %s" % (seed, reason))
    after = lattice_state(lattice)
    word = None
    if refused:
        word = "refused resume"
    elif runner.stopping and not after.done:
        word = "interrupted"
    line = prefix + describe(lattice, after, word) + " in %.1f s" % (time.monotonic() - start)
    if resumed:
        line += " (resumed)"
    if refused:
        line += " (%s); rerunning cannot help" % "; ".join(refused)
    if busy:
        line += "; seed%s %s left to the live run that holds %s" % (
            "s" if len(busy) > 1 else "", ", ".join(map(str, busy)), "their locks" if len(busy) > 1 else "its lock")
    status = 0
    if after.state != "finished":
        line += "; see %s" % os.path.join(lattice.folder, LOG)
        status = 1
    out.line(line)
    return status


def _seeds_text(seeds):
    return "seed %d" % seeds[0] if len(seeds) == 1 else "seeds %d-%d" % (seeds[0], seeds[-1])


def run(plan, out):
    """Runs every lattice that has something left, then, while the plan's targets want
    more and every lattice finished, the seeds they add (target.needs); 0 when the whole
    study is finished, each target met or at its max_seeds. The caller holds the study
    lock and has prepared the folders."""
    runner = Runner()
    old = {s: signal.signal(s, runner.forward) for s in STOPS}
    status = 0
    order = {lattice: i for i, lattice in enumerate(plan.lattices, 1)}
    try:
        todo = plan.lattices
        aims = target.targets(plan)
        while todo:
            for lattice in todo:
                status = max(status, _run_lattice(plan, runner, out, order[lattice], lattice))
                if runner.stopping:
                    out.note("study: stopped by a signal; the same command goes on")
                    return 1
            if not aims:
                break
            needs = target.needs(plan)
            # Seeds are added only once every lattice is finished: a failed lattice is
            # the user's to look at, and its missing curves would be counted as coming.
            added = target.grow(plan, needs) if status == 0 else {}
            for n in needs:
                line = "study: target, " + n.text()
                more = [(lat, added[lat]) for lat in n.target.lattices if lat in added]
                if more:
                    line += "; added %s" % ", ".join("%s to %s" % (_seeds_text(seeds), lat.name)
                                                     for lat, seeds in more)
                out.line(line)
            todo = [lat for lat in plan.lattices if lat in added]
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)
    return status
