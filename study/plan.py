"""A study plan: the TOML file naming the lattices of a study, how each is run, and where
its results go; the folder of each lattice, and the seeds it keeps for good.

Seeds are handed out once, at the first run that sees a lattice, and stored in the lattice
folder's marker (study_lattice.json) with the plan's name: a lattice added later takes the
next unused seeds and changes no seed already given. Every check that can refuse a plan
runs in check() before any folder is made or any run starts. Standard library only.
"""
import itertools
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "analysis"))
import run_files  # noqa: E402

try:
    import tomllib
except ModuleNotFoundError:  # Python before 3.11: Debian's python3-tomli
    import tomli as tomllib

STUDY_MARKER = "study.json"
LATTICE_MARKER = "study_lattice.json"
LATTICE_KEYS = ("steps", "type", "weik", "precr")
TYPES = ("h", "s", "n", "r")
# Keys a listed lattice may set for itself; the product form takes them from the plan.
RUN_KEYS = ("networks", "ranks", "threads", "seeds", "niter")
DEFAULTS = {"networks": 1, "ranks": 1, "threads": 1, "seeds": 1, "niter": 100000000,
            "seed": 1, "requeue": 5}
SLURM_DEFAULTS = {"time": "24:00:00", "signal_seconds": 120, "mem_per_cpu": "", "options": []}


class PlanError(Exception):
    """A plan that cannot run as written; the message names the file and what is wrong."""


def weik_text(weik):
    """4.0 -> "4", 1.5 -> "1.5": the shortest text that reads back as the same number."""
    text = repr(float(weik))
    return text[:-2] if text.endswith(".0") else text


class Lattice:
    """One lattice of a plan: its options, how it runs, and its folder."""

    def __init__(self, options, run, folder):
        self.options = options      # {"steps", "type", "weik", "precr"}
        self.run = run              # {"networks", "ranks", "threads", "seeds", "niter"}
        self.folder = folder        # absolute path
        self.seeds = []             # latbreak seeds, filled by check()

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


class Plan:
    """A plan read from its file; lattices in the plan's order."""

    def __init__(self, path, name, results, settings, slurm, latbreak, lattices, build=None):
        self.path = path
        self.build = build          # the build folder: ivcat and ivtally are there
        self.name = name
        self.results = results
        self.settings = settings    # seed, requeue
        self.slurm = slurm
        self.latbreak = latbreak
        self.lattices = lattices


def default_folder_name(options):
    return "steps%d_type%s_weik%s_precr%d" % (
        options["steps"], options["type"], weik_text(options["weik"]), options["precr"])


def _integer(where, key, value, low):
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise PlanError("%s: %s must be a whole number of at least %d, not %r" % (where, key, low, value))
    return value


def _lattice_options(where, raw):
    steps = _integer(where, "steps", raw.get("steps"), 2)
    if steps > 8:
        raise PlanError("%s: steps must be 2 to 8, not %d" % (where, steps))
    kind = raw.get("type", "s")
    if kind not in TYPES:
        raise PlanError("%s: type must be one of %s, not %r" % (where, ", ".join(TYPES), kind))
    weik = raw.get("weik", 4.0)
    if isinstance(weik, bool) or not isinstance(weik, (int, float)) or not weik > 0:
        raise PlanError("%s: weik must be a positive number, not %r" % (where, weik))
    precr = _integer(where, "precr", raw.get("precr", 0), 0)
    return {"steps": steps, "type": kind, "weik": float(weik), "precr": precr}


def _run_settings(where, raw, base):
    run = {}
    for key in RUN_KEYS:
        run[key] = _integer(where, key, raw.get(key, base[key]), 1)
    return run


