"""For the analysis commands started as files without scripts/python
(`python3 analysis/latplot.py ...`): their modules import the repository's `analysis`
package, which is then not importable. need_repository starts the same file again with
the repository first on PYTHONPATH, as scripts/python does; it returns at once when the
package is ours already. Imported by file name (the script's folder is first on the path)."""
import importlib.util
import os
import sys

_AGAIN = "LATBREAK_ANALYSIS_RESTARTED"


def need_repository(script):
    script = os.path.realpath(script)
    root = os.path.dirname(os.path.dirname(script))
    found = importlib.util.find_spec("analysis")
    if found is not None and found.origin and os.path.realpath(found.origin) == os.path.join(root, "analysis", "__init__.py"):
        return
    if os.environ.get(_AGAIN):
        sys.exit("%s: the analysis package in %s cannot be imported" % (os.path.basename(script), root))
    env = dict(os.environ, **{_AGAIN: "1"})
    env["PYTHONPATH"] = root + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    os.execve(sys.executable, [sys.executable, script] + sys.argv[1:], env)
