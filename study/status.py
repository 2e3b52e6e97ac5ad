"""How far a study is: one line per lattice and the whole study's time left."""
from study import jobs
from study import plan as study_plan
from study import local
from study import target
from study.folder_status import duration


def show(plan, out):
    """Prints the lines; 0 when every lattice is finished and no target wants more seeds."""
    study_plan.check(plan)
    needs = target.needs(plan) if target.targets(plan) else []
    total, known, finished = 0.0, True, 0
    for lattice, slurm_jobs in zip(plan.lattices, jobs.lattice_jobs(plan)):
        st = local.lattice_state(lattice)
        line = "%s, %d fuses broken" % (local.describe(lattice, st), st.broken)
        if target.word(lattice, needs):
            line += ", " + target.word(lattice, needs)
        if not st.done:
            line += ", about %s left" % duration(st.seconds_left)
            if st.seconds_left is None:
                known = False
            else:
                total += st.seconds_left
        else:
            finished += 1
        if slurm_jobs.words():
            line += "; " + slurm_jobs.words()
        out.write(line + "\n")
    if finished == len(plan.lattices):
        out.write("study %s: %d of %d lattices done; finished\n" % (plan.name, finished, len(plan.lattices)))
    else:
        out.write("study %s: %d of %d lattices done; about %s left when run here, one lattice after another\n"
                  % (plan.name, finished, len(plan.lattices), duration(total) if known else "?"))
    for n in needs:
        out.write("target, %s\n" % n.text())
    return 0 if finished == len(plan.lattices) and not any(n.more() for n in needs) else 1
