// Single-lattice construction and the link primitives.
#include "latbreak/lattice/lattice.h"

#include <ostream>

namespace latbreak {

// Clamped steps start at 2, so entries 0 and 1 are placeholders. For s = 2, layer 1 has 16 links
// and layer 2 has 24 plus 8 wrap links, 48 in all.
const unsigned reference_link_count[9] = {0, 0, 48, 288, 1600, 8320, 41216, 197120, 918528};

int clamp_steps(int steps)
{
    int s = steps >= 3 ? steps : 2;
    return s > 8 ? 8 : s;
}

Lattice::Lattice(Random& rng_, int steps_, char type_, double k_, unsigned precrack_length_, std::ostream& out_)
    : rng(rng_), out(out_), type(type_), steps(steps_), k(k_), precrack_length(precrack_length_), weibull(k_)
{
    const int s = clamp_steps(steps);
    // Sizes follow the clamped s: 3 gives 5 layers of 8x8, 320 nodes. The last interior layer is
    // then z = s, whose block side 2^s equals Nx, as add_hi_xylinks needs.
    Nx = Ny = 1u << s;
    Nxy = Nx * Nx;
    Nz = static_cast<unsigned>(s) + 2;
    out << "\n 3D adhesion v2025.1.omp" << std::endl;
    N = Ny * Nx * Nz;
    print_report();

    nodes = unlinked_nodes();

    if (type == 'r') {
        out << "Reference system" << std::endl;
        // Each link made draws a threshold from the shared generator, so swapping these two calls
        // would change the network a seed gives.
        add_sq_xylinks(nodes, reference_link_count[s]);
        make_vertical_links(nodes);
    } else {
        add_hi_xylinks(nodes);
        make_vertical_links(nodes);
        const char* first_word = "Deterministic ";
        if (type == 'n') {
            // Needs the hierarchical links in place: it counts them layer by layer before
            // replacing them.
            shuffle_nodelist_nonhierarchical();
            first_word = "Shuffled non-";
        } else if (type == 's') {
            shuffle_nodelist();
            first_word = "Shuffled ";
        }
        out << first_word << "hierarchical system" << std::endl;
    }

    // Cut after the shuffles, because the non-hierarchical one makes every vertical link anew and
    // would undo it.
    if (precrack_length != 0)
        generate_precrack_v1(precrack_length);

    out << "Edges = " << edges << " (not including edges in the buses)" << std::endl;
    initial_edges = edges;
}

void Lattice::print_report() const
{
    out << "N=" << N << "  (" << Nx << "x" << Ny << "x" << Nz << ")" << std::endl;
    out << "Weibull k=" << k << std::endl;
    out << "Precrack length=" << precrack_length << std::endl;
}

void Lattice::allocate_nodes(int count, std::vector<Node>& list)
{
    for (int i = 0; i < count; ++i)
        list.emplace_back();
}

std::vector<Node> Lattice::unlinked_nodes() const
{
    std::vector<Node> list(N);
    for (Node& n : list) {
        n.neighbours.reserve(6);
        n.thresholds.reserve(6);
    }
    return list;
}

// Stops below the top bus, whose nodes have no layer above them.
void Lattice::make_vertical_links(std::vector<Node>& list)
{
    for (unsigned i = 0; i < N - Nxy; ++i)
        create_edge(static_cast<int>(i), static_cast<int>(i + Nxy), list);
}

// Adds to edges whichever list it fills, so rebuilding into a fresh list must first reset edges,
// as shuffle_nodelist_nonhierarchical does.
void Lattice::create_edge(int a, int b, std::vector<Node>& list)
{
    list[a].neighbours.push_back(b);
    list[b].neighbours.push_back(a);
    const double t = weibull(rng.next_double());
    list[a].thresholds.push_back(t);
    list[b].thresholds.push_back(t);
    ++edges;
}

// Neither draws nor counts: shuffle_nodelist moves existing links with it, and edges already
// includes them.
void Lattice::create_edge_w_threshold(std::vector<Node>& list, unsigned a, unsigned b, double threshold)
{
    list[a].neighbours.push_back(static_cast<int>(b));
    list[a].thresholds.push_back(threshold);
    list[b].neighbours.push_back(static_cast<int>(a));
    list[b].thresholds.push_back(threshold);
}

}  // namespace latbreak
