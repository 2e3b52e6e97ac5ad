"""Links planted at every file and folder the study tools write: nothing is written
through one. A file's link is replaced (its target untouched) or refused by name; a link
at a lattice folder, at superseded or at report stops the tool naming it. The results
folder itself may be a link."""
import os
import subprocess
import unittest

import support

PLAN = '''
name = "links"
results = "out"
latbreak = "{latbreak}"
[[lattices]]
steps = 2
type = "h"
'''
SECOND = '''[[lattices]]
steps = 3
type = "h"
'''
LATTICE = os.path.join("out", "steps2_typeh_weik4_precr0")
NEW_LATTICE = os.path.join("out", "steps3_typeh_weik4_precr0")


def study(verb, plan):
    return subprocess.run([support.STUDY, verb, plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=120)


class PlantedLinks(unittest.TestCase):
    def setUp(self):
        self.tmp = support.scratch(self)
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(os.path.join(self.outside, "folder"))
        self.target = os.path.join(self.outside, "file")
        with open(self.target, "w") as f:
            f.write("outside\n")
        os.chmod(self.target, 0o600)

    def assert_outside_untouched(self):
        with open(self.target) as f:
            self.assertEqual(f.read(), "outside\n")
        self.assertEqual(os.stat(self.target).st_mode & 0o777, 0o600)
        self.assertEqual(sorted(os.listdir(self.outside)), ["file", "folder"])
        self.assertEqual(os.listdir(os.path.join(self.outside, "folder")), [])

    def test_links_at_what_the_tools_write(self):
        # (where, a link to the outside file or folder, verb, named in the refusal, or None:
        # replaced, or "passed over": a name the tools never write, left as it is)
        cases = [
            ("job.sbatch", os.path.join(LATTICE, "job.sbatch"), "file", "slurm", None),
            ("hosts_run.sh", os.path.join(LATTICE, "hosts_run.sh"), "file", "slurm", None),
            ("a marker's former temporary", os.path.join(NEW_LATTICE, "study_lattice.json.tmp"), "file", "slurm",
             "passed over"),
            ("study_run.log", os.path.join(LATTICE, "study_run.log"), "file", "run",
             "study_run.log is a symbolic link"),
            ("the study lock", os.path.join("out", ".study.lock"), "file", "run", ".study.lock is a symbolic link"),
            ("a lattice folder", NEW_LATTICE, "folder", "slurm", "steps3_typeh_weik4_precr0 is a symbolic link"),
            ("superseded", os.path.join(LATTICE, "superseded"), "folder", "run", "superseded is a symbolic link"),
            ("report", os.path.join("out", "report"), "folder", "status", "report is a symbolic link"),
        ]
        for label, where, kind, verb, named in cases:
            with self.subTest(label):
                self.setUp()
                plan = support.write_plan(self.tmp, "links", PLAN.format(latbreak=support.LATBREAK))
                self.assertEqual(study("slurm", plan).returncode, 0)
                support.write_plan(self.tmp, "links", PLAN.format(latbreak=support.LATBREAK) + SECOND)
                path = os.path.join(self.tmp, where)
                if where.startswith(NEW_LATTICE + os.sep):
                    os.mkdir(os.path.dirname(path))
                if os.path.lexists(path):
                    os.remove(path)
                os.symlink(self.target if kind == "file" else os.path.join(self.outside, "folder"), path)
                done = study(verb, plan)
                self.assertNotIn("Traceback", done.stderr)
                if named == "passed over":
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(os.path.islink(path))
                    self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(path), "study_lattice.json")))
                elif named is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertFalse(os.path.islink(path))
                    with open(path) as f:
                        self.assertTrue(f.read().startswith("#!/bin/bash\n"))
                else:
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(named, done.stderr)
                    self.assertTrue(os.path.islink(path))
                self.assert_outside_untouched()

    def test_results_folder_may_be_a_link(self):
        scratch = os.path.join(self.tmp, "scratch")
        os.mkdir(scratch)
        os.symlink(scratch, os.path.join(self.tmp, "out"))
        plan = support.write_plan(self.tmp, "links", PLAN.format(latbreak=support.LATBREAK))
        done = study("run", plan)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("finished, 1 of 1 networks finished", done.stdout)
        lattice = os.path.join(scratch, "steps2_typeh_weik4_precr0")
        self.assertTrue(os.path.isfile(os.path.join(lattice, "run_seed1000.json")))
        self.assertTrue(os.path.islink(os.path.join(self.tmp, "out")))
        self.assertEqual(study("slurm", plan).returncode, 0)
        with open(os.path.join(lattice, "job.sbatch")) as f:
            self.assertIn("folder=%s\n" % lattice, f.read())


if __name__ == "__main__":
    unittest.main()
