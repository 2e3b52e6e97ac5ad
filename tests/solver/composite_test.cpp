// The solver on composite lattices: the intact closed form, Kirchhoff's law after many
// breaks, nodes cut off by a deep precrack, and reproducibility.
#include <sstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <ostream>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include "latbreak/solver/breaking_loop.h"
#include "latbreak/solver/rfm.h"
#include "networks.h"
#include "solver_cases.h"

using namespace latbreak;

namespace {

// The loss messages of these runs are not what they check.
std::ostringstream quiet;

class CompositeCase {
public:
    int steps;
    char type;
    unsigned long seed;
};

void PrintTo(const CompositeCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " type " << c.type << " seed " << c.seed;
}

std::string case_name(const testing::TestParamInfo<std::tuple<CompositeCase, Method>>& info)
{
    const CompositeCase& c = std::get<0>(info.param);
    return "steps" + std::to_string(c.steps) + "_" + c.type + "_seed" + std::to_string(c.seed) + "_" +
           method_name(std::get<1>(info.param));
}

class IntactComposite : public testing::TestWithParam<std::tuple<CompositeCase, Method>> {};

// Without a precrack every column of vertical links runs unbroken from bus to bus, so
// each carries 1/(Nz-1), layer z sits at z/(Nz-1) and no in-plane link carries current.
TEST_P(IntactComposite, MatchesClosedForm)
{
    const CompositeCase& c = std::get<0>(GetParam());
    const Method m = std::get<1>(GetParam());
    const Network net = first_network(c.seed, c.steps, c.type, 0);
    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    const double column = 1.0 / (net.Nz - 1);

    with_method(m, net, [&](auto& method) {
        ASSERT_TRUE(method.solve()) << method.status.message;
        EXPECT_NEAR(method.Itot, net.Nxy * column, 1e-12 * net.Nxy * column);
        for (unsigned n = 0; n < net.N; ++n)
            ASSERT_NEAR(method.V[n], (n / net.Nxy) * column, 1e-13) << "node " << n;
        std::vector<double> Ie;
        method.edge_currents(Ie);
        for (unsigned e = 0; e < Ne; ++e) {
            const bool vertical = net.edgelist[2 * e + 1] - net.edgelist[2 * e] == net.Nxy;
            ASSERT_NEAR(Ie[e], vertical ? column : 0.0, 1e-13) << "edge " << e;
        }
    });

    double t = INFINITY;
    unsigned weakest = 0;
    for (unsigned e = 0; e < Ne; ++e) {
        const bool vertical = net.edgelist[2 * e + 1] - net.edgelist[2 * e] == net.Nxy;
        if (vertical && net.thresholds[e] < t) {
            t = net.thresholds[e];
            weakest = e;
        }
    }
    RFM rfm(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, quiet);
    rfm.method = m;
    rfm.run(1);
    ASSERT_EQ(rfm.iv.size(), 2u);
    EXPECT_NEAR(rfm.iv.back().first, (net.Nz - 1) * t, 1e-12 * (net.Nz - 1) * t);
    EXPECT_NEAR(rfm.iv.back().second, net.Nxy * t, 1e-12 * net.Nxy * t);
    ASSERT_EQ(rfm.broken.size(), 1u);
    EXPECT_EQ(rfm.broken.front(), weakest);
}

INSTANTIATE_TEST_SUITE_P(Solver, IntactComposite,
                         testing::Combine(testing::Values(CompositeCase{2, 'r', 1}, CompositeCase{2, 'h', 2},
                                                          CompositeCase{3, 's', 3}, CompositeCase{3, 'n', 4},
                                                          CompositeCase{4, 's', 1000}),
                                          testing::Values(Method::full, Method::incremental)),
                         case_name);

// Runs the breaking loop for up to niter steps and checks the state it leaves: current
// conservation at every interior node and potentials between the bus potentials.
template <class M>
void expect_physical_state(M& method, const Network& net, RFM& rfm, unsigned niter)
{
    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    breaking_loop(rfm, method, niter, Ne);
    ASSERT_FALSE(rfm.end.failed()) << rfm.end.message;
    ASSERT_TRUE(method.solve()) << method.status.message;
    std::vector<char> intact(Ne, 1);
    for (unsigned e : rfm.broken)
        intact[e] = 0;
    EXPECT_LT(kirchhoff_residual(method.V, net.N, net.Nxy, net.edgelist, intact), 1e-13);
    const auto [lo, hi] = std::minmax_element(method.V.begin(), method.V.end());
    EXPECT_GE(*lo, -1e-14);
    EXPECT_LE(*hi, 1.0 + 1e-14);
    std::vector<double> Ie;
    method.edge_currents(Ie);
    for (unsigned e : rfm.broken)
        EXPECT_EQ(Ie[e], 0.0) << "broken edge " << e;
}

class SolverState : public testing::TestWithParam<Method> {};

TEST_P(SolverState, KirchhoffAfterManyBreaks)
{
    const Network net = first_network(11, 4, 's', 0);
    with_method(GetParam(), net, [&](auto& method) {
        RFM rfm(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist, net.thresholds, quiet);
        rfm.iv.emplace_back(0.0, 0.0);
        expect_physical_state(method, net, rfm, 300);
        EXPECT_EQ(rfm.broken.size(), 300u);
    });
}

// A precrack of Ny rows or more cuts every link between the interface and the layer
// above it; beyond Ny rows it also cuts the links above the first rows of that layer, so
// those nodes are joined to neither bus. They must stay out of the system, which is then
// still positive definite: the run ends by loss of conduction, not by a failed solve.
TEST_P(SolverState, DeepPrecrackLeavesNodesCutOff)
{
    const Network net = first_network(1, 2, 's', 6);
    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    with_method(GetParam(), net, [&](auto& method) {
        ASSERT_TRUE(method.solve()) << method.status.message;
        ASSERT_LT(method.unknowns, net.N - 2 * net.Nxy) << "fixture must cut nodes off";
        EXPECT_LT(kirchhoff_residual(method.V, net.N, net.Nxy, net.edgelist, method.intact), 1e-13);
        const auto [lo, hi] = std::minmax_element(method.V.begin(), method.V.end());
        EXPECT_GE(*lo, -1e-14);
        EXPECT_LE(*hi, 1.0 + 1e-14);
    });

    std::ostringstream console;
    RFM rfm(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, console);
    rfm.method = GetParam();
    rfm.run(100);
    EXPECT_EQ(console.str(), "Conductivity was lost at iter 0\n");
    EXPECT_FALSE(rfm.end.failed()) << rfm.end.message;
    const std::list<std::pair<double, double>> lost = {{0.0, 0.0}, {0.0, 0.0}};
    EXPECT_EQ(rfm.iv, lost);
}

TEST_P(SolverState, SameInputSameRecord)
{
    const Network net = first_network(21, 3, 'n', 0);
    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    RFM first(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, quiet);
    RFM second(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, quiet);
    first.method = second.method = GetParam();
    first.run(10000);
    second.run(10000);
    EXPECT_GT(first.broken.size(), 10u);
    EXPECT_EQ(first.broken, second.broken);
    EXPECT_EQ(first.iv, second.iv);  // bit for bit
}

INSTANTIATE_TEST_SUITE_P(Solver, SolverState, testing::Values(Method::full, Method::incremental),
                         [](const testing::TestParamInfo<Method>& p) { return method_name(p.param); });

}  // namespace
