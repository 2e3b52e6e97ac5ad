"""What the study tests share: plans in a scratch folder, a latbreak that holds on
purpose, and the comparison of a study's files with latbreak runs made directly."""
import fcntl
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUDY = os.path.join(REPO, "scripts", "study")
MPIRUN = os.path.join(REPO, "scripts", "mpirun")
LATBREAK = os.environ.get("LATBREAK") or os.path.join(REPO, "build", "latbreak", "latbreak")

# Runs latbreak; the first time it runs the combined seed named in HOLD_SEED, latbreak's
# standard output is a pipe left full after the seed line, so latbreak blocks at the end of
# its first network (at its first flush after the seed line: the record is written by
# then) and stays there until it is killed. On TERM the pipe is drained and
# the signal passed on, so latbreak stops as a pre-empted run does.
HOLD = r'''#!/usr/bin/env python3
import fcntl, os, signal, subprocess, sys
real = os.environ["REAL_LATBREAK"]
rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", "0"))
seed = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("seed=")][0]
combined = int(seed) * 1000 + rank
once = os.path.join(os.environ["HOLD_DIR"], "held_%d" % combined)
if str(combined) != os.environ.get("HOLD_SEED") or os.path.exists(once):
    os.execv(real, [real] + sys.argv[1:])
open(once, "w").close()
r, w = os.pipe()
fcntl.fcntl(w, 1031, 4096)                      # F_SETPIPE_SZ
size = fcntl.fcntl(w, 1032)                     # F_GETPIPE_SZ
os.write(w, b"x" * (size - len("seed = %d\n" % combined)))
# The handler before the child: a TERM that found this wrapper without one would end it,
# and the held child would then die of SIGPIPE instead of recording its stop.
child, stopped = None, []
def term(signum, frame):
    if child is None:
        stopped.append(signum)
        return
    child.send_signal(signal.SIGTERM)
    while os.read(r, 65536):
        pass
signal.signal(signal.SIGTERM, term)
child = subprocess.Popen([real] + sys.argv[1:], stdout=w)
os.close(w)
if stopped:
    term(stopped[0], None)
with open(os.path.join(os.environ["HOLD_DIR"], "pid_%d" % combined), "w") as f:
    f.write("%d\n" % child.pid)
sys.exit(child.wait())
'''


def write_hold(folder, seed):
    """The holding latbreak in `folder` and the environment it needs."""
    path = os.path.join(folder, "hold_latbreak")
    with open(path, "w") as f:
        f.write(HOLD)
    os.chmod(path, 0o755)
    env = dict(os.environ, REAL_LATBREAK=LATBREAK, HOLD_DIR=folder, HOLD_SEED=str(seed))
    return path, env


def write_plan(folder, name, body):
    path = os.path.join(folder, name + ".toml")
    with open(path, "w") as f:
        f.write(body)
    return path


def wait_for_record(folder, combined, deadline=120):
    """Returns once the held run's record shows its first network running (it cannot finish:
    it is held). A record without one is not enough: a stop before the first network's entry
    is written leaves no network to call interrupted."""
    path = os.path.join(folder, "run_seed%d.json" % combined)
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with open(path) as f:
                record = json.load(f)
            if any(n.get("status") == "running" for n in record.get("networks", [])):
                return
        except (OSError, ValueError, AttributeError):
            pass
        time.sleep(0.05)
    raise AssertionError("the held run wrote no record in %s" % folder)


def wait_for_lock_free(folder, combined):
    """Blocks until no process holds the seed's lock (the killed run is gone)."""
    fd = os.open(os.path.join(folder, ".run_seed%d.lock" % combined), os.O_RDONLY)
    try:
        signal.alarm(120)
        fcntl.flock(fd, fcntl.LOCK_SH)
    finally:
        signal.alarm(0)
        os.close(fd)


def reference(folder, options, seed, ranks):
    """latbreak run directly, uninterrupted, into `folder`."""
    os.makedirs(folder, exist_ok=True)
    subprocess.run([MPIRUN, "-np", str(ranks), LATBREAK] + options + ["seed=%d" % seed], cwd=folder,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))


def read_iv(path):
    with open(path) as f:
        return [tuple(float(x) for x in line.split()) for line in f]


def compare(test, got, want):
    """Edge and broken lists byte-identical, IV within 1e-12 of the curve's scale, the
    records' statuses equal."""
    names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(want, "edgelist_0_seed*")))
    test.assertTrue(names)
    for name in names:
        for kind in ("edgelist_0_seed", "brokenlist_sorted_seed"):
            other = name.replace("edgelist_0_seed", kind)
            with open(os.path.join(got, other), "rb") as a, open(os.path.join(want, other), "rb") as b:
                test.assertEqual(a.read(), b.read(), "%s differs" % other)
        iv = name.replace("edgelist_0_seed", "iv_seed")
        a, b = read_iv(os.path.join(got, iv)), read_iv(os.path.join(want, iv))
        test.assertEqual(len(a), len(b), iv)
        scale = max(max(abs(v) for p in b for v in p), 1e-300)
        for p, q in zip(a, b):
            for x, y in zip(p, q):
                test.assertLessEqual(abs(x - y), 1e-12 * scale, iv)
    for path in sorted(glob.glob(os.path.join(want, "run_seed*.json"))):
        with open(path) as f:
            expected = [n["status"] for n in json.load(f)["networks"]]
        with open(os.path.join(got, os.path.basename(path))) as f:
            test.assertEqual([n["status"] for n in json.load(f)["networks"]], expected, path)


def scratch(test):
    folder = tempfile.mkdtemp(prefix="study_test_")
    test.addCleanup(shutil.rmtree, folder, True)
    return folder
