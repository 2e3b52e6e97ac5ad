"""scripts/study report PLAN: a study's results in one page a referee can read.

Per lattice: ivcat joins its folder into ivcat.txt, ivtally tallies it (the file
"strength"), curve_table writes curves.csv, and latplot draws its strength, avalanches,
curves and the damage of its first finished network; the damage over all its finished networks; per weik and precr over the plan's types and
sizes, latplot size (each type's size effect, and the types compared at each size). The
numbers, verdicts, comparisons and their sentences come from these tools' own results
(their --json, laid out by analysis/report_columns.py, and curve_table's summaries); this
module adds only the marks on values that cannot be read as plain results. Every IV file of a lattice folder is
accounted for: joined, or named with the reason it was left out. It writes
<results>/report/: report.html (figures embedded, no network needed), the tables as CSV
(lattices, fits, damage, size_effect, type_differences, provenance, left_out) and the figures with
their JSON. latplot draws into a temporary folder that the report copies from and removes;
TERM, INT or HUP stops the tools it started. Needs numpy and scipy (run through
scripts/python).
"""
import base64
import contextlib
import copy
import csv
import html
import io
import json
import math
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

from study import local
from study import target
from study.output import Output
from study import plan as study_plan
from study import safe_files

ANALYSIS = os.path.join(local.REPO, "analysis")
from analysis import curve_table
from analysis import fracture_data
from analysis import report_columns
from analysis import run_files
from analysis import size_effect
from analysis import size_study
from analysis.report_columns import get as _get

REPORT = "report"
FIGURES = ("strength", "avalanches", "curves", "damage", "damage-ensemble")
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

LATTICE_COLUMNS = (
    "lattice", "steps", "type", "weik", "precr", "state", "networks_finished", "networks_wanted", "n",
    "strength_mean", "strength_standard_error", "strength_population_deviation",
    "strength_per_area_mean", "strength_per_area_standard_error",
    "toughness_mean", "toughness_standard_error", "toughness_population_deviation", "flags")
# Each avalanche exponent: the value, its cut-off, both errors, the indicative p and the flag.
EXPONENTS = ("avalanche_exponent", "avalanche_exponent_fixed", "avalanche_exponent_with_final")
EXPONENT_PARTS = ("", "_s_min", "_error_bootstrap_over_curves", "_error_fisher", "_p_indicative", "_flag")
FIT_COLUMNS = (
    ("lattice", "n", "weibull_m", "weibull_m_low", "weibull_m_high",
     "weibull_m_unbiased", "weibull_m_unbiased_low", "weibull_m_unbiased_high",
     "weibull_anderson_darling_p", "gumbel_anderson_darling_p")
    + tuple(e + part for e in EXPONENTS for part in EXPONENT_PARTS)
    + ("avalanche_exponent_fixed_rule", "avalanche_largest", "avalanche_alternatives",
       # Replaced by avalanche_exponent_error_bootstrap_over_curves and avalanche_exponent_s_min.
       "avalanche_exponent_error", "avalanche_s_min", "avalanche_power_law_p", "flags"))
DAMAGE_COLUMNS = ("lattice", "networks", "missing", "share_before_peak", "share_before_peak_sd", "broken_at_peak",
                  "largest_cluster_at_peak", "largest_cluster_at_peak_sd", "final_crack_height",
                  "final_crack_networks")
SIZE_COLUMNS = ("type", "weik", "precr", "steps", "n", "verdict", "not_robust_because", "verdict_shares",
                "verdict_plain", "delta_chi2", "log_law_reduced_chi2", "log_law_p", "power_law_reduced_chi2",
                "power_law_p", "leave_one_out", "three_parameter_verdict", "verdict_without_smallest",
                "joint_words", "joint_modulus_exponent", "weakest_link_ruled_out",
                "joint_loglik_weibull_minus_gumbel", "joint_preferred", "flags")
DIFFERENCE_COLUMNS = ("weik", "precr", "steps") + report_columns.DIFFERENCE_KEYS
PROVENANCE_COLUMNS = ("lattice", "records", "versions", "isa", "hosts", "ranks", "threads", "started",
                      "ended", "seeds", "options", "flags")
LEFT_OUT_COLUMNS = ("lattice", "reason", "curve")
# The page's shorter headers; the CSV keeps the names above.
HEADERS = {"networks_finished": "networks done", "networks_wanted": "of", "strength_standard_error": "± SE",
           "strength_population_deviation": "deviation", "strength_per_area_mean": "strength per area",
           "strength_per_area_standard_error": "± SE", "toughness_standard_error": "± SE",
           "toughness_population_deviation": "deviation", "weibull_m": "Weibull m", "weibull_m_low": "95 % low",
           "weibull_m_high": "95 % high", "weibull_m_unbiased": "unbiased m", "weibull_m_unbiased_low": "95 % low",
           "weibull_m_unbiased_high": "95 % high", "weibull_anderson_darling_p": "Weibull AD p",
           "gumbel_anderson_darling_p": "Gumbel AD p",
           "avalanche_exponent": "τ (CSN)", "avalanche_exponent_fixed": "τ (fixed s_min)",
           "avalanche_exponent_with_final": "τ with the finals (CSN)",
           "avalanche_largest": "largest", "avalanche_alternatives": "other laws (likelihood ratio)",
           "share_before_peak": "breaks before the peak (share)", "share_before_peak_sd": "sd",
           "broken_at_peak": "broken at the peak", "largest_cluster_at_peak": "largest cluster at the peak",
           "largest_cluster_at_peak_sd": "sd", "final_crack_height": "final crack's height (most networks)",
           "final_crack_networks": "in networks",
           "not_robust_because": "not robust because", "verdict_shares": "bootstrap verdicts",
           "verdict_plain": "plain verdict", "three_parameter_verdict": "with corrections to scaling",
           "verdict_without_smallest": "without the smallest L", "joint_words": "joint size-scaled fits",
           "difference": "a − b (per area)", "difference_low": "95 % low", "difference_high": "95 % high",
           "difference_per_cent_of_b": "a − b, % of b", "difference_per_cent_low": "95 % low",
           "difference_per_cent_high": "95 % high", "p": "Welch p", "holm_p": "Holm p",
           "anderson_darling_p": "AD 2-sample p", "anderson_darling_holm_p": "AD Holm p",
           "weibull_m_ratio": "m a / m b", "weibull_m_ratio_low": "95 % low", "weibull_m_ratio_high": "95 % high",
           "networks_to_resolve": "networks to resolve"}
for _e in EXPONENTS:
    HEADERS.update({_e + "_s_min": "from size", _e + "_error_bootstrap_over_curves": "± over curves",
                    _e + "_error_fisher": "± Fisher", _e + "_p_indicative": "p (indicative)"})
# Columns the CSV holds and the page shows otherwise (a row's flags, an exponent's flag: marks
# in its cells) or not at all (the words at the top, the columns replaced, the joint fit's
# numbers behind its words).
CSV_ONLY = (("flags", "avalanche_exponent_fixed_rule", "avalanche_exponent_error", "avalanche_s_min",
             "avalanche_power_law_p", "welch_dof", "resolved", "stronger", "resolve_per_cent", "sentence",
             "mean_a", "mean_b", "joint_modulus_exponent", "weakest_link_ruled_out",
             "joint_loglik_weibull_minus_gumbel", "joint_preferred", "verdict_plain")
            + tuple(e + "_flag" for e in EXPONENTS)
            + tuple("avalanche_exponent_with_final" + part for part in ("_s_min", "_error_fisher", "_p_indicative")))
