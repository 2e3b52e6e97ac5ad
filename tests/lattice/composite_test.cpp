// The composite lattice and the precrack at its interface.
#include <set>

#include <gtest/gtest.h>

#include "tests/support/lattice_fixtures.h"

using namespace latbreak;

namespace {

// Checks how two lattices are stacked into one composite and which vertical links a precrack
// removes. Lattices are reduced to sets of node pairs, so that an expected set can be built by
// arithmetic on node numbers and compared. Several tests build twins from equally seeded
// generators, so any difference between the twins comes from the one thing changed. In the
// composite tests A is built before the reference lattice B, and the composite then takes B first.
std::set<std::pair<unsigned, unsigned>> pairs_of(const Lattice& lat)
{
    std::set<std::pair<unsigned, unsigned>> out;
    for (const Link& l : links_of(lat))
        out.insert({std::get<0>(l), std::get<1>(l)});
    return out;
}

}  // namespace

TEST(Composite, SizesCountsAndReport)
{
    struct Case {
        int steps;
        char type;
        unsigned N;
        unsigned long edges;
        const char* size_line;
    };
    // The last row is for L=8: 320 nodes in 5 layers become 8 layers, 512 nodes; B gives its 544
    // links less the 64 to its top bus, and A all 544. Steps of -7 give the same size as 2, yet
    // the composite must still report -7.
    const Case cases[] = {{4, 's', 2560, 5504, "N=2560  (16x16x10)"},
                          {2, 's', 96, 176, "N=96  (4x4x6)"},
                          {2, 'n', 96, 176, "N=96  (4x4x6)"},
                          {-7, 'r', 96, 176, "N=96  (4x4x6)"},
                          {3, 'h', 320 * 8 / 5, 544 - 64 + 544, "N=512  (8x8x8)"}};
    for (const Case& c : cases) {
        Random rng(1000);
        std::string composite_report;
        std::unique_ptr<Lattice> C;
        std::ostringstream quiet;
        {
            Lattice A(rng, c.steps, c.type, 4.0, 0, quiet);
            Lattice B(rng, c.steps, 'r', 4.0, 0, quiet);
            // All three lattices write to one stream, so its length here marks where the
            // composite's own report begins.
            const std::string before = quiet.str();
            C = std::make_unique<Lattice>(rng, B, A, quiet);
            composite_report = quiet.str().substr(before.size());
            EXPECT_TRUE(links_mirrored(*C));
            EXPECT_EQ(C->steps, c.steps);
            EXPECT_EQ(C->type, c.type);
        }
        // A and B are destroyed by now, so the composite must stand without them.
        EXPECT_EQ(C->N, c.N);
        EXPECT_EQ(C->edges, c.edges);
        EXPECT_EQ(C->initial_edges, c.edges);
        const std::vector<std::string> expected = {"", " 3D composite+adhesion v2025.1.omp", c.size_line,
                                                   "Weibull k=4", "Precrack length=0"};
        EXPECT_EQ(lines_of(composite_report), expected);
    }
}

TEST(Composite, StacksReferenceBelowAndTypedLatticeAbove)
{
    for (char type : {'r', 's', 'n', 'h'}) {
        Random rng(77);
        std::ostringstream quiet;
        Lattice A(rng, 3, type, 4.0, 0, quiet);
        Lattice B(rng, 3, 'r', 4.0, 0, quiet);
        const auto pa = pairs_of(A), pb = pairs_of(B);
        Lattice C(rng, B, A, quiet);
        // A's bottom layer coincides with B's last layer below the top bus. For steps=3, B has 320
        // nodes and Nxy is 64: A is shifted by 192, and B's links are kept only below node 256.
        const unsigned offset = B.N - 2 * B.Nxy, lower_top = B.N - B.Nxy;
        std::set<std::pair<unsigned, unsigned>> expected;
        for (auto [a, b] : pb)
            if (b < lower_top)
                expected.insert({a, b});
        // A failed insert means that both lattices supply the same link in the shared layer.
        for (auto [a, b] : pa)
            EXPECT_TRUE(expected.insert({a + offset, b + offset}).second) << "link taken twice, type " << type;
        EXPECT_EQ(pairs_of(C), expected) << type;
        const std::vector<unsigned> list = C.sorted_edgelist<unsigned>();
        EXPECT_EQ(list.size(), 2 * C.edges);
    }
}

// Only ra goes on to build a composite, so a single draw there would put its next value out of
// step with rb and change every later network.
TEST(Composite, DrawsNothing)
{
    Random ra(5), rb(5);
    std::ostringstream quiet;
    Lattice A(ra, 3, 's', 4.0, 0, quiet);
    Lattice B(ra, 3, 'r', 4.0, 0, quiet);
    Lattice A2(rb, 3, 's', 4.0, 0, quiet);
    Lattice B2(rb, 3, 'r', 4.0, 0, quiet);
    Lattice C(ra, B, A, quiet);
    EXPECT_EQ(ra.next_u64(), rb.next_u64());
}

