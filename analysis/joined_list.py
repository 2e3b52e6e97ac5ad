"""ivcat's answers as the Python reads them. ivcat owns the selection of curves, the check of a
catalogue against its folders and the figures ivtally takes from a curve (strength,
toughness, peak, envelope); the Python asks it and reads its JSON:

- the list of what a catalogue joined, "<catalogue>.joined.json" (schema in
  ivtally/joined_list.h), read with json alone, so that copied results are read on a machine
  without the programs;
- `ivcat --selection --figures DIR...`: the same list for folders, without a catalogue;
- `ivcat --figures-of CATALOGUE [--double]`: the figures of any catalogue's curves;
- `ivcat --check CATALOGUE`: the line ivtally says when the folders changed since.

ivcat is found as the study finds its build: $IVCAT, then ivtally/ivcat in $BUILD_DIR or in
the repository's build/, then ivcat on PATH. Without it, what needs it raises IvcatMissing,
whose message is the command to run where ivcat is. Standard library only.
"""
import json
import math
import os
import re
import shutil
import subprocess
import tempfile

from analysis import run_files

FORMATS = (1, 2)


class IvcatMissing(run_files.SelectionError):
    """ivcat is needed and not found: the message says what to run where it is."""

    def __init__(self, command):
        super().__init__("ivcat not found (set IVCAT or build it); run where it is: %s" % command)


class ListError(ValueError):
    """Not a list ivcat writes."""


def find_ivcat():
    """The path of ivcat, or None."""
    given = os.environ.get("IVCAT")
    if given:
        return given if os.access(given, os.X_OK) else None
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for build in (os.environ.get("BUILD_DIR"), os.path.join(repo, "build")):
        if build and os.access(os.path.join(build, "ivtally", "ivcat"), os.X_OK):
            return os.path.join(build, "ivtally", "ivcat")
    return shutil.which("ivcat")


def command_line(args):
    """ivcat with args as a shell would take them."""
    return " ".join("'%s'" % a.replace("'", "'\\''") if re.search(r"[^\w@%+=:,./-]", a) or not a else a
                    for a in ["ivcat"] + list(args))


def _run(args):
    """ivcat's CompletedProcess (text with the file system's encoding)."""
    ivcat = find_ivcat()
    if ivcat is None:
        raise IvcatMissing(command_line(args))
    return subprocess.run([ivcat] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          encoding="utf-8", errors="surrogateescape")


def list_name(catalogue):
    return catalogue + ".joined.json"


def _is(v, kind):
    return isinstance(v, kind) and not (kind is not bool and isinstance(v, bool))


_NOT_FINITE = {"inf": math.inf, "-inf": -math.inf, "nan": math.nan}  # how ivcat writes what JSON cannot hold


def _number(v):
    return _is(v, int) or _is(v, float) or v in _NOT_FINITE


def _value(v):
    return float(_NOT_FINITE.get(v, v)) if isinstance(v, str) else v


def _figures_ok(f):
    """Whether f is figures as ivcat writes them; their numbers are made floats in place."""
    ok = isinstance(f, dict) and all(_number(f.get(k)) for k in ("strength", "toughness", "peak_voltage")) and \
        _is(f.get("peak_index"), int) and _is(f.get("closed"), bool) and _is(f.get("rises"), list) and \
        all(_is(k, int) for k in f["rises"]) and _is(f.get("envelope"), list) and \
        all(_is(p, list) and len(p) == 3 and _number(p[0]) and _number(p[1]) and _is(p[2], int)
            for p in f["envelope"])
    if ok:
        for k in ("strength", "toughness", "peak_voltage"):
            f[k] = _value(f[k])
        f["envelope"] = [[_value(p[0]), _value(p[1]), p[2]] for p in f["envelope"]]
    return ok


def parse(raw):
    """The list in raw (bytes or str) as a dict; ListError when it is not one ivcat writes (of a
    known format, with what its readers need: for format 2 each curve's lattice and checksum,
    and figures when it says it has them)."""
    try:
        joined = json.loads(raw, parse_constant=run_files._no_constant)
    except (ValueError, RecursionError):
        raise ListError("not JSON") from None
    d = joined if isinstance(joined, dict) else {}
    fmt = d.get("format")
    problems = []
    if d.get("program") != "ivcat" or fmt not in FORMATS or isinstance(fmt, bool):
        raise ListError("not a list of ivcat")
    for key, kind in (("all", bool), ("mixed", bool), ("folders", list), ("curves", list), ("left_out", dict)):
        if not _is(d.get(key), kind):
            problems.append(key)
    bytes_, checksum = d.get("catalogue_bytes"), d.get("catalogue_fnv1a64")
    if not ((_is(bytes_, int) and _is(checksum, str)) or (fmt == 2 and bytes_ is None and checksum is None)):
        problems.append("catalogue_bytes")
    seeds = d.get("seeds")
    if not (seeds is None or _is(seeds, list) and all(_is(s, str) and re.fullmatch(r"[0-9]+", s) for s in seeds)):
        problems.append("seeds")
    if not problems and not all(_is(f, str) for f in d["folders"]):
        problems.append("folders")
    curves = d.get("curves") if _is(d.get("curves"), list) else []
    left = d.get("left_out_curves", []) if fmt == 2 else []
    if fmt == 2 and not (_is(d.get("figures"), bool) and _is(left, list) and _is(d.get("lattices"), dict)):
        problems.append("figures")
    for k, c in enumerate(curves + (left if _is(left, list) else [])):
        ok = isinstance(c, dict) and _is(c.get("folder"), str) and _is(c.get("file"), str)
        chosen = k < len(curves)
        if ok and (chosen or fmt == 1):
            ok = _is(c.get("bytes"), int) and _is(c.get("lines"), int)
        if ok and fmt == 2:
            ok = _is(c.get("path"), str) and _is(c.get("folder_index"), int) and \
                "lattice" in c and (c["lattice"] is None or isinstance(c["lattice"], dict)) and \
                "fnv1a64" in c and (c["fnv1a64"] is None or _is(c["fnv1a64"], str)) and \
                (chosen or _is(c.get("reason"), str)) and \
                (not chosen or not d.get("figures") or _figures_ok(c.get("figures")))
        if not ok:
            problems.append("curve %d" % k)
            break
    if problems:
        raise ListError("%s not as ivcat writes it" % ", ".join(problems))
    return d


