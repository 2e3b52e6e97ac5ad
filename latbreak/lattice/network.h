// One network as the solver sees it: the composite lattice's sorted edge list and the
// thresholds drawn for it, built from the options in the run's fixed order of draws.
#pragma once

#include <ostream>
#include <vector>

#include "latbreak/options.h"
#include "latbreak/random.h"

namespace latbreak {

class Network {
public:
    unsigned N = 0;    // nodes of the composite; the first and last Nxy are the buses
    unsigned Nx = 0;
    unsigned Nxy = 0;
    unsigned Nz = 0;
    std::vector<unsigned> edgelist;  // edge e joins edgelist[2e] < edgelist[2e+1]
    std::vector<double> thresholds;  // one per edge, in edge order

    unsigned long links() const { return edgelist.size() / 2; }
};

// Builds lattice A of the options' type and precrack, the reference lattice B, their
// composite, its sorted edge list, and one threshold per edge, drawing from `rng` in that
// order. Each lattice writes its report to `out` as it is made, so a lattice that runs
// out of memory still leaves the reports before it. The lattices are freed on return.
Network build_network(const Options& options, Random& rng, std::ostream& out);

// Network 0 of a rank whose combined seed is `seed`, with the reports discarded: what the
// tests and benchmarks solve (the defaults are the options' defaults).
Network first_network(unsigned long seed, unsigned steps, char type = 's', unsigned precr = 0, double weik = 4.0);

}  // namespace latbreak
