"""A study plan: the TOML file naming the lattices of a study, how each is run, and where
its results go; the folder of each lattice, and the seeds it keeps for good.

Seeds are handed out once, at the first run that sees a lattice, and stored in the lattice
folder's marker (study_lattice.json) with the plan's name: a lattice added later takes the
next unused seeds and changes no seed already given; a lattice with a target precision
(study/target.py) is given more seeds the same way, appended to its list. Every key and value is checked in
read(), the plan against the disk in check(), both before any folder is made or any run
starts; each problem is one line of the PlanError. Standard library only.
"""
import itertools
import json
import math
import os
import re

from analysis import run_files

from study import lock as study_lock
from study import safe_files

try:
    import tomllib
except ModuleNotFoundError:  # Python before 3.11: Debian's python3-tomli
    import tomli as tomllib

STUDY_MARKER = "study.json"
LATTICE_MARKER = "study_lattice.json"
LOG = "study_run.log"  # latbreak's output in a lattice folder, appended by run
REPORT = "report"
# What the study itself keeps in its results folder beside the lattice folders.
OWN_NAMES = (STUDY_MARKER, study_lock.NAME, REPORT, run_files.SUPERSEDED)
LATTICE_KEYS = ("steps", "type", "weik", "precr")
TYPES = ("h", "s", "n", "r")
# Keys a listed lattice may set for itself; the product form takes them from the plan.
RUN_KEYS = ("networks", "ranks", "threads", "seeds", "niter")
DEFAULTS = {"networks": 1, "ranks": 1, "threads": 1, "seeds": 1, "niter": 100000000,
            "seed": 1, "requeue": 5}
# time and mem_per_cpu left out are sized from the lattice (study/slurm.py); "" for
# mem_per_cpu writes no line (the site's default).
SLURM_DEFAULTS = {"time": None, "signal_seconds": 120, "mem_per_cpu": None, "options": []}
# A target precision (per cent) and the most seeds a target may give a lattice: the plan's
# apply to every lattice, a listed lattice's own override them.
TARGET_KEYS = ("relative_se_percent", "max_seeds")
COMPARE_KEYS = ("steps", "types", "weik", "precr", "half_width_percent")
# Without max_seeds a target may give a lattice this many times its `seeds`.
MAX_SEEDS_FACTOR = 10

# Ranges. A rank's seed is seed*1000 + rank (latbreak's rule), so more than 1000 ranks
# would repeat the next seed's streams; latbreak counts networks in an int and niter in
# an unsigned; the seeds of a lattice are listed in every status, so their number stays
# small enough to list.
RANKS_PER_SEED = run_files.RANKS_PER_SEED
SEED_LIMIT = 2 ** 64 - 1
LIMITS = {"networks": 2 ** 31 - 1, "ranks": RANKS_PER_SEED, "threads": 1024, "seeds": 10000,
          "niter": 2 ** 32 - 1, "seed": SEED_LIMIT // RANKS_PER_SEED, "requeue": 1000,
          "precr": 2 ** 32 - 1, "signal_seconds": 65535, "max_seeds": 10000}
MOST_LATTICES = 1000


class PlanError(Exception):
    """A plan that cannot run as written: one line per problem, each naming the file or key."""

    def __init__(self, lines):
        self.lines = [lines] if isinstance(lines, str) else list(lines)
        super().__init__("\n".join(self.lines))


def weik_text(weik):
    """4.0 -> "4", 1.5 -> "1.5": the shortest text that reads back as the same number."""
    text = repr(float(weik))
    return text[:-2] if text.endswith(".0") else text


def control_character(text):
    """The first control character in text (shown as repr), or None."""
    for c in text:
        if ord(c) < 32 or 127 <= ord(c) < 160:
            return repr(c)
    return None


