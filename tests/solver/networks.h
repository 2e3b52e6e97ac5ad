// Fixtures for the solver tests: the network builder (first_network), and Kirchhoff's law
// checked independently of either solution method.
#pragma once

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "latbreak/lattice/network.h"
#include "latbreak/random.h"

namespace latbreak {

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

}  // namespace latbreak
