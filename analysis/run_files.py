"""The files of a latbreak study as the Python tools read them: their names, the run record
"run_seed<S>.json", the lock ".run_seed<S>.lock" and whether a run lives, the network status
words, and what a network costs. Which curves make a catalogue, and what ivtally takes from
them, is ivcat's: joined_list asks it and reads its answers.

Standard library only: scripts/status imports it on cluster login nodes without numpy.
Paths are str; names that are not UTF-8 travel as os.fsdecode gives them (surrogateescape)
and are printed with the same bytes.
"""
import errno
import fcntl
import gzip
import io
import json
import os
import re
import socket
import stat
import time
import zlib

try:
    import lzma
except ImportError:  # a Python built without it reads no .xz
    lzma = None

# What a network of a given steps costs, for the estimates of time left (scripts/status,
# scripts/study) and the default size of a study's Slurm jobs (study/slurm.py): fuses
# broken when conduction is lost as a share of the links (this one line is also read by
# cmake/ShareAtLoss.cmake for latbreak's progress line; beyond the table: the last
# entry's share), and per steps what one rank's network takes, measured: one-thread
# seconds per network and peak resident memory (the README's table in "Running a
# study"; steps 8 extrapolated), and the speed-up of a network on T threads over one
# (14 threads: the README's whole run at steps 7 and the time per fuse at steps 8; 4 and 8
# threads at steps 7: the step benchmark's time per fuse against one thread; 8 threads at
# steps 8 an older, lower figure; steps 6 and below unmeasured or single-threaded: 1).
SHARE_AT_LOSS = {2: 0.13, 3: 0.091, 4: 0.084, 5: 0.067, 6: 0.056, 7: 0.049, 8: 0.044}
NETWORK_COST = {  # steps: (seconds per network on one thread, {threads: speed-up}, peak MB per rank)
    2: (0.05, {}, 20),
    3: (0.08, {}, 21),
    4: (0.1, {}, 23),
    5: (2.0, {}, 35),
    6: (66.0, {}, 106),
    7: (1275.0, {4: 2.9, 8: 4.1, 14: 6.3}, 511),
    8: (30300.0, {8: 2.6, 14: 6.3}, 3054),
}


def share_at_loss(steps):
    return SHARE_AT_LOSS.get(steps, SHARE_AT_LOSS[max(SHARE_AT_LOSS)])


def seconds_per_network(steps):
    """One-thread seconds; None beyond the table: not known."""
    cost = NETWORK_COST.get(steps)
    return cost[0] if cost else None


def speed_up(steps, threads):
    """How much faster a network runs on `threads` threads than on one: that of the largest
    measured count not above it (between measurements the lower figure), 1 where none is."""
    measured = NETWORK_COST.get(steps, (None, {}, None))[1]
    below = [t for t in measured if t <= threads]
    return measured[max(below)] if below else 1.0


def peak_megabytes(steps):
    """Peak resident memory of one rank, MB; None beyond the table."""
    cost = NETWORK_COST.get(steps)
    return cost[2] if cost else None


# Names. S and n are runs of decimal digits, kept as the text of the file name.
SUPERSEDED = "superseded"
ELAPSED = "elapsed_time.txt"
_IV = re.compile(r"iv_seed([0-9]+)_([0-9]+)")
_RECORD = re.compile(r"run_seed([0-9]+)\.json")


def record_name(seed):
    return "run_seed%s.json" % seed


def lock_name(seed):
    return ".run_seed%s.lock" % seed


def iv_name(seed, network):
    return "iv_seed%s_%s" % (seed, network)


def edgelist_name(seed, network):
    return "edgelist_0_seed%s_%s" % (seed, network)


def broken_name(seed, network):
    return "brokenlist_sorted_seed%s_%s" % (seed, network)


# Ranks of one run whose combined seeds stay apart: rank 1000 repeats the next seed's rank 0.
RANKS_PER_SEED = 1000


def combined_seed(seed, rank):
    """The combined seed of a rank, as latbreak computes it: seed*1000 + rank modulo 2^64.
    Its files are named by it."""
    return (seed * RANKS_PER_SEED + rank) % (1 << 64)


def parse_iv_name(name):
    """(S, n) as digit strings when name is an IV file's name, else None."""
    m = _IV.fullmatch(name)
    return (m.group(1), m.group(2)) if m else None


def parse_record_name(name):
    """S as a digit string when name is a run record's name, else None."""
    m = _RECORD.fullmatch(name)
    return m.group(1) if m else None


