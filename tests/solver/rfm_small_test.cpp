// RFM runs on hand-made networks whose currents are known in closed form.
#include <sstream>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "latbreak/solver/rfm.h"

using namespace latbreak;

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

class SmallCase {
public:
    std::string name;
    unsigned N;
    unsigned Nxy;
    std::vector<unsigned> edgelist;
    std::vector<double> thresholds;
    unsigned Ne;  // as the driver would set it: the number of thresholds
    unsigned niter;
    std::vector<std::pair<double, double>> iv;
    std::vector<unsigned> broken;
    std::string out;
    bool fails;  // the run must end early with a message on standard error
};

// Series chain 0-1-2-3-4 between the buses: every edge carries 1/4, so the weakest
// (edge 1, t = 0.7) breaks at voltage 4 t with current t, and the chain is cut.
const std::vector<unsigned> chain5 = {0, 1, 1, 2, 2, 3, 3, 4};
const std::vector<double> chain5_t = {1.3, 0.7, 0.9, 1.1};

std::vector<SmallCase> small_cases()
{
    return {
        {"chain", 5, 1, chain5, chain5_t, 4, 3, {{0, 0}, {2.8, 0.7}, {0, 0}}, {1},
         "Conductivity was lost at iter 1\n", false},
        {"chain_niter_reached", 5, 1, chain5, chain5_t, 4, 1, {{0, 0}, {2.8, 0.7}}, {1}, "", false},
        {"niter_zero", 5, 1, chain5, chain5_t, 4, 0, {{0, 0}}, {}, "", false},
        // Node 1 hangs on the bottom bus, node 2 on the top bus: nothing conducts.
        {"never_conducts", 4, 1, {0, 1, 2, 3}, {1, 1}, 2, 3, {{0, 0}, {0, 0}}, {},
         "Conductivity was lost at iter 0\n", false},
        // Two parallel edges to the bottom bus (conductance 2) and one to the top: V1 = 1/3.
        // Edge 0 (t = 0.1) breaks first; then edges 1 and 2 both carry 1/2 at t = 1 and
        // the lower index breaks, leaving node 1 on the top bus only.
        {"parallel_bus_edges_and_tie", 3, 1, {0, 1, 0, 1, 1, 2}, {0.1, 1, 1}, 3, 5,
         {{0, 0}, {0.3, 0.2}, {2, 1}, {0, 0}}, {0, 1}, "Conductivity was lost at iter 2\n", false},
        // Parallel interior edges 1-2 (conductance 2) in series with two single edges:
        // I = 0.4, each parallel edge 0.2; with t = 0.5 both reach ratio 0.4 together and
        // edge 1 breaks. The chain 0, 2, 3 then carries 1/3 and edge 2 breaks.
        {"parallel_interior_edges", 4, 1, {0, 1, 1, 2, 1, 2, 2, 3}, {1.2, 0.5, 0.5, 1.25}, 4, 5,
         {{0, 0}, {2.5, 1.0}, {1.5, 0.5}, {0, 0}}, {1, 2}, "Conductivity was lost at iter 2\n", false},
        // A threshold that is not a number (a Weibull shape of 0 or nan gives them) makes
        // the run meaningless: it ends before the first solve, with the zero record only.
        {"nan_threshold_refused", 3, 1, {0, 1, 1, 2}, {nan, 0.5}, 2, 2, {{0, 0}}, {}, "", true},
        {"negative_threshold_refused", 3, 1, {0, 1, 1, 2}, {0.5, -1.0}, 2, 2, {{0, 0}}, {}, "", true},
        // Infinite thresholds are numbers, but such fuses never break: nothing can.
        {"infinite_thresholds", 3, 1, {0, 1, 1, 2}, {INFINITY, INFINITY}, 2, 2, {{0, 0}}, {}, "", true},
        {"no_usable_ratio", 3, 1, {0, 1, 1, 2}, {nan, nan}, 2, 2, {{0, 0}}, {}, "", true},
        // Four thresholds but three pairs: only the pairs that exist take part.
        {"short_edge_list", 4, 1, {0, 1, 1, 2, 2, 3}, {1.3, 0.7, 0.9, 0.1}, 4, 3, {{0, 0}, {2.1, 0.7}, {0, 0}},
         {1}, "Conductivity was lost at iter 1\n", false},
        {"node_outside_lattice", 3, 1, {0, 1, 1, 7}, {1, 1}, 2, 2, {{0, 0}}, {}, "", true},
    };
}

void PrintTo(const SmallCase& c, std::ostream* os)
{
    *os << c.name;
}

class SmallNetwork : public testing::TestWithParam<std::tuple<SmallCase, Method>> {};

TEST_P(SmallNetwork, RecordsBrokenEdgesAndMessages)
{
    const SmallCase& c = std::get<0>(GetParam());
    std::ostringstream console;
    RFM rfm(c.N, c.Nxy, c.Ne, c.edgelist, c.thresholds, console);
    rfm.method = std::get<1>(GetParam());
    // Failures come back in rfm.end; the loss message goes to the stream given. That the
    // core writes nothing to the process's own streams is checked on the program's output.
    rfm.run(c.niter);

    EXPECT_EQ(console.str(), c.out);
    EXPECT_EQ(std::vector<unsigned>(rfm.broken.begin(), rfm.broken.end()), c.broken);
    ASSERT_EQ(rfm.iv.size(), c.iv.size());
    std::size_t k = 0;
    for (const auto& [V, I] : rfm.iv) {
        EXPECT_NEAR(V, c.iv[k].first, 1e-14 * c.iv[k].first) << "record " << k;
        EXPECT_NEAR(I, c.iv[k].second, 1e-14 * c.iv[k].second) << "record " << k;
        EXPECT_FALSE(std::isnan(V) || std::isnan(I));
        ++k;
    }
    if (c.fails) {
        EXPECT_TRUE(rfm.end.failed());
        EXPECT_EQ(rfm.end.step, 0u);
        EXPECT_FALSE(rfm.end.message.empty());
    } else {
        EXPECT_FALSE(rfm.end.failed()) << rfm.end.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Solver, SmallNetwork,
                         testing::Combine(testing::ValuesIn(small_cases()),
                                          testing::Values(Method::full, Method::incremental)),
                         [](const testing::TestParamInfo<std::tuple<SmallCase, Method>>& p) {
                             return std::get<0>(p.param).name +
                                    (std::get<1>(p.param) == Method::full ? "_full" : "_incremental");
                         });

}  // namespace
