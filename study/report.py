"""scripts/study report PLAN: a study's results in one page a referee can read.

Per lattice: ivcat joins its folder into ivcat.txt, ivtally tallies it (the file
"strength"), curve_table writes curves.csv, and latplot draws its strength, avalanches,
curves and the damage of its first finished network; per type (and weik, precr) over the
plan's sizes, latplot size. The numbers come from these tools' own results (their --json
and curve_table's summaries); this module adds only the Welch comparison of types. It
writes <results>/report/: report.html (figures embedded, no network needed), the tables as
CSV (lattices, fits, size_effect, type_differences, provenance, left_out) and the figures with
their JSON. Needs numpy and scipy (run through scripts/python).
"""
import base64
import concurrent.futures
import csv
import html
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import local
import plan as study_plan

ANALYSIS = os.path.join(local.REPO, "analysis")
sys.path.insert(0, ANALYSIS)
import curve_table  # noqa: E402
import run_files  # noqa: E402
from scipy import stats  # noqa: E402

REPORT = "report"
FIGURES = ("strength", "avalanches", "curves", "damage")

LATTICE_COLUMNS = (
    "lattice", "steps", "type", "weik", "precr", "state", "networks_finished", "networks_wanted", "n",
    "strength_mean", "strength_standard_error", "strength_population_deviation",
    "toughness_mean", "toughness_standard_error", "toughness_population_deviation")
FIT_COLUMNS = (
    "lattice", "n", "weibull_m", "weibull_m_low", "weibull_m_high",
    "weibull_m_unbiased", "weibull_m_unbiased_low", "weibull_m_unbiased_high",
    "weibull_anderson_darling_p", "gumbel_anderson_darling_p",
    "avalanche_exponent", "avalanche_exponent_error", "avalanche_power_law_p")
SIZE_COLUMNS = ("type", "weik", "precr", "steps", "n", "verdict", "delta_chi2",
                "log_law_reduced_chi2", "log_law_p", "power_law_reduced_chi2", "power_law_p")
DIFFERENCE_COLUMNS = ("steps", "weik", "precr", "type_a", "type_b", "n_a", "n_b", "mean_a", "mean_b",
                      "difference", "difference_low", "difference_high", "welch_dof", "p")
PROVENANCE_COLUMNS = ("lattice", "records", "versions", "isa", "hosts", "ranks", "threads", "started",
                      "ended", "seeds", "options")
LEFT_OUT_COLUMNS = ("lattice", "reason", "curves")
# The page's shorter headers; the CSV keeps the names above.
HEADERS = {"networks_finished": "networks done", "networks_wanted": "of", "strength_standard_error": "± SE",
           "strength_population_deviation": "deviation", "toughness_standard_error": "± SE",
           "toughness_population_deviation": "deviation", "weibull_m": "Weibull m", "weibull_m_low": "95 % low",
           "weibull_m_high": "95 % high", "weibull_m_unbiased": "unbiased m", "weibull_m_unbiased_low": "95 % low",
           "weibull_m_unbiased_high": "95 % high", "weibull_anderson_darling_p": "Weibull AD p",
           "gumbel_anderson_darling_p": "Gumbel AD p", "avalanche_exponent": "avalanche τ",
           "avalanche_exponent_error": "± (bootstrap)", "avalanche_power_law_p": "power law p",
           "difference_low": "95 % low", "difference_high": "95 % high"}
TABLES = (("lattices", "Lattices", LATTICE_COLUMNS), ("fits", "Distributions", FIT_COLUMNS),
          ("size_effect", "Size effect", SIZE_COLUMNS),
          ("type_differences", "Differences between types", DIFFERENCE_COLUMNS),
          ("provenance", "Provenance", PROVENANCE_COLUMNS), ("left_out", "Curves left out", LEFT_OUT_COLUMNS))


class Job:
    """One tool run: its command, the folder it runs in, and where its output goes."""

    def __init__(self, cmd, cwd, stdout, stderr):
        self.cmd, self.cwd, self.stdout, self.stderr = cmd, cwd, stdout, stderr
        self.status = None

    def run(self, env):
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.status = subprocess.call(self.cmd, cwd=self.cwd, stdout=out, stderr=err, env=env)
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


def run_jobs(jobs, env):
    """The jobs at once, as many as there are cores."""
    if not jobs:
        return
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, local.usable_cpus())) as pool:
        list(pool.map(lambda j: j.run(env), jobs))


def python_tool(script, *args):
    return [sys.executable, os.path.join(ANALYSIS, script)] + list(args)