TABLES = (("lattices", LATTICE_COLUMNS), ("fits", FIT_COLUMNS), ("damage", DAMAGE_COLUMNS),
          ("size_effect", SIZE_COLUMNS), ("type_differences", DIFFERENCE_COLUMNS),
          ("provenance", PROVENANCE_COLUMNS), ("left_out", LEFT_OUT_COLUMNS))
_AVALANCHES = FIT_COLUMNS.index("avalanche_exponent")
# The page's tables: (id, title, the CSV table its rows come from, its columns). fits.csv is
# shown as two tables, the strength's and the avalanches', each as wide as a window.
PAGE_TABLES = (("lattices", "Lattices", "lattices", LATTICE_COLUMNS),
               ("fits", "Strength distributions", "fits", FIT_COLUMNS[:_AVALANCHES] + ("flags",)),
               ("avalanches", "Avalanches", "fits", FIT_COLUMNS[:2] + FIT_COLUMNS[_AVALANCHES:]),
               ("damage", "Damage over the ensemble", "damage", DAMAGE_COLUMNS),
               ("size_effect", "Size effect", "size_effect", SIZE_COLUMNS),
               ("type_differences", "Differences between types", "type_differences", DIFFERENCE_COLUMNS),
               ("provenance", "Provenance", "provenance", PROVENANCE_COLUMNS),
               ("left_out", "Curves left out", "left_out", LEFT_OUT_COLUMNS))


class ReportError(Exception):
    """Something in the results folder that the report will not write through."""


def _refuse_link(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return False
    if stat.S_ISLNK(st.st_mode):
        raise ReportError("%s is a symbolic link: the report writes nothing through a link" % path)
    if not stat.S_ISDIR(st.st_mode):
        raise ReportError("%s is not a folder" % path)
    return True


def own_folder(path):
    """path as a folder of the report's own: made when missing, refused when it is a link."""
    if not _refuse_link(path):
        try:
            os.mkdir(path)
        except FileExistsError:
            pass
        _refuse_link(path)
    return path


def write_file(path, data):
    """data (bytes) at path, replaced at once and never through a link."""
    safe_files.write_text(path, data)


def remove_file(path):
    """Removes a file the report wrote before (a link there: the link only)."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


class Stopped(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _again(signum, frame):
    """A stop signal after the first: the stop is under way."""


class Tools:
    """The tools the report runs at once, and its stop: TERM, INT or HUP terminates every
    tool running, starts no more, and raises Stopped in the main thread, once the section
    it is in (a tool that writes its own files, a file being written) is done."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.stopped = None
        self.depth = 0
        self.pending = None
        self.written = False            # the whole report written (a stop came after)

    def call(self, cmd, cwd, stdout, stderr, env):
        """The tool's exit status; None when the report stopped before it started."""
        with open(stdout, "wb") as out, open(stderr, "wb") as err:
            with self.lock:
                if self.stopped is not None:
                    return None
                child = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=err, env=env)
                self.running.add(child)
            try:
                return child.wait()
            finally:
                with self.lock:
                    self.running.discard(child)

    def stop(self, signum, frame=None):
        # One stop is enough: a second signal must not cut the clean-up short. Not SIG_IGN:
        # a tool started meanwhile would inherit it and outlive its terminate().
        for s in STOP_SIGNALS:
            signal.signal(s, _again)
        with self.lock:
            self.stopped = signum
            for child in self.running:
                with contextlib.suppress(ProcessLookupError):
                    child.terminate()
        if self.depth:
            self.pending = signum
        else:
            raise Stopped(signum)

    @contextlib.contextmanager
    def whole(self):
        """A section that a stop does not cut: the stop is raised once it is done."""
        self.depth += 1
        try:
            yield
        finally:
            self.depth -= 1
            if not self.depth and self.pending is not None:
                signum, self.pending = self.pending, None
                raise Stopped(signum)

    @contextlib.contextmanager
    def handling(self):
        old = {s: signal.signal(s, self.stop) for s in STOP_SIGNALS}
        try:
            yield
        finally:
            for s, handler in old.items():
                signal.signal(s, handler)


class Job:
    """One tool run: its command, the folder it runs in, and where its output goes."""

    def __init__(self, cmd, cwd, stdout, stderr):
        self.cmd, self.cwd, self.stdout, self.stderr = cmd, cwd, stdout, stderr
        self.status = None

    def run(self, tools, env):
        self.status = tools.call(self.cmd, self.cwd, self.stdout, self.stderr, env)
        return self

    def problem(self):
        """None when it ran well, else its last line on standard error."""
        if self.status == 0:
            return None
        try:
            with open(self.stderr, errors="replace") as f:
                lines = [line.strip() for line in f if line.strip()]
        except OSError:
            lines = []
        return lines[-1] if lines else "exit status %s" % self.status


def run_jobs(jobs, tools, env):
    """The jobs at once, as many as there are cores. Returns once every worker has ended,
    also when a stop cuts the wait short (the stop has terminated their tools)."""
    queue, lock = list(reversed(jobs)), threading.Lock()

    def work():
        while True:
            with lock:
                if not queue:
                    return
                job = queue.pop()
            job.run(tools, env)

    workers = [threading.Thread(target=work) for _ in range(min(len(jobs), max(1, local.usable_cpus())))]
    try:
        with tools.whole():  # every worker started (and so joined below) before a stop cuts in
            for w in workers:
                w.start()
        for w in workers:
            w.join()
    finally:
        for w in workers:
            if w.ident is not None:
                w.join()


def python_tool(script, *args):
    return [sys.executable, os.path.join(ANALYSIS, script)] + list(args)


def _json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


class LatticeReport:
    """What the report holds about one lattice."""

    def __init__(self, lattice, state, folder_out, scratch_out):
        self.lattice = lattice
        self.state = state
        self.out = folder_out           # its figures and their JSON
        self.scratch = scratch_out      # where latplot draws them first
        self.summaries = {}
        self.rows = []
        self.left_out = []              # (curve file, reason) of every IV file not joined
        self.strays = []                # curve files joined that no record of the plan's seeds names
        self.problems = []              # tools that failed, in words
        self.figures = {}               # name -> PNG bytes
        self.numbers = {}               # figure name -> its JSON
        self.records = []

    @property
    def name(self):
        return self.lattice.name


def _first_finished(rows):
    for r in rows:
        if r.status.finished() and r.seed_digits is not None:
            return r
    return None


# ivcat's line per reason on standard error: "ivcat: left out K curves (<reason>): <first three files> and … more".
IVCAT_LEFT_OUT = re.compile(r"ivcat: left out (\d+) curves? \((.*)\):(.*)")
UNKNOWN_REASON = "left out by ivcat (see ivcat.log)"


