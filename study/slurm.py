"""Batch scripts for a study: per lattice a Slurm job array over its seeds, and the same
runs over the hosts of an MPI hostfile.

Every task goes on with resume=1 (a seed without files starts afresh), forwards the TERM
Slurm sends before the time limit to its ranks, and requeues itself while its seed is
unfinished, at most the plan's `requeue` times, never after a record shows
`out of memory` or `failed:` (a rerun would only repeat it).
"""
import os
import shlex

import plan as study_plan

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUDY = os.path.join(REPO, "scripts", "study")
JOB = "job.sbatch"
HOSTS = "hosts_run.sh"


def _q(text):
    return shlex.quote(str(text))


def _latbreak_line(plan, lattice):
    return " ".join([_q(plan.latbreak)] + [_q(o) for o in lattice.latbreak_options()])


def batch_script(plan, lattice):
    r, s = lattice.run, plan.slurm
    ranks, threads = r["ranks"], r["threads"]
    head = [
        "#!/bin/bash",
        "# Study %s, lattice %s: one array task per seed, %d rank(s) of %d thread(s) each." % (
            plan.name, lattice.name, ranks, threads),
        "# Written by: scripts/study slurm %s" % plan.path,
        "#SBATCH --job-name=%s" % _q("%s-%s" % (plan.name, lattice.name)),
        "#SBATCH --array=0-%d" % (len(lattice.seeds) - 1),
        "#SBATCH --ntasks=%d" % ranks,
        "#SBATCH --cpus-per-task=%d" % threads,
    ]
    if s["mem_per_cpu"]:
        head.append("#SBATCH --mem-per-cpu=%s" % s["mem_per_cpu"])
    head += [
        "#SBATCH --time=%s" % s["time"],
        "#SBATCH --signal=B:TERM@%d" % int(s["signal_seconds"]),
        "#SBATCH --requeue",
        "#SBATCH --open-mode=append",
        "#SBATCH --output=%s" % os.path.join(plan.results, "slurm-%s-%%A_%%a.out" % lattice.name),
    ]
    head += ["#SBATCH %s" % o for o in s["options"]]
    body = """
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
state=$("$study" seed-state "$folder" "$seed" {ranks} {networks} {steps})
case "$state" in
  done) echo "seed $seed: finished"; exit 0 ;;
  fatal) echo "seed $seed: a run record shows out of memory or failed:; not requeued" >&2; exit 1 ;;
esac
restarts=${{SLURM_RESTART_COUNT:-0}}
if [ "$restarts" -ge "$requeue_cap" ]; then
  echo "seed $seed: $state after $restarts requeue(s), the cap; submit again to go on" >&2
  exit 1
fi
echo "seed $seed: $state; requeued ($((restarts + 1)) of $requeue_cap)"
scontrol requeue "$SLURM_JOB_ID"
""".format(folder=_q(lattice.folder), study=_q(STUDY), seeds=" ".join(str(x) for x in lattice.seeds),
           cap=plan.settings["requeue"], threads=threads, ranks=ranks, networks=r["networks"],
           steps=lattice.options["steps"], latbreak=_latbreak_line(plan, lattice))
    return "\n".join(head) + "\n" + body


def hostfile_script(plan, lattice):
    r = lattice.run
    threads = r["threads"]
    return """#!/bin/bash
# Study {plan}, lattice {name}, over the hosts of an MPI hostfile (default: the folder's
# file hosts), one seed after another; run it again after an interruption to go on.
# The folder must be on a file system every host shares; -x hands the variables over.
set -u
folder={folder}
hosts=${{1:-$folder/hosts}}
cd "$folder" || {{ echo "cannot enter $folder; nothing run" >&2; exit 1; }}
status=0
for seed in {seeds}; do
  mpirun --hostfile "$hosts" -np {ranks} --map-by slot:PE={threads} --bind-to core \\
    -x OPENBLAS_NUM_THREADS=1 -x OMP_NUM_THREADS={threads} \\
    {latbreak} seed="$seed" resume=1 || status=1
done
exit "$status"
""".format(plan=plan.name, name=lattice.name, folder=_q(lattice.folder),
           seeds=" ".join(str(x) for x in lattice.seeds), ranks=r["ranks"], threads=threads,
           latbreak=_latbreak_line(plan, lattice))


def write(plan, out):
    """Fixes the seeds, writes both scripts into every lattice folder, prints how to submit."""
    study_plan.prepare(plan)
    for lattice in plan.lattices:
        for name, text in ((JOB, batch_script(plan, lattice)), (HOSTS, hostfile_script(plan, lattice))):
            path = os.path.join(lattice.folder, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
    out.write("# Slurm: one job array per lattice\n")
    for lattice in plan.lattices:
        out.write("sbatch %s\n" % _q(os.path.join(lattice.folder, JOB)))
    out.write("# or over the hosts of a hostfile, one lattice after another\n")
    for lattice in plan.lattices:
        out.write("%s HOSTFILE\n" % _q(os.path.join(lattice.folder, HOSTS)))
    return 0
