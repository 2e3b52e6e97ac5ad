// Single-lattice construction: sizes, console report, in-plane patterns, link invariants.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/lattice_fixtures.h"

using namespace latbreak;

namespace {

struct Sizes {
    int s;
    unsigned Nx, Nz, N, in_plane, vertical;
};
// The in-plane column sums the layers between the buses. For s = 3, with 8x8 layers, that is 64 +
// 96 + 128 = 288. The vertical column is Nx * Nx * (Nz - 1), here 64 * 4 = 256.
const Sizes size_table[] = {
    {2, 4, 4, 64, 48, 48},           {3, 8, 5, 320, 288, 256},
    {4, 16, 6, 1536, 1600, 1280},    {5, 32, 7, 7168, 8320, 6144},
    {6, 64, 8, 32768, 41216, 28672}, {7, 128, 9, 147456, 197120, 131072},
    {8, 256, 10, 655360, 918528, 589824},
};

// Counts by node number: the node above i is i + Nxy, and an in-plane link, even a wrapping one,
// spans less than that.
unsigned long count_vertical(const Lattice& lat)
{
    unsigned long n = 0;
    for (const Link& l : links_of(lat))
        n += std::get<1>(l) == std::get<0>(l) + lat.Nxy;
    return n;
}

}  // namespace

TEST(SingleLattice, SizeTableForDeterministicAndReference)
{
    for (const Sizes& z : size_table) {
        for (char type : {'h', 'r'}) {
            Random rng(1);
            std::ostringstream quiet;
            Lattice lat(rng, z.s, type, 4.0, 0, quiet);
            EXPECT_EQ(lat.Nx, z.Nx);
            EXPECT_EQ(lat.Ny, z.Nx);
            EXPECT_EQ(lat.Nz, z.Nz);
            EXPECT_EQ(lat.N, z.N);
            EXPECT_EQ(lat.nodes.size(), z.N);
            // The randomly thinned reference must reach the same total as the hierarchical
            // pattern, so one table serves both types.
            EXPECT_EQ(lat.edges, static_cast<unsigned long>(z.in_plane + z.vertical)) << "s=" << z.s << type;
            EXPECT_EQ(lat.initial_edges, lat.edges);
            EXPECT_EQ(count_vertical(lat), z.vertical) << "s=" << z.s << type;
            EXPECT_EQ(reference_link_count[z.s], z.in_plane);
        }
    }
}

TEST(SingleLattice, ConsoleReportOfTheDefaults)
{
    Random rng(1000);
    std::ostringstream out;
    Lattice lat(rng, 4, 's', 4.0, 0, out);
    // Comparing the whole list also catches extra, missing or reordered lines. The report opens
    // with an empty line, which is why other tests find the size at index 2 and the Weibull line
    // at index 3.
    const std::vector<std::string> expected = {
        "", " 3D adhesion v2025.1.omp", "N=1536  (16x16x6)", "Weibull k=4", "Precrack length=0",
        "Shuffled hierarchical system", "Edges = 2880 (not including edges in the buses)"};
    EXPECT_EQ(lines_of(out.str()), expected);
}

TEST(SingleLattice, SystemLineAndWhereItStands)
{
    struct Case {
        char type;
        double k;
        std::vector<std::string> tail;  // lines after "Precrack length=0"
    };
    // The last case uses a type letter with no meaning of its own: it must be reported as the
    // deterministic hierarchical system.
    const Case cases[] = {
        {'r', 2.5, {"Reference system", "Edges = 2880 (not including edges in the buses)"}},
        {'h', 4.0, {"Deterministic hierarchical system", "Edges = 2880 (not including edges in the buses)"}},
        {'n', 1.0, {"Shuffled non-hierarchical system", "Edges = 2880 (not including edges in the buses)"}},
        {'x', 0.125, {"Deterministic hierarchical system", "Edges = 2880 (not including edges in the buses)"}},
    };
    for (const Case& c : cases) {
        Random rng(3);
        std::ostringstream out;
        Lattice lat(rng, 4, c.type, c.k, 0, out);
        std::vector<std::string> lines = lines_of(out.str());
        // Stops the test before the fixed indices below could run past a shorter report.
        ASSERT_EQ(lines.size(), 7u) << c.type;
        std::ostringstream k_line;
        k_line << "Weibull k=" << c.k;
        EXPECT_EQ(lines[3], k_line.str());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), c.tail) << c.type;
    }
}