class _Problems(list):
    def text(self, where, key, value, empty=False):
        """value when it is a text without control characters, else None (noted)."""
        if not isinstance(value, str) or (not value and not empty):
            self.append("%s: %s must be a text, not %r" % (where, key, value))
            return None
        bad = control_character(value)
        if bad:
            self.append("%s: %s holds the control character %s" % (where, key, bad))
            return None
        return value

    def percent(self, where, key, value):
        """value when it is a number of per cent above 0 and at most 100, else None (noted)."""
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not (
                math.isfinite(value) and 0 < value <= 100):
            self.append("%s: %s must be a number of per cent above 0 and at most 100, not %r" % (where, key, value))
            return None
        return float(value)

    def whole(self, where, key, value, low):
        high = LIMITS[key]
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            self.append("%s: %s must be a whole number from %d to %d, not %r" % (where, key, low, high, value))
            return None
        return value

    def known(self, where, table, keys):
        unknown = sorted(set(table) - set(keys))
        if unknown:
            self.append("%s: unknown key%s %s (known: %s)" % (
                where, "s" if len(unknown) > 1 else "", ", ".join(unknown), ", ".join(keys)))


class Lattice:
    """One lattice of a plan: its options, how it runs, and its folder."""

    def __init__(self, options, run, folder, slurm=None, relative_se=None, max_seeds=None):
        self.options = options      # {"steps", "type", "weik", "precr"}
        self.run = run              # {"networks", "ranks", "threads", "seeds", "niter"}
        self.folder = folder        # absolute path
        self.seeds = []             # latbreak seeds, filled by check()
        self.slurm = slurm or dict(SLURM_DEFAULTS)  # the plan's [slurm] with the lattice's own over it
        self.relative_se = relative_se  # target: standard error of the mean strength, per cent of the mean
        self.max_seeds = max_seeds  # the most seeds a target may give it; None without a target

    @property
    def name(self):
        return os.path.basename(self.folder)

    def latbreak_options(self):
        """The options every run of this lattice is given (the seed and resume apart)."""
        o, r = self.options, self.run
        return ["steps=%d" % o["steps"], "type=%s" % o["type"], "weik=%s" % weik_text(o["weik"]),
                "precr=%d" % o["precr"], "niter=%d" % r["niter"], "networks=%d" % r["networks"],
                "threads=%d" % r["threads"]]

    def same_lattice(self, options):
        """Whether recorded options (a marker's or a run record's) describe this lattice."""
        try:
            return (int(options["steps"]) == self.options["steps"]
                    and str(options["type"]) == self.options["type"]
                    and float(options["weik"]) == self.options["weik"]
                    and int(options["precr"]) == self.options["precr"])
        except (KeyError, TypeError, ValueError):
            return False


class Compare:
    """Two lattices of one size, weik and precr that differ in type, with a target: the
    half-width of the 95 % Welch interval of a's mean strength less b's, per cent of b's."""

    def __init__(self, a, b, half_width):
        self.a, self.b = a, b
        self.half_width = half_width

    @property
    def name(self):
        o = self.a.options
        return "%s against %s at steps %d" % (o["type"], self.b.options["type"], o["steps"])


class Plan:
    """A plan read from its file; lattices in the plan's order."""

    def __init__(self, path, name, results, settings, slurm, latbreak, lattices, build=None, prologue="",
                 compares=()):
        self.path = path
        self.build = build          # the build folder: ivcat and ivtally are there
        self.name = name
        self.results = results      # absolute, links resolved once
        self.settings = settings    # seed, requeue
        self.slurm = slurm
        self.latbreak = latbreak
        self.lattices = lattices
        self.prologue = prologue    # the site's set-up lines for the batch scripts, as written
        self.compares = list(compares)  # Compare, in the plan's order


def default_folder_name(options):
    return "steps%d_type%s_weik%s_precr%d" % (
        options["steps"], options["type"], weik_text(options["weik"]), options["precr"])


def _lattice_options(problems, where, raw):
    """The lattice's options, or None when one is wrong (noted)."""
    before = len(problems)
    steps = raw.get("steps")
    if isinstance(steps, bool) or not isinstance(steps, int) or not 2 <= steps <= 8:
        problems.append("%s: steps must be 2 to 8, not %r" % (where, steps))
    kind = raw.get("type", "s")
    if kind not in TYPES:
        problems.append("%s: type must be one of %s, not %r" % (where, ", ".join(TYPES), kind))
    weik = raw.get("weik", 4.0)
    if isinstance(weik, bool) or not isinstance(weik, (int, float)) or not (
            0 < weik and math.isfinite(float(weik))):
        problems.append("%s: weik must be a finite positive number, not %r" % (where, weik))
    precr = problems.whole(where, "precr", raw.get("precr", 0), 0)
    if len(problems) > before:
        return None
    return {"steps": steps, "type": kind, "weik": float(weik), "precr": precr}


