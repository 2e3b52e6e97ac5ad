"""Plans refused before anything runs, and seeds that stay when a lattice is added."""
import json
import os
import subprocess
import unittest

import support

HEAD = 'name = "{name}"\nresults = "out"\nlatbreak = "/nonexistent/latbreak"\n'


def study(verb, plan):
    return subprocess.run([support.STUDY, verb, plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Plans(unittest.TestCase):
    def test_refused_before_anything_is_written(self):
        cases = [
            ("two lattices in one folder",
             '[[lattices]]\nsteps = 2\nfolder = "x"\n[[lattices]]\nsteps = 3\nfolder = "x"\n', "would share the folder"),
            ("one lattice twice", "[lattices]\nsteps = [2, 2]\n", "the same lattice as"),
            ("steps out of range", "[lattices]\nsteps = [9]\n", "steps must be 2 to 8"),
            ("unknown type", '[lattices]\nsteps = [2]\ntype = ["q"]\n', "type must be one of"),
            ("no lattices", "", "no lattices"),
        ]
        for label, body, message in cases:
            with self.subTest(label):
                tmp = support.scratch(self)
                plan = support.write_plan(tmp, "p", HEAD.format(name="p") + body)
                for verb in ("run", "slurm", "status"):
                    done = study(verb, plan)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, "out")))

    def test_folders_of_another_plan_or_lattice_are_refused(self):
        tmp = support.scratch(self)
        first = support.write_plan(tmp, "a", HEAD.format(name="a") + "[lattices]\nsteps = [2, 3]\n")
        self.assertEqual(study("slurm", first).returncode, 0)
        other = support.write_plan(tmp, "b", HEAD.format(name="b") + "[lattices]\nsteps = [2]\n")
        done = study("run", other)
        self.assertEqual(done.returncode, 2)
        self.assertIn("belongs to the plan 'a'", done.stderr)
        # A listed lattice whose folder holds another lattice.
        moved = support.write_plan(tmp, "a", HEAD.format(name="a")
                                   + '[[lattices]]\nsteps = 3\nfolder = "steps2_types_weik4_precr0"\n')
        done = study("run", moved)
        self.assertEqual(done.returncode, 2)
        self.assertIn("holds the lattice", done.stderr)

    def test_adding_a_lattice_changes_no_seed(self):
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "a", HEAD.format(name="a") + "seed = 7\nseeds = 2\n[lattices]\nsteps = [2, 4]\n")
        self.assertEqual(study("slurm", plan).returncode, 0)
        support.write_plan(tmp, "a", HEAD.format(name="a") + "seed = 7\nseeds = 2\n[lattices]\nsteps = [3, 2, 4]\n")
        self.assertEqual(study("slurm", plan).returncode, 0)
        seeds = {}
        for steps in (2, 3, 4):
            with open(os.path.join(tmp, "out", "steps%d_types_weik4_precr0" % steps, "study_lattice.json")) as f:
                mark = json.load(f)
            self.assertEqual(mark["plan"], "a")
            seeds[steps] = mark["seeds"]
        self.assertEqual(seeds, {2: [7, 8], 4: [9, 10], 3: [11, 12]})


if __name__ == "__main__":
    unittest.main()
