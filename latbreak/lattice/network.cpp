// The network builder: two lattices, their composite, the edge list and the thresholds.
#include "latbreak/lattice/network.h"

#include <sstream>

#include "latbreak/lattice/lattice.h"

namespace latbreak {

Network build_network(const Options& o, Random& rng, std::ostream& out)
{
    Network net;
    {
        Lattice A(rng, static_cast<int>(o.steps), o.type, o.weik, o.precr, out);
        Lattice B(rng, static_cast<int>(o.steps), 'r', o.weik, 0, out);
        Lattice C(rng, B, A, out);
        net.N = C.N;
        net.Nx = C.Nx;
        net.Nxy = C.Nxy;
        net.Nz = C.Nz;
        net.edgelist = C.sorted_edgelist<unsigned>();
        net.thresholds.resize(C.initial_edges);
    }
    // The lattices drew a threshold for every link they made, and the composite carries
    // those along, but the solver uses only these fresh draws. The lattices' draws still
    // count: they advance the generator, so every later draw of the run depends on them.
    const Weibull weibull(o.weik);
    for (double& t : net.thresholds)
        t = weibull(rng.next_double());
    return net;
}

Network first_network(unsigned long seed, unsigned steps, char type, unsigned precr, double weik)
{
    Options o;
    o.steps = steps;
    o.type = type;
    o.precr = precr;
    o.weik = weik;
    Random rng(seed);
    std::ostringstream quiet;
    return build_network(o, rng, quiet);
}

}  // namespace latbreak