def iv_files(folder):
    """The IV files of a folder (regular files named iv_seed<S>_<n>), by name."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    found = []
    for name in names:
        if run_files.parse_iv_name(name) is None:
            continue
        with contextlib.suppress(OSError):
            if stat.S_ISREG(os.stat(os.path.join(folder, name)).st_mode):
                found.append(name)
    return sorted(found, key=lambda n: tuple(run_files.number(x) for x in run_files.parse_iv_name(n)))


def left_out_curves(folder, joined, ivcat_said):
    """(file, reason) of every IV file in folder that ivcat did not join. The reason is the
    one run_files' selection gives, else the one ivcat names the file with; a curve that
    only ivcat's counts explain takes the reason whose count is short, when one alone is."""
    found = [n for n in iv_files(folder) if n not in joined]
    if not found:
        return []
    reasons = {}
    with contextlib.suppress(run_files.SelectionError):
        for reason, paths in run_files.left_out([folder]).items():
            for path in paths:
                reasons[os.path.basename(path)] = reason
    counts = {}
    for line in ivcat_said.splitlines():
        m = IVCAT_LEFT_OUT.fullmatch(line.strip())
        if not m:
            continue
        counts[m.group(2)] = int(m.group(1))
        for path in re.sub(r" and \d+ more$", "", m.group(3)).split(","):
            if path.strip():
                reasons.setdefault(os.path.basename(path.strip()), m.group(2))
    out = [(name, reasons.get(name)) for name in found]
    short = {r: k - sum(1 for _, why in out if why == r) for r, k in counts.items()}
    short = [r for r, k in short.items() if k > 0]
    fill = short[0] if len(short) == 1 else UNKNOWN_REASON
    return [(name, why or fill) for name, why in out]


def catalogued(path):
    """The names of the IV files a catalogue holds (its "# <path>" lines)."""
    names = set()
    with contextlib.suppress(OSError), open(path, "rb") as f:
        for line in f:
            if line.startswith(b"# "):
                names.add(os.path.basename(os.fsdecode(line[2:].rstrip(b"\n"))))
    return names


