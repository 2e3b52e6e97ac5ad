"""scripts/study: runs a study plan here or on a cluster, and tells how far it is.

    scripts/study run PLAN      break every lattice here; again after a kill to go on
    scripts/study slurm PLAN    write a batch script per lattice; print the sbatch lines
    scripts/study submit PLAN   sbatch each lattice's unfinished seeds; keep the job numbers
    scripts/study cancel PLAN   scancel the study's jobs that are queued or running
    scripts/study status PLAN   one line per lattice and the study's time left
    scripts/study report PLAN   tables, figures and report.html in <results>/report

The plan is a TOML file; study/demo.toml is an example. run, slurm and status need only
the standard library; report needs numpy, scipy and matplotlib (scripts/python's).
"""
import sys

import jobs
import local
import plan as study_plan
import slurm
import state as study_state
import status


def seed_state(folder, seed, ranks, networks, steps):
    """One word for a batch job: done, fatal (out of memory or failed:), or the state to go on from."""
    st = study_state.lattice_state(folder, [int(seed)], int(ranks), int(networks), int(steps))
    if st.fatal:
        return "fatal"
    return "done" if st.done else st.state


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    verb, args = argv[1], argv[2:]
    if verb == "seed-state" and len(args) == 5:
        print(seed_state(*args))
        return 0
    if verb not in ("run", "slurm", "submit", "cancel", "status", "report") or len(args) != 1:
        print("scripts/study: usage: scripts/study run|slurm|submit|cancel|status|report PLAN", file=sys.stderr)
        return 2
    try:
        plan = study_plan.read(args[0])
        if verb == "run":
            jobs.refuse_if_queued(plan)
            return local.run(plan)
        if verb == "submit":
            return jobs.submit(plan, sys.stdout)
        if verb == "cancel":
            return jobs.cancel(plan, sys.stdout)
        if verb == "report":
            import report  # numpy and scipy: only here
            return report.make(plan, sys.stdout)
        if verb == "slurm":
            return slurm.write(plan, sys.stdout)
        return status.show(plan, sys.stdout)
    except study_plan.PlanError as e:
        print("scripts/study: %s; nothing run" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