def read_of(catalogue, raw):
    """(list, None) when the catalogue's list is there, readable and of this catalogue (raw: the
    catalogue's bytes); else (None, the line ivtally says about it)."""
    name = list_name(catalogue)
    cannot = "; cannot check it against its folders"
    if not os.path.lexists(name):
        return None, "%s: no list of joined curves%s" % (catalogue, cannot)
    try:
        joined = parse(run_files.read_bytes(name, run_files.JSON_LINE_LIMIT))
    except (OSError, ListError, MemoryError):
        return None, "%s: its list of joined curves %s cannot be read%s" % (catalogue, name, cannot)
    if joined["catalogue_bytes"] != len(raw) or joined["catalogue_fnv1a64"] != run_files.fnv1a64(raw):
        return None, "%s: its list of joined curves %s is not of this catalogue%s" % (catalogue, name, cannot)
    return joined, None


def check_catalogue(catalogue):
    """None when the catalogue's folders still hold what it joined, else the one line ivtally
    writes on standard error (also when it cannot be checked; nothing when the catalogue itself
    cannot be read). ivcat compares the folders; without it only the list itself is checked."""
    try:
        raw = run_files.read_bytes(catalogue, run_files.TEXT_LINE_LIMIT)
    except OSError:
        return None
    if find_ivcat() is None:
        return read_of(catalogue, raw)[1]
    said = _run(["--check", catalogue]).stderr.rstrip("\n")
    return said or None


def select(folders, all=False, mixed=False, seeds=None, figures=True):
    """(list, what ivcat said on standard error) of `ivcat --selection` over the folders: the
    curves ivcat would join and those it leaves out, with their reasons. SelectionError when a
    folder cannot be read or ivcat is missing."""
    args = ["--selection"] + (["--figures"] if figures else []) + (["--all"] if all else []) + \
        (["--mixed"] if mixed else []) + (["--seeds", ",".join(str(s) for s in seeds)] if seeds else []) + \
        ["--"] + [f for f in folders or ["."]]
    p = _run(args)
    if p.returncode != 0 and not p.stdout:
        lines = p.stderr.strip().splitlines()
        raise run_files.SelectionError(re.sub(r"^ivcat: ", "", lines[-1]) if lines else "ivcat failed")
    try:
        return parse(p.stdout), p.stderr
    except ListError as e:
        raise run_files.SelectionError("ivcat --selection: %s" % e) from None


def left_out(folders):
    """reason -> paths of the IV files the selection over folders leaves out."""
    joined, _ = select(folders, figures=False)
    out = {}
    for c in joined["left_out_curves"]:
        out.setdefault(c["reason"], []).append(c["path"])
    return out


def catalogue_figures(catalogue, double=False, points=False):
    """The figures of every curve of a catalogue, as ivtally reads it, in catalogue order: dicts
    with lines and figures (see ivtally/joined_list.h), and with points, the curve's
    (voltage, current) as read. double: from the values in double precision instead of
    ivtally's single."""
    p = _run(["--figures-of", catalogue] + (["--double"] if double else []) + (["--points"] if points else []))
    if p.returncode != 0:
        raise OSError("%s: %s" % (catalogue, p.stderr.strip().replace("\n", ": ") or "ivcat failed"))
    curves = json.loads(p.stdout)["curves"]
    for c in curves:
        if not _figures_ok(c["figures"]):
            raise ListError("ivcat --figures-of: figures not as ivcat writes them")
        if points:
            c["points"] = [(_value(v), _value(i)) for v, i in c["points"]]
    return curves


def figures_of(curves, double=False):
    """The figures of (V, I) curves, in one question to ivcat: each is written as a catalogue
    curve with its values in full (repr)."""
    with tempfile.TemporaryDirectory(prefix="figures") as folder:
        path = os.path.join(folder, "curves.txt")
        with open(path, "w") as f:
            for V, I in curves:
                f.write("#\n")
                f.write("".join("%r %r\n" % (float(v), float(i)) for v, i in zip(V, I)))
        return [c["figures"] for c in catalogue_figures(path, double)]
