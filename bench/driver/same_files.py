#!/usr/bin/python3
"""Runs a table of latbreak runs (and ivcat/ivtally over their results) with two builds
and says, per run, whether standard output, standard error and every file came out the
same. A refactoring must leave every row "same".

    bench/driver/same_files.py OLD_BIN_DIR NEW_BIN_DIR

Each BIN_DIR holds latbreak, ivcat and ivtally (a build's latbreak/ and ivtally/
binaries copied side by side, or a build folder). In the run record only what differs by
nature between two runs is left out of the comparison: clocks, rates, host, process and
lock identity, and the build's version; on standard output, the processor seconds of the
"elapsed time" line. With several ranks each rank's standard output and error are taken
apart (the launcher's --output-filename) and compared in rank order. ivcat's list of
joined curves is compared only when both builds write the same format of it (a new format
is noted). Exit status 1 when any row differs.
Standard library only.
"""
import filecmp
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
MPIRUN = os.path.join(ROOT, "scripts", "mpirun")
LOSS = "niter=100000000"

# (name, ranks, [argument lists run one after another in the same folder])
RUNS = [
    ("shuffled, two networks to loss", 1, [["steps=4", "networks=2", LOSS]]),
    ("hierarchical with a precrack", 1, [["steps=4", "type=h", "precr=3", LOSS]]),
    ("non-hierarchical, 200 breaks", 1, [["steps=4", "type=n", "niter=200"]]),
    ("reference, full solver", 1, [["steps=3", "type=r", "solver=full", LOSS]]),
    ("steps 5, two threads, 600 breaks", 1, [["steps=5", "threads=2", "niter=600"]]),
    ("steps 5, four threads, to loss", 1, [["steps=5", "threads=4", "type=h", LOSS]]),
    ("two ranks", 2, [["steps=4", "networks=2", "seed=7", LOSS]]),
    ("no IV files, Weibull 2", 1, [["steps=4", "storeiv=0", "weik=2", LOSS]]),
    ("typos and repeats", 1, [["step=4", "steps=3", "steps=5", "bogus=1", "niter=30"]]),
    ("resume that grows", 1, [["steps=4", "networks=1", "niter=40"], ["steps=4", "networks=3", LOSS, "resume"]]),
    ("resume that differs", 1, [["steps=4", "niter=20"], ["steps=4", "type=h", "niter=20", "resume"]]),
]

VOLATILE = {"ended", "started", "updated", "cpu_seconds", "wall_seconds", "rate", "host", "pid",
            "lock", "starts", "builds", "version", "heartbeat", "process_start", "elapsed_seconds"}
SKIPPED_FILES = {"elapsed_time.txt"}
ELAPSED = re.compile(rb"^elapsed time [0-9.e+-]+$", re.M)  # processor seconds