def join_lattice(rep, ivcat, ivtally):
    """ivcat and ivtally in the lattice's folder; the curves as curve_table reads them; every
    IV file that ivcat left out, with its reason."""
    folder = rep.lattice.folder
    # The report owns the lattice's catalogue: it is joined anew each time.
    # Only the plan's own seeds: a curve copied in under another seed's name is left out.
    seeds = ",".join(str(run_files.combined_seed(s, r)) for s in rep.lattice.seeds
                     for r in range(rep.lattice.run["ranks"]))
    cat = subprocess.run([ivcat, "--force", "--figures"] + (["--seeds", seeds] if seeds else []) +
                         ["-o", "ivcat.txt", "."],
                         cwd=folder, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    write_file(os.path.join(folder, "ivcat.log"), cat.stderr)
    said = cat.stderr.decode(errors="replace")
    if cat.returncode != 0:
        # Nothing joined: no catalogue of an earlier report may stand for this one.
        for name in ("ivcat.txt", "ivcat.txt.joined.json", "strength"):
            remove_file(os.path.join(folder, name))
        lines = said.strip().splitlines()
        rep.problems.append(lines[-1] if lines else "ivcat: exit status %d" % cat.returncode)
        rep.left_out = left_out_curves(folder, set(), said)
        write_file(os.path.join(folder, "curves.csv"), curves_csv([]))
        return False
    devnull = open(os.devnull, "w")
    try:
        rep.rows = curve_table.read_sources([folder], curve_table.Reading(), err=devnull)
    except (OSError, ValueError) as e:
        rep.problems.append("curve_table: %s" % e)
        rep.left_out = left_out_curves(folder, catalogued(os.path.join(folder, "ivcat.txt")), said)
        return False
    finally:
        devnull.close()
    rep.left_out = left_out_curves(folder, {os.path.basename(r.source) for r in rep.rows}, said)
    combined = {s.combined for s in rep.state.streams}
    rep.strays = [os.path.basename(r.source) for r in rep.rows
                  if not r.status.from_record or r.combined_seed not in combined]
    write_file(os.path.join(folder, "curves.csv"), curves_csv(rep.rows))
    rep.summaries = dict(curve_table.summaries(rep.rows))
    if not rep.rows:
        return False
    tally = subprocess.run([ivtally], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    write_file(os.path.join(folder, "ivtally.log"), tally.stdout)
    if tally.returncode != 0:
        rep.problems.append("ivtally: exit status %d" % tally.returncode)
    return True


def curves_csv(rows):
    """curve_table's CSV of rows, as bytes (names keep their bytes)."""
    text = io.StringIO(newline="")
    out = csv.writer(text)
    out.writerow(curve_table.COLUMNS)
    for row in rows:
        out.writerow(row.fields())
    return text.getvalue().encode("utf-8", errors="surrogateescape")


def figure_jobs(rep):
    folder, out = rep.lattice.folder, rep.scratch
    os.makedirs(out, exist_ok=True)
    jobs = {}
    for name in ("strength", "avalanches", "curves"):
        jobs[name] = python_tool("latplot.py", name, folder)
    first = _first_finished(rep.rows)
    if first is not None:
        s, n = first.seed_digits, str(first.network)
        jobs["damage"] = python_tool("latplot.py", "damage", os.path.join(folder, run_files.edgelist_name(s, n)),
                                     os.path.join(folder, run_files.broken_name(s, n)),
                                     "--iv", os.path.join(folder, run_files.iv_name(s, n)))
        jobs["damage-ensemble"] = python_tool("latplot.py", "damage-ensemble", folder)
    made = []
    for name, cmd in jobs.items():
        png, js = os.path.join(out, name + ".png"), os.path.join(out, name + ".json")
        made.append((rep, name, Job(cmd + ["-o", png, "--json", js], out, os.path.join(out, name + ".txt"),
                                    os.path.join(out, name + ".log"))))
    return made


def keep_outputs(scratch, folder, name):
    """Copies a tool's picture, JSON, printed numbers and log from the scratch folder into
    the report's, naming the report's picture where the tool named its own."""
    drawn, kept = os.path.join(scratch, name + ".png"), os.path.join(folder, name + ".png")
    for ext in (".png", ".json", ".txt", ".log"):
        path = os.path.join(scratch, name + ext)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            remove_file(os.path.join(folder, name + ext))
            continue
        if ext == ".json":
            with contextlib.suppress(ValueError):
                numbers = json.loads(data)
                if isinstance(numbers, dict) and numbers.get("picture") == drawn:
                    numbers["picture"] = kept
                    data = (json.dumps(numbers, indent=1, sort_keys=True) + "\n").encode()
        elif ext == ".txt":
            data = data.replace(os.fsencode(drawn), os.fsencode(kept))
        write_file(os.path.join(folder, name + ext), data)


class SizeSection:
    """The report's section of one weik and precr: latplot size over the plan's types and
    sizes fits each type's size effect and compares the types at each size (the size study
    is analysis/size_study.py's, run as a tool like the other figures so that a stop ends
    it). Lattices whose curves are not all accounted for stay out of it, named."""

    def __init__(self, key, reports, out, scratch):
        self.key = key                  # (weik, precr)
        ordered = sorted(reports, key=lambda r: (study_plan.TYPES.index(r.lattice.options["type"]),
                                                 r.lattice.options["steps"]))
        self.reports = [r for r in ordered if not (r.strays or r.problems)]
        self.excluded = [r for r in ordered if r.strays or r.problems]
        self.name = "size_weik%s_precr%d" % (study_plan.weik_text(key[0]), key[1])
        self.out, self.scratch = out, scratch
        self.png = os.path.join(scratch, self.name + ".png")
        self.json = os.path.join(scratch, self.name + ".json")
        self.txt = os.path.join(scratch, self.name + ".txt")
        self.job = Job(python_tool("latplot.py", "size", *[r.lattice.folder for r in self.reports])
                       + ["-o", self.png, "--json", self.json], scratch, self.txt,
                       os.path.join(scratch, self.name + ".log")) if len(self.reports) >= 2 else None
        self.numbers = None
        self.figure = None
        self.problems = ["%s left out of it: %s" % (r.name, "; ".join(r.problems) or "%s joined that no run "
                                                    "record of the plan's seeds names" % _curves(r.strays))
                         for r in self.excluded]

    @property
    def title(self):
        return "size study weik %s, precr %d" % (study_plan.weik_text(self.key[0]), self.key[1])

    def types(self):
        """The types of its lattices, in the plan's order, each with its lattices (and those left out)."""
        out = {}
        for r in self.reports + self.excluded:
            out.setdefault(r.lattice.options["type"], []).append(r)
        return sorted(out.items(), key=lambda kv: study_plan.TYPES.index(kv[0]))

    def group(self, t):
        """latplot size's numbers of type t (one of its "groups")."""
        for g in _get(self.numbers, "groups") or []:
            if isinstance(g, dict) and g.get("type") == t:
                return g
        return None

    def comparisons(self):
        return [c for c in _get(self.numbers, "comparisons") or [] if isinstance(c, dict)]

    def collect(self):
        if self.job is None:
            return
        problem = self.job.problem()
        if problem:
            # latplot names the folder it stopped at; the report names the lattice.
            named = [r.name for r in self.reports if r.name in problem]
            self.problems.append("latplot size%s: %s" % (" (%s)" % ", ".join(named) if named else "", problem))
        self.numbers = _json(self.json)
        keep_outputs(self.scratch, self.out, self.name)
        if not problem and os.path.exists(self.png):
            with open(self.png, "rb") as f:
                self.figure = f.read()


def _curves(names):
    return run_files.plural(len(names), "curve", "curves")


def option_text(value):
    """A recorded option as the plan writes it: 4.0 -> "4", true -> "true"."""
    if isinstance(value, bool):
        return json.dumps(value)
    if isinstance(value, float):
        return study_plan.weik_text(value)
    return str(value)


def provenance(rep):
    """From the run records only; where they differ from what the plan says now, the plan's
    value beside theirs, flagged."""
    folder = rep.lattice.folder
    try:
        names = os.listdir(folder)
    except OSError:
        names = []
    records = []
    for seed in sorted((s for s in map(run_files.parse_record_name, names) if s is not None), key=run_files.number):
        try:
            records.append(run_files.read_record(os.path.join(folder, run_files.record_name(seed))))
        except (OSError, run_files.RecordError):
            rep.problems.append("%s cannot be read" % run_files.record_name(seed))
    rep.records = records

    def distinct(values):
        return sorted({option_text(v) for v in values if v is not None and not isinstance(v, (dict, list))},
                      key=lambda t: (len(t), t) if t.isdigit() else (0, t))

    def field(key):
        return " ".join(distinct(r.data.get(key) for r in records))

    plan = dict(o.split("=", 1) for o in rep.lattice.latbreak_options())
    keys = [k for k in plan] + sorted({k for r in records for k in r.options if k not in plan and k != "seed"})
    recorded = {k: distinct(r.options.get(k) for r in records) for k in keys}
    options = " ".join("%s=%s" % (k, "|".join(v)) for k, v in recorded.items() if v)
    seeds = distinct(r.options.get("seed") for r in records)
    flags = {}
    differ = ["%s: plan %s, records %s" % (k, plan[k], "|".join(recorded[k]))
              for k in plan if recorded[k] and recorded[k] != [plan[k]]]
    if differ:
        flags["options"] = "differs from the plan: " + "; ".join(differ)
    extra = [s for s in seeds if s not in {str(x) for x in rep.lattice.seeds}]
    if extra:
        flags["seeds"] = "differs from the plan: seeds %s not in the plan's %s" % (
            " ".join(extra), " ".join(str(s) for s in rep.lattice.seeds))
    ranks = field("ranks")
    if ranks and ranks != str(rep.lattice.run["ranks"]):
        flags["ranks"] = "differs from the plan: plan %d, records %s" % (rep.lattice.run["ranks"], ranks)
    starts = [s for r in records for s in (r.data.get("starts") or [r.data.get("started")]) if isinstance(s, str)]
    ends = [r.data.get("ended") for r in records if isinstance(r.data.get("ended"), str)]
    return {"lattice": rep.name, "records": len(records), "versions": field("version"), "isa": field("isa"),
            "hosts": field("host"), "ranks": ranks, "threads": field("threads"),
            "started": min(starts) if starts else "", "ended": max(ends) if ends else "",
            "seeds": " ".join(seeds), "options": options, "flags": flags}


def double_strengths(rows):
    """Each curve's strength in double precision (the largest current of its envelope, as
    ivtally builds it), for curves whose currents single precision cannot hold."""
    out = []
    for r in rows:
        _, currents = fracture_data.envelope(list(r.V), list(r.I), double=True)
        out.append(float(max(currents)) if len(currents) else 0.0)
    return out


def lattice_row(rep):
    o = rep.lattice.options
    row = {"lattice": rep.name, "steps": o["steps"], "type": o["type"], "weik": o["weik"], "precr": o["precr"],
           "state": rep.state.state, "networks_finished": rep.state.finished, "networks_wanted": rep.state.wanted,
           "n": len(rep.rows), "flags": {}}
    summaries = dict(rep.summaries)
    doubles = double_strengths(rep.rows) if any(r.strength == 0 for r in rep.rows) else []
    if any(r.strength == 0 and d > 0 for r, d in zip(rep.rows, doubles)):
        # Below about 1e-38 ivtally's single precision gives 0: the curves hold more.
        summaries["strength"] = curve_table.Summary(doubles)
        per_area = []
        for r, d in zip(rep.rows, doubles):
            r = copy.copy(r)
            r.strength = d
            per_area.append(r.strength_per_area())
        if not any(math.isnan(x) for x in per_area):
            summaries["strength per area"] = curve_table.Summary(per_area)
        row["flags"]["strength_mean"] = ("in double precision from the curves: ivtally's single precision "
                                         "gives 0 for strengths this small")
        if summaries.get("toughness") is not None and summaries["toughness"].mean == 0:
            row["flags"]["toughness_mean"] = "0 in ivtally's single precision: the curves' values are below its range"
    for what, key in (("strength", "strength"), ("strength per area", "strength_per_area"),
                      ("toughness", "toughness")):
        s = summaries.get(what)
        if s is not None and s.n:
            row[key + "_mean"] = s.mean
            row[key + "_standard_error"] = s.standard_error
            if key != "strength_per_area":
                row[key + "_population_deviation"] = s.population_deviation
    st, av = rep.numbers.get("strength"), rep.numbers.get("avalanches")
    for col, path in (("weibull_m", ("weibull", "m")), ("weibull_m_unbiased", ("weibull", "m_unbiased"))):
        row[col] = _get(st, *path, "value")
        row[col + "_low"] = _get(st, *path, "low")
        row[col + "_high"] = _get(st, *path, "high")
    row["weibull_anderson_darling_p"] = _get(st, "weibull", "p")
    row["gumbel_anderson_darling_p"] = _get(st, "gumbel", "p")
    row.update(report_columns.avalanche_columns(av))
    row["avalanche_s_min"] = _get(av, "s_min", "value")
    row["avalanche_largest"] = _get(av, "largest")
    row["avalanche_alternatives"] = "; ".join(
        "%s (%s): %s" % (a.get("name"), ", ".join("%s %s" % (k, shown(v)) for k, v in
                                                   sorted((a.get("parameters") or {}).items())), a.get("verdict"))
        for a in _get(av, "alternatives") or [] if isinstance(a, dict))
    row["flags"].update(fit_flags(st, av))
    return row


# Reading fits: a law whose parameters sit where the fit has nothing to say is degenerate.
DECADE = 10.0          # a power law needs its sizes to span at least this factor
BEYOND_DATA = 0.01     # a cut-off rate below this over the largest avalanche cuts off nothing seen
LOG_RANGE = 700.0      # |mu| of a lognormal beyond this: exp(mu) is outside the doubles


# Flags an analysis tool puts on estimates that stand as results: no mark.
NOT_PROBLEMS = ("not rejected",)


def problem_flags(obj):
    """The problems an analysis tool flagged on an estimate ("rejected", "at bound",
    "degenerate", "not robust", ...): not "not rejected", nor "not tested" where no test was
    asked for (no replicates); "not tested" where one was asked for is a test that gave no p."""
    if not isinstance(obj, dict):
        return []
    flag = obj.get("flag") or obj.get("flags")
    flags = [str(f) for f in (flag if isinstance(flag, list) else [flag]) if f]
    return [f for f in flags if f not in NOT_PROBLEMS and not (f == "not tested" and obj.get("gof_replicates") == 0)]


def analysis_flag(obj):
    """The problems an analysis tool flagged on an estimate, in words, or None."""
    return "; ".join(problem_flags(obj)) or None


def exponent_flag(e, largest):
    """Why one avalanche exponent (latplot's E) is not a plain result, or None: its problem
    flags (rejected by its goodness of fit, with the p; at the fit's bound; a test that gave
    no p), a power law over less than a decade of sizes, τ not finite."""
    if not isinstance(e, dict):
        return None
    why = []
    for flag in problem_flags(e):
        if flag == "rejected" and _number(e.get("p_indicative")):
            flag = "rejected: power law p %s (indicative)" % shown(float(e["p_indicative"]))
        why.append(flag)
    s_min = e.get("s_min")
    if _number(s_min) and _number(largest) and s_min > 0 and largest < DECADE * s_min:
        why.append("degenerate: sizes %s to %s, less than a decade" % (s_min, largest))
    tau = e.get("value")
    if tau is None or (_number(tau) and not math.isfinite(tau)):
        why.append("degenerate: τ not finite")
    return "; ".join(why) or None


def degenerate_parameters(parameters, largest):
    """Why a fitted law's parameters are not a result, or None: not finite, a cut-off beyond
    every size seen, a log-scale location outside the doubles."""
    why = []
    for name, value in sorted((parameters or {}).items()):
        if value is None or (_number(value) and not math.isfinite(value)):
            why.append("%s not finite" % name)
        elif not _number(value):
            continue
        elif name == "rate" and _number(largest) and largest > 0 and value * largest < BEYOND_DATA:
            why.append("rate %s: no cut-off within 100 times the largest avalanche" % shown(float(value)))
        elif name == "mu" and abs(value) > LOG_RANGE:
            why.append("mu %s: the power law's limit, not a lognormal" % shown(float(value)))
        elif name in ("sigma", "scale") and value <= 0:
            why.append("%s %s" % (name, shown(float(value))))
    return "; ".join(why) or None


def fit_flags(st, av):
    """column -> mark for the fits of one lattice that must not be read as plain results:
    the analysis' own flags, a power law its test rejects, a power law over less than a
    decade of sizes, another law whose parameters are degenerate."""
    flags = {}
    for column, obj in (("weibull_m", _get(st, "weibull", "m")),
                        ("weibull_m_unbiased", _get(st, "weibull", "m_unbiased")),
                        ("weibull_anderson_darling_p", _get(st, "weibull")),
                        ("gumbel_anderson_darling_p", _get(st, "gumbel"))):
        flag = analysis_flag(obj)
        if flag:
            flags[column] = flag
    if not isinstance(av, dict):
        return flags
    largest = av.get("largest")
    finals = [f for f in av.get("finals") or [] if _number(f)]
    with_finals = max([largest] + finals) if _number(largest) else None
    for column, exponent, top in (("avalanche_exponent", av.get("exponent_csn"), largest),
                                  ("avalanche_exponent_fixed", av.get("exponent_fixed"), largest),
                                  ("avalanche_exponent_with_final", _get(av, "with_final", "exponent_csn"),
                                   with_finals)):
        why = exponent_flag(exponent, top)
        if why:
            flags[column] = why
    others = []
    for a in av.get("alternatives") or []:
        if not isinstance(a, dict):
            continue
        flag = analysis_flag(a)
        bad = degenerate_parameters(a.get("parameters"), largest)
        if flag or bad:
            others.append("%s: %s" % (a.get("name"), "; ".join(x for x in (flag, bad and "degenerate: " + bad) if x)))
    if others:
        flags["avalanche_alternatives"] = "; ".join(others)
    return flags


def _fit(numbers, name):
    for f in _get(numbers, "fits") or []:
        if f.get("name") == name:
            return f
    return {}


def size_rows(study):
    """The size-effect rows of a size study: one per type with lattices at two sizes or more."""
    w, p = study.key
    rows = []
    for t, reps in study.types():
        if len(reps) < 2:
            continue
        n = study.group(t) or {}
        used = [r for r in study.reports if r.lattice.options["type"] == t]
        row = {"type": t, "weik": w, "precr": p, "steps": " ".join(str(r.lattice.options["steps"]) for r in used),
               "n": n.get("n")}
        row.update(report_columns.size_columns(n))
        if row["verdict"] is None:
            row["verdict"] = latplot_said(study, t, "no fits") or ("; ".join(study.problems) or "no verdict")
        log, power = _fit(n, "log law"), _fit(n, "power law")
        row.update({"delta_chi2": n.get("delta_chi2"), "log_law_reduced_chi2": log.get("reduced_chi2"),
                    "log_law_p": log.get("p"), "power_law_reduced_chi2": power.get("reduced_chi2"),
                    "power_law_p": power.get("p")})
        flags = {}
        flag = analysis_flag(n)
        if row["verdict"] == size_effect.NOT_ROBUST:
            flag = "; ".join(x for x in (flag, "not robust: %s; bootstrap verdicts %s" % (
                row.get("not_robust_because") or "see latplot size", row.get("verdict_shares") or "none")) if x)
        if flag:
            flags["verdict"] = flag
        for column, fit in (("log_law_reduced_chi2", log), ("power_law_reduced_chi2", power)):
            bad = "; ".join(x for x in (analysis_flag(fit), "degenerate" if fit.get("degenerate") else None,
                                        degenerate_parameters({k: _get(v, "value") for k, v in
                                                               (fit.get("parameters") or {}).items()}, None)) if x)
            if bad:
                flags[column] = "%s: %s" % (fit.get("name"), bad)
        left = [r for r in study.excluded if r.lattice.options["type"] == t]
        if left:
            flags["steps"] = "lattices left out: %s" % "; ".join(
                q for q in study.problems if any(r.name in q for r in left))
        row["flags"] = flags
        rows.append(row)
    return rows


def latplot_said(study, t, start):
    """latplot size's printed line about type t that starts with `start` (its own words)."""
    prefix = size_study.group_name(t) + ": " if len(_get(study.numbers, "groups") or []) > 1 else ""
    try:
        with open(study.txt) as f:
            said = [line.strip()[len(prefix):] for line in f if line.startswith(prefix + start)]
    except OSError:
        said = []
    return said[0] if said else None


def difference_rows(study):
    """The type_differences rows of a size study: latplot size's comparisons (Holm over each
    pair of types' sizes), laid out by report_columns."""
    w, p = study.key
    rows = []
    for c in study.comparisons():
        row = {"weik": w, "precr": p, "steps": int(round(math.log2(c["L"]))) if _number(c.get("L")) else None}
        row.update(report_columns.difference_columns(c))
        rows.append(row)
    return rows


def damage_row(rep):
    """The ensemble's damage of one lattice, from latplot damage-ensemble."""
    d = rep.numbers.get("damage-ensemble") or {}
    profile = [h for h in d.get("post_peak_profile") or [] if isinstance(h, dict)]
    most = max(profile, key=lambda h: h.get("crossing_networks") or 0) if profile else {}
    return {"lattice": rep.name, "networks": d.get("networks"), "missing": d.get("missing"),
            "share_before_peak": _get(d, "share_before_peak", "mean"),
            "share_before_peak_sd": _get(d, "share_before_peak", "sd"),
            "broken_at_peak": _get(d, "broken_at_peak", "mean"),
            "largest_cluster_at_peak": _get(d, "largest_cluster_at_peak", "mean"),
            "largest_cluster_at_peak_sd": _get(d, "largest_cluster_at_peak", "sd"),
            "final_crack_height": most.get("height") if most.get("crossing_networks") else None,
            "final_crack_networks": most.get("crossing_networks") if most.get("crossing_networks") else None}


def cell(value):
    """A CSV cell: numbers in full (repr), none as empty, flags as "column: why" in turn."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return ""
    if isinstance(value, dict):
        return "; ".join("%s: %s" % kv for kv in value.items())
    return repr(value) if isinstance(value, float) else str(value)


def shown(value):
    """The same cell on the page: four significant digits, in the general format (1e-170
    stays 1e-170)."""
    text = cell(value)
    if isinstance(value, float) and text:
        return "%.4g" % value
    return text


def row_flags(row, columns):
    """The row's flags (column -> why) on the table's own columns (a lattice's row serves two
    tables), in the table's order; a row's own "flag" (say "not robust") on its first column."""
    flags = dict(row.get("flags") or {})
    if row.get("flag"):  # a flag on the whole row: marked at its first cell
        first = columns[0]
        flags[first] = "; ".join(f for f in (str(row["flag"]), flags.get(first)) if f)
    return {c: flags[c] for c in columns if c in flags}


def csv_bytes(columns, rows):
    text = io.StringIO(newline="")
    out = csv.writer(text)
    out.writerow(columns)
    for row in rows:
        out.writerow([cell(row_flags(row, columns) if c == "flags" else row.get(c)) for c in columns])
    return text.getvalue().encode("utf-8", errors="surrogateescape")


# The words a mark shows, the first found in its flag; the flag in full is the mark's title
# and is listed under its table.
MARK_WORDS = ("rejected", "degenerate", "not robust", "differs from the plan", "double precision", "left out")


def mark_word(flag):
    found = [w for w in MARK_WORDS if w in flag]
    return min(found, key=flag.index) if found else flag.split(":")[0].strip() or "flagged"


WORDS = 40  # a cell of more characters is words: wrapped at a reading width, left-aligned


def html_table(table_id, columns, rows):
    columns = [c for c in columns if c not in CSV_ONLY]
    head = "".join("<th>%s</th>" % html.escape(HEADERS.get(c, c.replace("_", " "))) for c in columns)
    body, notes = [], []
    for row in rows:
        flags = row_flags(row, columns)
        cells = []
        for c in columns:
            value = shown(row.get(c))
            text = html.escape(value)
            words = ' class="words"' if len(value) > WORDS else ""
            if c in flags:
                cells.append('<td class="flagged%s" data-flag="%s">%s<span class="mark" title="%s">%s</span></td>' % (
                    " words" if words else "", html.escape(flags[c]), text, html.escape(flags[c]),
                    html.escape(mark_word(flags[c]))))
            else:
                cells.append("<td%s>%s</td>" % (words, text))
        body.append("<tr>%s</tr>" % "".join(cells))
        notes += ["<li>%s, %s: %s</li>" % (html.escape(str(row.get(columns[0]))), html.escape(
            HEADERS.get(c, c.replace("_", " "))), html.escape(why)) for c, why in flags.items()]
    if not rows:
        body = ['<tr><td colspan="%d">none</td></tr>' % len(columns)]
    table = '<div class="wide"><table id="%s"><thead><tr>%s</tr></thead><tbody>%s</tbody></table></div>' % (
        table_id, head, "".join(body))
    if notes:
        table += '<ul class="flags" id="%s-flags">%s</ul>' % (table_id, "".join(notes))
    return table


def png_width(data):
    """The pixel width in a PNG's header."""
    return struct.unpack(">I", data[16:20])[0] if data[:8] == b"\x89PNG\r\n\x1a\n" else None


def figure_html(alt, data, caption=""):
    width = png_width(data)
    return '<figure><img alt="%s"%s src="data:image/png;base64,%s"><figcaption>%s</figcaption></figure>' % (
        html.escape(alt), ' width="%d"' % width if width else "", base64.b64encode(data).decode("ascii"), caption)


STYLE = """body{font-family:sans-serif;margin:1.5em;max-width:1400px;color:#222}
table{border-collapse:collapse;margin:.5em 0 .5em;font-size:13px}
th,td{border:1px solid #bbb;padding:2px 6px;text-align:right}th{background:#eee}
td:first-child{text-align:left}td.words{text-align:left;min-width:16em;max-width:30em}
div.wide{overflow-x:auto;max-width:100%}p.answer{font-size:15px;line-height:1.5;border-left:4px solid #36c;
padding:.3em .8em;background:#eef3fc}.warn{background:#fde2e2;border:1px solid #c33;padding:.6em}
td.flagged{background:#fff1cc;color:#555}.mark{display:inline-block;margin-left:.4em;padding:0 .3em;
border-radius:3px;background:#c33;color:#fff;font-size:11px;font-weight:bold}
ul.flags{font-size:12px;color:#444;margin:0 0 1.5em}
.figs{display:flex;flex-wrap:wrap;gap:12px;align-items:flex-start}
figure{margin:0;max-width:100%}figure img{max-width:100%;height:auto;border:1px solid #ddd;cursor:zoom-in}
figure.full{position:fixed;top:0;left:0;right:0;bottom:0;z-index:10;overflow:auto;background:#fff;padding:8px}
figure.full img{max-width:none;cursor:zoom-out}figcaption{font-size:12px;color:#444;max-width:70em}
p.read{font-size:13px;color:#444;max-width:70em}"""
# A click on a figure opens it at its full size over the page; another click or Esc closes it.
SCRIPT = """document.addEventListener("click",function(e){
var f=e.target.closest("figure");if(f)f.classList.toggle("full");});
document.addEventListener("keydown",function(e){
if(e.key==="Escape")for(const f of document.querySelectorAll("figure.full"))f.classList.remove("full");});"""

READ = {
    "lattices": "n is the number of finished curves (ivcat's selection); strength is the peak current, "
                "strength per area that current over the cross-section L² (what the fits use), toughness the "
                "area under the curve up to loss of conduction (ivtally's), each with the standard "
                "error of its mean (± SE) and ivtally's population deviation.",
    "fits": "The Weibull modulus m of the strength per area is the maximum-likelihood one with its 95 % "
            "profile interval; the unbiased m corrects its bias at small n. The Anderson-Darling p values test "
            "the Weibull and Gumbel fits (small p: the law does not fit). A marked value is not a result: its "
            "mark says why.",
    "avalanches": "The avalanche exponent τ is that of a "
            "discrete power law from size s_min up, without each curve's final avalanche (from the peak to the "
            "loss of conduction): τ (CSN) with s_min by the Kolmogorov-Smirnov criterion, τ (fixed s_min) from "
            "the smallest s_min where τ stops moving, and τ with the finals; ± over curves is a bootstrap "
            "that resamples whole curves, ± Fisher the error at a fixed cut-off; the p of the power law's fit "
            "is indicative (avalanches of one curve are not independent). The other laws are compared with "
            "the power law by likelihood ratio (nested for the exponential cut-off, Vuong's for the "
            "lognormal). A marked value is not a result: its mark says why (rejected, at the fit's bound, "
            "degenerate, flagged by the analysis).",
    "damage": "latplot damage-ensemble over every finished network of the lattice: the share of its breaks that "
              "come before the peak current (mean and sd over networks), the fuses broken at the peak, the "
              "largest cluster of broken fuses at the peak, and the height (in layers; vertical fuses half-way) "
              "that holds most of the post-peak damage in most networks, which the final crack crosses.",
    "size_effect": "latplot size's verdict on how the mean strength per area changes with the side L: a law is "
                   "named only when it fits (p), beats the other by the stated chi-squared margin, every fit "
                   "leaving out one size names it and most bootstrap replicates over curves do; else \"not "
                   "robust\", with the reason and the replicates' verdicts. The laws with a correction to "
                   "scaling (from four sizes), the verdict without the smallest size and the joint fits over "
                   "all sizes (Weibull with m and scale as powers of L against a Gumbel with log-L scaling) "
                   "stand beside it.",
    "type_differences": "Mean strength per area of type a less that of type b at one size (a − b, and in per cent "
                        "of b) with its 95 % Welch interval; Welch's p and Holm's over the pair's sizes (a type "
                        "is called stronger only where Holm's p < 0.05, see the first lines); the two-sample "
                        "Anderson-Darling test of the whole distributions (p by permutation, Holm's too); the "
                        "ratio of the Weibull moduli with its exact 95 % interval; and the networks per type "
                        "that would resolve a difference of 1 % of b at 80 % power (two-sided 5 %), from the "
                        "measured deviations.",
    "provenance": "From the run records only: latbreak's version, the machine, hosts, ranks, threads, first start "
                  "and last end (UTC), the seeds and the options the runs had; where the plan now says "
                  "otherwise, the mark gives the plan's value.",
    "left_out": "Every IV file of a lattice folder that ivcat did not join, with its reason (unfinished, killed, "
                "stale, no run record of the plan's seeds ...).",
}


def write_html(path, plan, reports, sizes, tables, unfinished, targets=()):
    parts = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Study %s</title><style>%s</style>"
             "</head><body>" % (html.escape(plan.name), STYLE)]
    parts.append("<h1>Study %s</h1><p>Plan %s, results in %s; report written %s.</p>" % (
        html.escape(plan.name), html.escape(plan.path), html.escape(plan.results),
        time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())))
    answer = comparison_lines(sizes)
    if answer:
        parts.append('<p class="answer" id="comparisons">%s</p>' % "<br>".join(html.escape(a) for a in answer))
    if targets:
        parts.append('<p class="answer" id="targets">Targets: %s</p>' % "<br>".join(html.escape(t) for t in targets))
    if unfinished:
        parts.append('<p class="warn" id="unfinished">Unfinished study: %d of %d lattices are not finished (%s); '
                     "their numbers are of the curves finished so far.</p>" % (
                         len(unfinished), len(reports), html.escape("; ".join(
                             "%s %s, %d of %d networks" % (r.name, r.state.state, r.state.finished, r.state.wanted)
                             for r in unfinished))))
    accounts = curve_accounts(reports)
    if accounts:
        parts.append('<p class="warn" id="curves">%s</p>' % "<br>".join(html.escape(a) for a in accounts))
    problems = [(r.name, p) for r in reports for p in r.problems] + [(s.title, p) for s in sizes for p in s.problems]
    if problems:
        parts.append('<p class="warn" id="problems">%s</p>' % "<br>".join(html.escape("%s: %s" % p)
                                                                      for p in problems))
    for table_id, title, key, columns in PAGE_TABLES:
        read = READ[table_id]
        if table_id == "avalanches" and tables[key]:
            read += " " + report_columns.goodness_of_fit_words(len(tables[key])) + "."
        parts.append("<h2>%s</h2><p class=\"read\">%s</p>" % (title, html.escape(read)))
        parts.append(html_table(table_id, columns, tables[key]))
    parts.append('<h2>Figures</h2><p class="read">Each figure is shown at its own size where the window allows; '
                 "click one to open it at full size, click again (or Esc) to close.</p>")
    for study in sizes:
        if study.figure:
            marks = tables_flags(tables["size_effect"], study)
            parts.append('<h3>Size effect, weik %s, precr %d (type%s %s)</h3><div class="figs">%s</div>' % (
                study_plan.weik_text(study.key[0]), study.key[1], "s" if len(study.types()) > 1 else "",
                html.escape(", ".join(t for t, _ in study.types())),
                figure_html(study.name, study.figure, ('<span class="mark">marked fits</span> ' if marks else "")
                            + html.escape("; ".join("%s: %s" % kv for kv in marks)))))
    fits = {row["lattice"]: row for row in tables["fits"]}
    for rep in reports:
        if rep.figures:
            flags = (fits.get(rep.name) or {}).get("flags") or {}
            parts.append('<h3>%s</h3><div class="figs">%s</div>' % (html.escape(rep.name), "".join(
                figure_html("%s %s" % (rep.name, name), rep.figures[name], figure_marks(name, flags))
                for name in FIGURES if name in rep.figures)))
    parts.append("<script>%s</script></body></html>\n" % SCRIPT)
    write_file(path, "".join(parts).encode("utf-8", errors="surrogateescape"))