def _json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _get(obj, *keys):
    for k in keys:
        if not isinstance(obj, dict) or obj.get(k) is None:
            return None
        obj = obj[k]
    return obj


class LatticeReport:
    """What the report holds about one lattice."""

    def __init__(self, lattice, state, folder_out):
        self.lattice = lattice
        self.state = state
        self.out = folder_out           # its figures and their JSON
        self.summaries = {}
        self.rows = []
        self.left_out = {}
        self.problems = []              # tools that failed, in words
        self.figures = {}               # name -> PNG path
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


def join_lattice(rep, ivcat, ivtally):
    """ivcat and ivtally in the lattice's folder; the curves as curve_table reads them."""
    folder = rep.lattice.folder
    # The report owns the lattice's catalogue: it is joined anew each time.
    # Only the plan's own seeds: a curve copied in under another seed's name is left out.
    seeds = ",".join(str(run_files.combined_seed(s, r)) for s in rep.lattice.seeds
                     for r in range(rep.lattice.run["ranks"]))
    cat = subprocess.run([ivcat, "--force"] + (["--seeds", seeds] if seeds else []) + ["-o", "ivcat.txt", "."],
                         cwd=folder, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    with open(os.path.join(folder, "ivcat.log"), "wb") as f:
        f.write(cat.stderr)
    if cat.returncode != 0:
        said = cat.stderr.decode(errors="replace").strip().splitlines()
        rep.problems.append(said[-1] if said else "ivcat: exit status %d" % cat.returncode)
        return False
    try:
        rep.left_out = run_files.Selection([folder]).counts()
    except run_files.SelectionError as e:
        rep.problems.append(str(e))
    devnull = open(os.devnull, "w")
    try:
        rep.rows = curve_table.read_sources([folder], curve_table.Reading(), err=devnull)
    except (OSError, ValueError) as e:
        rep.problems.append("curve_table: %s" % e)
        return False
    finally:
        devnull.close()
    curve_table.write_csv(os.path.join(folder, "curves.csv"), rep.rows)
    rep.summaries = dict(curve_table.summaries(rep.rows))
    if not rep.rows:
        return False
    tally = subprocess.run([ivtally], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    with open(os.path.join(folder, "ivtally.log"), "wb") as f:
        f.write(tally.stdout)
    if tally.returncode != 0:
        rep.problems.append("ivtally: exit status %d" % tally.returncode)
    return True


def figure_jobs(rep):
    folder, out = rep.lattice.folder, rep.out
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
    made = []
    for name, cmd in jobs.items():
        png, js = os.path.join(out, name + ".png"), os.path.join(out, name + ".json")
        for stale in (png, js):
            if os.path.exists(stale):
                os.remove(stale)
        made.append((rep, name, Job(cmd + ["-o", png, "--json", js], out, os.path.join(out, name + ".txt"),
                                    os.path.join(out, name + ".log"))))
    return made


class SizeStudy:
    """The lattices of one type, weik and precr over the plan's sizes."""

    def __init__(self, key, reports, out):
        self.key = key                  # (type, weik, precr)
        self.reports = sorted(reports, key=lambda r: r.lattice.options["steps"])
        self.name = "size_type%s_weik%s_precr%d" % (key[0], study_plan.weik_text(key[1]), key[2])
        self.png = os.path.join(out, self.name + ".png")
        self.json = os.path.join(out, self.name + ".json")
        self.txt = os.path.join(out, self.name + ".txt")
        self.job = Job(python_tool("latplot.py", "size", *[r.lattice.folder for r in self.reports])
                       + ["-o", self.png, "--json", self.json], out, self.txt, os.path.join(out, self.name + ".log"))
        self.numbers = None


def provenance(rep):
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

    def distinct(key):
        return " ".join(sorted({str(r.data.get(key)) for r in records if r.data.get(key) is not None}))

    starts = [s for r in records for s in (r.data.get("starts") or [r.data.get("started")]) if isinstance(s, str)]
    ends = [r.data.get("ended") for r in records if isinstance(r.data.get("ended"), str)]
    return {"lattice": rep.name, "records": len(records), "versions": distinct("version"), "isa": distinct("isa"),
            "hosts": distinct("host"), "ranks": distinct("ranks"), "threads": distinct("threads"),
            "started": min(starts) if starts else "", "ended": max(ends) if ends else "",
            "seeds": " ".join(str(s) for s in rep.lattice.seeds),
            "options": " ".join(rep.lattice.latbreak_options())}


def lattice_row(rep):
    o = rep.lattice.options
    row = {"lattice": rep.name, "steps": o["steps"], "type": o["type"], "weik": o["weik"], "precr": o["precr"],
           "state": rep.state.state, "networks_finished": rep.state.finished, "networks_wanted": rep.state.wanted,
           "n": len(rep.rows)}
    for what, key in (("strength", "strength"), ("toughness", "toughness")):
        s = rep.summaries.get(what)
        if s is not None and s.n:
            row[key + "_mean"] = s.mean
            row[key + "_standard_error"] = s.standard_error
            row[key + "_population_deviation"] = s.population_deviation
    st, av = rep.numbers.get("strength"), rep.numbers.get("avalanches")
    for col, path in (("weibull_m", ("weibull", "m")), ("weibull_m_unbiased", ("weibull", "m_unbiased"))):
        row[col] = _get(st, *path, "value")
        row[col + "_low"] = _get(st, *path, "low")
        row[col + "_high"] = _get(st, *path, "high")
    row["weibull_anderson_darling_p"] = _get(st, "weibull", "p")
    row["gumbel_anderson_darling_p"] = _get(st, "gumbel", "p")
    row["avalanche_exponent"] = _get(av, "exponent", "value")
    row["avalanche_exponent_error"] = _get(av, "exponent", "bootstrap_error")
    row["avalanche_power_law_p"] = _get(av, "goodness_of_fit", "p")
    return row


def _fit(numbers, name):
    for f in _get(numbers, "fits") or []:
        if f.get("name") == name:
            return f
    return {}


def size_row(study):
    t, w, p = study.key
    n = study.numbers or {}
    verdict = n.get("verdict")
    if verdict is None:
        # latplot's own words for why it fitted nothing.
        try:
            with open(study.txt) as f:
                said = [line.strip() for line in f if line.startswith("no fits")]
        except OSError:
            said = []
        verdict = said[0] if said else (study.job.problem() or "no verdict")
    log, power = _fit(n, "log law"), _fit(n, "power law")
    return {"type": t, "weik": w, "precr": p,
            "steps": " ".join(str(r.lattice.options["steps"]) for r in study.reports),
            "n": n.get("n"), "verdict": verdict, "delta_chi2": n.get("delta_chi2"),
            "log_law_reduced_chi2": log.get("reduced_chi2"), "log_law_p": log.get("p"),
            "power_law_reduced_chi2": power.get("reduced_chi2"), "power_law_p": power.get("p")}


def welch(a, b):
    """(difference of means, 95 % interval low, high, Welch's degrees of freedom, p)."""
    na, nb = len(a), len(b)
    ma, mb = sum(a) / na, sum(b) / nb
    va = sum((x - ma) ** 2 for x in a) / (na - 1)
    vb = sum((x - mb) ** 2 for x in b) / (nb - 1)
    se2 = va / na + vb / nb
    d = ma - mb
    if se2 == 0:
        return d, d, d, math.nan, 0.0 if d else 1.0
    dof = se2 ** 2 / ((va / na) ** 2 / (na - 1) + (vb / nb) ** 2 / (nb - 1))
    half = stats.t.ppf(0.975, dof) * math.sqrt(se2)
    p = 2 * stats.t.sf(abs(d) / math.sqrt(se2), dof)
    return d, d - half, d + half, dof, float(p)


def difference_rows(reports):
    groups = {}
    for rep in reports:
        o = rep.lattice.options
        groups.setdefault((o["steps"], o["weik"], o["precr"]), []).append(rep)
    rows = []
    for (steps, weik, precr), reps in sorted(groups.items()):
        reps = sorted(reps, key=lambda r: study_plan.TYPES.index(r.lattice.options["type"]))
        for i, a in enumerate(reps):
            for b in reps[i + 1:]:
                sa, sb = [r.strength for r in a.rows], [r.strength for r in b.rows]
                if len(sa) < 2 or len(sb) < 2:
                    continue
                d, low, high, dof, p = welch(sa, sb)
                rows.append({"steps": steps, "weik": weik, "precr": precr, "type_a": a.lattice.options["type"],
                             "type_b": b.lattice.options["type"], "n_a": len(sa), "n_b": len(sb),
                             "mean_a": sum(sa) / len(sa), "mean_b": sum(sb) / len(sb), "difference": d,
                             "difference_low": low, "difference_high": high, "welch_dof": dof, "p": p})
    return rows


def cell(value):
    """A CSV cell: numbers in full (repr), none as empty."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return ""
    return repr(value) if isinstance(value, float) else str(value)


def shown(value):
    """The same cell on the page: four significant digits."""
    text = cell(value)
    if isinstance(value, float) and text:
        return "%.4g" % value
    return text


def write_csv(path, columns, rows):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(columns)
        for row in rows:
            out.writerow([cell(row.get(c)) for c in columns])


def html_table(table_id, columns, rows):
    head = "".join("<th>%s</th>" % html.escape(HEADERS.get(c, c.replace("_", " "))) for c in columns)
    body = "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(shown(row.get(c))) for c in columns)
                   for row in rows)
    if not rows:
        body = '<tr><td colspan="%d">none</td></tr>' % len(columns)
    return '<table id="%s"><thead><tr>%s</tr></thead><tbody>%s</tbody></table>' % (table_id, head, body)


def data_uri(png):
    with open(png, "rb") as f:
        return "data:image/png;base64," + base64.b64encode(f.read()).decode("ascii")


STYLE = """body{font-family:sans-serif;margin:1.5em;max-width:1400px;color:#222}
table{border-collapse:collapse;margin:.5em 0 1.5em;font-size:13px}
th,td{border:1px solid #bbb;padding:2px 6px;text-align:right}th{background:#eee}
td:first-child{text-align:left}.warn{background:#fde2e2;border:1px solid #c33;padding:.6em}
.figs{display:grid;grid-template-columns:1fr 1fr;gap:8px;align-items:start}
.figs img{width:100%;border:1px solid #ddd}.figs.one{grid-template-columns:1fr}p.read{font-size:13px;color:#444;max-width:70em}"""

READ = {
    "lattices": "n is the number of finished curves (ivcat's selection); strength is the peak current, "
                "toughness the area under the curve up to loss of conduction (ivtally's), each with the standard "
                "error of its mean (± SE) and ivtally's population deviation.",
    "fits": "The Weibull modulus m of the strength per area is the maximum-likelihood one with its 95 % "
            "profile interval; the unbiased m corrects its bias at small n. The Anderson-Darling p values test "
            "the Weibull and Gumbel fits (small p: the law does not fit). The avalanche exponent τ is that of a "
            "discrete power law above s_min, its p the goodness of fit (small p: the power law is rejected).",
    "size_effect": "latplot size's verdict on how the mean strength per area changes with the side L: a law is "
            "preferred only when it fits (p) and beats the other by the stated chi-squared margin.",
    "type_differences": "Mean strength of type a less that of type b at one size, with its 95 % interval (Welch's "
                   "t, unequal variances) and the p of no difference; an interval that excludes 0 says which "
                   "type is stronger.",
    "provenance": "From the run records: latbreak's version, the machine, hosts, ranks, threads, first start "
                  "and last end (UTC), the seeds and the options every run was given.",
    "left_out": "Curves ivcat left out of each lattice, by reason (unfinished, killed, stale ...).",
}


def write_html(path, plan, reports, sizes, tables, unfinished):
    parts = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Study %s</title><style>%s</style>"
             "</head><body>" % (html.escape(plan.name), STYLE)]
    parts.append("<h1>Study %s</h1><p>Plan %s, results in %s; report written %s.</p>" % (
        html.escape(plan.name), html.escape(plan.path), html.escape(plan.results),
        time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())))
    if unfinished:
        parts.append('<p class="warn" id="unfinished">Unfinished study: %d of %d lattices are not finished (%s); '
                     "their numbers are of the curves finished so far.</p>" % (
                         len(unfinished), len(reports), html.escape("; ".join(
                             "%s %s, %d of %d networks" % (r.name, r.state.state, r.state.finished, r.state.wanted)
                             for r in unfinished))))
    problems = [(r.name, p) for r in reports for p in r.problems]
    if problems:
        parts.append('<p class="warn">%s</p>' % "<br>".join(html.escape("%s: %s" % p) for p in problems))
    for key, title, columns in TABLES:
        parts.append("<h2>%s</h2><p class=\"read\">%s</p>" % (title, html.escape(READ[key])))
        parts.append(html_table(key, columns, tables[key]))
    parts.append("<h2>Figures</h2>")
    for study in sizes:
        if os.path.exists(study.png):
            parts.append('<h3>Size effect, type %s, weik %s, precr %d</h3><div class="figs one"><img alt="%s" src="%s">'
                         "</div>" % (study.key[0], study_plan.weik_text(study.key[1]), study.key[2],
                                     html.escape(study.name), data_uri(study.png)))
    for rep in reports:
        if rep.figures:
            parts.append('<h3>%s</h3><div class="figs">%s</div>' % (html.escape(rep.name), "".join(
                '<img alt="%s %s" src="%s">' % (html.escape(rep.name), name, data_uri(rep.figures[name]))
                for name in FIGURES if name in rep.figures)))
    parts.append("</body></html>\n")
    with open(path, "w") as f:
        f.write("".join(parts))


def make(plan, out=sys.stdout):
    """Writes the report; 0 when the study is finished and every tool ran, else 1."""
    study_plan.check(plan)
    ivcat, ivtally = (os.path.join(plan.build, "ivtally", p) for p in ("ivcat", "ivtally"))
    for tool in (ivcat, ivtally):
        if not os.access(tool, os.X_OK):
            raise study_plan.PlanError("%s is not built: run scripts/build (or set BUILD_DIR)" % tool)
    folder = os.path.join(plan.results, REPORT)
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ, PYTHONPATH=ANALYSIS, OPENBLAS_NUM_THREADS="1")
    scratch = None
    if "MPLCONFIGDIR" not in env:
        scratch = tempfile.mkdtemp(prefix="study_report_")
        env["MPLCONFIGDIR"] = scratch
    try:
        reports, jobs = [], []
        for lattice in plan.lattices:
            rep = LatticeReport(lattice, local.lattice_state(lattice), os.path.join(folder, lattice.name))
            reports.append(rep)
            if os.path.isdir(lattice.folder) and join_lattice(rep, ivcat, ivtally):
                jobs += figure_jobs(rep)
        groups = {}
        for rep in reports:
            if rep.rows:
                o = rep.lattice.options
                groups.setdefault((o["type"], o["weik"], o["precr"]), []).append(rep)
        sizes = [SizeStudy(k, v, folder) for k, v in sorted(groups.items()) if len(v) >= 2]
        run_jobs([j for _, _, j in jobs] + [s.job for s in sizes], env)
    finally:
        if scratch:
            subprocess.run(["rm", "-rf", scratch])
    for rep, name, job in jobs:
        problem = job.problem()
        if problem:
            rep.problems.append("latplot %s: %s" % (name, problem))
            continue
        rep.figures[name] = job.cmd[job.cmd.index("-o") + 1]
        rep.numbers[name] = _json(job.cmd[job.cmd.index("--json") + 1])
    for study in sizes:
        study.numbers = _json(study.json)
        if study.job.problem():
            study.reports[0].problems.append("latplot size: %s" % study.job.problem())
    tables = {
        "lattices": [lattice_row(r) for r in reports],
        "fits": [lattice_row(r) for r in reports if r.rows],
        "size_effect": [size_row(s) for s in sizes],
        "type_differences": difference_rows(reports),
        "provenance": [provenance(r) for r in reports],
        "left_out": [{"lattice": r.name, "reason": k, "curves": v} for r in reports for k, v in r.left_out.items()],
    }
    for key, _, columns in TABLES:
        write_csv(os.path.join(folder, key + ".csv"), columns, tables[key])
    unfinished = [r for r in reports if r.state.state != "finished"]
    page = os.path.join(folder, "report.html")
    write_html(page, plan, reports, sizes, tables, unfinished)
    summarise(out, plan, tables, unfinished, page)
    for rep in reports:
        for problem in rep.problems:
            print("scripts/study report: %s: %s" % (rep.name, problem), file=sys.stderr)
    return 1 if unfinished or any(r.problems for r in reports) else 0


def summarise(out, plan, tables, unfinished, page):
    """A few lines on standard output: what the page holds."""
    if unfinished:
        out.write("report: %d of %d lattices not finished: %s\n" % (
            len(unfinished), len(tables["lattices"]), ", ".join(r.name for r in unfinished)))
    for row in tables["lattices"]:
        out.write("%s: n %s, strength %s +- %s, toughness %s +- %s, weibull m %s (unbiased %s)\n" % tuple(
            [row["lattice"], row["n"]] + [shown(row.get(k)) or "?" for k in (
                "strength_mean", "strength_standard_error", "toughness_mean", "toughness_standard_error",
                "weibull_m", "weibull_m_unbiased")]))
    for row in tables["size_effect"]:
        out.write("size effect, type %s (steps %s): %s\n" % (row["type"], row["steps"], row["verdict"]))
    for row in tables["type_differences"]:
        out.write("steps %s: type %s less type %s: %s [%s, %s] (Welch 95 %%)\n" % (
            row["steps"], row["type_a"], row["type_b"], shown(row["difference"]),
            shown(row["difference_low"]), shown(row["difference_high"])))
    out.write("report: %s\n" % page)