def _expand(path, data, base):
    """(where, options, run, folder or None) for each lattice, in the plan's order."""
    lattices = data.get("lattices")
    if isinstance(lattices, dict):
        unknown = set(lattices) - set(LATTICE_KEYS)
        if unknown:
            raise PlanError("%s: [lattices] knows only %s, not %s" % (
                path, ", ".join(LATTICE_KEYS), ", ".join(sorted(unknown))))
        lists = []
        for key in LATTICE_KEYS:
            value = lattices.get(key, [])
            values = value if isinstance(value, list) else [value]
            if key == "steps" and not values:
                raise PlanError("%s: [lattices] needs steps" % path)
            lists.append(values or [None])
        for combo in itertools.product(*lists):
            raw = {k: v for k, v in zip(LATTICE_KEYS, combo) if v is not None}
            where = "%s: lattice %s" % (path, raw)
            yield where, _lattice_options(where, raw), _run_settings(where, {}, base), None
    elif isinstance(lattices, list) and lattices:
        for i, raw in enumerate(lattices, 1):
            where = "%s: lattice %d" % (path, i)
            if not isinstance(raw, dict):
                raise PlanError("%s is not a table" % where)
            unknown = set(raw) - set(LATTICE_KEYS) - set(RUN_KEYS) - {"folder"}
            if unknown:
                raise PlanError("%s: unknown key %s" % (where, ", ".join(sorted(unknown))))
            folder = raw.get("folder")
            if folder is not None and (not isinstance(folder, str) or not folder
                                       or os.sep in folder or folder in (".", "..")):
                raise PlanError("%s: folder must be a plain folder name, not %r" % (where, folder))
            yield where, _lattice_options(where, raw), _run_settings(where, raw, base), folder
    else:
        raise PlanError("%s: no lattices: give [lattices] (lists, expanded as a product) "
                        "or [[lattices]] entries" % path)


def read(path, build_dir=None):
    """The plan in `path`, checked for its own consistency (not yet against the disk)."""
    path = os.path.abspath(path)
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except OSError as e:
        raise PlanError("%s: cannot be read: %s" % (path, e.strerror))
    except tomllib.TOMLDecodeError as e:
        raise PlanError("%s: not valid TOML: %s" % (path, e))
    known = set(DEFAULTS) | {"name", "results", "lattices", "slurm", "latbreak"}
    unknown = set(data) - known
    if unknown:
        raise PlanError("%s: unknown key %s" % (path, ", ".join(sorted(unknown))))
    here = os.path.dirname(path)
    name = data.get("name", os.path.splitext(os.path.basename(path))[0])
    if not isinstance(name, str) or not name:
        raise PlanError("%s: name must be a text" % path)
    results = data.get("results")
    if not isinstance(results, str) or not results:
        raise PlanError("%s: results must name the folder the lattices go in" % path)
    results = os.path.normpath(os.path.join(here, results))
    base = {k: data.get(k, v) for k, v in DEFAULTS.items()}
    settings = {"seed": _integer(path, "seed", base["seed"], 0),
                "requeue": _integer(path, "requeue", base["requeue"], 0)}
    slurm = dict(SLURM_DEFAULTS)
    slurm.update(data.get("slurm", {}))
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = build_dir or os.environ.get("BUILD_DIR") or os.path.join(repo, "build")
    latbreak = data.get("latbreak")
    latbreak = (os.path.normpath(os.path.join(here, latbreak)) if latbreak
                else os.path.join(build, "latbreak", "latbreak"))
    lattices, seen = [], {}
    for where, options, run, folder in _expand(path, data, base):
        lattice = Lattice(options, run, os.path.join(results, folder or default_folder_name(options)))
        key = tuple(options[k] for k in LATTICE_KEYS)
        if key in seen:
            raise PlanError("%s: the same lattice as %s (%s)" % (where, seen[key], default_folder_name(options)))
        seen[key] = where
        lattices.append(lattice)
    return Plan(path, name, results, settings, slurm, latbreak, lattices, build)


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as e:
        raise PlanError("%s: unreadable (%s)" % (path, e))


