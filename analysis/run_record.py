"""What the analysis reads from latbreak's run records "run_seed<S>.json": the lattice a
network was built as and whether its curve is finished.

A record lists the networks its run has started. A "running" entry of a run that no
longer holds its lock file ".run_seed<S>.lock" is a killed run, and is reported as such.
"""
import errno
import fcntl
import json
import os


class Lattice:
    """The options that make one distribution of strengths; None where not known."""

    def __init__(self, steps=None, type=None, weik=None, precr=None):
        self.steps = steps
        self.type = type
        self.weik = weik
        self.precr = precr

    def key(self):
        return (self.steps, self.type, self.weik, self.precr)

    def describe(self):
        return "steps=%s type=%s weik=%s precr=%s" % self.key()


class NetworkStatus:
    def __init__(self, status, broken=None, from_record=True):
        self.status = status          # the record's words, or what the files say
        self.broken = broken          # broken fuses by the record; None when not known
        self.from_record = from_record

    def finished(self):
        return self.status.startswith("lost conduction") or self.status == "no run record; closed by a zero record"


class RunRecord:
    def __init__(self, path, data, alive):
        self.path = path
        self.alive = alive
        self.combined_seed = int(data["combined_seed"])
        opts = data.get("options", {})
        self.lattice = Lattice(opts.get("steps"), opts.get("type"), opts.get("weik"), opts.get("precr"))
        self.networks = {int(n["index"]): n for n in data.get("networks", [])}

    def status(self, index, lines=None):
        """The network's status; lines, the curve's record count, is checked against the
        record's count for a finished network (a curve of an earlier run, or one cut short,
        has another)."""
        net = self.networks.get(index)
        if net is None:
            return NetworkStatus("not in run record (stale file)")
        status = str(net.get("status", ""))
        if status == "running" and self.alive is False:
            status = "killed (record says running, run gone)"
        elif status == "running" and self.alive is None:
            status = "running or killed (its lock file cannot be opened)"
        recorded = net.get("iv_lines")
        if (lines is not None and isinstance(recorded, int) and recorded != lines
                and status.startswith("lost conduction")):
            status = "stale or damaged: the record says %d IV lines, the curve has %d" % (recorded, lines)
        return NetworkStatus(status, net.get("broken"))


def run_is_alive(folder, combined_seed):
    """Whether a run still holds the folder's lock of that seed: a shared lock that cannot
    be had means a live writer; a missing lock file means none; None when the lock file
    cannot be opened."""
    path = os.path.join(folder, ".run_seed%d.lock" % combined_seed)
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return False
    except OSError:
        return None  # there, but not ours to open: cannot tell
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError as err:
        return err.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
    finally:
        os.close(fd)
    return False


def load(folder, combined_seed):
    """The run record of that seed in folder, or None when there is none (or it is not a
    latbreak record)."""
    path = os.path.join(folder, "run_seed%d.json" % combined_seed)
    try:
        with open(path) as f:
            data = json.load(f)
        if data.get("program") != "latbreak" or "combined_seed" not in data:
            return None
        return RunRecord(path, data, run_is_alive(folder, combined_seed))
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return None
