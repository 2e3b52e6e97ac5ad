// One random-fuse-model fracture run: the lattice's edges and thresholds in, the
// current-voltage record and the broken edges out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "latbreak/solver/step_settings.h"

namespace latbreak {

// How each step's potentials are found. Both give the same record up to rounding.
enum class Method {
    incremental,  // one factorisation per run, a downdate and a sparse solve per broken fuse
    full,         // fresh assembly, analysis and factorisation on every step
};

// "full" selects the full method; any other text (the default, a typo) the incremental one.
Method method_from_name(const std::string& name);

// One entry of the current-voltage record, handed over as the run makes it.
class Record {
public:
    enum Kind {
        start,     // the (0, 0) that opens every record
        breaking,  // edge broke at this voltage and current
        closing,   // the (0, 0) after the lattice stopped conducting
    };
    Kind kind = start;
    double voltage = 0.0;
    double current = 0.0;
    unsigned edge = 0;  // the broken edge; breaking records only
};

// Why a run stopped.
class RunEnd {
public:
    enum Kind {
        niter_reached,    // niter fuses broken (also niter = 0)
        lost_conduction,  // the lattice stopped conducting at `step`
        bad_input,        // the edge list or thresholds cannot be solved; nothing was solved
        solve_failed,     // a factorisation or solve failed at `step`; the records so far stand
        out_of_memory,    // the solver ran out of memory at `step`
        interrupted,      // *stop was set; the loop stopped before step `step`
    };
    Kind kind = niter_reached;
    std::uint64_t step = 0;
    std::string message;  // the reason, for the three failures

    bool failed() const { return kind == bad_input || kind == solve_failed || kind == out_of_memory; }
};

class RFM {
public:
    unsigned N;    // nodes; the first Nxy form the bottom bus (potential 0), the last Nxy the top bus (1)
    unsigned Nxy;  // nodes per layer and per bus
    unsigned Ne;   // edges: the size of thresholds
    const std::vector<unsigned>& edgelist;   // edge e joins edgelist[2e] < edgelist[2e+1]
    const std::vector<double>& thresholds;   // failure current of each edge
    std::list<std::pair<double, double>> iv; // (voltage, current) at each break, framed by (0, 0)
    std::list<unsigned> broken;              // broken edges in breaking order

    std::ostream& out;                  // the loss message goes here
    const StepSettings settings;        // incremental method: the step's threads, sizes and kernels
    Method method = Method::incremental;
    unsigned long refactorisations = 0; // incremental method: numerical factorisations after the first
    unsigned threads_used = 1;          // threads the last run's steps ran on (after its last factorisation)
    RunEnd end;                         // how the last run stopped
    // When set and non-zero (the signal thread sets it), the run stops before its next step.
    const std::atomic<int>* stop = nullptr;
    // A run that goes on after these breaks (in this order, from an earlier run's record):
    // they are applied before the first solve, which then factorises afresh; the zero
    // record is not repeated and the steps count on from them, so niter and the loss
    // message count the fuses of the whole run.
    std::vector<unsigned> broken_before;

    // Called with each record as run() appends it to iv (and, for a break, to broken),
    // so that records can be written as they come and progress shown; may be empty.
    std::function<void(const Record&)> on_record;

    // Stores the members; no other work.
    RFM(unsigned N_, unsigned Nxy_, unsigned Ne_, const std::vector<unsigned>& edgelist_,
        const std::vector<double>& thresholds_, std::ostream& out_, const StepSettings& settings_ = StepSettings())
        : N(N_), Nxy(Nxy_), Ne(Ne_), edgelist(edgelist_), thresholds(thresholds_), out(out_), settings(settings_)
    {
    }

    // Breaks up to niter fuses, starting from all edges intact (but broken_before). Writes
    // "Conductivity was lost at iter i" to `out` when the lattice stops conducting. A
    // failure ends the run and is left in `end`; the records made so far stay. Only the
    // pairs that edgelist holds are used, however large Ne is.
    void run(unsigned niter);

    // Appends a record to iv (and broken) and hands it to on_record.
    void add_record(const Record& r);
};

}  // namespace latbreak