def _records(folder):
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return []
    return sorted(n for n in names if run_files.parse_record_name(n) is not None)


def check(plan):
    """Checks the plan against the results folder and fixes every lattice's seeds.

    Refuses (PlanError, before anything is written) a results folder or a lattice folder
    that another plan made, two lattices in one folder, and a folder whose markers or run
    records describe another lattice. Returns the lattices that need a marker written."""
    marker = _read_json(os.path.join(plan.results, STUDY_MARKER))
    if marker is not None and marker.get("plan") != plan.name:
        raise PlanError("%s belongs to the plan %r, not to %r (%s): give this plan its own results folder"
                        % (plan.results, marker.get("plan"), plan.name, plan.path))
    if marker is None and os.path.isdir(plan.results) and os.listdir(plan.results):
        raise PlanError("%s is not empty and no plan made it: give the plan a new results folder" % plan.results)
    folders = {}
    for lattice in plan.lattices:
        other = folders.get(lattice.folder)
        if other is not None:
            raise PlanError("%s: lattices %s and %s would share the folder %s"
                            % (plan.path, default_folder_name(other.options),
                               default_folder_name(lattice.options), lattice.folder))
        folders[lattice.folder] = lattice
    used, fresh = set(), []
    for lattice in plan.lattices:
        mark = _read_json(os.path.join(lattice.folder, LATTICE_MARKER))
        if mark is not None:
            if mark.get("plan") != plan.name:
                raise PlanError("%s belongs to the plan %r, not to %r" % (lattice.folder, mark.get("plan"), plan.name))
            if not lattice.same_lattice(mark.get("lattice", {})):
                raise PlanError("%s holds the lattice %s; the plan puts %s there"
                                % (lattice.folder, mark.get("lattice"), default_folder_name(lattice.options)))
            lattice.seeds = [int(s) for s in mark.get("seeds", [])]
            used.update(lattice.seeds)
        for name in _records(lattice.folder):
            record = _read_json(os.path.join(lattice.folder, name))
            if not isinstance(record, dict) or not lattice.same_lattice(record.get("options", {})):
                raise PlanError("%s: %s is a run of another lattice (%s); the plan puts %s there"
                                % (lattice.folder, name, (record or {}).get("options"),
                                   default_folder_name(lattice.options)))
            if mark is None:
                raise PlanError("%s holds runs that no plan made: give the plan a new results folder" % lattice.folder)
    # New seeds in the plan's order, after every seed already given in this results folder.
    try:
        others = [n for n in os.listdir(plan.results) if os.path.join(plan.results, n) not in folders]
    except FileNotFoundError:
        others = []
    for name in others:
        mark = _read_json(os.path.join(plan.results, name, LATTICE_MARKER)) if os.path.isdir(
            os.path.join(plan.results, name)) else None
        if mark:
            used.update(int(s) for s in mark.get("seeds", []))
    following = max(used) + 1 if used else plan.settings["seed"]
    for lattice in plan.lattices:
        if len(lattice.seeds) < lattice.run["seeds"]:
            while len(lattice.seeds) < lattice.run["seeds"]:
                lattice.seeds.append(following)
                following += 1
            fresh.append(lattice)
    return fresh


def _write_json(path, value):
    temporary = path + ".tmp"
    with open(temporary, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(temporary, path)


def prepare(plan):
    """check(), then makes the folders and writes the markers the check asked for."""
    fresh = check(plan)
    os.makedirs(plan.results, exist_ok=True)
    marker = os.path.join(plan.results, STUDY_MARKER)
    if not os.path.exists(marker):
        _write_json(marker, {"plan": plan.name, "file": plan.path})
    for lattice in plan.lattices:
        os.makedirs(lattice.folder, exist_ok=True)
    for lattice in fresh:
        _write_json(os.path.join(lattice.folder, LATTICE_MARKER),
                    {"plan": plan.name, "lattice": lattice.options, "seeds": lattice.seeds})
    return plan
