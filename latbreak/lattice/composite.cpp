// The composite: reference lattice below, user's lattice above, the lower lattice's last
// interior layer standing in for the upper lattice's bottom bus (the adhesive interface).
#include "latbreak/lattice/lattice.h"

#include <ostream>

namespace latbreak {

// Gathers the links of both lattices as parallel lists of ends and thresholds, then fills the
// nodes from them. Both lattices must have the same Nx, and neither may have been through
// sorted_edgelist, which leaves thresholds out of line with neighbours.
Lattice::Lattice(Random& rng_, Lattice& lower, Lattice& upper, std::ostream& out_)
    : rng(rng_), out(out_), type(upper.type), steps(upper.steps), k(upper.k), precrack_length(upper.precrack_length),
      weibull(upper.k)
{
    Nx = Ny = upper.Nx;
    Nxy = Nx * Nx;
    // The lower top bus is dropped and one layer is shared: at steps 2 each lattice has 4 layers
    // and the composite 6.
    Nz = lower.Nz + upper.Nz - 2;
    out << "\n 3D composite+adhesion v2025.1.omp" << std::endl;
    N = Ny * Nx * Nz;
    print_report();

    // Puts upper node 0 on the first node of the interface layer: with lower.N = 64 and Nxy = 16,
    // offset is 32 and upper nodes 0..63 become 32..95.
    const unsigned offset = lower.N - 2 * Nxy;
    const unsigned lower_limit = lower.N - lower.Nxy;  // lower top bus is left out
    std::vector<unsigned> from;
    std::vector<unsigned> to;
    std::vector<double> theta;
    from.reserve(2 * upper.edges);
    to.reserve(2 * upper.edges);
    theta.reserve(2 * upper.edges);

    for (unsigned i = 0; i < lower_limit; ++i) {
        const Node& node = lower.nodes[i];
        for (std::size_t p = 0; p < node.neighbours.size(); ++p) {
            const unsigned j = static_cast<unsigned>(node.neighbours[p]);
            // Both ends store a link, so i < j takes it once; the second test drops links into the
            // lower top bus.
            if (i < j && j < lower_limit) {
                from.push_back(i);
                to.push_back(j);
                theta.push_back(node.thresholds[p]);
            }
        }
    }
    // The upper bottom bus has no in-plane links, so nothing here doubles those the interface
    // layer got from the lower lattice.
    for (unsigned i = 0; i < upper.N; ++i) {
        const Node& node = upper.nodes[i];
        for (std::size_t p = 0; p < node.neighbours.size(); ++p) {
            const unsigned j = static_cast<unsigned>(node.neighbours[p]);
            if (i < j) {
                from.push_back(i + offset);
                to.push_back(j + offset);
                theta.push_back(node.thresholds[p]);
            }
        }
    }

    edges = initial_edges = from.size();
    nodes.reserve(N);
    allocate_nodes(static_cast<int>(N), nodes);
    {
        // Exact room per node: every list is filled without regrowing.
        std::vector<unsigned> degree(N, 0);
        for (std::size_t e = 0; e < from.size(); ++e) {
            ++degree[from[e]];
            ++degree[to[e]];
        }
        for (unsigned i = 0; i < N; ++i) {
            nodes[i].neighbours.reserve(degree[i]);
            nodes[i].thresholds.reserve(degree[i]);
        }
    }
    for (std::size_t e = 0; e < from.size(); ++e) {
        Node& a = nodes[from[e]];
        Node& b = nodes[to[e]];
        a.neighbours.push_back(static_cast<int>(to[e]));
        b.neighbours.push_back(static_cast<int>(from[e]));
        a.thresholds.push_back(theta[e]);
        b.thresholds.push_back(theta[e]);
    }
}

}  // namespace latbreak