def number(digits):
    """A digit run as a number; leading zeros allowed."""
    return int(digits, 10)


# Network status.
RUNNING = "running"
LOST_CONDUCTION = "lost conduction"
NITER_REACHED = "niter reached"
FAILED = "failed"
OUT_OF_MEMORY = "out of memory"
INTERRUPTED = "interrupted"
UNKNOWN = "unknown"

_LOST = re.compile(r"lost conduction at iter ([0-9]+)")


class Status:
    """A network's status: kind (one of the words above), the iteration of a lost
    conduction, the reason of a failure, and the text as read."""

    def __init__(self, kind, iteration=None, reason=None, text=None):
        self.kind = kind
        self.iteration = iteration
        self.reason = reason
        self.text = status_text(self) if text is None else text

    def finished(self):
        return self.kind == LOST_CONDUCTION

    def __eq__(self, other):
        return isinstance(other, Status) and (self.kind, self.iteration, self.reason) == (
            other.kind, other.iteration, other.reason)

    def __repr__(self):
        return "Status(%r)" % self.text


def status_text(status):
    """The words latbreak writes for a status."""
    if status.kind == LOST_CONDUCTION:
        return "lost conduction at iter %d" % status.iteration
    if status.kind == FAILED:
        return "failed: %s" % status.reason
    return status.kind


def parse_status(text):
    """The status of a record's text; anything latbreak does not write is UNKNOWN."""
    if not isinstance(text, str):
        return Status(UNKNOWN, text=repr(text))
    if text in (RUNNING, NITER_REACHED, OUT_OF_MEMORY, INTERRUPTED):
        return Status(text)
    m = _LOST.fullmatch(text)
    if m:
        return Status(LOST_CONDUCTION, iteration=int(m.group(1)), text=text)
    if text.startswith("failed: "):
        return Status(FAILED, reason=text[len("failed: "):], text=text)
    return Status(UNKNOWN, text=text)


# The run record.
class RecordError(ValueError):
    """A record that is not what latbreak writes; the message says what is wrong."""


class Network:
    def __init__(self, entry):
        self.entry = entry                     # the whole JSON object
        self.index = entry["index"]
        self.status = parse_status(entry["status"])
        lines = entry.get("iv_lines")
        self.iv_lines = lines if _unsigned(lines) else None
        # FNV-1a 64 of the IV file's recorded lines (the whole file once the network ended);
        # None in a record of an earlier build.
        checksum = entry.get("iv_fnv1a64")
        self.iv_checksum = checksum if isinstance(checksum, str) and re.fullmatch(r"[0-9a-f]{16}", checksum) \
            else None


class Lattice:
    """The options that make one distribution of strengths, as the record holds them."""

    NAMES = ("steps", "type", "weik", "precr")

    def __init__(self, options=None):
        options = options or {}
        self.values = tuple(options.get(k) for k in self.NAMES)
        # As ivcat writes a lattice: each option's JSON text, "?" when the record lacks it.
        self.text = " ".join("%s=%s" % (k, json.dumps(options[k]) if k in options else "?") for k in self.NAMES)
        self.without_steps = " ".join(self.text.split(" ")[1:])

    @property
    def steps(self):
        s = self.values[0]
        return s if isinstance(s, int) and not isinstance(s, bool) else None

    def key(self):
        return self.values


class Record:
    def __init__(self, path, data):
        self.path = path
        self.data = data
        self.combined_seed = data["combined_seed"]
        self.options = data["options"]
        self.lattice = Lattice(self.options)
        self.networks = {}
        for entry in data["networks"]:
            n = Network(entry)
            self.networks[n.index] = n


def _unsigned(x):
    return isinstance(x, int) and not isinstance(x, bool) and x >= 0


def _no_constant(name):
    raise ValueError("%s is not JSON" % name)


def regular_file_problem(path):
    """None when path is a regular file (through links); otherwise what it is, so that a
    FIFO or a device at a file's name is never opened for a blocking read."""
    try:
        st = os.stat(path)
    except OSError as e:
        return e.strerror or str(e)
    if stat.S_ISREG(st.st_mode):
        return None
    for test, what in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(st.st_mode):
            return "not a regular file (%s)" % what
    return "not a regular file"


