// Non-hierarchical shuffling: the lattice is rebuilt as random periodic square layers
// that keep only the per-layer in-plane link counts of the hierarchical lattice.
#include "latbreak/lattice/lattice.h"

#include <ostream>
#include <utility>

void Lattice::shuffle_nodelist_nonhierarchical()
{
    edges = 0;
    std::vector<Node> fresh;
    fresh.reserve(N);
    allocate_nodes(static_cast<int>(N), fresh);
    reserve_single_lattice_degree(fresh);

    for (unsigned j = 0; j < N - Nxy; ++j)
        create_edge(static_cast<int>(j), static_cast<int>(j + Nxy), fresh);

    const unsigned slots = 2 * Nxy;
    std::vector<unsigned> first(slots);
    std::vector<unsigned> second(slots);
    for (unsigned z = 1; z + 1 < Nz; ++z) {
        unsigned long g = 0;
        for (unsigned c = 0; c < Nxy; ++c) {
            const unsigned f = z * Nxy + c;
            first[2 * c] = f;
            second[2 * c] = f - (f % Nx) + ((f + 1) % Nx);
            first[2 * c + 1] = f;
            second[2 * c + 1] = f - (f % Nxy) + ((f + Nx) % Nxy);
            for (int u : nodes[f].neighbours)
                if (static_cast<unsigned>(u) > f && static_cast<unsigned>(u) != f + Nxy)
                    ++g;
        }
        if (g > slots) {
            out << "ERROR counting xy edges" << std::endl;
            // No valid selection exists; keep every candidate once.
            g = slots;
        }
        for (unsigned t = 0; t < slots - g; ++t) {
            const unsigned m = slots - t;
            const unsigned r = index_draw(rng, m);
            first[r] = first[m - 1];
            second[r] = second[m - 1];
        }
        for (unsigned long c = 0; c < g; ++c)
            create_edge(static_cast<int>(first[c]), static_cast<int>(second[c]), fresh);
    }
    nodes = std::move(fresh);
}