def _run_settings(problems, where, raw, base):
    run = {}
    for key in RUN_KEYS:
        run[key] = problems.whole(where, key, raw.get(key, base[key]), 1)
    return None if None in run.values() else run


def _folder_name(problems, where, folder):
    if folder is None:
        return None
    if problems.text(where, "folder", folder) is None:
        return None
    if os.sep in folder or folder in (".", "..") or folder.startswith("."):
        problems.append("%s: folder must be a plain folder name, not %r" % (where, folder))
    elif folder in OWN_NAMES or folder.startswith("slurm-"):
        problems.append("%s: folder %r is a name the study uses itself" % (where, folder))
    else:
        return folder
    return None


def _target(problems, where, raw, base):
    """The target keys of raw over base's (None where neither gives one)."""
    target = dict(base)
    if "relative_se_percent" in raw:
        target["relative_se_percent"] = problems.percent(where, "relative_se_percent", raw["relative_se_percent"])
    if "max_seeds" in raw:
        target["max_seeds"] = problems.whole(where, "max_seeds", raw["max_seeds"], 1)
        target["max_seeds_from"] = where
    return target


def _compares(problems, path, raw, lattices):
    """The plan's [[compare]] tables, each naming its lattices by steps (a number, or a
    list: one comparison per size), two types, weik and precr (defaults as a lattice's)."""
    if raw is None:
        return []
    if not isinstance(raw, list) or not all(isinstance(t, dict) for t in raw):
        problems.append("%s: compare must be [[compare]] tables, not %r" % (path, raw))
        return []
    by_key = {tuple(lat.options[k] for k in LATTICE_KEYS): lat for lat in lattices}
    out, seen = [], {}
    for i, table in enumerate(raw, 1):
        where = "%s: compare %d" % (path, i)
        problems.known(where, table, COMPARE_KEYS)
        types = table.get("types")
        if not (isinstance(types, list) and len(types) == 2 and all(isinstance(t, str) and t in TYPES for t in types)
                and types[0] != types[1]):
            problems.append('%s: types must be two different types of %s, such as ["h", "s"], not %r'
                            % (where, ", ".join(TYPES), types))
            types = None
        half = problems.percent(where, "half_width_percent", table.get("half_width_percent"))
        steps = table.get("steps")
        sizes = steps if isinstance(steps, list) else [steps]
        if not sizes:
            problems.append("%s: steps must name at least one size" % where)
        for size in sizes:
            options = _lattice_options(problems, where, {"steps": size, "type": types[0] if types else "s",
                                                         "weik": table.get("weik", 4.0), "precr": table.get("precr", 0)})
            if options is None or types is None:
                continue
            pair = []
            for kind in types:
                key = (options["steps"], kind, options["weik"], options["precr"])
                if key in by_key:
                    pair.append(by_key[key])
                else:
                    problems.append("%s: the plan has no lattice %s to compare" % (
                        where, default_folder_name(dict(options, type=kind))))
            if len(pair) < 2:
                continue
            key = frozenset(id(lat) for lat in pair)
            if key in seen:
                problems.append("%s: compares %s and %s, as %s does" % (where, pair[0].name, pair[1].name, seen[key]))
                continue
            seen[key] = where
            if half is not None:
                out.append(Compare(pair[0], pair[1], half))
    return out


def _caps(problems, path, lattices, targets, compares):
    """Each lattice's max_seeds: its own or the plan's, by default MAX_SEEDS_FACTOR times
    its seeds; a cap where no target is refused (a misspelt target would go unnoticed)."""
    compared = {id(lat) for c in compares for lat in (c.a, c.b)}
    unused = set()
    for lattice, target in zip(lattices, targets):
        cap = target["max_seeds"]
        if lattice.relative_se is None and id(lattice) not in compared:
            if cap is not None:
                unused.add(target["max_seeds_from"])
            continue
        seeds = lattice.run["seeds"]
        if cap is None:
            cap = min(LIMITS["max_seeds"], MAX_SEEDS_FACTOR * seeds)
        elif cap < seeds:
            problems.append("%s: max_seeds %d is below seeds %d, the seeds it starts with"
                            % (target["max_seeds_from"], cap, seeds))
        lattice.max_seeds = cap
    if path in unused and not any(lat.max_seeds for lat in lattices):
        problems.append("%s: max_seeds caps a target, and the plan sets none (relative_se_percent, or [[compare]] "
                        "with half_width_percent)" % path)
    for where in sorted(unused - {path}):
        problems.append("%s: max_seeds caps a target, and this lattice has none (relative_se_percent, or a "
                        "[[compare]] naming it)" % where)


