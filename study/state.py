"""How far a lattice of a study is, from the run records latbreak keeps in its folder.

lattice_state() is the one place the study tools read records and locks; everything else
asks it. Standard library only.
"""
import errno
import fcntl
import json
import os

# Fuses broken at loss of conduction as a share of the links, and one-thread seconds per
# network, by steps (the README's table in "Running a study"; steps 8 extrapolated).
SHARE_AT_LOSS = {2: 0.13, 3: 0.091, 4: 0.084, 5: 0.067, 6: 0.056, 7: 0.049, 8: 0.044}
SECONDS_PER_NETWORK = {2: 0.05, 3: 0.08, 4: 0.2, 5: 3.0, 6: 80.0, 7: 1560.0, 8: 32400.0}
FINISHED = "lost conduction"
# A rerun repeats these; a job that meets one stops going round.
FATAL = ("out of memory", "failed:")


def _lock_held(folder, combined):
    try:
        fd = os.open(os.path.join(folder, ".run_seed%d.lock" % combined), os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except OSError as e:
        return e.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
    finally:
        os.close(fd)


class StreamState:
    """One rank of one seed: its record's networks as the lattice wants them."""

    def __init__(self, combined):
        self.combined = combined
        self.state = "not started"  # finished, stopped, running, killed, not started, unreadable
        self.finished = 0           # networks whose curve is finished
        self.statuses = []          # every recorded network's status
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
        if "running" in states:
            self.state = "running"
        elif states == {"finished"}:
            self.state = "finished"
        elif states <= {"finished", "stopped"}:
            self.state = "stopped early"
        elif states == {"not started"}:
            self.state = "not started"
        else:
            self.state = "killed"
        self.fatal = any(st.startswith(FATAL) for s in streams for st in s.statuses)
        # Finished once nothing is left that a rerun would change.
        self.done = states <= {"finished", "stopped"}
        self.seconds_left = None


def _stream(folder, combined, networks, steps):
    s = StreamState(combined)
    path = os.path.join(folder, "run_seed%d.json" % combined)
    try:
        with open(path) as f:
            record = json.load(f)
        nets = record["networks"]
        s.statuses = [str(n["status"]) for n in nets]
    except FileNotFoundError:
        s.seconds_left = networks * SECONDS_PER_NETWORK[steps]
        return s
    except (OSError, ValueError, KeyError, TypeError):
        s.state = "unreadable"
        return s
    s.finished = sum(1 for st in s.statuses if st.startswith(FINISHED))
    s.broken = sum(int(n.get("broken", 0)) for n in nets)
    open_ = [n for n in nets if n["status"] in ("running", "interrupted")]
    if _lock_held(folder, combined):
        s.state = "running"
    elif len(nets) >= networks and not open_:
        s.state = "finished" if s.finished == len(nets) else "stopped"
    else:
        s.state = "killed"
    done = [n["wall_seconds"] for n in nets if n["status"] not in ("running", "interrupted")
            and n.get("wall_seconds")]
    per_network = sum(done) / len(done) if done else SECONDS_PER_NETWORK[steps]
    left = max(0, networks - len(nets)) * per_network
    for n in open_:
        rate = n.get("rate") or (n["broken"] / n["wall_seconds"] if n.get("wall_seconds") else None)
        expected = SHARE_AT_LOSS[steps] * n.get("links", 0)
        left += max(0.0, expected - n.get("broken", 0)) / rate if rate else per_network
    s.seconds_left = left
    return s


def lattice_state(folder, seeds, ranks, networks, steps):
    """The state of a lattice run as `seeds` latbreak seeds of `ranks` ranks, `networks`
    networks each. Its time left counts the seeds one after another, their ranks at once."""
    streams, left = [], 0.0
    for seed in seeds:
        of_seed = [_stream(folder, seed * 1000 + r, networks, steps) for r in range(ranks)]
        streams += of_seed
        if all(s.seconds_left is not None for s in of_seed):
            left += max(s.seconds_left for s in of_seed) if of_seed else 0.0
    state = LatticeState(streams, len(seeds) * ranks * networks)
    if all(s.seconds_left is not None or s.state in ("finished", "stopped") for s in streams):
        state.seconds_left = left
    return state


def has_record(folder, combined):
    return os.path.exists(os.path.join(folder, "run_seed%d.json" % combined))
