"""Batch scripts for a study: per lattice a Slurm job array over its seeds, and the same
runs over the hosts of an MPI hostfile.

Every task goes on with resume=1 (a seed without files starts afresh), forwards the TERM
Slurm sends before the time limit to its ranks, and requeues itself while its seed is
unfinished, at most the plan's `requeue` times, never after a record shows
`out of memory` or `failed:`, nor after latbreak refused the resume (a rerun would only
repeat it).

The scripts carry the plan's values, never its code: each value is checked (no control
character) and quoted for what reads it, the shell for the body and sbatch's own parser
for an #SBATCH line, one flag per line. The one exception is the plan's `prologue`, the
site's set-up lines, written as they stand after the #SBATCH lines.

A job's time limit and memory, unless the plan gives them, come from the measured cost of
a network (run_files.NETWORK_COST) with a margin: see default_time and default_memory.
"""
import math
import os
import re
import shlex

from study import plan as study_plan
from study import safe_files
from study import target

from analysis import run_files

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUDY = os.path.join(REPO, "scripts", "study")
JOB = "job.sbatch"
HOSTS = "hosts_run.sh"

# The margins of the sizes taken from the table: its times are of one shared machine's
# core, its memory of a run without the launcher's share.
TIME_FACTOR = 2
TIME_EXTRA = 600            # seconds: start-up, the last network's files, a slower node
TIME_CAP = 24 * 3600        # a longer task goes on over its requeues (see estimate_notes)
MEMORY_FACTOR = 1.5
MEMORY_EXTRA = 256          # MB per rank: MPI's own buffers and libraries


def task_seconds(lattice):
    """What one array task (a seed: each rank its networks, the ranks at once) takes by the
    table, before any margin; None beyond it."""
    steps, r = lattice.options["steps"], lattice.run
    per = run_files.seconds_per_network(steps)
    if per is None:
        return None
    return r["networks"] * per / run_files.speed_up(steps, r["threads"])


def default_time(lattice):
    """Seconds: the task's time by the table doubled, plus ten minutes, up to whole minutes,
    at most a day."""
    seconds = task_seconds(lattice)
    if seconds is None:
        return TIME_CAP
    return min(TIME_CAP, 60 * math.ceil((TIME_FACTOR * seconds + TIME_EXTRA) / 60))


def slurm_time(seconds):
    """Slurm's hours:minutes:seconds."""
    seconds = int(seconds)
    return "%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def default_memory(lattice):
    """--mem-per-cpu in MB: a rank's peak memory by the table, half as much again and
    MEMORY_EXTRA more, shared among its threads' CPUs; None beyond the table."""
    peak = run_files.peak_megabytes(lattice.options["steps"])
    if peak is None:
        return None
    return "%dM" % math.ceil((MEMORY_FACTOR * peak + MEMORY_EXTRA) / lattice.run["threads"])


def job_size(lattice):
    """(time limit, --mem-per-cpu or "" for none): the plan's where it gives them, else the defaults."""
    s = lattice.slurm
    time = s["time"] if s["time"] is not None else slurm_time(default_time(lattice))
    mem = s["mem_per_cpu"] if s["mem_per_cpu"] is not None else default_memory(lattice) or ""
    return time, mem


