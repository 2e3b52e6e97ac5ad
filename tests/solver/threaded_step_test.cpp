// The threaded incremental step, forced on small lattices: the same records and broken
// edges, bit for bit, for any thread count; the same as the full method up to rounding;
// and the backward substitution kernel against CHOLMOD's.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "latbreak/solver/backward_plan.h"
#include "latbreak/solver/full_method.h"
#include "latbreak/solver/reference_kernels.h"
#include "latbreak/solver/rfm.h"
#include "latbreak/solver/updatable_ldl.h"
#include "solver_cases.h"

using namespace latbreak;

namespace {

class ThreadedCase {
public:
    int steps;
    char type;
    unsigned precr;
    unsigned long seed;
    unsigned niter;     // breaks (far beyond the lattice's life for a run to loss)
    unsigned compared;  // breaks compared with the full method
};

void PrintTo(const ThreadedCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " type " << c.type << " precr " << c.precr << " seed " << c.seed;
}

std::string threaded_name(const testing::TestParamInfo<ThreadedCase>& info)
{
    const ThreadedCase& c = info.param;
    return "steps" + std::to_string(c.steps) + "_" + c.type + "_precr" + std::to_string(c.precr) + "_seed" +
           std::to_string(c.seed);
}

// shared_from: chain entries from which the downdate shares a chain (0: every chain;
// above, the smaller chains' runs go to one thread, pivots failing in them too).
RFM run_with(const Network& net, Method m, unsigned threads, unsigned niter, double shared_from = 0)
{
    static std::ostringstream quiet;
    StepSettings settings = every_branch(threads);
    settings.shared_downdate_from = shared_from;
    RFM rfm(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist, net.thresholds, quiet,
            settings);
    rfm.method = m;
    rfm.run(niter);
    return rfm;
}

class ThreadedStep : public testing::TestWithParam<ThreadedCase> {};

TEST_P(ThreadedStep, SameRecordsForAnyThreadCount)
{
    const ThreadedCase c = GetParam();
    const Network net = first_network(c.seed, c.steps, c.type, c.precr);
    const RFM one = run_with(net, Method::incremental, 1, c.niter);
    ASSERT_FALSE(one.end.failed()) << one.end.message;
    const struct {
        unsigned threads;
        double shared_from;
    } teams[] = {{2, 0}, {3, 0}, {4, 0}, {3, 300}};
    for (const auto& t : teams) {
        const RFM many = run_with(net, Method::incremental, t.threads, c.niter, t.shared_from);
        ASSERT_FALSE(many.end.failed()) << many.end.message;
        EXPECT_EQ(many.end.kind, one.end.kind) << t.threads << " threads";
        EXPECT_TRUE(many.broken == one.broken) << t.threads << " threads, shared from " << t.shared_from;
        // Exact equality of every voltage and current: the files are then identical.
        EXPECT_TRUE(many.iv == one.iv) << t.threads << " threads, shared from " << t.shared_from;
    }

    // Against the full method, over the first breaks.
    const RFM full = run_with(net, Method::full, 1, c.compared);
    ASSERT_FALSE(full.end.failed()) << full.end.message;
    const RFM threaded = run_with(net, Method::incremental, 3, c.compared);
    ASSERT_EQ(threaded.broken.size(), full.broken.size());
    EXPECT_TRUE(threaded.broken == full.broken);
    auto p = full.iv.begin();
    for (auto q = threaded.iv.begin(); q != threaded.iv.end() && p != full.iv.end(); ++p, ++q) {
        EXPECT_NEAR(q->first, p->first, 1e-12 * std::fabs(p->first));
        EXPECT_NEAR(q->second, p->second, 1e-12 * std::fabs(p->second));
    }
}

INSTANTIATE_TEST_SUITE_P(Solver, ThreadedStep,
                         testing::Values(ThreadedCase{2, 'r', 0, 21, 20000, 60}, ThreadedCase{2, 'h', 3, 22, 20000, 60},
                                         ThreadedCase{3, 's', 0, 23, 20000, 100},
                                         ThreadedCase{3, 'n', 7, 24, 20000, 100},
                                         ThreadedCase{4, 'r', 0, 25, 20000, 60}, ThreadedCase{4, 'h', 11, 26, 20000, 60},
                                         ThreadedCase{5, 's', 0, 27, 300, 8}, ThreadedCase{5, 'n', 9, 28, 300, 8}),
                         threaded_name);

// The backward substitution alone, on the intact factor of each size: equal for every
// thread count, and equal to CHOLMOD's up to rounding.
class KernelCase {
public:
    int steps;
    int panel;          // columns per panel of a chain
    double shared_from; // entries from which a top chain is shared
};

void PrintTo(const KernelCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " panel " << c.panel << " shared from " << c.shared_from;
}

class BackwardKernel : public testing::TestWithParam<KernelCase> {};

TEST_P(BackwardKernel, MatchesCholmodForAnyThreadCount)
{
    const KernelCase c = GetParam();
    const Network net = first_network(31, c.steps, 's', 0);
    const Eigen::SparseMatrix<double> A = interior_matrix(net);
    StepSettings cholmod_settings;
    cholmod_settings.kernels = StepSettings::Kernels::cholmod_reference;
    UpdatableLdl ldl, cholmod_ldl(cholmod_settings);
    for (UpdatableLdl* f : {&ldl, &cholmod_ldl})
        ASSERT_TRUE(f->analyze(A) && f->factorize(A)) << f->status.message;
    BackwardPlan plan(c.panel, c.shared_from);
    plan.build(ldl.stored());
    const std::size_t n = plan.columns;

    std::mt19937_64 draw(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> z(n);
    for (double& v : z)
        v = uniform(draw);
    std::vector<double> reference(n);
    ReferenceKernels cholmod;
    ASSERT_TRUE(cholmod.backward(cholmod_ldl, z.data(), reference.data())) << cholmod.status.message;
    double scale = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        scale = std::fmax(scale, std::fabs(reference[k]));

    std::vector<double> one(n), many(n);
    plan.solve(ldl.stored(), z.data(), one.data(), 1);
    double worst = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        worst = std::fmax(worst, std::fabs(one[k] - reference[k]));
    EXPECT_LT(worst, 1e-13 * scale);
    // Fewer threads than branches of the top, one each, several each (6: teams that split again).
    for (int threads : {2, 3, 4, 6}) {
        plan.solve(ldl.stored(), z.data(), many.data(), threads);
        EXPECT_TRUE(many == one) << threads << " threads";
    }
}

// Small panels and every top chain shared, so that small factors take every branch.
INSTANTIATE_TEST_SUITE_P(Solver, BackwardKernel,
                         testing::Values(KernelCase{2, 256, 32768}, KernelCase{3, 256, 32768}, KernelCase{4, 256, 32768},
                                         KernelCase{5, 256, 32768}, KernelCase{3, 2, 0}, KernelCase{4, 3, 0},
                                         KernelCase{5, 8, 0}, KernelCase{5, 64, 1000}),
                         [](const testing::TestParamInfo<KernelCase>& p) {
                             return "steps" + std::to_string(p.param.steps) + "_panel" + std::to_string(p.param.panel) +
                                    "_shared" + std::to_string(static_cast<long>(p.param.shared_from));
                         });

}  // namespace