def refuse_special(path):
    """OSError naming path and what it is when it exists but is not a regular file; a
    missing or unreachable file is left for the open to report."""
    try:
        st = os.stat(path)
    except OSError:
        return
    if not stat.S_ISREG(st.st_mode):
        raise OSError(errno.EINVAL, regular_file_problem(path), path)


# The longest line each kind of file may hold, from the largest legitimate one (the C++
# readers' limits, common/regular_file.h): a run record or joined list holds one JSON value
# per line, the longest a command-line argument (Linux: 128 KiB, at most 6 characters per
# byte as JSON); an IV file's line is two %.17g numbers (50 bytes with the space and line
# end), a catalogue's "# " and a path (the kernel: 4096 bytes).
JSON_LINE_LIMIT = 1 << 20
TEXT_LINE_LIMIT = 8192


class LineTooLong(OSError):
    """A line beyond the limit of its file's kind: the file is refused unread."""

    def __init__(self, path, line, limit):
        super().__init__(errno.EFBIG, "line %d is longer than %d bytes, more than any such file holds; not read"
                         % (line, limit), path)


def read_bytes(path, line_limit=None):
    """The whole content of a regular file; OSError (naming what it is) for anything else.
    Opened without blocking, checked once open, so a FIFO swapped in meanwhile never blocks.
    With a line_limit, a line longer than it stops the reading at once (LineTooLong); a file
    beyond this process's memory is an OSError too, never a MemoryError."""
    refuse_special(path)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        os.set_blocking(fd, True)
        chunks = []
        line, lines = 0, 0  # the length of the line being read so far; whole lines before it
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            if line_limit is not None:
                pieces = chunk.split(b"\n")  # the first goes on the line carried, the last is carried
                for k, piece in enumerate(pieces):
                    if len(piece) + (line if k == 0 else 0) > line_limit:
                        raise LineTooLong(path, lines + k + 1, line_limit)
                line = len(pieces[-1]) + (line if len(pieces) == 1 else 0)
                lines += len(pieces) - 1
            chunks.append(chunk)
        return b"".join(chunks)
    except MemoryError:
        raise OSError(errno.ENOMEM, "too large for the memory this process may have; not read", path) from None
    finally:
        os.close(fd)


# A result file may be kept compressed in its place: scripts/study compact replaces the edge
# list of a finished network by name.gz (the record still names the plain file, which the
# .gz stands for); a user may have kept name.xz. Plain files are found first.
COMPRESSED = (".gz", ".xz")


def compressed_name(name):
    """The form scripts/study compact gives a file: name.gz."""
    return name + COMPRESSED[0]


def stored_form(path):
    """The file that holds the result file named path: path itself, or path.gz or path.xz
    when only that is there (path when none is)."""
    if os.path.lexists(path):
        return path
    for ext in COMPRESSED:
        if os.path.lexists(path + ext):
            return path + ext
    return path


