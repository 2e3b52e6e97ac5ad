// Single-lattice construction and the link primitives.
#include "latbreak/lattice/lattice.h"

#include <cmath>
#include <iostream>

const unsigned reference_link_count[9] = {0, 0, 48, 288, 1600, 8320, 41216, 197120, 918528};

int clamp_steps(int steps)
{
    int s = steps >= 3 ? steps : 2;
    return s > 8 ? 8 : s;
}

namespace {

// 1/k and Gamma(1 + 1/k) for the last shape seen: tgamma costs more than the rest of a
// draw, and a run uses one k throughout.
struct WeibullScale {
    double k = std::nan("");
    double e = 0.0;
    double g = 0.0;
};

inline double draw_threshold(Random& rng, double k)
{
    static WeibullScale scale;
    if (!(scale.k == k)) {
        scale.k = k;
        scale.e = 1.0 / k;
        scale.g = std::tgamma(scale.e + 1.0);
    }
    return wei_scaled(rng.next_double(), scale.e, scale.g);
}

}  // namespace

Lattice::Lattice(Random& rng_, int steps_, char type_, double k_, unsigned precrack_length_)
    : rng(rng_), type(type_), steps(steps_), k(k_), precrack_length(precrack_length_)
{
    const int s = clamp_steps(steps);
    Nx = Ny = 1u << s;
    Nxy = Nx * Nx;
    Nz = static_cast<unsigned>(s) + 2;
    std::cout << "\n 3D adhesion v2025.1.omp" << std::endl;
    N = Ny * Nx * Nz;
    print_report();

    nodes.reserve(N);
    allocate_nodes(static_cast<int>(N), nodes);
    reserve_single_lattice_degree(nodes);

    if (type == 'r') {
        std::cout << "Reference system" << std::endl;
        add_sq_xylinks(nodes, reference_link_count[s]);
        make_vertical_links(nodes);
    } else {
        add_hi_xylinks(nodes);
        make_vertical_links(nodes);
        const char* first_word = "Deterministic ";
        if (type == 'n') {
            shuffle_nodelist_nonhierarchical();
            first_word = "Shuffled non-";
        } else if (type == 's') {
            shuffle_nodelist();
            first_word = "Shuffled ";
        }
        std::cout << first_word << "hierarchical system" << std::endl;
    }

    if (precrack_length != 0)
        generate_precrack_v1(precrack_length);

    std::cout << "Edges = " << edges << " (not including edges in the buses)" << std::endl;
    initial_edges = edges;
}

void Lattice::print_report() const
{
    std::cout << "N=" << N << "  (" << Nx << "x" << Ny << "x" << Nz << ")" << std::endl;
    std::cout << "Weibull k=" << k << std::endl;
    std::cout << "Precrack length=" << precrack_length << std::endl;
}

void Lattice::allocate_nodes(int count, std::vector<Node>& list)
{
    for (int i = 0; i < count; ++i)
        list.emplace_back();
}

void Lattice::reserve_single_lattice_degree(std::vector<Node>& list)
{
    for (Node& n : list) {
        n.neighbours.reserve(6);
        n.thresholds.reserve(6);
    }
}

void Lattice::make_vertical_links(std::vector<Node>& list)
{
    for (unsigned i = 0; i < N - Nxy; ++i)
        create_edge(static_cast<int>(i), static_cast<int>(i + Nxy), list);
}

void Lattice::create_edge(int a, int b, std::vector<Node>& list)
{
    list[a].neighbours.push_back(b);
    list[b].neighbours.push_back(a);
    const double t = draw_threshold(rng, k);
    list[a].thresholds.push_back(t);
    list[b].thresholds.push_back(t);
    ++edges;
}

void Lattice::create_edge_w_threshold(std::vector<Node>& list, unsigned a, unsigned b, double threshold)
{
    list[a].neighbours.push_back(static_cast<int>(b));
    list[a].thresholds.push_back(threshold);
    list[b].neighbours.push_back(static_cast<int>(a));
    list[b].thresholds.push_back(threshold);
}