TEST(SingleLattice, StepsAreClampedButKeptRaw)
{
    struct Case {
        int steps;
        const char* size_line;
    };
    // Values below 2 give the size for 2, and 9 gives the size for 8. The smallest int is written
    // as a subtraction because 2147483648 does not fit in an int.
    const Case cases[] = {{0, "N=64  (4x4x4)"},   {1, "N=64  (4x4x4)"},  {2, "N=64  (4x4x4)"},
                          {-1, "N=64  (4x4x4)"},  {-2147483647 - 1, "N=64  (4x4x4)"},
                          {3, "N=320  (8x8x5)"},  {9, "N=655360  (256x256x10)"}};
    for (const Case& c : cases) {
        Random rng(1);
        std::ostringstream out;
        Lattice lat(rng, c.steps, 'h', 4.0, 0, out);
        EXPECT_EQ(lines_of(out.str())[2], c.size_line) << c.steps;
        // The lattice is built with the clamped value, but the member keeps the number that was
        // passed in.
        EXPECT_EQ(lat.steps, c.steps);
    }
}

// The creation order of links is recoverable from their thresholds: link number i got
// the i-th draw of the generator.
TEST(InPlaneLinks, HierarchicalPatternForS2)
{
    Random rng(11);
    std::ostringstream quiet;
    Lattice lat(rng, 2, 'h', 4.0, 0, quiet);
    Random replay(11);
    std::map<double, unsigned> draw_index;
    // The 96 draws cover 48 in-plane and 48 vertical links. The check that follows rules out equal
    // thresholds, which would make the creation order ambiguous.
    for (unsigned i = 0; i < 96; ++i)
        draw_index[wei(replay.next_double(), 4.0)] = i;
    ASSERT_EQ(draw_index.size(), 96u);

    std::vector<std::pair<unsigned, unsigned>> in_order(96);
    for (const Link& l : links_of(lat))
        in_order.at(draw_index.at(std::get<2>(l))) = {std::get<0>(l), std::get<1>(l)};

    using Pairs = std::vector<std::pair<unsigned, unsigned>>;
    // Layer 1 starts at node 16 and links only even positions: x-links row by row, then y-links
    // column by column.
    const Pairs layer1 = {
        {16, 17}, {18, 19}, {20, 21}, {22, 23}, {24, 25}, {26, 27}, {28, 29}, {30, 31},
        {16, 20}, {24, 28}, {17, 21}, {25, 29}, {18, 22}, {26, 30}, {19, 23}, {27, 31}};
    EXPECT_EQ(Pairs(in_order.begin(), in_order.begin() + 16), layer1);
    // Layer 2 owns creation numbers 16 to 47, and its last eight links close the periodic
    // boundary, y before x. Pairs are stored lower node first, so the step from 44 round to 32
    // appears as {32, 44}.
    const Pairs wraps = {{32, 44}, {33, 45}, {34, 46}, {35, 47}, {32, 35}, {36, 39}, {40, 43}, {44, 47}};
    EXPECT_EQ(Pairs(in_order.begin() + 40, in_order.begin() + 48), wraps);
    for (unsigned i = 0; i < 48; ++i)  // then the vertical links in ascending order
        EXPECT_EQ(in_order[48 + i], std::make_pair(i, i + 16));
}

