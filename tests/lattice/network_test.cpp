// The network builder against a table of its draws, worked out by hand from the geometry:
// lattice A, then the reference lattice B, then one threshold per link of the composite,
// all from the one generator, which the next network goes on with.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "latbreak/lattice/lattice.h"
#include "latbreak/lattice/network.h"
#include "latbreak/random.h"
#include "tests/support/lattice_fixtures.h"

using namespace latbreak;

namespace {

// With s the steps, side L = 2^s, Nxy = L*L, Nz = s + 2 layers, V = Nxy*(s + 1) vertical
// links and I the hierarchical in-plane links (layer z has blocks of side 2^z: 2*Nxy*(1 -
// 2^-z) links; the last interior layer adds 2L wrap links), a lattice draws
//   r: one draw to drop each of the 2*Nxy*s - I surplus square-lattice candidates, one
//      threshold per kept link and per vertical link: 2*Nxy*s + V;
//   h: a threshold per link: I + V;
//   s: as h, then the odd-only permutations of x and y (L/2 draws each) and the order
//      of the s interior layers: I + V + L + s;
//   n: as h, then the rebuilt lattice: V vertical thresholds and, per layer, a draw for
//      each of its 2*Nxy candidates, dropped or kept: I + 2V + 2*Nxy*s.
// The precrack draws nothing; it cuts P = precr*L vertical links at the bottom (rows
// beyond the lattice are not cut). The composite draws nothing and keeps B below its top
// bus (I + s*Nxy links) and all of A (I + V - P).
class DrawTable {
public:
    const char* name;
    unsigned steps;
    char type;
    double weik;
    unsigned precr;
    unsigned long draws_a;  // lattice A of the type, with its precrack
    unsigned long draws_b;  // the reference lattice
    unsigned nodes;         // of the composite: Nxy*(2s + 2)
    unsigned layers;        // 2s + 2
    unsigned long links;    // of the composite, one threshold each
    unsigned long vertical; // of those, between layers z and z + 1: s*Nxy + V - P
};

const DrawTable draw_tables[] = {
    // s = 4, L = 16, Nxy = 256, I = 1600, V = 1280.
    {"default", 4, 's', 4.0, 0, 1600 + 1280 + 16 + 4, 2048 + 1280, 2560, 10, 1600 + 1024 + 1600 + 1280, 1024 + 1280},
    // s = 2, L = 4, Nxy = 16, I = 48, V = 48.
    {"reference", 2, 'r', 1.5, 0, 64 + 48, 64 + 48, 96, 6, 48 + 32 + 48 + 48, 32 + 48},
    // s = 3, L = 8, Nxy = 64, I = 288, V = 256, P = 24.
    {"nonhier_precrack", 3, 'n', 10.0, 3, 288 + 512 + 384, 384 + 256, 512, 8, 288 + 192 + 288 + 256 - 24, 192 + 256 - 24},
    // s = 2, P = 9*4 = 36: the cut reaches past the bottom bus into layer 2.
    {"deterministic_deep_precrack", 2, 'h', 0.3, 9, 48 + 48, 64 + 48, 96, 6, 48 + 32 + 48 + 48 - 36, 32 + 48 - 36},
};

class NetworkBuilder : public ::testing::TestWithParam<DrawTable> {};

TEST_P(NetworkBuilder, EachLatticeDrawsWhatTheTableSays)
{
    const DrawTable c = GetParam();
    std::ostringstream quiet;
    Random built(99);
    Random counted(99);
    {
        Lattice A(built, static_cast<int>(c.steps), c.type, c.weik, c.precr, quiet);
        skip(counted, c.draws_a);
        EXPECT_EQ(built.next_u64(), counted.next_u64()) << "lattice " << c.type;
    }
    Lattice B(built, static_cast<int>(c.steps), 'r', c.weik, 0, quiet);
    skip(counted, c.draws_b);
    EXPECT_EQ(built.next_u64(), counted.next_u64()) << "reference lattice";
}

TEST_P(NetworkBuilder, ThresholdsAreTheDrawsAfterBothLatticesAndTheNextNetworkGoesOn)
{
    const DrawTable c = GetParam();
    Options o;
    o.steps = c.steps;
    o.type = c.type;
    o.weik = c.weik;
    o.precr = c.precr;

    Random built(4242);
    std::ostringstream console;
    const Network first = build_network(o, built, console);
    const Network second = build_network(o, built, console);

    Random by_hand(4242);
    for (const Network* net : {&first, &second}) {
        EXPECT_EQ(net->N, c.nodes);
        EXPECT_EQ(net->Nxy, 1u << (2 * c.steps));
        EXPECT_EQ(net->Nx, 1u << c.steps);
        EXPECT_EQ(net->Nz, c.layers);
        ASSERT_EQ(net->links(), c.links);
        ASSERT_EQ(net->thresholds.size(), c.links);
        unsigned long vertical = 0;
        for (unsigned long e = 0; e < net->links(); ++e) {
            const unsigned a = net->edgelist[2 * e];
            const unsigned b = net->edgelist[2 * e + 1];
            ASSERT_LT(a, b) << "edge " << e;
            ASSERT_LT(b, net->N) << "edge " << e;
            if (b - a == net->Nxy)
                ++vertical;
            else
                ASSERT_EQ(a / net->Nxy, b / net->Nxy) << "edge " << e << " neither vertical nor in a layer";
            if (e > 0) {
                const std::uint64_t previous = std::uint64_t{net->edgelist[2 * e - 2]} << 32 | net->edgelist[2 * e - 1];
                ASSERT_LT(previous, std::uint64_t{a} << 32 | b) << "edge " << e << " out of order or twice";
            }
        }
        EXPECT_EQ(vertical, c.vertical);
        skip(by_hand, c.draws_a + c.draws_b);
        for (std::size_t e = 0; e < net->thresholds.size(); ++e)
            ASSERT_EQ(net->thresholds[e], wei(by_hand.next_double(), c.weik)) << "edge " << e;
    }
    EXPECT_EQ(built.next_u64(), by_hand.next_u64());

    // Each network reports lattice A, then B, then the composite, as each is made.
    std::vector<std::string> banners;
    std::istringstream lines(console.str());
    for (std::string line; std::getline(lines, line);)
        if (line.find(" 3D ") == 0 || line.find("system") != std::string::npos)
            banners.push_back(line);
    const std::string a_system = c.type == 'r' ? "Reference system"
                                 : c.type == 'n' ? "Shuffled non-hierarchical system"
                                 : c.type == 's' ? "Shuffled hierarchical system"
                                                 : "Deterministic hierarchical system";
    const std::vector<std::string> one = {" 3D adhesion v2025.1.omp", a_system, " 3D adhesion v2025.1.omp",
                                          "Reference system", " 3D composite+adhesion v2025.1.omp"};
    std::vector<std::string> both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(banners, both);
}

INSTANTIATE_TEST_SUITE_P(Options, NetworkBuilder, ::testing::ValuesIn(draw_tables),
                         [](const ::testing::TestParamInfo<DrawTable>& param) { return std::string(param.param.name); });

}  // namespace