# Which figure draws the fits behind which columns.
FIGURE_COLUMNS = {"strength": ("weibull_m", "weibull_m_unbiased", "weibull_anderson_darling_p",
                               "gumbel_anderson_darling_p"),
                  "avalanches": ("avalanche_exponent", "avalanche_exponent_fixed", "avalanche_alternatives")}


def figure_marks(name, flags):
    """A figure's caption: the marks of the fits it draws, so a drawn fit is never read bare."""
    marks = ["%s: %s" % (HEADERS.get(c, c), flags[c]) for c in FIGURE_COLUMNS.get(name, ()) if c in flags]
    if not marks:
        return ""
    return '<span class="mark">marked fits</span> ' + html.escape("; ".join(marks))


def tables_flags(rows, study):
    """("type t column", why) of the size-effect rows of a size study."""
    return [("type %s %s" % (row["type"], HEADERS.get(c, c.replace("_", " "))), why) for row in rows
            if (row["weik"], row["precr"]) == study.key for c, why in (row.get("flags") or {}).items()]


def comparison_lines(sizes):
    """The page's first lines: one sentence per comparison of two types at one size, as
    latplot size words it (the sign in words, Holm's p over the pair's sizes); each with its
    weik and precr where the plan has more than one."""
    lines = []
    for study in sizes:
        prefix = "weik %s, precr %d: " % (study_plan.weik_text(study.key[0]), study.key[1]) if len(sizes) > 1 else ""
        lines += [prefix + c["sentence"] for c in study.comparisons() if c.get("sentence")]
    return lines


