// The incremental method against the full one: the same broken edges for whole runs and
// the same current-voltage records up to rounding; and its step by CHOLMOD's kernels
// against ours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "latbreak/solver/breaking_loop.h"
#include "latbreak/solver/full_method.h"
#include "latbreak/solver/incremental_method.h"
#include "latbreak/solver/rfm.h"
#include "latbreak/solver/step_settings.h"
#include "networks.h"

using namespace latbreak;

namespace {

class AgreementCase {
public:
    int steps;
    char type;
    unsigned precr;
    unsigned long seed;
};

void PrintTo(const AgreementCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " type " << c.type << " precr " << c.precr << " seed " << c.seed;
}

std::string agreement_name(const testing::TestParamInfo<AgreementCase>& info)
{
    const AgreementCase& c = info.param;
    return "steps" + std::to_string(c.steps) + "_" + c.type + "_precr" + std::to_string(c.precr) + "_seed" +
           std::to_string(c.seed);
}

Network quiet_network(const AgreementCase& c)
{
    return first_network(c.seed, c.steps, c.type, c.precr);
}

RFM run_method(const Network& net, Method m, unsigned niter, const StepSettings& settings = StepSettings())
{
    static std::ostringstream console;
    RFM rfm(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist, net.thresholds, console,
            settings);
    rfm.method = m;
    rfm.run(niter);
    return rfm;
}

// Load ratios of edges e and f after the given edges are broken, by the full method.
std::pair<double, double> competing_ratios(const Network& net, const std::vector<unsigned>& before, unsigned e,
                                           unsigned f)
{
    FullMethod method(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist);
    for (unsigned b : before)
        method.break_edge(b);
    EXPECT_TRUE(method.solve()) << method.status.message;
    std::vector<double> Ie;
    method.edge_currents(Ie);
    return {load_ratio(Ie[e], net.thresholds[e]), load_ratio(Ie[f], net.thresholds[f])};
}

class MethodAgreement : public testing::TestWithParam<AgreementCase> {};

// Whole runs to loss of conduction (or 20000 breaks, far beyond these sizes).
TEST_P(MethodAgreement, SameBrokenEdgesAndRecords)
{
    const Network net = quiet_network(GetParam());
    const RFM full = run_method(net, Method::full, 20000);
    const RFM incremental = run_method(net, Method::incremental, 20000);
    ASSERT_FALSE(full.end.failed()) << full.end.message;
    ASSERT_FALSE(incremental.end.failed()) << incremental.end.message;

    const std::vector<unsigned> a(full.broken.begin(), full.broken.end());
    const std::vector<unsigned> b(incremental.broken.begin(), incremental.broken.end());
    std::size_t same = 0;
    while (same < a.size() && same < b.size() && a[same] == b[same])
        ++same;
    if (same < a.size() || same < b.size()) {
        // A different choice is only acceptable between load ratios equal to rounding.
        ASSERT_TRUE(same < a.size() && same < b.size()) << "one run ended early, after " << same << " breaks";
        const std::vector<unsigned> before(a.begin(), a.begin() + static_cast<long>(same));
        const auto [ra, rb] = competing_ratios(net, before, a[same], b[same]);
        EXPECT_NEAR(ra, rb, 1e-12 * ra) << "break " << same << ": edges " << a[same] << " and " << b[same];
    } else {
        EXPECT_EQ(full.iv.size(), incremental.iv.size());
    }
    EXPECT_GT(same, 0u);

    auto p = full.iv.begin();
    auto q = incremental.iv.begin();
    for (std::size_t k = 0; k <= same && p != full.iv.end() && q != incremental.iv.end(); ++k, ++p, ++q) {
        EXPECT_NEAR(p->first, q->first, 1e-9 * std::fabs(p->first)) << "record " << k;
        EXPECT_NEAR(p->second, q->second, 1e-9 * std::fabs(p->second)) << "record " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Solver, MethodAgreement,
                         testing::Values(AgreementCase{2, 'r', 0, 1}, AgreementCase{2, 's', 2, 2},
                                         AgreementCase{2, 'n', 0, 3}, AgreementCase{2, 'h', 3, 4},
                                         AgreementCase{3, 'r', 4, 5}, AgreementCase{3, 's', 0, 6},
                                         AgreementCase{3, 'n', 7, 7}, AgreementCase{3, 'h', 0, 8},
                                         AgreementCase{4, 's', 0, 9}, AgreementCase{4, 'n', 11, 10}),
                         agreement_name);

// Steps 5 to loss takes minutes by the full method: run on demand with
// --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_Long, MethodAgreement,
                         testing::Values(AgreementCase{5, 's', 0, 11}, AgreementCase{5, 'h', 20, 12},
                                         AgreementCase{5, 'r', 0, 13}, AgreementCase{5, 'n', 9, 14}),
                         agreement_name);

using Kernels = StepSettings::Kernels;

class ReferenceStep : public testing::TestWithParam<std::tuple<Kernels, AgreementCase>> {};

// The benchmarks' reference steps over the first breaks: the same edges as ours and the
// same records up to rounding (precracks cut nodes off, so a reference downdate also
// meets the singular pivot that forces a new analysis).
TEST_P(ReferenceStep, SameBreaksAsOurs)
{
    const auto [kernels, c] = GetParam();
    const Network net = quiet_network(c);
    StepSettings settings;
    settings.kernels = kernels;
    const RFM ours = run_method(net, Method::incremental, 80);
    const RFM reference = run_method(net, Method::incremental, 80, settings);
    ASSERT_FALSE(ours.end.failed()) << ours.end.message;
    ASSERT_FALSE(reference.end.failed()) << reference.end.message;
    EXPECT_TRUE(reference.broken == ours.broken);
    EXPECT_FALSE(reference.iv == ours.iv) << "CHOLMOD's kernels round differently: the setting did not reach the step";
    ASSERT_EQ(reference.iv.size(), ours.iv.size());
    auto p = ours.iv.begin();
    for (auto q = reference.iv.begin(); q != reference.iv.end(); ++p, ++q) {
        EXPECT_NEAR(q->first, p->first, 1e-12 * std::fabs(p->first));
        EXPECT_NEAR(q->second, p->second, 1e-12 * std::fabs(p->second));
    }
}

INSTANTIATE_TEST_SUITE_P(Solver, ReferenceStep,
                         testing::Combine(testing::Values(Kernels::cholmod_reference, Kernels::fresh_solve_reference),
                                          testing::Values(AgreementCase{2, 'h', 3, 4}, AgreementCase{3, 'n', 7, 7},
                                                          AgreementCase{3, 's', 0, 6})),
                         [](const testing::TestParamInfo<std::tuple<Kernels, AgreementCase>>& p) {
                             const Kernels k = std::get<0>(p.param);
                             return std::string(k == Kernels::cholmod_reference ? "cholmod_" : "fresh_solve_") +
                                    agreement_name({std::get<1>(p.param), p.index});
                         });

// At steps 5, the incremental run to loss is checked at several points against a fresh
// full solve of the same broken edges: same potentials, same next edge.
TEST(MethodAgreement, Steps5CheckpointsMatchFreshSolves)
{
    const Network net = quiet_network({5, 's', 0, 15});
    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    std::ostringstream console;
    RFM rfm(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, console);
    IncrementalMethod incremental(net.N, net.Nxy, Ne, net.edgelist);
    std::vector<double> Ie;
    for (unsigned checkpoint : {1u, 200u, 700u, 1200u}) {
        breaking_loop(rfm, incremental, checkpoint - static_cast<unsigned>(rfm.broken.size()), Ne);
        ASSERT_EQ(rfm.broken.size(), checkpoint) << rfm.end.message;
        ASSERT_TRUE(incremental.solve());
        FullMethod full(net.N, net.Nxy, Ne, net.edgelist);
        for (unsigned e : rfm.broken)
            full.break_edge(e);
        ASSERT_TRUE(full.solve());
        double worst = 0.0;
        for (unsigned n = 0; n < net.N; ++n)
            worst = std::fmax(worst, std::fabs(full.V[n] - incremental.V[n]));
        EXPECT_LT(worst, 1e-12) << "after " << checkpoint << " breaks";
        EXPECT_NEAR(full.Itot, incremental.Itot, 1e-11 * full.Itot);
    }
}

}  // namespace