TEST(Precrack, CutsTheFirstRowsOfBusLinks)
{
    Random rng(1);
    std::ostringstream out;
    Lattice lat(rng, 2, 'h', 4.0, 1, out);
    const std::vector<std::string> lines = lines_of(out.str());
    const std::vector<std::string> tail = {"Precrack length=1", "Deterministic hierarchical system",
                                           "Precrack at the interface",
                                           "Edges = 92 (not including edges in the buses)"};
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), tail);
    // One row is 4 links here, so 96 - 4 = 92 remain. A bottom node's only link goes up to k + 16,
    // and the cut must clear it from both ends.
    for (unsigned k = 0; k < 4; ++k) {
        EXPECT_TRUE(lat.nodes[k].neighbours.empty());
        EXPECT_TRUE(lat.nodes[k].thresholds.empty());
        for (int nb : lat.nodes[k + 16].neighbours)
            EXPECT_NE(nb, static_cast<int>(k));
    }
    EXPECT_EQ(lat.initial_edges, 92u);
    EXPECT_TRUE(links_mirrored(lat));
}

TEST(Precrack, RemainingEntriesKeepOrderAndThresholds)
{
    Random ra(2), rb(2);
    std::ostringstream quiet;
    Lattice whole(ra, 3, 's', 4.0, 0, quiet);
    Lattice cut(rb, 3, 's', 4.0, 2, quiet);
    for (unsigned i = 0; i < whole.N; ++i) {
        std::vector<int> nb;
        std::vector<double> th;
        for (std::size_t p = 0; p < whole.nodes[i].neighbours.size(); ++p) {
            const int j = whole.nodes[i].neighbours[p];
            // Two rows of 8 cut the links of nodes 0 to 15 with 64 to 79, seen from either end:
            // node 5 loses 69 and node 69 loses 5. The threshold at the same position must go with
            // the neighbour.
            const bool removed = (i < 16 && j == static_cast<int>(i + 64)) || (i >= 64 && i < 80 && j == static_cast<int>(i - 64));
            if (!removed) {
                nb.push_back(j);
                th.push_back(whole.nodes[i].thresholds[p]);
            }
        }
        EXPECT_EQ(cut.nodes[i].neighbours, nb) << i;
        EXPECT_EQ(cut.nodes[i].thresholds, th) << i;
    }
}

TEST(Precrack, LengthsUpToAndBeyondTheLattice)
{
    struct Case {
        unsigned length;
        unsigned long edges;
        int error_lines;  // top-bus nodes have no link above them
    };
    // s = 2: 4 rows per layer, 16 nodes per layer, 64 nodes, 48 vertical links.
    const Case cases[] = {{4, 96 - 16, 0},         {5, 96 - 20, 0},         {12, 96 - 48, 0},
                          {13, 96 - 48, 4},        {16, 96 - 48, 16},       {17, 96 - 48, 16},
                          {1u << 30, 96 - 48, 16}, {4294967295u, 96 - 48, 16}};
    for (const Case& c : cases) {
        Random rng(1);
        std::ostringstream out;
        Lattice lat(rng, 2, 'h', 4.0, c.length, out);
        EXPECT_EQ(lat.edges, c.edges) << c.length;
        int errors = 0;
        for (const std::string& line : lines_of(out.str()))
            errors += line == "ERROR GENERATING PRECRACK";
        EXPECT_EQ(errors, c.error_lines) << c.length;
        // The report gives the length as requested, even beyond the lattice.
        EXPECT_EQ(lines_of(out.str())[4], "Precrack length=" + std::to_string(c.length));
        EXPECT_TRUE(links_mirrored(lat));
    }
}

TEST(Precrack, LiesInTheCompositeInterface)
{
    for (unsigned p : {1u, 3u, 8u}) {
        Random ra(40), rb(40);
        std::ostringstream quiet;
        Lattice A0(ra, 3, 's', 4.0, 0, quiet);
        Lattice B0(ra, 3, 'r', 4.0, 0, quiet);
        Lattice C0(ra, B0, A0, quiet);
        // Only A is cracked; its bottom links become the composite's interface.
        Lattice A1(rb, 3, 's', 4.0, p, quiet);
        Lattice B1(rb, 3, 'r', 4.0, 0, quiet);
        Lattice C1(rb, B1, A1, quiet);
        EXPECT_EQ(C1.edges, C0.edges - p * 8);
        EXPECT_EQ(C1.precrack_length, p);
        const auto whole = pairs_of(C0), cracked = pairs_of(C1);
        // For steps=3 this is 3 * 64 = 192, so p=3 cuts the links from nodes 192 to 215 up to 256
        // to 279, and p=8 cuts the whole interface.
        const unsigned interface = (B0.Nz - 2) * C0.Nxy;
        for (auto [a, b] : whole) {
            const bool cut = a >= interface && a < interface + p * 8 && b == a + C0.Nxy;
            EXPECT_EQ(cracked.count({a, b}), cut ? 0u : 1u) << a << "-" << b;
        }
    }
}
