// Non-hierarchical shuffling: the lattice is rebuilt as random periodic square layers
// that keep only the per-layer in-plane link counts of the hierarchical lattice.
#include "latbreak/lattice/lattice.h"

#include <ostream>
#include <utility>

namespace latbreak {

void Lattice::shuffle_nodelist_nonhierarchical()
{
    edges = 0;
    std::vector<Node> fresh = unlinked_nodes();

    make_vertical_links(fresh);

    const unsigned slots = 2 * Nxy;
    std::vector<NodePair> candidates;
    candidates.reserve(slots);
    for (unsigned z = 1; z + 1 < Nz; ++z) {
        unsigned long g = 0;
        for (unsigned c = 0; c < Nxy; ++c) {
            const unsigned f = z * Nxy + c;
            for (int u : nodes[f].neighbours)
                if (static_cast<unsigned>(u) > f && static_cast<unsigned>(u) != f + Nxy)
                    ++g;
        }
        if (g > slots) {
            out << "ERROR counting xy edges" << std::endl;
            // No valid selection exists; keep every candidate once.
            g = slots;
        }
        candidates.clear();
        append_square_layer_links(z, candidates);
        create_random_subset(candidates, g, fresh);
    }
    nodes = std::move(fresh);
}

}  // namespace latbreak