def _expand(problems, path, data, base, slurm, target):
    """(where, options, run, folder or None, slurm, target) for each lattice whose keys
    hold, in the plan's order."""
    lattices = data.get("lattices")
    out = []
    if isinstance(lattices, dict):
        problems.known("%s: [lattices]" % path, lattices, LATTICE_KEYS)
        lists = []
        for key in LATTICE_KEYS:
            value = lattices.get(key, [])
            values = value if isinstance(value, list) else [value]
            if key == "steps" and not values:
                problems.append("%s: [lattices] needs steps" % path)
            lists.append(values or [None])
        count = math.prod(len(v) for v in lists)
        if count > MOST_LATTICES:
            problems.append("%s: [lattices] makes %d lattices, more than %d" % (path, count, MOST_LATTICES))
            return out
        run = _run_settings(problems, path, {}, base)
        for combo in itertools.product(*lists):
            raw = {k: v for k, v in zip(LATTICE_KEYS, combo) if v is not None}
            where = "%s: lattice %s" % (path, raw)
            options = _lattice_options(problems, where, raw)
            if options and run:
                out.append((where, options, run, None, slurm, target))
    elif isinstance(lattices, list) and lattices:
        if len(lattices) > MOST_LATTICES:
            problems.append("%s: %d lattices, more than %d" % (path, len(lattices), MOST_LATTICES))
            return out
        for i, raw in enumerate(lattices, 1):
            where = "%s: lattice %d" % (path, i)
            if not isinstance(raw, dict):
                problems.append("%s is not a table" % where)
                continue
            problems.known(where, raw, LATTICE_KEYS + RUN_KEYS + TARGET_KEYS + ("folder", "slurm"))
            options = _lattice_options(problems, where, raw)
            run = _run_settings(problems, where, raw, base)
            folder = _folder_name(problems, where, raw.get("folder"))
            own = _slurm(problems, "%s: [lattices.slurm]" % where, raw.get("slurm", {}), slurm)
            if options and run and (folder is not None or raw.get("folder") is None):
                out.append((where, options, run, folder, own, _target(problems, where, raw, target)))
    else:
        problems.append("%s: no lattices: give [lattices] (lists, expanded as a product) "
                        "or [[lattices]] entries" % path)
    return out


def _slurm(problems, where, raw, base):
    """The Slurm keys of raw (the plan's [slurm], or a lattice's) over base's."""
    slurm = dict(base)
    if not isinstance(raw, dict):
        problems.append("%s: slurm must be a table, not %r" % (where, raw))
        return slurm
    problems.known(where, raw, tuple(SLURM_DEFAULTS))
    given = {k: v for k, v in raw.items() if k in SLURM_DEFAULTS}
    slurm.update(given)
    if "time" in given:
        time = problems.text(where, "time", given["time"])
        if time is not None and not re.fullmatch(r"[0-9]+([:-][0-9]+){0,3}|UNLIMITED|unlimited|infinite", time):
            problems.append("%s: time must be a Slurm time limit such as 24:00:00 or 2-00:00:00, not %r"
                            % (where, time))
    if "mem_per_cpu" in given:
        mem = given["mem_per_cpu"]
        if isinstance(mem, int) and not isinstance(mem, bool) and mem > 0:
            mem = slurm["mem_per_cpu"] = str(mem)
        mem = problems.text(where, "mem_per_cpu", mem, empty=True)
        if mem is not None and not re.fullmatch(r"([0-9]+[KMGTkmgt]?)?", mem):
            problems.append("%s: mem_per_cpu must be a Slurm size such as 2G or 500M, not %r" % (where, mem))
    if "signal_seconds" in given:
        problems.whole(where, "signal_seconds", given["signal_seconds"], 1)
    options = given.get("options", [])
    if not isinstance(options, list):
        problems.append('%s: options must be a list of flags, one per #SBATCH line (options = ["--partition=long"]), '
                        "not %r" % (where, options))
    else:
        for option in options:
            if problems.text(where, "options", option) is not None and not option.startswith("-"):
                problems.append("%s: options: %r is not a flag (it must start with -)" % (where, option))
    return slurm


