"""latplot's printed numbers and its JSON, byte for byte, over a small study that latbreak
breaks here: every command against the files in latplot_expected/, which the code before
the figures were split into compute and draw wrote from this same study; and each picture
drawn from its numbers alone."""
import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import matplotlib.pyplot as plt

from analysis import latplot

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED = os.path.join(HERE, "latplot_expected")
REPO = os.path.dirname(os.path.dirname(HERE))
LATPLOT = os.path.join(REPO, "analysis", "latplot.py")
LATBREAK = os.environ.get("LATBREAK")
IVCAT = os.environ.get("IVCAT")

# (folder, latbreak options): two types at three sides, four networks each.
LATTICES = [("%s%d" % (t, steps), ["steps=%d" % steps, "type=%s" % t, "networks=4", "weik=3", "niter=100000"])
            for t in ("s", "h") for steps in (2, 3, 4)]
NETWORK = "s2/%s_seed1000_0"
# (name, arguments): each command once, with few replicates to stay fast.
COMMANDS = [
    ("curves", ["curves", "s3"]),
    ("damage", ["damage", NETWORK % "edgelist_0", NETWORK % "brokenlist_sorted", "--iv", NETWORK % "iv"]),
    ("damage-ensemble", ["damage-ensemble", "s3"]),
    ("strength", ["strength", "s3", "--replicates", "19", "--sizes", "s2", "s3", "s4"]),
    ("avalanches", ["avalanches", "s4", "--bootstrap", "5", "--gof-replicates", "5"]),
    ("size", ["size", "s2", "s3", "s4", "h2", "h3", "h4", "--bootstrap", "20", "--permutations", "19"]),
]


def make_study(folder):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", OMP_THREAD_LIMIT="1")
    for name, options in LATTICES:
        os.makedirs(os.path.join(folder, name))
        subprocess.run([LATBREAK] + options, cwd=os.path.join(folder, name), env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_latplot(folder, name, argv):
    """latplot's standard output and JSON (bytes) for one command run in folder."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", MPLCONFIGDIR=os.path.join(folder, ".mpl"))
    files = ["-o", name + ".png", "--json", name + ".json"]
    p = subprocess.run([sys.executable, LATPLOT, "--dpi", "30"] + argv + files, cwd=folder, env=env, capture_output=True)
    if p.returncode != 0:
        raise AssertionError("latplot %s: %s" % (name, p.stderr.decode(errors="replace")))
    with open(os.path.join(folder, name + ".json"), "rb") as f:
        return p.stdout, f.read()


def write_expected():
    """Writes latplot_expected/ from the latplot found at LATPLOT (the old code's)."""
    with tempfile.TemporaryDirectory() as d:
        make_study(d)
        os.makedirs(EXPECTED, exist_ok=True)
        for name, argv in COMMANDS:
            text, js = run_latplot(d, name, argv)
            for ext, data in ((".txt", text), (".json", js)):
                with open(os.path.join(EXPECTED, name + ext), "wb") as f:
                    f.write(data)


@unittest.skipUnless(all(p and os.access(p, os.X_OK) for p in (LATBREAK, IVCAT)),
                     "latbreak and ivcat not built (set LATBREAK, IVCAT)")
class OutputAsBefore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="latplot_output_")
        make_study(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def test_every_command_prints_and_writes_what_it_did(self):
        for name, argv in COMMANDS:
            with self.subTest(name):
                text, js = run_latplot(self.dir, name, argv)
                with open(os.path.join(EXPECTED, name + ".txt"), "rb") as f:
                    self.assertEqual(text.decode(), f.read().decode())
                with open(os.path.join(EXPECTED, name + ".json"), "rb") as f:
                    self.assertEqual(js.decode(), f.read().decode())

    def test_pictures_and_lines_come_from_the_numbers_alone(self):
        # Through JSON and back (nan kept, the drawing's arrays as lists), the numbers draw
        # the same picture and print the same lines: the figure needs nothing but this data.
        with contextlib.chdir(self.dir), contextlib.redirect_stderr(io.StringIO()):
            for name, argv in COMMANDS:
                with self.subTest(name):
                    args = latplot.parser().parse_args(argv + ["-o", name + ".png"])
                    numbers = args.figure.compute(args)
                    again = json.loads(json.dumps(numbers, default=lambda series: series.tolist()))
                    pictures = []
                    for n in (numbers, again):
                        fig = args.figure.draw(n)
                        out = io.BytesIO()
                        fig.savefig(out, format="png", dpi=30)
                        plt.close(fig)
                        pictures.append(out.getvalue())
                    self.assertEqual(pictures[0], pictures[1])
                    self.assertEqual(args.figure.text(again), args.figure.text(numbers))


if __name__ == "__main__":
    if sys.argv[1:] == ["--write"]:
        write_expected()
    else:
        unittest.main()
