// Hierarchical shuffling: every in-plane link moves within its layer by two odd-only
// permutations (x and y) shared by all rows, columns and layers; thresholds travel along.
#include "latbreak/lattice/lattice.h"

#include <ostream>
#include <utility>

namespace latbreak {

std::vector<unsigned> Lattice::shuffled_sequence_odd_only(unsigned a, unsigned b)
{
    const unsigned n = b - a;
    std::vector<unsigned> pool;
    for (unsigned i = 1; i < n; i += 2)
        pool.push_back(a + i);
    std::vector<unsigned> result;
    result.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            result.push_back(a + i);
        } else {
            result.push_back(draw_out(rng, pool));
        }
    }
    if (!pool.empty())
        out << "ERROR: shuffling" << std::endl;
    return result;
}

void Lattice::shuffle_nodelist()
{
    const std::vector<unsigned> X = shuffled_sequence_odd_only(0, Nx);
    const std::vector<unsigned> Y = shuffled_sequence_odd_only(0, Ny);

    // A random order of the interior layers. The rewiring does not use it, but its
    // draws are part of the run's sequence.
    std::vector<unsigned> pool;
    for (unsigned z = 1; z + 1 < Nz; ++z)
        pool.push_back(z);
    while (!pool.empty())
        draw_out(rng, pool);

    std::vector<Node> fresh = unlinked_nodes();

    for (unsigned i = 0; i < N - Nxy; ++i) {
        const Node& node = nodes[i];
        for (std::size_t p = 0; p < node.neighbours.size(); ++p) {
            const unsigned j = static_cast<unsigned>(node.neighbours[p]);
            const double theta = node.thresholds[p];
            if (!(i < j))
                continue;
            const unsigned zi = i / Nxy;
            const unsigned zj = j / Nxy;
            if (zi < zj) {
                create_edge_w_threshold(fresh, i, j, theta);
                continue;
            }
            const unsigned xi = (i % Nxy) % Nx;
            const unsigned yi = (i % Nxy) / Nx;
            const unsigned xj = (j % Nxy) % Nx;
            const unsigned yj = (j % Nxy) / Nx;
            const unsigned base = zi * Nxy;
            if (yi == yj) {
                const unsigned q = (xj == xi + 1) ? xi : xj;
                create_edge_w_threshold(fresh, base + yi * Nx + X[q], base + yi * Nx + (X[q] + 1) % Nx, theta);
            } else {
                if (xi != xj)
                    out << "ERROR" << std::endl;
                const unsigned q = (yj == yi + 1) ? yi : yj;
                create_edge_w_threshold(fresh, base + Y[q] * Nx + xi, base + ((Y[q] + 1) % Ny) * Nx + xi, theta);
            }
        }
    }
    nodes = std::move(fresh);
}

}  // namespace latbreak
