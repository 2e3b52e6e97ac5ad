"""scripts/study: runs a study plan here or on a cluster, and tells how far it is.

    scripts/study run PLAN      break every lattice here; again after a kill to go on
    scripts/study slurm PLAN    write a batch script per lattice; print the sbatch lines
    scripts/study submit PLAN   sbatch each lattice's unfinished seeds; keep the job numbers
    scripts/study cancel PLAN   scancel the study's jobs that are queued or running
    scripts/study status PLAN   one line per lattice and the study's time left
    scripts/study report PLAN   tables, figures and report.html in <results>/report
    scripts/study compact PLAN  finished networks' edge lists gzip-compressed in place

The plan is a TOML file; study/demo.toml is an example. run, slurm and status need only
the standard library (numpy and scipy for a plan with a target precision); report needs
numpy, scipy and matplotlib (scripts/python's).
Exit status: 0 done, 1 unfinished or stopped, 2 nothing done (a plan or folder refused,
the study in use by another command).
"""
import sys

from study import compact
from study import jobs
from study import local
from study.output import Output
from study import lock as study_lock
from study import plan as study_plan
from study import safe_files
from study import slurm
from study import state as study_state
from study import status


def seed_state(folder, seed, ranks, networks, steps, niter=None):
    """One word for a batch job: done, fatal (out of memory or failed:), refused (latbreak
    will not resume: the plan lowers networks or niter), or the state to go on from."""
    st = study_state.lattice_state(folder, [int(seed)], int(ranks), int(networks), int(steps),
                                   None if niter is None else int(niter))
    if st.fatal:
        return "fatal"
    if st.refused:
        return "refused"
    return "done" if st.done else st.state


def _run_verb(verb, plan, out):
    if verb in ("run", "slurm", "submit", "compact"):
        if verb in ("slurm", "submit"):
            study_plan.check(plan)
            slurm.scripts(plan)  # a value no script can carry: refused before anything is written
        with study_plan.prepare(plan, verb):
            if verb == "run":
                jobs.refuse_if_queued(plan)
                return local.run(plan, out)
            if verb == "compact":
                return compact.compact(plan, out)
            return slurm.write(plan, out) if verb == "slurm" else jobs.submit(plan, out)
    if verb == "cancel":
        return jobs.cancel(plan, out)
    study_plan.check(plan)  # before the lock file is made in a folder that may not be the study's
    with study_lock.take(plan.results, verb, exclusive=False):
        if verb == "report":
            from study import report  # numpy and scipy: only here
            return report.make(plan, out)
        return status.show(plan, out)


def main(argv):
    out = Output(sys.stdout)
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        out.line(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    verb, args = argv[1], argv[2:]
    if verb == "seed-state" and len(args) in (5, 6):
        out.line(seed_state(*args))
        return 0
    if verb not in ("run", "slurm", "submit", "cancel", "status", "report", "compact") or len(args) != 1:
        print("scripts/study: usage: scripts/study run|slurm|submit|cancel|status|report|compact PLAN",
              file=sys.stderr)
        return 2
    try:
        return _run_verb(verb, study_plan.read(args[0]), out)
    except study_plan.PlanError as e:
        for line in e.lines:
            print("scripts/study: %s; nothing run" % line, file=sys.stderr)
        return 2
    except (study_lock.Busy, safe_files.LinkError) as e:
        print("scripts/study: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
