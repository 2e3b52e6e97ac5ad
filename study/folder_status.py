"""How far a study is: per result folder and rank, networks finished / running / killed /
left, the running network's broken fuses and rate, and an estimate of the time left for the
rank and for the folder.

    scripts/status DIR...        (default: the working directory)

Reads the run records run_seed<S>.json that latbreak keeps beside its results. A network
still marked "running" whose run no longer holds the folder's lock (.run_seed<S>.lock) is
a killed run: resume it with `latbreak resume=1 <the same options>`. Fuses are counted from
the files as well as the record (both are shown when they differ). A record that is not
what latbreak writes is named with what is wrong; exit status 1 then, and when a network
was killed. Standard library only.
"""
import os
import sys

from analysis import run_files


def duration(seconds):
    """A time left in words: seconds below 2 min, minutes below 2 h, else hours; "?" unknown."""
    if seconds is None:
        return "?"
    seconds = int(seconds)
    if seconds < 120:
        return "%d s" % seconds
    if seconds < 7200:
        return "%d min" % (seconds // 60)
    return "%.1f h" % (seconds / 3600.0)


def _int(x):
    return isinstance(x, int) and not isinstance(x, bool)


def _num(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def check(record):
    """What is wrong with a record for this report, or None."""
    d = record.data
    if not _int(d.get("rank")):
        return "rank is missing or not a number"
    for key in ("networks", "steps"):
        if not _int(record.options.get(key)):
            return "options.%s is %s, not a number" % (key, run_files.json.dumps(record.options.get(key)))
    for n in record.networks.values():
        if n.status.kind == run_files.UNKNOWN:
            return "network %d: status %s is not one latbreak writes" % (n.index, n.status.text)
        for key in ("broken", "links"):
            if not _int(n.entry.get(key)):
                return "network %d: %s is %s, not a number" % (n.index, key, run_files.json.dumps(n.entry.get(key)))
        if not _num(n.entry.get("wall_seconds")):
            return "network %d: wall_seconds is missing or not a number" % n.index
    return None


def fuses_in_files(folder, seed, index):
    """Broken fuses by the files: the broken list's lines, else the IV file's records after
    its opening zero record; None when neither can be read."""
    lines = run_files.count_lines(os.path.join(folder, run_files.broken_name(seed, index)))
    if lines is not None:
        return lines
    lines = run_files.count_lines(os.path.join(folder, run_files.iv_name(seed, index)))
    return max(lines - 1, 0) if lines is not None else None


def fuses_text(recorded, files):
    if files is None or files == recorded:
        return "%d fuses" % recorded
    return "%d fuses by the files, %d by the record" % (files, recorded)


class Rank:
    """One record's line, and the work it has left in seconds (None: not known)."""

    def __init__(self, folder, seed, record, alive):
        options = record.options
        steps = options["steps"]
        nets = [record.networks[k] for k in sorted(record.networks)]
        self.killed = False
        finished = [n for n in nets if n.status.finished()]
        running = [n for n in nets if n.status.kind == run_files.RUNNING]
        other = [n for n in nets if n not in running and n not in finished]
        left = max(0, options["networks"] - len(nets))
        state = "running" if alive else ("ended" if record.data.get("ended") else "killed")
        line = "%s rank %d (seed %d, steps %d): %s; %d of %d finished" % (
            folder, record.data["rank"], record.combined_seed, steps, state, len(finished), options["networks"])
        if other:
            line += ", %d stopped early (%s)" % (len(other), ", ".join(sorted({n.status.text for n in other})))
        share = run_files.share_at_loss(steps)
        links = next((n.entry["links"] for n in nets), None)
        # Fuses per second: the running network's, else the finished ones' mean.
        rates = [n.entry.get("rate") or (n.entry["broken"] / n.entry["wall_seconds"] if n.entry["wall_seconds"] > 0
                                         else None) for n in running + finished]
        rates = [r for r in rates if _num(r) and r > 0]
        rate = rates[0] if rates else None
        work = 0.0  # fuses still to break
        for n in running:
            files = fuses_in_files(folder, seed, n.index)
            broken = files if files is not None else n.entry["broken"]
            work += max(0.0, share * n.entry["links"] - broken)
            if alive:
                voltage = n.entry.get("last_voltage")
                line += "; network %d running: %s broken, %s fuses/s, last voltage %s" % (
                    n.index, fuses_text(n.entry["broken"], files), "%.1f" % rate if rate else "?",
                    "%.6g" % voltage if _num(voltage) else "?")
            else:
                line += "; network %d killed after %s (resume it)" % (n.index, fuses_text(n.entry["broken"], files))
                self.killed = True
        if left:
            line += "; %d not started" % left
            work += left * share * links if links else float("nan")
        self.seconds = None
        if running or left:
            self.seconds = work / rate if rate and work == work else None
            line += "; about %s %s" % (duration(self.seconds), "left" if alive else "of work left")
        self.line = line


class Folder:
    """A folder's records, read: per seed (path, record or None, problem or None); or the
    line saying why the folder has none."""

    def __init__(self, folder):
        self.folder = folder
        self.line = None
        self.seeds = []
        try:
            names = os.listdir(folder)
        except OSError as e:
            self.line = "%s: cannot be read (%s)" % (folder, e.strerror or e)
            return
        seeds = sorted((s for s in map(run_files.parse_record_name, names) if s is not None), key=run_files.number)
        if not seeds:
            self.line = "%s: no run record" % folder
        for seed in seeds:
            path = os.path.join(folder, run_files.record_name(seed))
            record = None
            try:
                record = run_files.read_record(path)
                problem = check(record)
            except OSError as e:
                problem = e.strerror or str(e)
            except run_files.RecordError as e:
                problem = str(e)
            if problem is None and record.combined_seed != run_files.number(seed):
                problem = "the record of seed %d" % record.combined_seed
            self.seeds.append((seed, path, None if problem else record, problem))


def report(folder, alive):
    """Prints the folder's lines (alive: (folder, seed) -> whether its run lives); returns
    (exit status, seconds left by its slowest rank)."""
    if folder.line:
        print(folder.line)
        return 1, None
    status, slowest, known = 0, 0.0, True
    for seed, path, record, problem in folder.seeds:
        if problem:
            print("%s: %s" % (path, problem))
            status = 1
            continue
        lock = os.path.join(folder.folder, run_files.lock_name(seed))
        if os.path.lexists(lock):
            lock_problem = run_files.regular_file_problem(lock)
            if lock_problem:
                print("%s: %s; not opened" % (lock, lock_problem))
                status = 1
        rank = Rank(folder.folder, seed, record, alive[(folder.folder, seed)])
        print(rank.line)
        if rank.killed:
            status = 1
        if rank.seconds is None and "not started" in rank.line:
            known = False
        slowest = max(slowest, rank.seconds or 0.0)
    if len(folder.seeds) > 1 and slowest > 0:
        print("%s: about %s left for the folder (its slowest rank)" % (folder.folder, duration(slowest) if known else "?"))
    return status, slowest


def main(argv):
    for stream in (sys.stdout, sys.stderr):  # paths that are not UTF-8 keep their bytes
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    folders = [Folder(f) for f in argv[1:] or ["."]]
    # Every record first; then the runs that may still write are asked all at once.
    runs = [(f.folder, seed, record) for f in folders for seed, _, record, _ in f.seeds if record is not None]
    alive = {(folder, seed): lives for (folder, seed, _), lives in zip(runs, run_files.runs_alive(runs))}
    return max(report(f, alive)[0] for f in folders)

