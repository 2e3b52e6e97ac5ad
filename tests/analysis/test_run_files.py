"""The run files' Python readers against the C++ that writes them: ivcat's list of joined
curves read by joined_list (its schema, the copied results read without the programs, the
check's lines as ivtally says them), latbreak's status texts read back as themselves, and
scripts/status on FIFOs, malformed records, pattern-like folder names and a killed run."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from analysis import curve_table
from analysis import joined_list
from analysis import run_files as rf

IVCAT = os.environ.get("IVCAT")
IVTALLY = os.environ.get("IVTALLY")
LATBREAK = os.environ.get("LATBREAK")
STATUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "status")
FINISHED = [(0, 0), (0.5, 2), (1.0, 4), (0.8, 1), (0, 0)]
OPEN = FINISHED[:-1]


def write_iv(path, points, extra=""):
    with open(path, "w") as f:
        f.write("".join("%r %r\n" % p for p in points) + extra)


def write_folder(folder, networks, seed=1000, weik=4.0, record=True, started="2000-01-01T00:00:00Z"):
    """networks: (status or None for a network the record does not list, points, iv_lines or
    None for the file's count[, the IV checksum: its text, or True for the file's own]). The
    start lies long before the files: no clock decides."""
    os.makedirs(folder, exist_ok=True)
    entries = []
    for n, (status, points, lines, *checksum) in enumerate(networks):
        path = os.path.join(folder, rf.iv_name(seed, n))
        write_iv(path, points)
        if status is not None:
            entries.append({"index": n, "status": status, "broken": len(points) - 1, "links": 176,
                            "wall_seconds": 1.0, "iv_lines": len(points) if lines is None else lines})
            if checksum:
                with open(path, "rb") as f:
                    entries[-1]["iv_fnv1a64"] = rf.fnv1a64(f.read()) if checksum[0] is True else checksum[0]
    if record:
        with open(os.path.join(folder, rf.record_name(seed)), "w") as f:
            json.dump({"program": "latbreak", "combined_seed": seed, "rank": 0, "started": started, "ended": None,
                       "options": {"steps": 2, "type": "s", "weik": weik, "precr": 0, "networks": len(networks)},
                       "networks": entries}, f)


LOST = "lost conduction at iter 4"
# folder -> networks; every row of the table of reasons
TABLE = {
    "finished": [(LOST, FINISHED, None), (LOST, FINISHED, None)],
    "killed": [(LOST, FINISHED, None), ("running", OPEN, None)],
    "niter": [("niter reached", OPEN, None)],
    "interrupted": [("interrupted", OPEN, None), ("failed: factorisation failed", OPEN, None)],
    "stale": [(LOST, FINISHED, None), (None, FINISHED, None)],
    "line added": [(LOST, FINISHED + [(0, 0)], 5)],
    "unknown status": [("dreaming", FINISHED, None)],
    "checksum differs": [(LOST, FINISHED, None, "0123456789abcdef")],
    "checksum agrees, kept": [(LOST, FINISHED, None, True)],
}


def ivcat_choice(folders, cwd, *options):
    """(status, joined paths, reason -> count) of ivcat over folders."""
    out = os.path.join(cwd, "cat.txt")
    if os.path.exists(out):
        os.unlink(out)
    p = subprocess.run([IVCAT, "--force", "-o", out, *options, *folders], cwd=cwd, capture_output=True, text=True)
    counts = {m[1]: int(m[0]) for m in re.findall(r"^ivcat: left out (\d+) curves? \((.*)\):", p.stderr, re.M)}
    joined = []
    if os.path.exists(out):
        with open(out) as f:
            joined = [line[2:].rstrip("\n") for line in f if line.startswith("#")]
    return p.returncode, joined, counts, p.stderr


def iv_files(top, folders):
    """The IV files of folders of top, as paths from top."""
    return {os.path.normpath(os.path.join(f, n)) for f in folders for n in os.listdir(os.path.join(top, f))
            if rf.parse_iv_name(n)}


@unittest.skipUnless(IVCAT and os.access(IVCAT, os.X_OK), "ivcat not built (set IVCAT)")
class JoinedListSchema(unittest.TestCase):
    """ivcat's list over a folder of every reason, read by joined_list: what it says of each
    curve, the same from --selection, and what the Python reads from it without the programs."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        for name, nets in TABLE.items():
            write_folder(os.path.join(self.dir, name), nets, seed=1000 + len(name))
        shutil.copytree(os.path.join(self.dir, "finished"), os.path.join(self.dir, "duplicate"))
        # Without a record: closed by a zero record, not closed, torn.
        norec = os.path.join(self.dir, "no record")
        os.makedirs(norec)
        write_iv(os.path.join(norec, rf.iv_name(3000, 0)), FINISHED)
        write_iv(os.path.join(norec, rf.iv_name(3000, 1)), OPEN)
        write_iv(os.path.join(norec, rf.iv_name(3000, 2)), FINISHED, extra="0.5 1")
        write_folder(os.path.join(self.dir, "mixed"), [(LOST, FINISHED, None)], seed=4000, weik=2.0)
        self.every = sorted(os.listdir(self.dir))

    def folders(self, *names):
        return [os.path.join(self.dir, n) for n in names]

    def joined(self, *options):
        status, joined, counts, err = ivcat_choice(self.every, self.dir, "--mixed", *options)
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.dir, "cat.txt.joined.json"), "rb") as f:
            return joined_list.parse(f.read()), joined, counts

    def test_every_curve_listed_with_its_reason_lattice_and_checksum(self):
        listed, joined, counts = self.joined("--figures")
        self.assertEqual((listed["format"], listed["figures"]), (2, True))
        chosen, left = listed["curves"], listed["left_out_curves"]
        path = lambda c: os.path.normpath(os.path.join(c["folder"], c["file"]))  # noqa: E731
        self.assertEqual([path(c) for c in chosen], joined)
        self.assertEqual(sorted(path(c) for c in chosen + left), sorted(iv_files(self.dir, self.every)))
        per_reason = {}
        for c in left:
            per_reason[c["reason"]] = per_reason.get(c["reason"], 0) + 1
        self.assertEqual(per_reason, counts)
        self.assertEqual(listed["left_out"], counts)
        # Every reason of the table occurs, so none is compared as absent on both sides.
        self.assertEqual(set(counts), {"killed", "niter reached", "interrupted", "failed",
                                       "stale: not listed by the run record", "line count differs from the run record",
                                       "duplicate", "no closing zero record", "not finished", "changed"})
        for c in chosen + left:
            with self.subTest(curve=path(c)):
                with open(os.path.join(self.dir, path(c)), "rb") as f:
                    raw = f.read()
                self.assertEqual((c["bytes"], c["fnv1a64"]), (len(raw), rf.fnv1a64(raw)))
                weik = 2.0 if c["folder"] == "mixed" else 4.0
                has_record = c["folder"] != "no record"
                self.assertEqual(c["lattice"], {"steps": 2, "type": "s", "weik": weik, "precr": 0} if has_record
                                 else None)
        self.assertEqual(listed["lattices"], {'steps=2 type="s" weik=4.0 precr=0': 5,
                                              'steps=2 type="s" weik=2.0 precr=0': 1})
        # The figures are ivtally's: its mean strength over the catalogue, to its printed digits.
        shutil.copy(os.path.join(self.dir, "cat.txt"), os.path.join(self.dir, "ivcat.txt"))
        if IVTALLY:
            subprocess.run([IVTALLY], cwd=self.dir, check=True, capture_output=True)
            with open(os.path.join(self.dir, "strength")) as f:
                mean = f.read().split()[0]
            self.assertEqual("%g" % (sum(c["figures"]["strength"] for c in chosen) / len(chosen)), mean)

    def test_selection_is_the_list_without_a_catalogue(self):
        listed, _, _ = self.joined("--figures")
        p = subprocess.run([IVCAT, "--selection", "--mixed", "--figures", *self.every], cwd=self.dir,
                           capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        selected = joined_list.parse(p.stdout)
        self.assertEqual((selected["catalogue_bytes"], selected["catalogue_fnv1a64"]), (None, None))
        for key in ("catalogue_bytes", "catalogue_fnv1a64"):
            del listed[key], selected[key]
        self.assertEqual(selected, listed)

    def test_parse_refuses_what_ivcat_does_not_write(self):
        listed, _, _ = self.joined("--figures")
        with open(os.path.join(self.dir, "cat.txt.joined.json"), "rb") as f:
            raw = f.read()
        first = lambda d: d["curves"][0]  # noqa: E731
        # (what, change to the list)
        cases = [("format 3", lambda d: d.update(format=3)), ("not ivcat's", lambda d: d.update(program="x")),
                 ("no lattice field", lambda d: first(d).pop("lattice") and None),
                 ("bytes as text", lambda d: first(d).update(bytes="28")),
                 ("figures said, not given", lambda d: first(d).pop("figures") and None),
                 ("an envelope point of two", lambda d: first(d)["figures"]["envelope"].append([1.0, 2.0])),
                 ("a reason missing", lambda d: d["left_out_curves"][0].pop("reason") and None),
                 ("seeds not digits", lambda d: d.update(seeds=["1e3"])),
                 ("catalogue bytes without checksum", lambda d: d.update(catalogue_fnv1a64=None))]
        for what, change in cases:
            with self.subTest(what):
                d = json.loads(raw)
                change(d)
                with self.assertRaises(joined_list.ListError):
                    joined_list.parse(json.dumps(d))
        # Numbers JSON cannot hold are read as ivcat writes them.
        d = json.loads(raw)
        first(d)["figures"].update(strength="inf", toughness="nan")
        self.assertEqual(joined_list.parse(json.dumps(d))["curves"][0]["figures"]["strength"], float("inf"))

    def test_copied_results_read_without_the_programs(self):
        # The catalogue and its list copied alone: the rows are read from them, with ivtally's
        # figures; the check can only see whether the list is of this catalogue.
        self.joined("--figures")
        laptop = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, laptop)
        for name in ("cat.txt", "cat.txt.joined.json"):
            shutil.copy(os.path.join(self.dir, name), os.path.join(laptop, name.replace("cat.txt", "ivcat.txt")))
        cat = os.path.join(laptop, "ivcat.txt")
        with_ivcat = curve_table.read_sources([cat], curve_table.Reading(mixed=True), err=open(os.devnull, "w"))
        with mock.patch.dict(os.environ, {"IVCAT": os.path.join(laptop, "no ivcat")}):
            self.assertIsNone(joined_list.find_ivcat())
            rows = curve_table.read_sources([cat], curve_table.Reading(mixed=True), err=open(os.devnull, "w"))
            self.assertEqual([(r.source, r.strength, r.toughness, r.broken_at_peak) for r in rows],
                             [(r.source, r.strength, r.toughness, r.broken_at_peak) for r in with_ivcat])
            self.assertEqual(len(rows), 7)
            self.assertIsNone(rf.check_catalogue(cat))
            with open(cat, "a") as f:
                f.write("# more\n")
            self.assertEqual(rf.check_catalogue(cat), "%s: its list of joined curves %s.joined.json is not of this "
                                                      "catalogue; cannot check it against its folders" % (cat, cat))
            # Without figures in the list, the command that gives them is named.
            self.joined()
            shutil.copy(os.path.join(self.dir, "cat.txt"), cat)
            shutil.copy(os.path.join(self.dir, "cat.txt.joined.json"), cat + ".joined.json")
            with self.assertRaisesRegex(joined_list.IvcatMissing, r"run where it is: ivcat --force --figures -o "):
                curve_table.read_sources([cat], curve_table.Reading(mixed=True), err=open(os.devnull, "w"))

    def test_folder_rows_say_what_ivcat_says(self):
        folders = [os.path.join(self.dir, n) for n in self.every if n != "mixed"]
        p = subprocess.run([IVCAT, "--selection", *folders], capture_output=True, text=True)
        notices = []
        rows = curve_table.folder_rows(folders, curve_table.Reading(program="latplot x"), {}, notices)
        self.assertEqual(notices, [line.replace("ivcat:", "latplot x:", 1) for line in p.stderr.splitlines()])
        self.assertEqual([r.source for r in rows], [c["path"] for c in json.loads(p.stdout)["curves"]])
        # Lattices that differ are refused; sizes compared: one lattice when only steps differ.
        both = [os.path.join(self.dir, n) for n in ("finished", "mixed")]
        with self.assertRaisesRegex(rf.SelectionError, r"come from 2 lattices: steps=2 type=\"s\" weik=2\.0"):
            curve_table.folder_rows(both, curve_table.Reading(), {}, [])
        self.assertEqual(len(curve_table.folder_rows(both, curve_table.Reading(
            lattice=lambda lat: lat.without_steps, mixed=True), {}, [])), 3)
        # The reasons of the study's report.
        self.assertEqual(rf.left_out([os.path.join(self.dir, "niter")]),
                         {"niter reached": [os.path.join(self.dir, "niter", rf.iv_name(1005, 0))]})

    def test_catalogue_check_names_what_changed(self):
        # ivcat writes the list of what it joined; ivtally and the Python check read it and
        # say the same line for the same change to the folders.
        folders = self.folders("finished", "stale")
        status, _, _, err = ivcat_choice(["finished", "stale"], self.dir)
        self.assertEqual(status, 0, err)
        for name in ("cat.txt", "cat.txt.joined.json"):
            shutil.copy(os.path.join(self.dir, name), os.path.join(self.dir, name.replace("cat.txt", "ivcat.txt")))
        cat = os.path.join(self.dir, "ivcat.txt")
        # (change to the folders, line expected)
        cases = [(lambda: None, None),
                 (lambda: write_folder(folders[0], TABLE["finished"] * 2, seed=1000 + len("finished")),
                  "%s joined 3 curves; the folders now hold 5 finished ones: run ivcat again"),
                 (lambda: os.unlink(os.path.join(folders[1], rf.iv_name(1000 + len("stale"), 0))),
                  "%s joined 3 curves; 1 is gone since; the folders now hold 4 finished ones: run ivcat again")]
        for change, line in cases:
            change()
            with self.subTest(expected=line):
                self.assertEqual(rf.check_catalogue(cat), line and line % cat)
                if IVTALLY:
                    p = subprocess.run([IVTALLY], cwd=self.dir, capture_output=True, text=True)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(p.stderr, line % "ivcat.txt" + "\n" if line else "")