TEST(InPlaneLinks, ReferenceThinningCostsOneDrawPerRemovedCandidate)
{
    // Indexed by s, with two unused zeros in front. Each entry is the candidates less the links
    // kept: for s = 4, 4 layers of 512 make 2048, less 1600 gives 448.
    const unsigned removed[] = {0, 0, 16, 96, 448, 1920, 7936};
    for (int s = 2; s <= 6; ++s) {
        Random rng(21);
        std::ostringstream quiet;
        Lattice lat(rng, s, 'r', 4.0, 0, quiet);
        Random replay(21);
        for (unsigned i = 0; i < removed[s]; ++i)
            replay.next_u64();
        // The thresholds then follow in creation order: in-plane links first, vertical after.
        std::map<double, unsigned> draw_index;
        for (unsigned long i = 0; i < lat.edges; ++i)
            draw_index[wei(replay.next_double(), 4.0)] = static_cast<unsigned>(i);
        unsigned matched = 0;
        for (const Link& l : links_of(lat)) {
            auto it = draw_index.find(std::get<2>(l));
            ASSERT_NE(it, draw_index.end()) << "s=" << s;
            const bool vertical = std::get<1>(l) == std::get<0>(l) + lat.Nxy;
            // In-plane links are created first, so their draw numbers lie below
            // reference_link_count[s] and those of vertical links start there.
            EXPECT_EQ(vertical, it->second >= reference_link_count[s]) << "s=" << s;
            ++matched;
        }
        EXPECT_EQ(matched, lat.edges);
        // Equal next outputs show that construction drew nothing beyond the removals and one
        // threshold per link.
        EXPECT_EQ(replay.next_u64(), rng.next_u64()) << "s=" << s;
    }
}

// Invariants every single lattice keeps, over sizes and types.
class LatticeInvariants : public ::testing::TestWithParam<std::tuple<int, char>> {};

TEST_P(LatticeInvariants, LinksAreUniqueInPlaneNearestNeighboursOrVertical)
{
    const auto [s, type] = GetParam();
    Random rng(1000 + s);
    std::ostringstream quiet;
    Lattice lat(rng, s, type, 4.0, 0, quiet);
    const unsigned Nx = lat.Nx, Nxy = lat.Nxy;
    std::set<std::pair<unsigned, unsigned>> seen;
    std::vector<unsigned> per_layer(lat.Nz, 0);
    for (const Link& l : links_of(lat)) {
        const unsigned a = std::get<0>(l), b = std::get<1>(l);
        // Insertion fails on a pair already present. Asserting at once names the doubled link,
        // where a count at the end would only show that one exists.
        ASSERT_TRUE(seen.insert({a, b}).second) << "double link " << a << "-" << b;
        if (b == a + Nxy)
            continue;
        const unsigned z = a / Nxy;
        ASSERT_EQ(b / Nxy, z) << "in-plane link across layers " << a << "-" << b;
        // The first and last layers are the buses, which carry no in-plane links, so z must lie
        // strictly between them.
        ASSERT_GE(z, 1u);
        ASSERT_LE(z, lat.Nz - 2);
        const unsigned xa = a % Nx, ya = (a % Nxy) / Nx, xb = b % Nx, yb = (b % Nxy) / Nx;
        // The step is tested from both ends modulo Nx because a wrapping link has its lower node
        // at coordinate 0: with Nx = 4, x = 0 and 3 are neighbours through (3 + 1) % 4.
        const bool x_link = ya == yb && ((xa + 1) % Nx == xb || (xb + 1) % Nx == xa);
        const bool y_link = xa == xb && ((ya + 1) % Nx == yb || (yb + 1) % Nx == ya);
        ASSERT_TRUE(x_link || y_link) << a << "-" << b;
        ++per_layer[z];
    }
    // The loop above skips vertical links without checking that none is missing; this one requires
    // a link upward from every node below the top layer.
    for (unsigned i = 0; i + Nxy < lat.N; ++i)
        ASSERT_TRUE(seen.count({i, i + Nxy})) << "missing vertical link at " << i;
    EXPECT_TRUE(links_mirrored(lat));
    EXPECT_EQ(per_layer[0], 0u);
    EXPECT_EQ(per_layer[lat.Nz - 1], 0u);
    // The reference type is left out because its thinning is random, so only its total is fixed.
    // For L = 16 the formula gives 256, 384 and 448 for layers 1 to 3, and the last interior layer
    // is full with 512.
    if (type != 'r') {  // every hierarchical type keeps the per-layer counts of the pattern
        const unsigned L = Nx;
        for (unsigned z = 1; z + 2 < lat.Nz; ++z)
            EXPECT_EQ(per_layer[z], 2 * L * (L - L / (1u << z))) << "layer " << z;
        EXPECT_EQ(per_layer[lat.Nz - 2], 2 * L * L);
    }
}

