// In-plane links of the interior layers: the thinned periodic square pattern of the
// reference lattice and the hierarchical block pattern of every other type.
#include "latbreak/lattice/lattice.h"

namespace latbreak {

void Lattice::append_square_layer_links(unsigned z, std::vector<NodePair>& links) const
{
    for (unsigned c = 0; c < Nxy; ++c) {
        const unsigned h = z * Nxy + c;
        links.emplace_back(h, h - (h % Nx) + ((h + 1) % Nx));
        links.emplace_back(h, h - (h % Nxy) + ((h + Nx) % Nxy));
    }
}

void Lattice::add_sq_xylinks(std::vector<Node>& list, unsigned count)
{
    std::vector<NodePair> candidates;
    candidates.reserve((Nz - 2) * Nxy * 2);
    for (unsigned z = 1; z <= Nz - 2; ++z)
        append_square_layer_links(z, candidates);
    create_random_subset(candidates, count, list);
}

void Lattice::create_random_subset(std::vector<NodePair>& candidates, unsigned long keep, std::vector<Node>& list)
{
    while (candidates.size() > keep)
        draw_out(rng, candidates);
    for (const NodePair& c : candidates)
        create_edge(static_cast<int>(c.first), static_cast<int>(c.second), list);
}

void Lattice::add_hi_xylinks(std::vector<Node>& list)
{
    for (unsigned z = 1; z <= Nz - 2; ++z) {
        const unsigned b = 1u << z;  // block side; the last interior layer has b = Nx
        for (unsigned y = 0; y < Ny; ++y)
            for (unsigned q = 0; q < Nx / b; ++q)
                for (unsigned c = 0; c + 1 < b; ++c) {
                    const unsigned a = z * Nxy + y * Nx + q * b + c;
                    create_edge(static_cast<int>(a), static_cast<int>(a + 1), list);
                }
        for (unsigned x = 0; x < Nx; ++x)
            for (unsigned q = 0; q < Ny / b; ++q)
                for (unsigned r = q * b; r + 1 < q * b + b; ++r) {
                    const unsigned a = z * Nxy + r * Nx + x;
                    create_edge(static_cast<int>(a), static_cast<int>(a + Nx), list);
                }
    }

    // The last interior layer is one block; its wrap links make it a periodic square lattice.
    const unsigned c = (Nz - 2) * Nxy;
    for (unsigned x = 0; x < Nx; ++x)
        create_edge(static_cast<int>(c + x), static_cast<int>(c + (Ny - 1) * Nx + x), list);
    for (unsigned y = 0; y < Ny; ++y)
        create_edge(static_cast<int>(c + y * Nx), static_cast<int>(c + y * Nx + Nx - 1), list);
}

}  // namespace latbreak