def _prologue(problems, path, raw):
    """The site's set-up lines: a text or a list of lines; tabs allowed, no other control character."""
    if raw is None:
        return ""
    lines = raw.split("\n") if isinstance(raw, str) else raw
    if not isinstance(lines, list) or not all(isinstance(line, str) for line in lines):
        problems.append("%s: prologue must be a text or a list of lines, not %r" % (path, raw))
        return ""
    for line in lines:
        bad = control_character(line.replace("\t", " "))
        if bad:
            problems.append("%s: prologue holds the control character %s" % (path, bad))
            return ""
    return "\n".join(lines).strip("\n")


def read(path, build_dir=None):
    """The plan in `path`, checked for its own consistency (not yet against the disk);
    PlanError with every problem found."""
    path = os.path.abspath(path)
    try:
        raw = run_files.read_bytes(path)
    except OSError as e:
        raise PlanError("%s: cannot be read: %s" % (path, e.strerror or e))
    try:
        data = tomllib.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise PlanError("%s: not valid TOML: not UTF-8" % path)
    except tomllib.TOMLDecodeError as e:
        raise PlanError("%s: not valid TOML: %s" % (path, e))
    problems = _Problems()
    problems.known(path, data, tuple(DEFAULTS) + TARGET_KEYS + (
        "name", "results", "lattices", "slurm", "latbreak", "prologue", "compare"))
    here = os.path.dirname(path)
    name = problems.text(path, "name", data.get("name", os.path.splitext(os.path.basename(path))[0]))
    results = data.get("results")
    if not isinstance(results, str) or not results:
        problems.append("%s: results must name the folder the lattices go in" % path)
        results = None
    elif problems.text(path, "results", results) is not None:
        # A link at the results folder (or above) is followed here, once.
        results = os.path.realpath(os.path.join(here, results))
    base = {k: data.get(k, v) for k, v in DEFAULTS.items()}
    settings = {"seed": problems.whole(path, "seed", base["seed"], 0),
                "requeue": problems.whole(path, "requeue", base["requeue"], 0)}
    slurm = _slurm(problems, "%s: [slurm]" % path, data.get("slurm", {}), SLURM_DEFAULTS)
    target = _target(problems, path, data, {"relative_se_percent": None, "max_seeds": None, "max_seeds_from": path})
    prologue = _prologue(problems, path, data.get("prologue"))
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = build_dir or os.environ.get("BUILD_DIR") or os.path.join(repo, "build")
    latbreak = data.get("latbreak")
    if latbreak is not None and problems.text(path, "latbreak", latbreak) is None:
        latbreak = None
    latbreak = (os.path.normpath(os.path.join(here, latbreak)) if latbreak
                else os.path.join(build, "latbreak", "latbreak"))
    lattices, targets, seen = [], [], {}
    for where, options, run, folder, own_slurm, own_target in _expand(problems, path, data, base, slurm, target):
        lattice = Lattice(options, run, os.path.join(results or here, folder or default_folder_name(options)),
                          own_slurm, own_target["relative_se_percent"])
        key = tuple(options[k] for k in LATTICE_KEYS)
        if key in seen:
            problems.append("%s: the same lattice as %s (%s)" % (where, seen[key], default_folder_name(options)))
        seen[key] = where
        lattices.append(lattice)
        targets.append(own_target)
    compares = _compares(problems, path, data.get("compare"), lattices)
    _caps(problems, path, lattices, targets, compares)
    if problems:
        raise PlanError(problems)
    return Plan(path, name, results, settings, slurm, latbreak, lattices, build, prologue, compares)


def read_json(path):
    """The JSON at path (None when missing), read without blocking on a FIFO; PlanError
    naming the file when it is something else or not JSON."""
    try:
        return json.loads(run_files.read_bytes(path))
    except FileNotFoundError:
        return None
    except (OSError, ValueError, RecursionError) as e:
        raise PlanError("%s: unreadable (%s)" % (path, getattr(e, "strerror", None) or e))


