// One random-fuse-model fracture run: the lattice's edges and thresholds in, the
// current-voltage record and the broken edges out.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

// How each step's potentials are found. Both give the same record up to rounding.
enum class Method {
    incremental,  // one factorisation per run, a downdate and a sparse solve per broken fuse
    full,         // fresh assembly, analysis and factorisation on every step
};

// "full" selects the full method; any other text (the default, a typo) the incremental one.
Method method_from_name(const std::string& name);

class RFM {
public:
    unsigned N;    // nodes; the first Nxy form the bottom bus (potential 0), the last Nxy the top bus (1)
    unsigned Nxy;  // nodes per layer and per bus
    unsigned Ne;   // edges: the size of thresholds
    const std::vector<unsigned>& edgelist;   // edge e joins edgelist[2e] < edgelist[2e+1]
    const std::vector<double>& thresholds;   // failure current of each edge
    std::list<std::pair<double, double>> iv; // (voltage, current) at each break, framed by (0, 0)
    std::list<unsigned> broken;              // broken edges in breaking order

    Method method = Method::incremental;
    int network = 0;                    // names the network in failure messages
    unsigned long refactorisations = 0; // incremental method: numerical factorisations after the first
    std::string failure;                // why the run ended early; empty when it did not

    // Called after each record that run() appends to iv (with its entry of broken, if any),
    // so that records can be written as they come and progress shown; may be empty.
    std::function<void(const RFM&)> on_record;

    // Stores the members; no other work.
    RFM(unsigned N_, unsigned Nxy_, unsigned Ne_, const std::vector<unsigned>& edgelist_,
        const std::vector<double>& thresholds_)
        : N(N_), Nxy(Nxy_), Ne(Ne_), edgelist(edgelist_), thresholds(thresholds_)
    {
    }

    // Breaks up to niter fuses, starting from all edges intact. Prints
    // "Conductivity was lost at iter i" when the lattice stops conducting. A failed solve
    // ends the run with one line on standard error; the records made so far stay.
    // Only the pairs that edgelist holds are used, however large Ne is.
    void run(unsigned niter);
};