def binary(folder, name):
    for sub in ("", "latbreak", "ivtally"):
        path = os.path.join(folder, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    sys.exit("same_files: no %s in %s" % (name, folder))


def stable(value):
    if isinstance(value, dict):
        return {k: stable(v) for k, v in value.items() if k not in VOLATILE}
    if isinstance(value, list):
        return [stable(v) for v in value]
    return value


def differing(a, b, at=""):
    """The paths of the fields in which two records differ."""
    if isinstance(a, dict) and isinstance(b, dict):
        return [p for k in sorted(set(a) | set(b)) for p in differing(a.get(k), b.get(k), at + "." + k)]
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        return [p for k, (x, y) in enumerate(zip(a, b)) for p in differing(x, y, "%s[%d]" % (at, k))]
    return [] if a == b else [at.lstrip(".")]


def run_row(bins, folder, ranks, argument_lists):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", OMP_WAIT_POLICY="passive")
    os.makedirs(folder)
    streams = []
    for k, args in enumerate(argument_lists):
        command = [bins["latbreak"]] + args
        if ranks == 1:
            p = subprocess.run(command, cwd=folder, env=env, capture_output=True)
            streams.append((k, p.returncode, p.stdout, p.stderr))
            continue
        # Each rank's streams on their own: the launcher's relay may split lines between ranks.
        apart = "%s.streams%d" % (folder, k)
        p = subprocess.run([MPIRUN, "-np", str(ranks), "--output-filename", apart] + command, cwd=folder,
                           env=env, capture_output=True)
        rank_streams = []
        for name in ("stdout", "stderr"):
            text = b""
            for r in range(ranks):
                path = os.path.join(apart, "1", "rank.%d" % r, name)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        text += f.read()
            rank_streams.append(text)
        streams.append((k, p.returncode, rank_streams[0], rank_streams[1]))
    # The curves joined and tallied as a user would.
    p = subprocess.run([bins["ivcat"], "--all", "--force"], cwd=folder, env=env, capture_output=True)
    streams.append(("ivcat", p.returncode, p.stdout, p.stderr))
    p = subprocess.run([bins["ivtally"]], cwd=folder, env=env, capture_output=True)
    streams.append(("ivtally", p.returncode, p.stdout, p.stderr))
    return streams


def compare(old_dir, new_dir, old_streams, new_streams):
    """(differences, notes): ivcat's list of joined curves is compared only between builds
    that write the same format of it."""
    problems, notes = [], []
    for (k, rc_a, out_a, err_a), (_, rc_b, out_b, err_b) in zip(old_streams, new_streams):
        out_a, out_b = (ELAPSED.sub(b"elapsed time ?", s) for s in (out_a, out_b))
        if rc_a != rc_b:
            problems.append("%s: exit %d, now %d" % (k, rc_a, rc_b))
        if out_a != out_b:
            problems.append("%s: standard output differs" % k)
        if err_a != err_b:
            problems.append("%s: standard error differs" % k)
    names_a = sorted(os.listdir(old_dir))
    names_b = sorted(os.listdir(new_dir))
    if names_a != names_b:
        problems.append("files: %s, now %s" % (sorted(set(names_a) - set(names_b)), sorted(set(names_b) - set(names_a))))
    for name in sorted(set(names_a) & set(names_b)):
        a, b = os.path.join(old_dir, name), os.path.join(new_dir, name)
        if name in SKIPPED_FILES or name.startswith(".") or os.path.isdir(a):
            continue
        if name.startswith("run_seed") and name.endswith(".json"):
            with open(a) as fa, open(b) as fb:
                keys = differing(stable(json.load(fa)), stable(json.load(fb)))
                if keys:
                    problems.append("%s: record differs in %s" % (name, ", ".join(keys)))
        elif name.endswith(".joined.json"):
            with open(a) as fa, open(b) as fb:
                ja, jb = json.load(fa), json.load(fb)
            if ja.get("format") != jb.get("format"):
                notes.append("%s: format %s, now %s" % (name, ja.get("format"), jb.get("format")))
            elif ja != jb:
                problems.append("%s differs" % name)
        elif not filecmp.cmp(a, b, shallow=False):
            problems.append("%s differs" % name)
    return problems, notes


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[3].strip())
    sides = [{n: binary(d, n) for n in ("latbreak", "ivcat", "ivtally")} for d in sys.argv[1:]]
    work = tempfile.mkdtemp(prefix="same_files.")
    differ = 0
    try:
        for row, (name, ranks, argument_lists) in enumerate(RUNS):
            folders = [os.path.join(work, "%d-%s" % (row, side)) for side in ("old", "new")]
            streams = [run_row(bins, f, ranks, argument_lists) for bins, f in zip(sides, folders)]
            problems, notes = compare(folders[0], folders[1], streams[0], streams[1])
            files = len([n for n in os.listdir(folders[1]) if not n.startswith(".")])
            print("%-36s %s" % (name, "same (%d files, stdout, stderr)" % files if not problems else "DIFFERS"))
            for p in problems + notes:
                print("    " + p)
            differ += bool(problems)
    finally:
        shutil.rmtree(work)
    print("%d of %d runs the same" % (len(RUNS) - differ, len(RUNS)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