def _records(folder):
    try:
        names = os.listdir(folder)
    except (FileNotFoundError, NotADirectoryError):
        return []
    return sorted(n for n in names if run_files.parse_record_name(n) is not None)


def _marker_seeds(path, mark):
    seeds = mark.get("seeds") if isinstance(mark, dict) else None
    if not isinstance(seeds, list) or not all(
            isinstance(s, int) and not isinstance(s, bool) and 0 <= s <= LIMITS["seed"] for s in seeds):
        raise PlanError("%s: unreadable (its seeds are not a list of seeds)" % path)
    return list(seeds)


def _no_links(plan):
    """Each folder the study writes in below the results folder is a real folder, and the
    files it appends to (the log, the lock) real files, when they exist."""
    problems = []
    checks = [(safe_files.check_no_link, os.path.join(plan.results, REPORT)),
              (safe_files.check_file, os.path.join(plan.results, study_lock.NAME))]
    for lattice in plan.lattices:
        checks += [(safe_files.check_no_link, lattice.folder),
                   (safe_files.check_no_link, os.path.join(lattice.folder, run_files.SUPERSEDED)),
                   (safe_files.check_file, os.path.join(lattice.folder, LOG))]
    for check_one, path in checks:
        try:
            check_one(path)
        except safe_files.LinkError as e:
            problems.append(str(e))
    if problems:
        raise PlanError(problems)


def check(plan):
    """Checks the plan against the results folder and fixes every lattice's seeds.

    Refuses (PlanError, before anything is written) a results folder or a lattice folder
    that another plan made, two lattices in one folder, a folder whose markers or run
    records describe another lattice, a link where the study writes, and seeds whose
    combined seeds would pass 64 bits or repeat. Returns the lattices that need a marker
    written."""
    _no_links(plan)
    marker = read_json(os.path.join(plan.results, STUDY_MARKER))
    if marker is not None and (not isinstance(marker, dict) or marker.get("plan") != plan.name):
        raise PlanError("%s belongs to the plan %r, not to %r (%s): give this plan its own results folder"
                        % (plan.results, marker.get("plan") if isinstance(marker, dict) else marker,
                           plan.name, plan.path))
    if marker is None and os.path.isdir(plan.results) and set(os.listdir(plan.results)) - set(OWN_NAMES):
        raise PlanError("%s is not empty and no plan made it: give the plan a new results folder" % plan.results)
    folders = {}
    for lattice in plan.lattices:
        other = folders.get(lattice.folder)
        if other is not None:
            raise PlanError("%s: lattices %s and %s would share the folder %s"
                            % (plan.path, default_folder_name(other.options),
                               default_folder_name(lattice.options), lattice.folder))
        folders[lattice.folder] = lattice
    used, fresh = {}, []
    for lattice in plan.lattices:
        lattice.seeds = []
        path = os.path.join(lattice.folder, LATTICE_MARKER)
        mark = read_json(path)
        if mark is not None:
            if not isinstance(mark, dict) or mark.get("plan") != plan.name:
                raise PlanError("%s belongs to the plan %r, not to %r" % (
                    lattice.folder, mark.get("plan") if isinstance(mark, dict) else mark, plan.name))
            if not lattice.same_lattice(mark.get("lattice", {})):
                raise PlanError("%s holds the lattice %s; the plan puts %s there"
                                % (lattice.folder, mark.get("lattice"), default_folder_name(lattice.options)))
            lattice.seeds = _marker_seeds(path, mark)
            for seed in lattice.seeds:
                if seed in used:
                    raise PlanError("%s and %s both hold seed %d" % (used[seed], lattice.folder, seed))
                used[seed] = lattice.folder
        for name in _records(lattice.folder):
            try:
                record = read_json(os.path.join(lattice.folder, name))
            except PlanError:
                continue  # left to the run and status to report
            if not isinstance(record, dict) or not lattice.same_lattice(record.get("options", {})):
                raise PlanError("%s: %s is a run of another lattice (%s); the plan puts %s there"
                                % (lattice.folder, name, (record or {}).get("options"),
                                   default_folder_name(lattice.options)))
            if mark is None:
                raise PlanError("%s holds runs that no plan made: give the plan a new results folder" % lattice.folder)
    used.update(_other_seeds(plan))
    fresh = _hand_out(plan, {lat: lat.run["seeds"] for lat in plan.lattices}, max(used) + 1 if used else None)
    problems = []
    for lattice in plan.lattices:
        # Unwrapped: latbreak wraps modulo 2^64, which the file names would then follow.
        last = max(lattice.seeds) * RANKS_PER_SEED + lattice.run["ranks"] - 1
        if last > SEED_LIMIT:
            problems.append("%s: seed %d with %d ranks gives the combined seed %d, beyond 2^64 - 1; "
                            "give a smaller seed" % (lattice.folder, max(lattice.seeds), lattice.run["ranks"], last))
    if problems:
        raise PlanError(problems)
    return fresh


