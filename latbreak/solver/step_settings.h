// The incremental step's settings, one value given to the objects of a run when they are
// made and fixed from then on: the step's threads, the sizes from which its parts are
// threaded or taken in panels, the ordering and the factorisation, the memory, and which
// kernels a break runs. Only the ordering, the kernels, the backward panel and the kind of
// factorisation change the rounding; the others are scheduling and memory.
#pragma once

namespace latbreak {

class StepSettings {
public:
    // The fill-reducing ordering of the analysis.
    enum class Ordering {
        least_fill,         // the one of the three below with the fewest factor entries
        amd,                // approximate minimum degree
        metis,              // METIS's nested dissection
        nested_dissection,  // CHOLMOD's own nested dissection (over METIS's bisector)
    };
    // What a break runs.
    enum class Kernels {
        ours,                   // our downdate with its fused forward solve, our backward substitution
        cholmod_reference,      // cholmod_updown, a sparse forward and cholmod_solve2's backward, one thread
        fresh_solve_reference,  // cholmod_updown and a whole forward-and-backward solve of the system
    };

    // Threads of the step (the downdate, the backward substitution and the passes over
    // the links); every record is the same for any count.
    unsigned threads = 1;
    // Factor entries from which the step uses its threads: smaller factors run faster on
    // one (docs/solver.md has the figures).
    double threaded_from_entries = 2e6;
    // Entries of a chain of path columns (its triangle and the rows below it) from which
    // the downdate takes it in panels, its rows below eight columns per pass.
    double shared_downdate_from = 65536;
    // Columns of such a panel: one thread finds their scalars before the rows below them
    // are brought up to date (scheduling only: every entry sees the same operations).
    int downdate_panel = 128;
    // With threads, such a chain is a wavefront of groups of this many columns, one
    // thread each, that stream down the rows below them in blocks ending on multiples of
    // threaded_downdate_block rows, each a block behind the group before, after the next
    // group's own rows (scheduling only).
    int threaded_downdate_group = 8;
    int threaded_downdate_block = 64;
    // A chain of at least threaded_downdate_long_from rows (its own and those below) goes
    // in blocks of threaded_downdate_long_block rows: a chain that long fills the team
    // anyway, and fewer hand-offs per row stream faster (scheduling only).
    int threaded_downdate_long_from = 3072;
    int threaded_downdate_long_block = 192;
    // Columns of a panel of the backward substitution's shared chains: part of its
    // evaluation order, so a change changes the rounding (never the thread-count
    // independence).
    int backward_panel = 64;
    // Entries from which a top chain of the backward substitution is shared among the
    // threads; runs of smaller ones go to one thread.
    double backward_shared_from = 32768;
    // Factorise through CHOLMOD's supernodal kernels (BLAS) and convert, rather than with
    // its simplicial ones, which are several times slower from steps 6 on.
    bool supernodal = true;
    // The factor's arrays and the step's vectors on transparent huge pages.
    bool huge_pages = true;
    Ordering ordering = Ordering::least_fill;
    Kernels kernels = Kernels::ours;
};

}  // namespace latbreak
