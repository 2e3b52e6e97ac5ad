"""How far a lattice of a study is, from the run records latbreak keeps in its folder.

lattice_state() is where the study tools ask about records and locks; names, statuses,
the lock probe and the reading of a record are run_files' (analysis/run_files.py), the
cost of a network its table. Standard library only.
"""
import os

from analysis import run_files


# Kinds of status a rerun repeats; a job that meets one stops going round.
FATAL = (run_files.OUT_OF_MEMORY, run_files.FAILED)
OPEN = (run_files.RUNNING, run_files.INTERRUPTED)


class StreamState:
    """One rank of one seed: its record's networks as the lattice wants them."""

    def __init__(self, combined):
        self.combined = combined
        # finished, stopped, running, interrupted, killed, refused resume, not started, unreadable
        self.state = "not started"
        self.finished = 0           # networks whose curve is finished
        self.statuses = []          # every recorded network's run_files.Status
        self.broken = 0             # fuses broken over all networks
        self.seconds_left = None    # of this rank, when it can be told


class LatticeState:
    """A lattice folder over all its seeds and ranks."""

    def __init__(self, streams, wanted):
        self.streams = streams
        self.wanted = wanted
        self.finished = sum(s.finished for s in streams)
        self.broken = sum(s.broken for s in streams)
        states = {s.state for s in streams}
        if states == {"finished"}:
            self.state = "finished"
        elif states <= {"finished", "stopped"}:
            self.state = "stopped early"
        elif states == {"not started"}:
            self.state = "not started"
        else:
            # The word of the stream that says most about what to do next.
            self.state = next((w for w in ("running", "refused resume", "killed", "unreadable", "interrupted")
                               if w in states), "partly run")
        self.fatal = any(st.kind in FATAL for s in streams for st in s.statuses)
        # A resume latbreak refuses (the plan lowers networks or niter): a rerun repeats it.
        self.refused = "refused resume" in states
        # Finished once nothing is left that a rerun would change.
        self.done = states <= {"finished", "stopped"}
        self.seconds_left = None


def _number(x):
    return x if isinstance(x, (int, float)) and not isinstance(x, bool) else 0


def _lowered(record, networks, niter):
    """Whether the plan asks fewer networks or a smaller niter than the record ran with:
    latbreak refuses to resume such a run."""
    options = record.data.get("options", {})
    for key, now in (("networks", networks), ("niter", niter)):
        was = options.get(key)
        if now is not None and isinstance(was, int) and not isinstance(was, bool) and was > now:
            return True
    return False


def _stream(folder, combined, networks, steps, niter=None):
    s = StreamState(combined)
    path = os.path.join(folder, run_files.record_name(combined))
    if not os.path.lexists(path):
        per = run_files.seconds_per_network(steps)
        s.seconds_left = networks * per if per is not None else None
        return s
    try:
        record = run_files.read_record(path)
    except (OSError, run_files.RecordError):
        s.state = "unreadable"
        return s
    nets = [record.networks[k] for k in sorted(record.networks)]
    s.statuses = [n.status for n in nets]
    s.finished = sum(1 for st in s.statuses if st.finished())
    s.broken = sum(int(_number(n.entry.get("broken"))) for n in nets)
    open_ = [n for n in nets if n.status.kind in OPEN]
    if run_files.run_alive(folder, combined, record):
        s.state = "running"
    elif len(nets) >= networks and not open_ and s.finished == len(nets):
        s.state = "finished"  # nothing is left to run, whatever the plan asks now
    elif _lowered(record, networks, niter):
        s.state = "refused resume"
        return s
    elif len(nets) >= networks and not open_:
        s.state = "stopped"
    elif open_ and all(n.status.kind == run_files.INTERRUPTED for n in open_):
        s.state = "interrupted"
    else:
        s.state = "killed"
    done = [_number(n.entry.get("wall_seconds")) for n in nets if n.status.kind not in OPEN]
    done = [d for d in done if d > 0]
    per_network = sum(done) / len(done) if done else run_files.seconds_per_network(steps)
    if per_network is None:
        return s
    left = max(0, networks - len(nets)) * per_network
    for n in open_:
        broken, wall = _number(n.entry.get("broken")), _number(n.entry.get("wall_seconds"))
        rate = _number(n.entry.get("rate")) or (broken / wall if wall > 0 else 0)
        expected = run_files.share_at_loss(steps) * _number(n.entry.get("links"))
        left += max(0.0, expected - broken) / rate if rate > 0 else per_network
    s.seconds_left = left
    return s


def lattice_state(folder, seeds, ranks, networks, steps, niter=None):
    """The state of a lattice run as `seeds` latbreak seeds of `ranks` ranks, `networks`
    networks each (and niter, when given, to tell a resume latbreak would refuse). Its
    time left counts the seeds one after another, their ranks at once."""
    streams, left = [], 0.0
    for seed in seeds:
        of_seed = [_stream(folder, run_files.combined_seed(seed, r), networks, steps, niter) for r in range(ranks)]
        streams += of_seed
        if all(s.seconds_left is not None for s in of_seed):
            left += max(s.seconds_left for s in of_seed) if of_seed else 0.0
    state = LatticeState(streams, len(seeds) * ranks * networks)
    if all(s.seconds_left is not None or s.state in ("finished", "stopped") for s in streams):
        state.seconds_left = left
    return state


def has_record(folder, combined):
    return os.path.lexists(os.path.join(folder, run_files.record_name(combined)))


def lock_held(folder, combined):
    return run_files.lock_held(folder, combined)