def estimate_notes(plan):
    """A line for each lattice whose default time limit cuts its task short: the task goes
    on over requeues, which the plan's requeue cap may not allow, and a network longer than
    the limit never finishes."""
    notes = []
    for lattice in plan.lattices:
        seconds = task_seconds(lattice)
        if lattice.slurm["time"] is not None or seconds is None or TIME_FACTOR * seconds + TIME_EXTRA <= TIME_CAP:
            continue
        network = seconds / lattice.run["networks"]
        line = "study: %s: a task takes about %.1f h by the table, %.1f h with the margin, more than the " \
               "default limit of %d h" % (lattice.name, seconds / 3600, (TIME_FACTOR * seconds + TIME_EXTRA) / 3600,
                                         TIME_CAP // 3600)
        if TIME_FACTOR * network + TIME_EXTRA > TIME_CAP:
            line += "; one network alone may take longer and never finish: give time (or threads)"
        else:
            runs = math.ceil(TIME_FACTOR * seconds / (TIME_CAP - TIME_EXTRA))
            line += ": it goes on over about %d requeue(s)" % (runs - 1)
            if runs - 1 > plan.settings["requeue"]:
                line += ", more than requeue = %d allows: raise requeue, give time, or fewer networks per seed" % (
                    plan.settings["requeue"])
        notes.append(line)
    return notes


def _carried(key, value):
    """value as text, or PlanError naming the key when a script cannot carry it."""
    text = str(value)
    bad = study_plan.control_character(text)
    if bad:
        raise study_plan.PlanError("%s holds the control character %s, which no script carries" % (key, bad))
    return text


def _q(key, value):
    """A shell word that is value."""
    return shlex.quote(_carried(key, value))


def sbatch_word(key, value):
    """value as one argument of an #SBATCH line as sbatch reads it: a word ends at a
    space, ' and " quote, a backslash escapes the next character, an unquoted # starts a
    comment. Plain words are left as they are."""
    text = _carried(key, value)
    if re.fullmatch(r"[A-Za-z0-9_.,:@%=/+-]+", text):
        return text
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def _flag(key, flag, value=None):
    """An #SBATCH line of exactly one flag."""
    if value is None:
        return "#SBATCH %s" % sbatch_word(key, flag)
    return "#SBATCH %s=%s" % (flag, sbatch_word(key, value))


def _option(option):
    """A plan's option as one flag: `--comment=two words` as --comment="two words"."""
    flag, eq, value = option.partition("=")
    if eq and re.fullmatch(r"-{1,2}[A-Za-z0-9-]+", flag):
        return _flag("slurm.options", flag, value)
    return _flag("slurm.options", option)


def _latbreak_line(plan, lattice):
    return " ".join([_q("latbreak", plan.latbreak)] + [_q("lattice options", o) for o in lattice.latbreak_options()])


def _output_path(plan, lattice):
    # sbatch replaces %A, %a, %j ... in the name: a % of the folder's own would change it.
    if "%" in plan.results:
        raise study_plan.PlanError("results: %s holds a %%, which sbatch reads as a pattern in --output" % plan.results)
    return os.path.join(plan.results, "slurm-%s-%%A_%%a.out" % lattice.name)


def _prologue(plan):
    if not plan.prologue:
        return ""
    return "# The plan's prologue, as written:\n%s\n" % plan.prologue


def batch_script(plan, lattice):
    r, s = lattice.run, lattice.slurm
    ranks, threads = r["ranks"], r["threads"]
    time, mem = job_size(lattice)
    head = [
        "#!/bin/bash",
        "# Study %s, lattice %s: one array task per seed, %d rank(s) of %d thread(s) each." % (
            _carried("name", plan.name), lattice.name, ranks, threads),
        "# Written by: scripts/study slurm %s" % _carried("the plan's path", plan.path),
        _flag("name", "--job-name", "%s-%s" % (plan.name, lattice.name)),
        "#SBATCH --array=0-%d" % (len(lattice.seeds) - 1),
        "#SBATCH --ntasks=%d" % ranks,
        "#SBATCH --cpus-per-task=%d" % threads,
    ]
    if mem:
        head.append(_flag("slurm.mem_per_cpu", "--mem-per-cpu", mem))
    head += [
        _flag("slurm.time", "--time", time),
        "#SBATCH --signal=B:TERM@%d" % int(s["signal_seconds"]),
        "#SBATCH --requeue",
        "#SBATCH --open-mode=append",
        _flag("results", "--output", _output_path(plan, lattice)),
    ]
    head += [_option(o) for o in s["options"]]
    body = _prologue(plan) + """
set -u
folder={folder}
study={study}
seeds=({seeds})
requeue_cap={cap}
cd "$folder" || {{ echo "cannot enter $folder; nothing run" >&2; exit 1; }}
seed=${{seeds[${{SLURM_ARRAY_TASK_ID:-0}}]}}
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS={threads}
srun --ntasks={ranks} --cpus-per-task={threads} --cpu-bind=cores {latbreak} seed="$seed" resume=1 &
pid=$!
# TERM before the time limit: each rank ends its network cleanly and records it. srun
# answers a TERM of its own by killing the ranks, so Slurm is asked to TERM the step.
trap 'scancel --signal=TERM "${{SLURM_JOB_ID:-}}" 2>/dev/null || kill -TERM "$pid" 2>/dev/null' TERM
wait "$pid"
# A trap ends the first wait early; wait for srun itself.
while kill -0 "$pid" 2>/dev/null; do wait "$pid"; done
state=$("$study" seed-state "$folder" "$seed" {ranks} {networks} {steps} {niter})
case "$state" in
  done) echo "seed $seed: finished"; exit 0 ;;
  fatal) echo "seed $seed: a run record shows out of memory or failed:; not requeued" >&2; exit 1 ;;
  refused) echo "seed $seed: refused resume (the plan lowers networks or niter below its run record's); not requeued" >&2; exit 1 ;;
esac
restarts=${{SLURM_RESTART_COUNT:-0}}
if [ "$restarts" -ge "$requeue_cap" ]; then
  echo "seed $seed: $state after $restarts requeue(s), the cap; submit again to go on" >&2
  exit 1
fi
echo "seed $seed: $state; requeued ($((restarts + 1)) of $requeue_cap)"
scontrol requeue "$SLURM_JOB_ID"
""".format(folder=_q("results", lattice.folder), study=_q("the study tools' path", STUDY),
           seeds=" ".join(str(x) for x in lattice.seeds), cap=plan.settings["requeue"], threads=threads,
           ranks=ranks, networks=r["networks"], steps=lattice.options["steps"], niter=r["niter"],
           latbreak=_latbreak_line(plan, lattice))
    return "\n".join(head) + "\n" + body


def hostfile_script(plan, lattice):
    r = lattice.run
    threads = r["threads"]
    return """#!/bin/bash
# Study {plan}, lattice {name}, over the hosts of an MPI hostfile (default: the folder's
# file hosts), one seed after another; run it again after an interruption to go on.
# The folder must be on a file system every host shares; -x hands the variables over.
{prologue}set -u
folder={folder}
hosts=${{1:-$folder/hosts}}
seeds=({seeds})
cd "$folder" || {{ echo "cannot enter $folder; nothing run" >&2; exit 1; }}
status=0
for seed in "${{seeds[@]}}"; do
  mpirun --hostfile "$hosts" -np {ranks} --map-by slot:PE={threads} --bind-to core \\
    -x OPENBLAS_NUM_THREADS=1 -x OMP_NUM_THREADS={threads} \\
    {latbreak} seed="$seed" resume=1 || status=1
done
exit "$status"
""".format(plan=_carried("name", plan.name), name=lattice.name, folder=_q("results", lattice.folder),
           seeds=" ".join(str(x) for x in lattice.seeds), ranks=r["ranks"], threads=threads,
           latbreak=_latbreak_line(plan, lattice), prologue=_prologue(plan))


def scripts(plan):
    """{path: text} of every script of the plan; PlanError naming the key of a value no
    script can carry, before any is written."""
    out = {}
    for lattice in plan.lattices:
        out[os.path.join(lattice.folder, JOB)] = batch_script(plan, lattice)
        out[os.path.join(lattice.folder, HOSTS)] = hostfile_script(plan, lattice)
    return out


def write(plan, out):
    """Adds the seeds the plan's targets want now (their networks still to come counted as
    coming), writes both scripts into every lattice folder, prints how to submit. The
    caller has prepared the folders and holds the study lock."""
    if target.targets(plan):
        needs = target.needs(plan)
        added = target.grow(plan, needs)
        for n in needs:
            out.write("# target, %s\n" % n.text())
        for lattice, seeds in added.items():
            out.write("# %s: seed%s %s added; submit its job again to run them (finished seeds end at once)\n"
                      % (lattice.name, "s" if len(seeds) > 1 else "", " ".join(map(str, seeds))))
    for note in estimate_notes(plan):
        out.note(note)
    for path, text in scripts(plan).items():
        safe_files.write_text(path, text, 0o755)
    out.write("# Slurm: one job array per lattice\n")
    for lattice in plan.lattices:
        out.write("sbatch %s\n" % shlex.quote(os.path.join(lattice.folder, JOB)))
    out.write("# or over the hosts of a hostfile, one lattice after another\n")
    for lattice in plan.lattices:
        out.write("%s HOSTFILE\n" % shlex.quote(os.path.join(lattice.folder, HOSTS)))
    return 0
