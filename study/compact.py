"""scripts/study compact PLAN: the edge lists of finished networks kept gzip-compressed.

An edge list is most of a study's disk (4.2 MB per steps 6 network), yet latbreak
regenerates it byte-identical from the seed. compact replaces the edge list of every
network whose curve is finished (its record says lost conduction) by
edgelist_0_seed<S>_<n>.gz, which every reader takes in its place (the analysis through
run_files.ResultLines; latbreak's resume and extend compare it with the regenerated list
and do not write the plain file again). The record still names the plain file.

Each file is replaced link-safe: the .gz goes to a fresh temporary beside it, renamed over
the name (safe_files.write_text: a link there is replaced, never followed), is read back
without following a link, decompressed and compared with the plain file, made durable, and
only then is the plain file removed. A rank whose latbreak lock a live run holds, or whose
heartbeat moves, is left alone (compact holds that lock, shared, while it works on the
rank, so no run starts under it); so is every network not finished: it may run again, and
its plain file stays. The command holds the study lock exclusively, as run does.
"""
import errno
import fcntl
import gzip
import os
import stat
import zlib

from study import safe_files

from analysis import run_files

_READ = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


class Left(Exception):
    """A file or rank compact leaves as it is; the message says why."""


class Tally:
    """What compact did in one lattice (or the whole study)."""

    def __init__(self):
        self.compacted = 0      # edge lists replaced by their .gz now
        self.before = 0         # their bytes, plain
        self.after = 0          # and compressed
        self.already = 0        # finished networks found compacted before
        self.left = 0           # networks not finished or running: left as they are
        self.problems = 0       # finished networks whose list could not be compacted

    def add(self, other):
        for key, value in vars(other).items():
            setattr(self, key, getattr(self, key) + value)


def _read_regular(path):
    """(content, stat) of the regular file at path, never through a link nor blocking on a FIFO."""
    try:
        fd = os.open(path, _READ)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Left("%s is a symbolic link" % path) from None
        raise Left("%s cannot be read (%s)" % (path, e.strerror)) from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise Left("%s is not a regular file" % path)
        os.set_blocking(fd, True)
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return b"".join(chunks), st
            chunks.append(chunk)
    finally:
        os.close(fd)


def _sync(path, flags):
    fd = os.open(path, flags | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def compact_file(plain):
    """Replaces the edge list at `plain` by plain.gz; (plain bytes, compressed bytes), or None
    when it was compacted before. Left when it is missing, not a regular file, or the .gz
    does not read back as its text (the plain file is kept then)."""
    packed = run_files.compressed_name(plain)
    if not os.path.lexists(plain):
        if os.path.lexists(packed):
            return None
        raise Left("%s is missing (a resume writes it again)" % plain)
    text, st = _read_regular(plain)
    safe_files.write_text(packed, gzip.compress(text, compresslevel=6, mtime=0), mode=stat.S_IMODE(st.st_mode))
    raw, _ = _read_regular(packed)
    inflate = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        back = inflate.decompress(raw, len(text) + 1)  # never further than the text and a byte
    except zlib.error as e:
        raise Left("%s does not read back (%s); %s kept" % (packed, e, plain)) from None
    if back != text or not inflate.eof or inflate.unused_data:
        raise Left("%s does not read back as %s; that is kept" % (packed, plain))
    _sync(packed, os.O_RDONLY | os.O_NOFOLLOW)
    _sync(os.path.dirname(plain) or ".", os.O_RDONLY | os.O_DIRECTORY)
    now = os.lstat(plain)
    if (now.st_dev, now.st_ino, now.st_size, now.st_mtime_ns) != (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns):
        raise Left("%s changed while it was compacted; it is kept" % plain)
    os.unlink(plain)
    return len(text), len(raw)


def _hold_rank(folder, seed):
    """A descriptor holding the rank's latbreak lock shared (a run takes it exclusively), or
    None when the lock file is missing; Left when a live run holds it or it is no regular file."""
    path = os.path.join(folder, run_files.lock_name(seed))
    try:
        fd = os.open(path, _READ)
    except FileNotFoundError:
        return None
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Left("%s is a symbolic link" % path) from None
        raise Left("%s cannot be opened (%s)" % (path, e.strerror)) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Left("%s is not a regular file" % path)
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise Left("running") from None
        raise
    except BaseException:
        os.close(fd)
        raise
    return fd


def compact_rank(folder, seed, note):
    """The finished networks of one rank's record (seed: its digits) in folder."""
    tally = Tally()
    record_path = os.path.join(folder, run_files.record_name(seed))
    try:
        held = _hold_rank(folder, seed)
    except Left as e:
        if str(e) != "running":
            note("%s; its rank left as it is" % e)
            tally.problems += 1
            return tally
        held = "running"
    try:
        try:
            record = run_files.read_record(record_path)  # read again under the lock
        except (OSError, run_files.RecordError) as e:
            note("%s: %s; its rank left as it is" % (record_path, getattr(e, "strerror", None) or e))
            tally.problems += 1
            return tally
        if held == "running" or run_files.heartbeat_moves(folder, seed, record):
            tally.left += len(record.networks)
            return tally
        for index in sorted(record.networks):
            network = record.networks[index]
            if not network.status.finished():
                tally.left += 1
                continue
            name = run_files.edgelist_name(seed, index)
            files = network.entry.get("files")
            if not isinstance(files, dict) or files.get("edgelist") != name:
                note("%s: network %d names no edge list %s; left as it is" % (record_path, index, name))
                tally.problems += 1
                continue
            try:
                sizes = compact_file(os.path.join(folder, name))
            except (Left, OSError) as e:
                note("%s; left as it is" % e)
                tally.problems += 1
                continue
            if sizes is None:
                tally.already += 1
            else:
                tally.compacted += 1
                tally.before += sizes[0]
                tally.after += sizes[1]
    finally:
        if isinstance(held, int):
            os.close(held)
    return tally


def _megabytes(n):
    return "%.1f MB" % (n / 1e6)


def words(tally):
    text = "%d edge lists compacted" % tally.compacted
    if tally.compacted:
        text += " (%s to %s)" % (_megabytes(tally.before), _megabytes(tally.after))
    if tally.already:
        text += ", %d compacted before" % tally.already
    if tally.left:
        text += "; %s not finished or running, left as %s" % (
            run_files.plural(tally.left, "network", "networks"), "it is" if tally.left == 1 else "they are")
    if tally.problems:
        text += "; %d could not be (named above)" % tally.problems
    return text


def compact(plan, out):
    """Every lattice folder of the plan: one line each and one for the study. Exit status 0,
    or 1 when the edge list of a finished network could not be compacted (named on
    standard error)."""
    whole = Tally()
    for lattice in plan.lattices:
        tally = Tally()
        try:
            names = sorted(os.listdir(lattice.folder))
        except FileNotFoundError:
            names = []
        for name in names:
            seed = run_files.parse_record_name(name)
            if seed is not None:
                tally.add(compact_rank(lattice.folder, seed, lambda text: out.note("scripts/study: " + text)))
        out.line("%s: %s" % (lattice.name, words(tally)))
        whole.add(tally)
    saved = " (%s saved)" % _megabytes(whole.before - whole.after) if whole.compacted else ""
    out.line("study: %s%s" % (words(whole), saved))
    return 1 if whole.problems else 0
