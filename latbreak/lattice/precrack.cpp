// The precrack: vertical links cut between layer 0 and layer 1 along the first rows.
#include "latbreak/lattice/lattice.h"

#include <algorithm>
#include <cstdint>
#include <ostream>

namespace latbreak {

namespace {

// Removes the first link of `node` to `target`, keeping the order of the rest and the
// thresholds aligned. Returns false when there is none.
bool remove_link(Node& node, int target)
{
    auto it = std::find(node.neighbours.begin(), node.neighbours.end(), target);
    if (it == node.neighbours.end())
        return false;
    const auto pos = it - node.neighbours.begin();
    node.neighbours.erase(it);
    node.thresholds.erase(node.thresholds.begin() + pos);
    return true;
}

}  // namespace

void Lattice::generate_precrack_v1(unsigned length)
{
    out << "Precrack at the interface" << std::endl;
    // A length past the lattice is limited to the N / Nx rows it has: the cut never
    // leaves the node list, and the product never wraps.
    const unsigned rows = static_cast<std::uint64_t>(length) * Nx > N ? N / Nx : length;
    const unsigned n = rows * Nx;
    if (n == 0)
        return;
    for (unsigned kk = 0; kk < n; ++kk) {
        const unsigned target = kk + Nxy;
        if (!remove_link(nodes[kk], static_cast<int>(target))) {
            out << "ERROR GENERATING PRECRACK" << std::endl;
            continue;
        }
        remove_link(nodes[target], static_cast<int>(kk));
        --edges;
    }
}

}  // namespace latbreak