def _other_seeds(plan):
    """seed -> folder of the seeds the markers of the results folder's other lattice folders hold."""
    folders = {lat.folder for lat in plan.lattices}
    try:
        others = [n for n in os.listdir(plan.results) if os.path.join(plan.results, n) not in folders]
    except (FileNotFoundError, NotADirectoryError):
        others = []
    used = {}
    for name in others:
        folder = os.path.join(plan.results, name)
        if os.path.isdir(folder) and not os.path.islink(folder):
            path = os.path.join(folder, LATTICE_MARKER)
            mark = read_json(path)
            if mark:
                used.update((s, folder) for s in _marker_seeds(path, mark))
    return used


def _hand_out(plan, wanted, following):
    """Appends to each lattice's seeds, in the plan's order, until it holds wanted[lattice]:
    consecutive seeds from `following` (None: the plan's seed). The lattices given seeds."""
    following = plan.settings["seed"] if following is None else following
    given = []
    for lattice in plan.lattices:
        if len(lattice.seeds) < wanted.get(lattice, 0):
            while len(lattice.seeds) < wanted[lattice]:
                lattice.seeds.append(following)
                following += 1
            given.append(lattice)
    return given


def add_seeds(plan, wanted):
    """Gives each lattice of `wanted` (lattice -> seeds in all) the next seeds no lattice of
    the results folder holds, in the plan's order, and writes its marker: the seeds already
    given stay as they are. The caller has run check() and holds the study lock
    exclusively. {lattice: the seeds added}; PlanError for a combined seed past 64 bits,
    before any marker is written."""
    before = {lat: list(lat.seeds) for lat in plan.lattices}
    used = set(_other_seeds(plan)) | {s for lat in plan.lattices for s in lat.seeds}
    given = _hand_out(plan, wanted, max(used) + 1 if used else None)
    problems = []
    for lattice in given:
        last = lattice.seeds[-1] * RANKS_PER_SEED + lattice.run["ranks"] - 1
        if last > SEED_LIMIT:
            problems.append("%s: seed %d with %d ranks gives the combined seed %d, beyond 2^64 - 1"
                            % (lattice.folder, lattice.seeds[-1], lattice.run["ranks"], last))
    if problems:
        for lattice, seeds in before.items():
            lattice.seeds = seeds
        raise PlanError(problems)
    for lattice in given:
        _write_marker(plan, lattice)
    return {lat: lat.seeds[len(before[lat]):] for lat in given}


def prepare(plan, verb):
    """check(), then the study lock taken exclusively, the folders made and the markers
    the check asked for written. Returns the lock: the caller holds it while it writes."""
    check(plan)
    os.makedirs(plan.results, exist_ok=True)
    held = study_lock.take(plan.results, verb, exclusive=True)
    try:
        fresh = check(plan)  # again: another command may have written before the lock
        if read_json(os.path.join(plan.results, STUDY_MARKER)) is None:
            _write_json(os.path.join(plan.results, STUDY_MARKER), {"plan": plan.name, "file": plan.path})
        for lattice in plan.lattices:
            safe_files.make_folder(lattice.folder)
        for lattice in fresh:
            _write_marker(plan, lattice)
    except BaseException:
        held.release()
        raise
    return held


def _write_marker(plan, lattice):
    _write_json(os.path.join(lattice.folder, LATTICE_MARKER),
                {"plan": plan.name, "lattice": lattice.options, "seeds": lattice.seeds})


def _write_json(path, value):
    safe_files.write_text(path, json.dumps(value, indent=1, sort_keys=True) + "\n")