INSTANTIATE_TEST_SUITE_P(SizesAndTypes, LatticeInvariants,
                         ::testing::Combine(::testing::Values(2, 3, 4, 5, 6), ::testing::Values('r', 's', 'n', 'h')),
                         [](const auto& p) {
                             // Gives names such as s4_r. GoogleTest needs them unique and made of
                             // letters, digits and underscores.
                             return "s" + std::to_string(std::get<0>(p.param)) + "_" +
                                    std::string(1, std::get<1>(p.param));
                         });

TEST(SortedEdgelist, OrderedPairsAndSortedNeighbours)
{
    Random rng(1);
    std::ostringstream quiet;
    Lattice lat(rng, 2, 'h', 4.0, 0, quiet);
    const std::vector<unsigned> list = lat.sorted_edgelist<unsigned>();
    // Two entries for each of the 96 links.
    ASSERT_EQ(list.size(), 192u);
    const std::vector<unsigned> head = {0, 16, 1, 17, 2, 18};
    EXPECT_EQ(std::vector<unsigned>(list.begin(), list.begin() + 6), head);
    // Each pair is compared with the next, so the loop stops one pair early. The comparison is
    // strict, so a repeated link fails as well as a misplaced one.
    for (std::size_t e = 0; e + 1 < list.size() / 2; ++e) {
        EXPECT_LT(list[2 * e], list[2 * e + 1]);
        EXPECT_LT(std::make_pair(list[2 * e], list[2 * e + 1]), std::make_pair(list[2 * e + 2], list[2 * e + 3]));
    }
    for (const Node& n : lat.nodes)
        EXPECT_TRUE(std::is_sorted(n.neighbours.begin(), n.neighbours.end()));
}

TEST(SortedEdgelist, EmptyLatticeGivesEmptyList)
{
    Random rng(1);
    std::ostringstream quiet;
    Lattice lat(rng, 2, 'h', 4.0, 0, quiet);
    // Neighbours and thresholds are parallel lists and are cleared together, and the edge count is
    // reset to match. The nodes stay, so this is a lattice without links rather than without
    // nodes.
    for (Node& n : lat.nodes) {
        n.neighbours.clear();
        n.thresholds.clear();
    }
    lat.edges = 0;
    EXPECT_TRUE(lat.sorted_edgelist<unsigned>().empty());
}

TEST(CreateEdge, AppendsAtBothEndsWithOneDraw)
{
    Random rng(9);
    std::ostringstream quiet;
    Lattice lat(rng, 2, 'h', 4.0, 0, quiet);
    // A separate node list starts without links, so the new entries are at index 0. The edge
    // counter and the generator still belong to the lattice.
    std::vector<Node> fresh(8);
    const unsigned long before = lat.edges;
    Random replay(9);
    // The state is copied after construction, so the replay's next value is the one create_edge
    // will use for its threshold.
    replay.u = rng.u, replay.v = rng.v, replay.w = rng.w;
    lat.create_edge(3, 7, fresh);
    EXPECT_EQ(fresh[3].neighbours, std::vector<int>{7});
    EXPECT_EQ(fresh[7].neighbours, std::vector<int>{3});
    EXPECT_EQ(fresh[3].thresholds, fresh[7].thresholds);
    EXPECT_EQ(fresh[3].thresholds[0], wei(replay.next_double(), 4.0));
    EXPECT_EQ(lat.edges, before + 1);
    EXPECT_EQ(rng.next_u64(), replay.next_u64());

    // The variant with a given threshold neither draws nor raises the edge count, so a caller that
    // moves existing links keeps both the total and the random sequence.
    lat.create_edge_w_threshold(fresh, 1, 2, 0.25);
    EXPECT_EQ(fresh[1].thresholds, std::vector<double>{0.25});
    EXPECT_EQ(fresh[2].neighbours, std::vector<int>{1});
    EXPECT_EQ(lat.edges, before + 1);
    EXPECT_EQ(rng.next_u64(), replay.next_u64());
}