def curve_accounts(reports):
    """The page's first lines on curves: those left out of a lattice and those joined that no
    record of the plan's seeds names."""
    lines = []
    for rep in reports:
        by_reason = {}
        for name, reason in rep.left_out:
            by_reason.setdefault(reason, []).append(name)
        for reason, names in by_reason.items():
            lines.append("%s: left out %s (%s): %s" % (rep.name, run_files.plural(len(names), "curve", "curves"),
                                                       reason, ", ".join(names[:5]) + (
                                                           " and %d more" % (len(names) - 5) if len(names) > 5
                                                           else "")))
        if rep.strays:
            lines.append("%s: %s joined that no run record of the plan's seeds names, in its n: %s" % (
                rep.name, run_files.plural(len(rep.strays), "curve", "curves"), ", ".join(rep.strays)))
    return lines


def make(plan, out=sys.stdout):
    """Writes the report; 0 when the study is finished, every curve is accounted for and
    every tool ran, else 1 (also when stopped by TERM, INT or HUP)."""
    study_plan.check(plan)
    ivcat, ivtally = (os.path.join(plan.build, "ivtally", p) for p in ("ivcat", "ivtally"))
    for tool in (ivcat, ivtally):
        if not os.access(tool, os.X_OK):
            raise study_plan.PlanError("%s is not built: run scripts/build (or set BUILD_DIR)" % tool)
    out, err = Output(out), Output(sys.stderr)
    tools = Tools()
    try:
        with tools.handling():
            status = _make(plan, ivcat, ivtally, tools, out, err)
    except Stopped as s:
        err.write("scripts/study report: stopped by %s: its tools are stopped and its temporary files removed; %s\n"
                  % (s, "the report was written before the stop" if tools.written else "the report is not complete"))
        status = 1
    except ReportError as e:
        raise study_plan.PlanError(str(e)) from None
    out.flush()
    err.flush()
    return status


