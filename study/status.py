"""How far a study is: one line per lattice and the whole study's time left."""
import jobs
import plan as study_plan
import local


def duration(seconds):
    if seconds is None:
        return "?"
    seconds = int(round(seconds))
    if seconds < 120:
        return "%d s" % seconds
    if seconds < 7200:
        return "%d min" % (seconds // 60)
    return "%.1f h" % (seconds / 3600.0)


def show(plan, out):
    """Prints the lines; 0 when every lattice is finished."""
    study_plan.check(plan)
    total, known, finished = 0.0, True, 0
    for lattice, slurm_jobs in zip(plan.lattices, jobs.lattice_jobs(plan)):
        st = local.lattice_state(lattice)
        line = "%s, %d fuses broken" % (local.describe(lattice, st), st.broken)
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
    out.write("study %s: %d of %d lattices done; about %s left when run here, one lattice after another\n"
              % (plan.name, finished, len(plan.lattices), duration(total) if known else "?"))
    return 0 if finished == len(plan.lattices) else 1
