"""Plans refused before anything runs (every key and value checked, one line per problem),
files that are not regular refused without a hang, and seeds that stay when a lattice is
added."""
import json
import os
import subprocess
import unittest

import support

HEAD = 'name = "{name}"\nresults = "out"\nlatbreak = "/nonexistent/latbreak"\n'


def study(verb, plan):
    # The timeout is a hang's failure, not a wait: every refusal here is at once.
    return subprocess.run([support.STUDY, verb, plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)


STEPS2 = "[lattices]\nsteps = [2]\n"


class Plans(unittest.TestCase):
    def test_refused_before_anything_is_written(self):
        cases = [
            ("two lattices in one folder",
             '[[lattices]]\nsteps = 2\nfolder = "x"\n[[lattices]]\nsteps = 3\nfolder = "x"\n', "would share the folder"),
            ("one lattice twice", "[lattices]\nsteps = [2, 2]\n", "the same lattice as"),
            ("steps out of range", "[lattices]\nsteps = [9]\n", "steps must be 2 to 8"),
            ("unknown type", '[lattices]\nsteps = [2]\ntype = ["q"]\n', "type must be one of"),
            ("no lattices", "", "no lattices"),
            ("weik infinite", "[lattices]\nsteps = [2]\nweik = [inf]\n", "weik must be a finite positive number"),
            ("weik nan", "[lattices]\nsteps = [2]\nweik = [nan]\n", "weik must be a finite positive number"),
            ("signal_seconds text", '[slurm]\nsignal_seconds = "abc"\n' + STEPS2, "signal_seconds must be a whole number"),
            ("slurm not a table", 'slurm = "abc"\n' + STEPS2, "slurm must be a table"),
            ("options a string", '[slurm]\noptions = "--partition=long"\n' + STEPS2, "options must be a list of flags"),
            ("options not a flag", '[slurm]\noptions = ["partition=long"]\n' + STEPS2, "is not a flag"),
            ("unknown slurm key", '[slurm]\npartition = "long"\n' + STEPS2, "[slurm]: unknown key partition"),
            ("slurm time text", '[slurm]\ntime = "1 day"\n' + STEPS2, "time must be a Slurm time limit"),
            ("mem_per_cpu text", '[slurm]\nmem_per_cpu = "2G; x"\n' + STEPS2, "mem_per_cpu must be a Slurm size"),
            ("networks beyond latbreak's count", "networks = 2147483648\n" + STEPS2, "networks must be a whole number from 1 to 2147483647"),
            ("niter beyond latbreak's count", "niter = 4294967296\n" + STEPS2, "niter must be a whole number from 1 to 4294967295"),
            ("seeds without bound", "seeds = 1000000000\n" + STEPS2, "seeds must be a whole number from 1 to 10000"),
            ("ranks past the next seed's", "ranks = 1500\n" + STEPS2, "ranks must be a whole number from 1 to 1000"),
            ("threads negative", "threads = -5\n" + STEPS2, "threads must be a whole number from 1"),
            ("folder the report's", '[[lattices]]\nsteps = 2\nfolder = "report"\n', "is a name the study uses itself"),
            ("folder superseded", '[[lattices]]\nsteps = 2\nfolder = "superseded"\n', "is a name the study uses itself"),
            ("folder hidden", '[[lattices]]\nsteps = 2\nfolder = ".study.lock"\n', "plain folder name"),
            ("unknown lattice key", '[[lattices]]\nsteps = 2\nweik = 4\nsize = 3\n', "unknown key size"),
            ("newline in name", 'name = "x\\ntouch pwned"\n' + STEPS2, "name holds the control character"),
            ("newline in a folder", '[[lattices]]\nsteps = 2\nfolder = "a\\nb"\n', "folder holds the control character"),
            ("escape in an option", '[slurm]\noptions = ["--comment=\\u001b[2J"]\n' + STEPS2, "options holds the control character"),
            ("prologue with a carriage return", 'prologue = "module load x\\rrm -rf y"\n' + STEPS2, "prologue holds the control character"),
            ("combined seed past 64 bits", "seed = 18446744073709551\nranks = 617\n" + STEPS2, "beyond 2^64 - 1"),
            ("lattice slurm key unknown", '[[lattices]]\nsteps = 2\n[lattices.slurm]\nqueue = "x"\n',
             "lattice 1: [lattices.slurm]: unknown key queue"),
            ("lattice slurm time text", '[[lattices]]\nsteps = 2\n[lattices.slurm]\ntime = "soon"\n',
             "[lattices.slurm]: time must be a Slurm time limit"),
            ("lattice slurm memory text", '[[lattices]]\nsteps = 2\n[lattices.slurm]\nmem_per_cpu = "lots"\n',
             "[lattices.slurm]: mem_per_cpu must be a Slurm size"),
            ("target zero", '[[lattices]]\nsteps = 2\nrelative_se_percent = 0\n', "relative_se_percent must be a number of per cent"),
            ("target text", 'relative_se_percent = "1%"\n' + STEPS2, "relative_se_percent must be a number of per cent"),
            ("target over 100", '[[lattices]]\nsteps = 2\nrelative_se_percent = 150\n', "at most 100, not 150"),
            ("cap below seeds", 'seeds = 4\n[[lattices]]\nsteps = 2\nrelative_se_percent = 1\nmax_seeds = 2\n',
             "max_seeds 2 is below seeds 4"),
            ("cap without a target", '[[lattices]]\nsteps = 2\nmax_seeds = 5\n', "this lattice has none"),
            ("plan cap without a target", "max_seeds = 5\n" + STEPS2, "and the plan sets none"),
            ("compare unknown key", '[lattices]\nsteps = [2]\ntype = ["h", "s"]\n[[compare]]\nsteps = 2\n'
             'types = ["h", "s"]\nhalf_width_percent = 2\npower = 0.8\n', "compare 1: unknown key power"),
            ("compare one type", '[lattices]\nsteps = [2]\ntype = ["h", "s"]\n[[compare]]\nsteps = 2\n'
             'types = ["h", "h"]\nhalf_width_percent = 2\n', "types must be two different types"),
            ("compare without target", '[lattices]\nsteps = [2]\ntype = ["h", "s"]\n[[compare]]\nsteps = 2\n'
             'types = ["h", "s"]\n', "half_width_percent must be a number of per cent"),
            ("compare a lattice not planned", '[lattices]\nsteps = [2]\ntype = ["h", "s"]\n[[compare]]\nsteps = 3\n'
             'types = ["h", "s"]\nhalf_width_percent = 2\n', "no lattice steps3_typeh_weik4_precr0 to compare"),
            ("compare twice", '[lattices]\nsteps = [2]\ntype = ["h", "s"]\n[[compare]]\nsteps = 2\n'
             'types = ["h", "s"]\nhalf_width_percent = 2\n[[compare]]\nsteps = [2]\ntypes = ["s", "h"]\n'
             'half_width_percent = 1\n', "compare 1 does"),
            ("compare not tables", 'compare = 3\n' + STEPS2, "compare must be [[compare]] tables"),
        ]
        for label, body, message in cases:
            with self.subTest(label):
                tmp = support.scratch(self)
                head = HEAD.format(name="p")
                if body.startswith("name ="):
                    head = head.replace('name = "p"\n', "")
                plan = support.write_plan(tmp, "p", head + body)
                for verb in ("run", "slurm", "status"):
                    done = study(verb, plan)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, "out")))

    def test_one_line_per_problem(self):
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "p", HEAD.format(name="p") + "colour = 1\nranks = 0\n[slurm]\nqueue = 1\n"
                                  "[lattices]\nsteps = [2, 9]\nweik = [-1]\n")
        done = study("run", plan)
        self.assertEqual(done.returncode, 2)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 6, lines)
        for line, fragment in zip(lines, ("unknown key colour", "[slurm]: unknown key queue", "ranks must be",
                                          "steps': 2, 'weik': -1}: weik must", "9, 'weik': -1}: steps must be 2 to 8",
                                          "9, 'weik': -1}: weik must")):
            self.assertIn(fragment, line)
            self.assertTrue(line.startswith("scripts/study: ") and line.endswith("; nothing run"), line)

    def test_fifos_refused_without_a_hang(self):
        """A FIFO at the plan, at study.json or at a study_lattice.json stops every verb at once."""
        for where in ("plan", "study.json", "steps2_types_weik4_precr0/study_lattice.json"):
            with self.subTest(where):
                tmp = support.scratch(self)
                plan = support.write_plan(tmp, "p", HEAD.format(name="p") + STEPS2)
                if where == "plan":
                    os.remove(plan)
                    os.mkfifo(plan)
                else:
                    self.assertEqual(study("slurm", plan).returncode, 0)
                    os.remove(os.path.join(tmp, "out", where))
                    os.mkfifo(os.path.join(tmp, "out", where))
                for verb in ("run", "slurm", "status", "report"):
                    done = study(verb, plan)
                    self.assertEqual(done.returncode, 2, (verb, done.stderr))
                    self.assertIn("not a regular file (a FIFO)", done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
        # The run's log, which only run writes: refused before latbreak starts.
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "p", HEAD.format(name="p") + STEPS2)
        self.assertEqual(study("slurm", plan).returncode, 0)
        log = os.path.join(tmp, "out", "steps2_types_weik4_precr0", "study_run.log")
        os.mkfifo(log)
        done = study("run", plan)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("study_run.log is not a regular file (a FIFO)", done.stderr)
        self.assertNotIn("Traceback", done.stderr)

    def test_a_report_before_the_first_run_blocks_nothing(self):
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "p", HEAD.format(name="p") + STEPS2)
        os.makedirs(os.path.join(tmp, "out", "report"))
        done = study("slurm", plan)
        self.assertEqual(done.returncode, 0, done.stderr)
        # A folder with anything else of no plan's stays refused.
        other = support.write_plan(tmp, "q", HEAD.format(name="q").replace('"out"', '"other"') + STEPS2)
        os.makedirs(os.path.join(tmp, "other", "mine"))
        done = study("slurm", other)
        self.assertEqual(done.returncode, 2)
        self.assertIn("is not empty and no plan made it", done.stderr)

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

    def test_combined_seeds_fit_and_never_repeat(self):
        tmp = support.scratch(self)
        # The last combined seed 18446744073709551 * 1000 + 615 is 2^64 - 1: it fits.
        plan = support.write_plan(tmp, "a", HEAD.format(name="a") + "seed = 18446744073709551\nranks = 616\n" + STEPS2)
        done = study("slurm", plan)
        self.assertEqual(done.returncode, 0, done.stderr)
        # A marker edited to give a lattice another lattice's seed.
        tmp = support.scratch(self)
        plan = support.write_plan(tmp, "a", HEAD.format(name="a") + "[lattices]\nsteps = [2, 3]\n")
        self.assertEqual(study("slurm", plan).returncode, 0)
        path = os.path.join(tmp, "out", "steps3_types_weik4_precr0", "study_lattice.json")
        with open(path) as f:
            mark = json.load(f)
        mark["seeds"] = [1]
        with open(path, "w") as f:
            json.dump(mark, f)
        done = study("run", plan)
        self.assertEqual(done.returncode, 2)
        self.assertIn("both hold seed 1", done.stderr)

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