class CatalogueCheck(unittest.TestCase):
    """The lines of the check over a list of joined curves written here as ivcat writes it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.folder = os.path.join(self.dir, "s")
        write_folder(self.folder, [(LOST, FINISHED, None)] * 3)
        self.cat = os.path.join(self.dir, "ivcat.txt")
        self.curves = [{"folder": "s", "file": rf.iv_name(1000, n), "record": rf.record_name(1000), "seed": "1000",
                        "network": str(n), "bytes": os.path.getsize(os.path.join(self.folder, rf.iv_name(1000, n))),
                        "lines": len(FINISHED)} for n in range(3)]

    def write(self, curves=None, **changes):
        text = "".join("# s/%s\n0 0\n" % c["file"] for c in self.curves)
        with open(self.cat, "w") as f:
            f.write(text)
        joined = {"program": "ivcat", "format": 1, "catalogue_bytes": len(text),
                  "catalogue_fnv1a64": rf.fnv1a64(text.encode()), "all": False, "mixed": False, "folders": ["s"],
                  "curves": self.curves if curves is None else curves, "left_out": {}}
        joined.update(changes)
        with open(self.cat + ".joined.json", "w") as f:
            json.dump(joined, f, indent=1)

    def test_lines(self):
        iv = lambda n: os.path.join(self.folder, rf.iv_name(1000, n))  # noqa: E731
        cat = self.cat
        # (what changes, the line)
        cases = [
            (lambda: self.write(), None),
            (lambda: os.unlink(cat + ".joined.json"), "%s: no list of joined curves; cannot check it against its "
                                                       "folders" % cat),
            (lambda: self.write(format=3), "%s: its list of joined curves %s.joined.json cannot be read; cannot "
                                           "check it against its folders" % (cat, cat)),
            (lambda: self.write(catalogue_bytes=1), "%s: its list of joined curves %s.joined.json is not of this "
                                                    "catalogue; cannot check it against its folders" % (cat, cat)),
            (lambda: self.write(curves=self.curves[:2]),
             "%s joined 2 curves; the folders now hold 3 finished ones: run ivcat again" % cat),
            (lambda: (self.write(), write_iv(iv(0), FINISHED + [(0, 0)]), os.unlink(iv(1))),
             "%s joined 3 curves; 1 of them changed and 1 is gone since: run ivcat again" % cat),
            (lambda: (self.write(curves=self.curves[1:] + [dict(self.curves[0], file="iv_seed1000_9")]),),
             "%s joined 3 curves; 1 is gone since; the folders now hold 3 finished ones, 1 of them not joined: "
             "run ivcat again" % cat),
        ]
        for change, line in cases:
            with self.subTest(expected=line):
                write_folder(self.folder, [(LOST, FINISHED, None)] * 3)
                change()
                self.assertEqual(rf.check_catalogue(cat), line)

    def test_no_longer_selected(self):
        self.write()
        write_folder(self.folder, [(LOST, FINISHED, None), ("niter reached", FINISHED, None), (LOST, FINISHED, None)])
        self.assertEqual(rf.check_catalogue(self.cat),
                         "%s joined 3 curves; 1 of them no longer selected: run ivcat again" % self.cat)


class StatusWords(unittest.TestCase):
    TEXTS = ["running", "lost conduction at iter 17", "niter reached", "failed: CHOLMOD status 1 (not positive)",
             "out of memory", "interrupted"]

    def test_every_status_reads_back_as_itself(self):
        texts = list(self.TEXTS)
        if LATBREAK and os.access(LATBREAK, os.X_OK):
            with tempfile.TemporaryDirectory() as d:
                env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
                for niter, sub in (("100000", "a"), ("2", "b")):
                    os.makedirs(os.path.join(d, sub))
                    subprocess.run([LATBREAK, "steps=2", "networks=2", "niter=" + niter], cwd=os.path.join(d, sub),
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    record = rf.read_record(os.path.join(d, sub, rf.record_name(1000)))
                    texts += [n.status.text for n in record.networks.values()]
        for text in texts:
            with self.subTest(text):
                status = rf.parse_status(text)
                self.assertNotEqual(status.kind, rf.UNKNOWN)
                self.assertEqual(rf.status_text(status), text)
                self.assertEqual(rf.parse_status(rf.status_text(status)), status)
        for text in ["lost conduction", "Running", "failed", None, 4, "niter reached "]:
            with self.subTest(unknown=text):
                self.assertEqual(rf.parse_status(text).kind, rf.UNKNOWN)


class KilledRunIsDeadAtOnce(unittest.TestCase):
    """A run killed by SIGKILL leaves its record `running` and its lock file free: the record
    names that very lock file, so it is dead without watching its heartbeat; a lock file
    replaced under the run is what makes a reader watch."""

    def setUp(self):
        if not (LATBREAK and os.access(LATBREAK, os.X_OK)):
            self.skipTest("LATBREAK names no latbreak program")
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        # Three networks of 5 000 fuses: the first broken line comes long before the run ends.
        run = subprocess.Popen([LATBREAK, "steps=5", "niter=5000", "networks=3"], cwd=self.dir,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
        broken = os.path.join(self.dir, rf.broken_name(1000, 0))
        while run.poll() is None and not (os.path.exists(broken) and os.path.getsize(broken) > 0):
            time.sleep(0.002)
        run.kill()
        run.wait()
        self.record = rf.read_record(os.path.join(self.dir, rf.record_name(1000)))
        self.assertIn(rf.RUNNING, [n.status.kind for n in self.record.networks.values()],
                      "the run ended before it was killed")

    def test_named_lock_file_answers_without_watching(self):
        def no_sleep(seconds):
            raise AssertionError("watched the heartbeat of a run whose lock file is the one it held")

        with mock.patch.object(rf.time, "sleep", no_sleep):
            self.assertFalse(rf.run_alive(self.dir, 1000, self.record))

    def replace_lock_file(self):
        lock = os.path.join(self.dir, rf.lock_name(1000))
        os.rename(lock, lock + ".old")  # another inode at the lock's name
        shutil.copy(lock + ".old", lock)

    def test_gone_process_on_its_host_answers_without_watching(self):
        # A copied folder: the lock file is another, but the record names its process, gone.
        self.replace_lock_file()
        self.assertEqual(rf.record_writer(self.record), rf.WRITER_GONE)

        def no_sleep(seconds):
            raise AssertionError("watched the heartbeat of a run whose process is gone")

        with mock.patch.object(rf.time, "sleep", no_sleep):
            self.assertFalse(rf.run_alive(self.dir, 1000, self.record))

    def test_replaced_lock_file_is_watched(self):
        self.replace_lock_file()
        self.record.data["host"] = "another-host.example"  # a shared file system: only the heartbeat tells
        clock = [0.0]
        naps = []

        def nap(seconds):
            naps.append(seconds)
            clock[0] += seconds

        with mock.patch.object(rf.time, "sleep", nap), mock.patch.object(rf.time, "monotonic", lambda: clock[0]):
            self.assertFalse(rf.run_alive(self.dir, 1000, self.record))
        self.assertGreater(sum(naps), 2 * self.record.data["heartbeat_seconds"])


class GiantLines(unittest.TestCase):
    """A record with a 128 MB number and an IV file with a 160 MB line, generated here, under an
    address-space limit smaller than either: each is refused in one line naming it, with no
    MemoryError, no traceback and nothing of the giant printed."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        digits = b"7" * (1 << 20)
        with open(os.path.join(cls.dir, rf.record_name(1000)), "wb") as f:
            f.write(b'{"program": "latbreak", "combined_seed": ')
            for _ in range(128):
                f.write(digits)
            f.write(b"}\n")
        write_iv(os.path.join(cls.dir, rf.iv_name(1000, 0)), FINISHED)
        cls.giant = os.path.join(cls.dir, rf.iv_name(1000, 1))
        with open(cls.giant, "wb") as f:
            f.write(b"0 0\n")
            for _ in range(160):
                f.write(digits)
            f.write(b" 1\n0 0\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def limited(self, megabytes, *argv):
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))

        return subprocess.run(list(argv), cwd=self.dir, capture_output=True, timeout=120, preexec_fn=limit,
                              env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))

    def test_status_names_the_record_in_one_line(self):
        p = self.limited(100, sys.executable, STATUS, ".")
        self.assertEqual(p.returncode, 1, p.stderr[-2000:])
        self.assertEqual(p.stderr, b"")
        self.assertEqual(p.stdout.decode(), "./%s: line 1 is longer than 1048576 bytes, more than any such file "
                                            "holds; not read\n" % rf.record_name(1000))

    @unittest.skipIf(os.environ.get("LATBREAK_SANITIZED") == "1",
                     "curve_table runs ivcat, and a sanitized ivcat cannot start under an address-space limit")
    def test_curve_table_refuses_the_giant_line(self):
        table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "analysis", "curve_table.py")
        out = os.path.join(self.dir, "curves.csv")
        # As a folder: the record judged unread, the giant's curve skipped, the other joined.
        p = self.limited(150, sys.executable, table, ".", "-o", out)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 0, err[-2000:])
        self.assertNotIn("Traceback", err)
        self.assertIn("curve_table: %s: line 2 is longer than 8192 bytes, more than any such file holds; not read; "
                      "skipped\n" % rf.iv_name(1000, 1), err)
        self.assertIn("curves 1 (", p.stdout.decode())
        self.assertIn("curve_table: %s: line 1 is longer than 1048576 bytes, more than any such file holds; not "
                      "read; its curves are judged by their own lines\n" % rf.record_name(1000), err)
        self.assertLess(len(err), 2000)
        # As a catalogue: refused in one line.
        p = self.limited(150, sys.executable, table, self.giant, "-o", out)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 1, err[-2000:])
        self.assertEqual(err, "curve_table: %s: line 2 is longer than 8192 bytes, more than any such file holds; "
                              "not read\n" % self.giant)


