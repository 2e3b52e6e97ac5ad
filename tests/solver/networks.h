// Fixtures for the solver tests: composite networks built as the driver builds them,
// and Kirchhoff's law checked independently of either solution method.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "latbreak/lattice/lattice.h"
#include "latbreak/random.h"

class Network {
public:
    unsigned N = 0;
    unsigned Nxy = 0;
    unsigned Nz = 0;
    unsigned Ny = 0;
    std::vector<unsigned> edgelist;
    std::vector<double> thresholds;
};

// The composite of network 0 of a run with these options: same lattices, same draws.
inline Network make_network(unsigned long seed, int steps, char type, unsigned precr, double weik = 4.0)
{
    Random rng(seed);
    Lattice A(rng, steps, type, weik, precr);
    Lattice B(rng, steps, 'r', weik, 0);
    Lattice C(rng, B, A);
    Network net;
    net.N = C.N;
    net.Nxy = C.Nxy;
    net.Nz = C.Nz;
    net.Ny = C.Ny;
    net.edgelist = C.sorted_edgelist<unsigned>();
    net.thresholds.resize(C.initial_edges);
    for (double& t : net.thresholds)
        t = wei(rng.next_double(), weik);
    return net;
}

// Largest net current out of any interior node that is not cut off, from V and the
// intact edges alone. Nodes without any intact edge are skipped (they are cut off).
inline double kirchhoff_residual(const std::vector<double>& V, unsigned N, unsigned Nxy,
                                 const std::vector<unsigned>& edgelist, const std::vector<char>& intact)
{
    std::vector<double> net(N, 0.0);
    std::vector<int> degree(N, 0);
    for (std::size_t e = 0; e < intact.size(); ++e) {
        if (!intact[e])
            continue;
        const unsigned a = edgelist[2 * e];
        const unsigned b = edgelist[2 * e + 1];
        const double I = V[b] - V[a];
        net[a] += I;
        net[b] -= I;
        ++degree[a];
        ++degree[b];
    }
    double worst = 0.0;
    for (unsigned n = Nxy; n < N - Nxy; ++n)
        if (degree[n] > 0)
            worst = std::fmax(worst, std::fabs(net[n]));
    return worst;
}