class ResultLines:
    """The lines of a result file (an edge list, above all) named plain or compressed, read
    in its stored form (stored_form) and decompressed by its name's ending, as str (bytes
    that are not UTF-8 kept by surrogateescape). Regular files only, never blocking on a
    FIFO; bounded as read_bytes() is: a line longer than line_limit stops the reading
    (LineTooLong), so a planted file inflating to one endless line never fills memory. A
    compressed stream that is damaged or cut short is an OSError naming the file.

        with ResultLines(path) as lines:
            for line in lines: ...
    """

    def __init__(self, path, line_limit=TEXT_LINE_LIMIT):
        self.path = stored_form(path)
        self.line_limit = line_limit
        refuse_special(self.path)
        fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(errno.EINVAL, "not a regular file", self.path)
            os.set_blocking(fd, True)
            self.raw = os.fdopen(fd, "rb")  # closed here: the decompressors leave it open
        except BaseException:
            os.close(fd)
            raise
        try:
            stream = self.raw
            if self.path.endswith(".gz"):
                stream = gzip.GzipFile(fileobj=self.raw, mode="rb")
            elif self.path.endswith(".xz"):
                if lzma is None:
                    raise OSError(errno.ENOSYS, "this Python reads no .xz", self.path)
                stream = lzma.LZMAFile(self.raw, "rb")
        except BaseException:
            self.raw.close()
            raise
        self.text = io.TextIOWrapper(stream, encoding="utf-8", errors="surrogateescape", newline="\n")

    _DAMAGED = (OSError, EOFError, zlib.error) + ((lzma.LZMAError,) if lzma else ())

    def __iter__(self):
        number = 0
        while True:
            try:
                line = self.text.readline(self.line_limit + 1)
            except self._DAMAGED as e:  # gzip's and lzma's own words
                if isinstance(e, OSError) and e.filename:
                    raise
                what = "not a whole compressed file" if self.path.endswith(COMPRESSED) else "cannot be read"
                raise OSError(errno.EIO, "%s (%s)" % (what, e), self.path) from None
            if not line:
                return
            number += 1
            if len(line) > self.line_limit and not line.endswith("\n"):
                raise LineTooLong(self.path, number, self.line_limit)
            yield line

    def close(self):
        self.text.close()
        self.raw.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def parse_record(path, raw):
    """The record in raw; RecordError saying what is wrong when it is not a latbreak record
    (the checks are ivcat's)."""
    try:
        data = json.loads(raw, parse_constant=_no_constant)
    except RecursionError:
        raise RecordError("nested too deeply to be a run record") from None
    except ValueError as e:  # also a text that is not UTF-8
        raise RecordError("not JSON (%s)" % e) from None
    if not isinstance(data, dict):
        raise RecordError("not a JSON object but %s" % ("a list" if isinstance(data, list) else json.dumps(data)))
    if data.get("program") != "latbreak":
        raise RecordError("not a latbreak run record")
    if not _unsigned(data.get("combined_seed")):
        raise RecordError("combined_seed is %s, not a number" % json.dumps(data.get("combined_seed")))
    if not isinstance(data.get("options"), dict):
        raise RecordError("options is %s, not an object" % json.dumps(data.get("options")))
    started = data.get("started")
    if isinstance(started, str) and not re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z", started):
        raise RecordError("start time %s is not UTC ISO 8601" % json.dumps(started))
    networks = data.get("networks")
    if not isinstance(networks, list):
        raise RecordError("networks is %s, not a list" % json.dumps(networks))
    for k, entry in enumerate(networks):
        if not isinstance(entry, dict):
            raise RecordError("network entry %d is not an object" % k)
        if not _unsigned(entry.get("index")):
            raise RecordError("network entry %d: index is %s, not a number" % (k, json.dumps(entry.get("index"))))
        if not isinstance(entry.get("status"), str):
            raise RecordError("network %d: status is %s, not text" % (entry["index"], json.dumps(entry.get("status"))))
    return Record(path, data)


def read_record(path):
    """The record at path: OSError when it cannot be read (also a line beyond any latbreak
    writes, or a record beyond this process's memory), RecordError when it is not a latbreak
    record."""
    try:
        return parse_record(path, read_bytes(path, JSON_LINE_LIMIT))
    except MemoryError:
        raise OSError(errno.ENOMEM, "too large for the memory this process may have; not read", path) from None


def lock_held(folder, seed):
    """Whether a live run holds the lock of seed S in folder (it takes it exclusively): false
    when a shared lock can be had at once, or the lock file is missing or not a regular file."""
    path = os.path.join(folder, lock_name(seed))
    try:
        st = os.lstat(path)
    except OSError:
        return False
    if not stat.S_ISREG(st.st_mode):
        return False
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    except OSError as e:
        return e.errno in (errno.EWOULDBLOCK, errno.EAGAIN)
    finally:
        os.close(fd)


def process_start_time(pid):
    """The start of process pid in clock ticks after boot (field 22 of /proc/<pid>/stat), or
    None when there is no such process, it has ended (a zombie), or /proc cannot say."""
    try:
        text = read_bytes("/proc/%d/stat" % pid, 4096)
    except (OSError, ValueError):
        return None
    # "pid (comm) state ...": comm may hold spaces and parentheses; fields count from the last ')'.
    fields = text[text.rfind(b")") + 1:].split()
    if len(fields) < 20 or fields[0] in (b"Z", b"X"):
        return None
    try:
        return int(fields[19])
    except ValueError:
        return None


# What a record says of the process that wrote it, asked of this host's /proc.
WRITER_UNKNOWN, WRITER_ALIVE, WRITER_GONE = "unknown", "alive", "gone"


def record_writer(record):
    """WRITER_ALIVE or WRITER_GONE when the record names its process (pid and start time) on
    this host; WRITER_UNKNOWN for another host, a record of an earlier build, or no /proc."""
    data = record.data
    pid, start = data.get("pid"), data.get("process_start")
    if not (_unsigned(pid) and pid > 0 and _unsigned(start) and start > 0) or data.get("host") != socket.gethostname() \
            or process_start_time(os.getpid()) is None:
        return WRITER_UNKNOWN
    return WRITER_ALIVE if process_start_time(pid) == start else WRITER_GONE