class BoundedRead(unittest.TestCase):
    """read_bytes with a line limit stops at the first longer line wherever it falls among the
    1 MiB chunks it reads, naming its number; the limits are C++'s."""

    def test_first_long_line_named(self):
        chunk = 1 << 20
        cases = [(b"0 0\n0.5 1\n0 0\n", 50, None), (b"1" * 50 + b"\n2\n", 50, None),
                 (b"1\n" + b"1" * 51 + b"\n2\n", 50, 2), (b"1\n2\n" + b"1" * 51, 50, 3),
                 (b"a" * (chunk - 10) + b"\n" + b"b" * chunk + b"\n", chunk, None),
                 (b"x\n" + b"a" * (chunk - 10) + b"b" * chunk + b"\nz\n", chunk, 2),
                 (b"7" * (3 * chunk), chunk + 1, 1)]
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        path = os.path.join(d, "file")
        for text, limit, long_line in cases:
            with self.subTest(size=len(text), limit=limit):
                with open(path, "wb") as f:
                    f.write(text)
                if long_line is None:
                    self.assertEqual(rf.read_bytes(path, limit), text)
                    continue
                with self.assertRaises(rf.LineTooLong) as caught:
                    rf.read_bytes(path, limit)
                self.assertEqual(caught.exception.strerror, "line %d is longer than %d bytes, more than any such "
                                 "file holds; not read" % (long_line, limit))


