// A 3D stack of square layers of nodes joined by links (fuses), with a bus layer at the
// bottom and at the top. One class serves the single lattices and their composite.
//
// Node (x, y, z) has number z*Nxy + y*Nx + x. Every link is stored at both ends, with the
// same threshold at the same position as the neighbour. The thresholds stored here only
// travel with the links; the solver's thresholds are drawn afresh by the network builder.
//
// The constructors and the consistency checks write their report to the stream they are
// given; nothing here writes to the process's standard streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "latbreak/random.h"

namespace latbreak {

class Node {
public:
    std::vector<int> neighbours;
    std::vector<double> thresholds;  // thresholds[i] belongs to the link to neighbours[i]
};

class Lattice {
public:
    using NodePair = std::pair<unsigned, unsigned>;

    Random& rng;
    std::ostream& out;  // banners, sizes and consistency messages
    char type = 0;
    int steps = 0;            // as passed in, not clamped
    unsigned Nx = 0;
    unsigned Ny = 0;
    unsigned Nxy = 0;
    unsigned Nz = 0;
    unsigned N = 0;
    double k = 0.0;
    unsigned precrack_length = 0;
    unsigned long edges = 0;
    unsigned long initial_edges = 0;
    std::vector<Node> nodes;

    // Single lattice of the given type; writes its banner and report to `out`.
    Lattice(Random& rng, int steps, char type, double k, unsigned precrack_length, std::ostream& out);
    // Composite: `lower` (the reference lattice) below, `upper` above, sharing the
    // lower lattice's last interior layer as the interface. Reads both, draws nothing.
    Lattice(Random& rng, Lattice& lower, Lattice& upper, std::ostream& out);
    Lattice(const Lattice&) = delete;
    Lattice& operator=(const Lattice&) = delete;

    // Links as pairs (a, b), a < b, ordered by a then b. Sorts every neighbour list in
    // place (the node thresholds then no longer line up with it).
    template <typename T>
    std::vector<T> sorted_edgelist();

    void allocate_nodes(int count, std::vector<Node>& nodes);

    void add_sq_xylinks(std::vector<Node>& nodes, unsigned count);
    void add_hi_xylinks(std::vector<Node>& nodes);

    void create_edge(int a, int b, std::vector<Node>& nodes);
    void create_edge_w_threshold(std::vector<Node>& nodes, unsigned a, unsigned b, double threshold);

    void generate_precrack_v1(unsigned length);

    std::vector<unsigned> shuffled_sequence_odd_only(unsigned a, unsigned b);
    void shuffle_nodelist();
    void shuffle_nodelist_nonhierarchical();

private:
    Weibull weibull;  // the thresholds of the links this lattice creates

    void make_vertical_links(std::vector<Node>& nodes);
    // Appends the 2*Nxy links of the periodic square lattice on layer z: node by node in
    // number order, its link to the next node along x, then along y (both wrapping).
    void append_square_layer_links(unsigned z, std::vector<NodePair>& links) const;
    // Draws candidates out until `keep` are left, then links those in slot order (a
    // threshold drawn for each).
    void create_random_subset(std::vector<NodePair>& candidates, unsigned long keep, std::vector<Node>& list);
    // The size, shape and precrack lines that follow each banner.
    void print_report() const;
    // The N nodes of a single lattice without links, each with room for the most links
    // such a node can have (4 in-plane, 2 vertical), so that building never regrows a list.
    std::vector<Node> unlinked_nodes() const;
};

// In-plane link counts of the hierarchical pattern, indexed by the clamped steps s;
// the reference lattice keeps exactly this many of its square-lattice links.
extern const unsigned reference_link_count[9];

// Clamps a steps value to the supported hierarchy depths 2..8.
int clamp_steps(int steps);

template <typename T>
std::vector<T> Lattice::sorted_edgelist()
{
    std::vector<T> result;
    result.reserve(2 * edges);
    for (unsigned i = 0; i < N; ++i) {
        std::vector<int>& nb = nodes[i].neighbours;
        std::sort(nb.begin(), nb.end());
        for (int j : nb) {
            if (i < static_cast<unsigned>(j)) {
                result.push_back(static_cast<T>(i));
                result.push_back(static_cast<T>(j));
            }
        }
    }
    return result;
}

}  // namespace latbreak