def _make(plan, ivcat, ivtally, tools, out, err):
    # Nothing is written through a link: not the report's folder, not a lattice's.
    folder = os.path.join(plan.results, REPORT)
    for lattice in plan.lattices:
        _refuse_link(lattice.folder)
    with tools.whole():
        os.makedirs(plan.results, exist_ok=True)  # it may be a link (to scratch space): followed once, here
        for path in [folder] + [os.path.join(folder, lattice.name) for lattice in plan.lattices]:
            own_folder(path)
        scratch = tempfile.mkdtemp(prefix="study_report_")
    try:
        return _report(plan, ivcat, ivtally, tools, out, err, folder, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _report(plan, ivcat, ivtally, tools, out, err, folder, scratch):
    env = dict(os.environ, PYTHONPATH=local.REPO, OPENBLAS_NUM_THREADS="1")
    env.setdefault("MPLCONFIGDIR", os.path.join(scratch, "matplotlib"))
    reports, jobs = [], []
    for lattice in plan.lattices:
        rep = LatticeReport(lattice, local.lattice_state(lattice), os.path.join(folder, lattice.name),
                            os.path.join(scratch, lattice.name))
        reports.append(rep)
        if os.path.isdir(lattice.folder):
            with tools.whole():
                if join_lattice(rep, ivcat, ivtally):
                    jobs += figure_jobs(rep)
    groups = {}
    for rep in reports:
        if rep.rows:
            o = rep.lattice.options
            groups.setdefault((o["weik"], o["precr"]), []).append(rep)
    sizes = [SizeSection(k, v, folder, scratch) for k, v in sorted(groups.items()) if len(v) >= 2]
    run_jobs([j for _, _, j in jobs] + [s.job for s in sizes if s.job], tools, env)
    with tools.whole():
        for rep, name, job in jobs:
            keep_outputs(rep.scratch, rep.out, name)
            problem = job.problem()
            if problem:
                rep.problems.append("latplot %s: %s" % (name, problem))
                continue
            with open(job.cmd[job.cmd.index("-o") + 1], "rb") as f:
                rep.figures[name] = f.read()
            rep.numbers[name] = _json(job.cmd[job.cmd.index("--json") + 1])
        for study in sizes:
            study.collect()
        tables = {
            "lattices": [lattice_row(r) for r in reports],
            "fits": [lattice_row(r) for r in reports if r.rows],
            "damage": [damage_row(r) for r in reports if r.rows],
            "size_effect": [row for s in sizes for row in size_rows(s)],
            "type_differences": [row for s in sizes for row in difference_rows(s)],
            "provenance": [provenance(r) for r in reports],
            "left_out": [{"lattice": r.name, "reason": why, "curve": name}
                         for r in reports for name, why in r.left_out],
        }
        for key, columns in TABLES:
            write_file(os.path.join(folder, key + ".csv"), csv_bytes(columns, tables[key]))
        unfinished = [r for r in reports if r.state.state != "finished"]
        page = os.path.join(folder, "report.html")
        # The plan's target precisions, met or not, and the networks one not met would need.
        targets = [n.text() for n in target.needs(plan)] if target.targets(plan) else []
        write_html(page, plan, reports, sizes, tables, unfinished, targets)
        tools.written = True
    summarise(out, reports, sizes, tables, unfinished, page)
    for line in targets:
        out.write("target, %s\n" % line)
    for rep in reports:
        for problem in rep.problems:
            err.write("scripts/study report: %s: %s\n" % (rep.name, problem))
    for line in curve_accounts(reports):
        err.write("scripts/study report: %s\n" % line)
    for study in sizes:
        for problem in study.problems:
            err.write("scripts/study report: %s: %s\n" % (study.title, problem))
    troubled = unfinished or any(r.problems or r.left_out or r.strays for r in reports) or any(
        s.problems for s in sizes)
    return 1 if troubled else 0


def summarise(out, reports, sizes, tables, unfinished, page):
    """A few lines on standard output: what the page holds."""
    if unfinished:
        out.write("report: %d of %d lattices not finished: %s\n" % (
            len(unfinished), len(tables["lattices"]), ", ".join(r.name for r in unfinished)))
    for row in tables["lattices"]:
        out.write("%s: n %s, strength %s +- %s, toughness %s +- %s, weibull m %s (unbiased %s)\n" % tuple(
            [row["lattice"], row["n"]] + [shown(row.get(k)) or "?" for k in (
                "strength_mean", "strength_standard_error", "toughness_mean", "toughness_standard_error",
                "weibull_m", "weibull_m_unbiased")]))
    for row in tables["fits"]:
        flags = row.get("flags") or {}

        def tau(column):  # never bare where the table marks it
            return report_columns.cell(row.get(column), mark_word(flags[column]) if column in flags else None)
        out.write("%s: avalanche tau %s from size %s, fixed %s from size %s\n" % (
            row["lattice"], tau("avalanche_exponent") or "?", shown(row.get("avalanche_exponent_s_min")) or "?",
            tau("avalanche_exponent_fixed") or "?", shown(row.get("avalanche_exponent_fixed_s_min")) or "?"))
    for row in tables["size_effect"]:
        out.write("size effect, type %s (steps %s): %s%s\n" % (
            row["type"], row["steps"], row["verdict"],
            " (%s)" % row["not_robust_because"] if row.get("not_robust_because") else ""))
    for line in comparison_lines(sizes):
        out.write(line + "\n")
    out.write("report: %s\n" % page)