class ManyRunsWatchedAtOnce(unittest.TestCase):
    """Runs of another host whose lock files are not theirs are watched together: one wait of
    at most two of the longest interval and a second, whatever their number; a counter that
    moves makes its run alive, one that stands leaves it dead."""

    def test_one_wait_for_all(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        records = []
        for k, interval in enumerate([2.0, 5.0, 5.0, 1.0]):
            data = {"program": "latbreak", "combined_seed": 1000 + k, "host": "another-host.example", "pid": 1,
                    "process_start": 1, "heartbeat": 7, "heartbeat_seconds": interval, "ended": None,
                    "lock": {"device": 1, "inode": 1}, "options": {"steps": 2},
                    "networks": [{"index": 0, "status": "running"}]}
            path = os.path.join(d, rf.record_name(1000 + k))
            with open(path, "w") as f:
                json.dump(data, f)
            records.append((d, str(1000 + k), rf.read_record(path)))
        clock = [0.0]

        def nap(seconds):
            clock[0] += seconds
            # The second run beats once while watched.
            path = records[1][2].path
            with open(path) as f:
                data = json.load(f)
            data["heartbeat"] = 8
            with open(path, "w") as f:
                json.dump(data, f)

        with mock.patch.object(rf.time, "sleep", nap), mock.patch.object(rf.time, "monotonic", lambda: clock[0]):
            alive = rf.heartbeats_move(records)
        self.assertEqual(alive, [False, True, False, False])
        self.assertLessEqual(clock[0], 2 * 5.0 + 1 + 1.0 / 4)


class Status(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def status(self, *folders):
        p = subprocess.run([sys.executable, STATUS, *folders], cwd=self.dir, capture_output=True, timeout=60)
        return p.returncode, os.fsdecode(p.stdout), os.fsdecode(p.stderr)

    def record(self, folder, seed, text):
        os.makedirs(os.path.join(self.dir, folder), exist_ok=True)
        with open(os.path.join(self.dir, folder, rf.record_name(seed)), "w") as f:
            f.write(text)

    def test_malformed_records_get_one_line_each(self):
        good = {"program": "latbreak", "combined_seed": 1000, "rank": 0, "options": {"steps": 2, "networks": 1},
                "networks": [{"index": 0, "status": "niter reached", "broken": 3, "links": 176, "wall_seconds": 1}]}

        def changed(path, value):
            r = json.loads(json.dumps(good))
            target = r
            for key in path[:-1]:
                target = target[key]
            target[path[-1]] = value
            return json.dumps(r)

        # (record text, what the line must say)
        cases = [("{}", "not a latbreak run record"), ("[]", "not a JSON object"),
                 (changed(("options", "steps"), "4"), 'options.steps is "4", not a number'),
                 (changed(("networks", 0, "status"), None), "status is null, not text"),
                 ("[" * 100000 + "]" * 100000, "nested too deeply"), ("{\"program\": ", "not JSON"),
                 (changed(("networks", 0, "status"), "dreaming"), 'status dreaming is not one latbreak writes')]
        for n, (text, what) in enumerate(cases):
            with self.subTest(what):
                folder = "bad%d" % n
                self.record(folder, 1000, text)
                status, out, err = self.status(folder)
                self.assertEqual(status, 1)
                self.assertEqual(err, "")
                self.assertTrue(out.startswith(os.path.join(folder, rf.record_name(1000)) + ": "), out)
                self.assertEqual(out.count("\n"), 1, out)
                self.assertIn(what, out)

    def test_fifo_at_record_or_lock_name_is_named_not_opened(self):
        os.makedirs(os.path.join(self.dir, "f"))
        os.mkfifo(os.path.join(self.dir, "f", rf.record_name(1000)))
        write_folder(os.path.join(self.dir, "g"), [(LOST, FINISHED, None)])
        os.mkfifo(os.path.join(self.dir, "g", rf.lock_name(1000)))
        status, out, _ = self.status("f", "g")
        self.assertEqual(status, 1)
        self.assertIn("f/run_seed1000.json: not a regular file (a FIFO)\n", out)
        self.assertIn("g/.run_seed1000.lock: not a regular file (a FIFO); not opened\n", out)
        self.assertIn("g rank 0 (seed 1000, steps 2): killed; 1 of 1 finished", out)

    def test_folder_names_are_names_not_patterns(self):
        write_folder(os.path.join(self.dir, "a1"), [(LOST, FINISHED, None)])
        os.makedirs(os.path.join(self.dir, "a[1]"))
        name = os.fsdecode(b"caf\xe9")  # not UTF-8
        write_folder(os.path.join(self.dir, name), [(LOST, FINISHED, None)], seed=2000)
        status, out, _ = self.status("a[1]", name)
        self.assertIn("a[1]: no run record\n", out)
        self.assertIn("%s rank 0 (seed 2000, steps 2)" % name, out)
        self.assertEqual(status, 1)

    def test_killed_network_fuses_from_files_and_time_left(self):
        # As a SIGKILL leaves it: the record (last written some seconds ago) says 3 fuses and
        # running; the files hold 5; the lock is free. 2 more networks not started.
        folder = os.path.join(self.dir, "k")
        write_folder(folder, [(LOST, FINISHED, None), ("running", OPEN, None), (LOST, FINISHED, None)])
        path = os.path.join(folder, rf.record_name(1000))
        with open(path) as f:
            r = json.load(f)
        r["options"]["networks"] = 5
        r["networks"][1].update(broken=3, wall_seconds=3.0, rate=1.0)
        with open(path, "w") as f:
            json.dump(r, f)
        with open(os.path.join(folder, rf.broken_name(1000, 1)), "w") as f:
            f.write("1\n2\n3\n4\n5\n")
        open(os.path.join(folder, rf.lock_name(1000)), "w").close()
        status, out, _ = self.status("k")
        self.assertEqual(status, 1)
        self.assertIn("network 1 killed after 5 fuses by the files, 3 by the record (resume it)", out)
        # Work left: 0.13 * 176 - 5 fuses on network 1, 2 * 0.13 * 176 on those not started, at 1 fuse/s.
        expected = (0.13 * 176 - 5) + 2 * 0.13 * 176
        self.assertIn("2 not started; about %d s of work left" % int(expected), out)


if __name__ == "__main__":
    unittest.main()