def _may_still_write(folder, seed, record):
    """Whether a run whose lock is free must be asked further: it has not ended, has a running
    network and a heartbeat, and its lock file is not the one it held (deleted or replaced
    under it). A killed run's lock file is the one its record names."""
    data = record.data
    interval = data.get("heartbeat_seconds")
    if data.get("ended") or not isinstance(interval, (int, float)) or isinstance(interval, bool) or \
            not interval > 0:
        return False
    if not any(n.status.kind == RUNNING for n in record.networks.values()):
        return False
    held = data.get("lock")
    if isinstance(held, dict) and held.get("inode"):
        try:
            st = os.lstat(os.path.join(folder, lock_name(seed)))
            if (st.st_dev, st.st_ino) == (held.get("device"), held.get("inode")):
                return False
        except OSError:
            pass
    return True


def heartbeats_move(runs):
    """For (folder, seed, record) triples, whether each run must be taken as alive though its
    lock is free (as latbreak's readers judge it, common/run_lock.h): it may still write (above),
    and then on this host its process (by id and start time) is still there; on another host
    (or for a record that names no process) its heartbeat counter moves while watched for two
    of its intervals (at most 60 s each) and a second. All are watched at once, so the call
    waits at most two of the longest interval and a second; no clocks are compared."""
    alive = [False] * len(runs)
    start = time.monotonic()
    watched = {}  # position -> the time its watch ends
    for k, (folder, seed, record) in enumerate(runs):
        if not _may_still_write(folder, seed, record):
            continue
        writer = record_writer(record)
        if writer != WRITER_UNKNOWN:
            alive[k] = writer == WRITER_ALIVE
            continue
        watched[k] = start + 2 * min(float(record.data["heartbeat_seconds"]), 60.0) + 1
    if watched:
        shortest = min(min(float(runs[k][2].data["heartbeat_seconds"]), 60.0) for k in watched)
        while watched:
            time.sleep(shortest / 4)
            now = time.monotonic()
            for k in list(watched):
                was = runs[k][2].data
                try:
                    read = read_record(runs[k][2].path).data
                except (OSError, RecordError):
                    read = None
                if read is not None and (read.get("heartbeat") != was.get("heartbeat") or read.get("ended")):
                    alive[k] = not read.get("ended")
                    del watched[k]
                elif now >= watched[k]:
                    del watched[k]
    return alive


def heartbeat_moves(folder, seed, record):
    """heartbeats_move for one run."""
    return heartbeats_move([(folder, seed, record)])[0]


def runs_alive(runs):
    """For (folder, seed, record) triples, whether each run lives: its lock is held, or it
    must be taken as alive by heartbeats_move (asked of all the others at once)."""
    alive = [lock_held(folder, seed) for folder, seed, _ in runs]
    rest = [k for k, a in enumerate(alive) if not a]
    for k, beats in zip(rest, heartbeats_move([runs[k] for k in rest])):
        alive[k] = beats
    return alive


def run_alive(folder, seed, record):
    """Whether the run of this record lives: its lock is held, or its heartbeat moves."""
    return runs_alive([(folder, seed, record)])[0]


def count_lines(path):
    """Whole lines ('\\n'-ended) of a result file, or None when it cannot be read (also when
    a line is longer than any latbreak writes)."""
    try:
        return read_bytes(path, TEXT_LINE_LIMIT).count(b"\n")
    except OSError:
        return None


class SelectionError(ValueError):
    """Nothing to choose from (a folder that cannot be read, no ivcat to ask) or lattices that
    must not be mixed."""


def plural(n, one, many):
    return "%d %s" % (n, one if n == 1 else many)


# The checksum of ivcat's list and latbreak's record (common/checksum.h).
def fnv1a64(raw):
    h = 0xcbf29ce484222325
    for b in raw:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def check_catalogue(catalogue):
    """None when the catalogue's folders still hold what it joined, else the one line to write
    on standard error, as ivtally writes it (joined_list.check_catalogue)."""
    from analysis import joined_list  # it reads through this module
    return joined_list.check_catalogue(catalogue)


def left_out(folders):
    """reason -> paths of the IV files ivcat's selection over folders leaves out
    (joined_list.left_out)."""
    from analysis import joined_list
    return joined_list.left_out(folders)
