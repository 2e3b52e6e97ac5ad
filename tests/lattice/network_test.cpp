// The network builder against the order of draws written out by hand: lattice A, the
// reference lattice B, the composite, then one threshold per edge from the same generator.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "latbreak/lattice/lattice.h"
#include "latbreak/lattice/network.h"
#include "latbreak/random.h"

namespace {

class BuildCase {
public:
    const char* name;
    unsigned steps;
    char type;
    double weik;
    unsigned precr;
};

class NetworkBuilder : public ::testing::TestWithParam<BuildCase> {};

TEST_P(NetworkBuilder, FollowsTheRunsOrderOfDrawsAndContinuesTheGenerator)
{
    const BuildCase c = GetParam();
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
    std::ostringstream expected_console;
    for (const Network* net : {&first, &second}) {
        Lattice A(by_hand, static_cast<int>(c.steps), c.type, c.weik, c.precr, expected_console);
        Lattice B(by_hand, static_cast<int>(c.steps), 'r', c.weik, 0, expected_console);
        Lattice C(by_hand, B, A, expected_console);
        EXPECT_EQ(net->edgelist, C.sorted_edgelist<unsigned>());
        EXPECT_EQ(net->N, C.N);
        EXPECT_EQ(net->Nxy, C.Nxy);
        EXPECT_EQ(net->Nz, C.Nz);
        ASSERT_EQ(net->thresholds.size(), C.initial_edges);
        EXPECT_EQ(net->links(), C.initial_edges);
        for (std::size_t e = 0; e < net->thresholds.size(); ++e)
            ASSERT_EQ(net->thresholds[e], wei(by_hand.next_double(), c.weik)) << "edge " << e;
    }
    EXPECT_EQ(console.str(), expected_console.str());
    EXPECT_EQ(built.next_u64(), by_hand.next_u64());
    EXPECT_NE(first.thresholds, second.thresholds);
}

INSTANTIATE_TEST_SUITE_P(Options, NetworkBuilder,
                         ::testing::Values(BuildCase{"default", 4, 's', 4.0, 0}, BuildCase{"reference", 2, 'r', 1.5, 0},
                                           BuildCase{"nonhier_precrack", 3, 'n', 10.0, 3},
                                           BuildCase{"deterministic_deep_precrack", 2, 'h', 0.3, 9}),
                         [](const ::testing::TestParamInfo<BuildCase>& param) { return std::string(param.param.name); });

}  // namespace
