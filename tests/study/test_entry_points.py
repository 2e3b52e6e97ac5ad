"""The documented commands run from any folder with nothing on PYTHONPATH: scripts/status,
scripts/study (its standard-library and its scripts/python path) and the analysis tools
through scripts/python, and the analysis files started by any interpreter, from a folder that
holds decoy packages named analysis and study."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

SCRIPTS = os.path.join(support.REPO, "scripts")
ANALYSIS = os.path.join(support.REPO, "analysis")
RECORD = ('{"program": "latbreak", "combined_seed": 1000, "rank": 0, "options": {"seed": 1, "steps": 2,'
          ' "networks": 1}, "networks": [{"index": 0, "status": "lost conduction at iter 3", "broken": 3,'
          ' "links": 160, "wall_seconds": 0.5}], "ended": "now"}')


class FromAnyFolder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="entry_points_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for package in ("analysis", "study"):
            os.makedirs(os.path.join(self.dir, package))
            with open(os.path.join(self.dir, package, "__init__.py"), "w") as f:
                f.write("raise SystemExit('decoy %s imported')\n" % package)
        self.results = os.path.join(self.dir, "results")
        os.makedirs(self.results)
        with open(os.path.join(self.results, "run_seed1000.json"), "w") as f:
            f.write(RECORD)
        with open(os.path.join(self.results, "iv_seed1000_0"), "w") as f:
            f.write("0 0\n1 2\n0.5 1\n0 0\n")

    def test_commands(self):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        python = os.path.join(SCRIPTS, "python")
        # (command, exit status, words on standard output or error)
        cases = [
            ([os.path.join(SCRIPTS, "status"), "results"], 0, "results rank 0 (seed 1000, steps 2): ended"),
            ([os.path.join(SCRIPTS, "study"), "status", "missing.toml"], 2, "missing.toml: cannot be read"),
            ([os.path.join(SCRIPTS, "study"), "report", "missing.toml"], 2, "missing.toml: cannot be read"),
            ([python, os.path.join(ANALYSIS, "latplot.py"), "--help"], 0, "figure_<command>.py"),
            ([python, os.path.join(ANALYSIS, "curve_table.py"), "results", "-o", "curves.csv"], 0, "curves 1"),
            ([python, os.path.join(ANALYSIS, "crack2vtk.py"), "--help"], 0, "usage: crack2vtk.py"),
        ]
        for cmd, status, words in cases:
            with self.subTest(" ".join(os.path.basename(c) for c in cmd)):
                p = subprocess.run(cmd, cwd=self.dir, env=env, capture_output=True, text=True, timeout=120)
                said = p.stdout + p.stderr
                self.assertEqual(p.returncode, status, said)
                self.assertIn(words, said)
                self.assertNotIn("decoy", said)

    def test_files_started_without_scripts_python(self):
        # python3 analysis/latplot.py, with nothing on PYTHONPATH or with the decoys first on it.
        plain = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        decoys_first = dict(plain, PYTHONPATH=self.dir)
        for env in (plain, decoys_first):
            for cmd, words in [([os.path.join(ANALYSIS, "latplot.py"), "--help"], "figure_<command>.py"),
                               ([os.path.join(ANALYSIS, "curve_table.py"), "results", "-o", "c.csv"], "curves 1")]:
                with self.subTest(os.path.basename(cmd[0]), pythonpath=env.get("PYTHONPATH")):
                    p = subprocess.run([sys.executable] + cmd, cwd=self.dir, env=env, capture_output=True, text=True,
                                       timeout=120)
                    said = p.stdout + p.stderr
                    self.assertEqual(p.returncode, 0, said)
                    self.assertIn(words, said)
                    self.assertNotIn("decoy", said)


if __name__ == "__main__":
    unittest.main()
