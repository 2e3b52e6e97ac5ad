// Our rank-one downdate with its fused solve against cholmod_updown followed by a sparse
// solve, on a fixed table of broken links (between two interior nodes, and from an
// interior node to a bus), applied one after another to the same factor; and the same
// breaks bit for bit whatever the panels, the rows per thread and the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "latbreak/solver/full_method.h"
#include "latbreak/solver/reference_kernels.h"
#include "latbreak/solver/updatable_ldl.h"
#include "solver_cases.h"

using namespace latbreak;

namespace {

class DowndateCase {
public:
    int steps;
    char type;
    unsigned long seed;
    unsigned stride;  // every stride-th link of the network breaks, in order
    unsigned breaks;
    int threads;  // of the downdate (every chain shared, in panels) and the backward substitution
};

void PrintTo(const DowndateCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " type " << c.type << " seed " << c.seed << " stride " << c.stride << " threads "
        << c.threads;
}

// The interior system of the intact network, as both methods build it.
class Interior {
public:
    Eigen::SparseMatrix<double> A;
    std::vector<int> index;  // interior node (0-based from Nxy) -> unknown, or -1
};

Interior interior(const Network& net)
{
    FullMethod full(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist);
    Eigen::SparseMatrix<double> L;
    Eigen::VectorXd b;
    Interior s;
    full.assemble(L, s.A, b, s.index);
    return s;
}

double largest(const cholmod_factor& f)
{
    const double* Lx = static_cast<const double*>(f.x);
    double m = 0.0;
    for (std::size_t k = 0; k < f.nzmax; ++k)
        m = std::fmax(m, std::fabs(Lx[k]));
    return m;
}

class OwnDowndate : public testing::TestWithParam<DowndateCase> {};

TEST_P(OwnDowndate, MatchesCholmodUpdown)
{
    const DowndateCase c = GetParam();
    const Network net = first_network(c.seed, c.steps, c.type, 0);
    const Interior s = interior(net);
    StepSettings settings = every_branch(static_cast<unsigned>(c.threads));
    settings.downdate_panel = 2;  // several panels in every chain, their rows shared
    settings.threaded_downdate_group = 2;
    settings.threaded_downdate_block = 3;
    StepSettings cholmod_settings;
    cholmod_settings.kernels = StepSettings::Kernels::cholmod_reference;
    UpdatableLdl own(settings), reference(cholmod_settings);
    for (UpdatableLdl* f : {&own, &reference})
        ASSERT_TRUE(f->analyze(s.A) && f->factorize(s.A)) << f->status.message;
    ReferenceKernels cholmod;
    const int n = own.size();
    std::vector<double> w_own(static_cast<std::size_t>(n)), w_ref(static_cast<std::size_t>(n));

    unsigned done = 0, to_bus = 0;
    const std::size_t links = net.edgelist.size() / 2;
    for (std::size_t e = 0; e < links && done < c.breaks; e += c.stride) {
        const long a = long(net.edgelist[2 * e]) - long(net.Nxy);
        const long b = long(net.edgelist[2 * e + 1]) - long(net.Nxy);
        const long interior_nodes = long(s.index.size());
        const int p = a >= 0 && a < interior_nodes ? s.index[static_cast<std::size_t>(a)] : -1;
        const int q = b >= 0 && b < interior_nodes ? s.index[static_cast<std::size_t>(b)] : -1;
        if (p < 0 && q < 0)
            continue;
        const int i = p >= 0 ? p : q;
        const int j = p >= 0 ? q : -1;
        to_bus += j < 0;
        const bool own_ok = own.downdate_solve(i, j, w_own.data());
        const bool ref_ok = cholmod.downdate(reference, i, j) && cholmod.solve_unit_difference(reference, i, j, w_ref.data());
        ASSERT_EQ(own_ok, ref_ok) << "break " << done << ": " << own.status.message << " / "
                                  << cholmod.status.message;
        if (!own_ok)
            break;  // a part cut off: both refuse the same downdate
        double scale = 0.0, worst = 0.0;
        for (int k = 0; k < n; ++k) {
            scale = std::fmax(scale, std::fabs(w_ref[static_cast<std::size_t>(k)]));
            worst = std::fmax(worst, std::fabs(w_own[static_cast<std::size_t>(k)] - w_ref[static_cast<std::size_t>(k)]));
        }
        EXPECT_LT(worst, 1e-12 * scale) << "solution after break " << done;
        ++done;
    }
    EXPECT_EQ(done, c.breaks);
    EXPECT_GT(to_bus, 0u) << "the table should break links to a bus too";

    // The factors themselves, entry by entry (same pattern: same analysis).
    ASSERT_EQ(own.stored().entries(), double(reference.factor().nzmax));
    const double* x = own.stored().values();
    const double* y = static_cast<const double*>(reference.factor().x);
    double worst = 0.0;
    for (std::size_t k = 0; k < reference.factor().nzmax; ++k)
        worst = std::fmax(worst, std::fabs(x[k] - y[k]));
    EXPECT_LT(worst, 1e-13 * largest(reference.factor()));
}

INSTANTIATE_TEST_SUITE_P(Solver, OwnDowndate,
                         testing::Values(DowndateCase{2, 'r', 41, 7, 20, 1}, DowndateCase{3, 's', 42, 13, 60, 1},
                                         DowndateCase{3, 'h', 43, 5, 80, 1}, DowndateCase{4, 'n', 44, 31, 60, 1},
                                         DowndateCase{3, 's', 42, 13, 60, 3}, DowndateCase{4, 'n', 44, 31, 60, 2},
                                         DowndateCase{4, 'r', 45, 17, 80, 4}),
                         [](const testing::TestParamInfo<DowndateCase>& p) {
                             return "steps" + std::to_string(p.param.steps) + "_" + p.param.type + "_stride" +
                                    std::to_string(p.param.stride) + "_threads" + std::to_string(p.param.threads);
                         });

// Breaks every stride-th link (with an interior end) in turn: the fused solutions one
// after another, then the factor's entries.
std::vector<double> downdated(const Network& net, const Interior& s, UpdatableLdl& ldl, unsigned stride,
                              unsigned breaks)
{
    std::vector<double> out, w(static_cast<std::size_t>(ldl.size()));
    const std::size_t links = net.edgelist.size() / 2;
    const long interior_nodes = long(s.index.size());
    unsigned done = 0;
    for (std::size_t e = 0; e < links && done < breaks; e += stride) {
        const long a = long(net.edgelist[2 * e]) - long(net.Nxy);
        const long b = long(net.edgelist[2 * e + 1]) - long(net.Nxy);
        const int p = a >= 0 && a < interior_nodes ? s.index[static_cast<std::size_t>(a)] : -1;
        const int q = b >= 0 && b < interior_nodes ? s.index[static_cast<std::size_t>(b)] : -1;
        if (p < 0 && q < 0)
            continue;
        if (!ldl.downdate_solve(p >= 0 ? p : q, p >= 0 ? q : -1, w.data()))
            break;
        out.insert(out.end(), w.begin(), w.end());
        ++done;
    }
    EXPECT_EQ(done, breaks);
    const double* Lx = ldl.stored().values();
    out.insert(out.end(), Lx, Lx + static_cast<std::size_t>(ldl.stored().entries()));
    return out;
}

class PartitionCase {
public:
    int steps;
    int panel;            // columns per downdate panel
    int threaded_panel;   // the same with threads
    double shared_from;   // chain entries from which a chain is taken in panels
};

void PrintTo(const PartitionCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " panel " << c.panel << " threaded panel " << c.threaded_panel << " shared from " << c.shared_from;
}

class DowndatePartition : public testing::TestWithParam<PartitionCase> {};

// The column-by-column walk on one thread is the reference; every chain in panels, with
// the next panel's scalars found beside the others' rows, must give the same bits.
TEST_P(DowndatePartition, SameBitsAsTheColumnWalk)
{
    const PartitionCase c = GetParam();
    const Network net = first_network(51, c.steps, 's', 0);
    const Interior s = interior(net);
    StepSettings column_walk;
    column_walk.shared_downdate_from = 1e300;
    UpdatableLdl walk(column_walk);
    ASSERT_TRUE(walk.analyze(s.A) && walk.factorize(s.A)) << walk.status.message;
    const std::vector<double> reference = downdated(net, s, walk, 11, 40);
    for (unsigned threads : {1u, 2u, 3u, 4u}) {
        StepSettings settings = every_branch(threads);
        settings.downdate_panel = c.panel;
        settings.threaded_downdate_group = c.threaded_panel;
        settings.threaded_downdate_block = c.threaded_panel + 1;
        settings.shared_downdate_from = c.shared_from;  // above 0, with runs of single columns between chains
        UpdatableLdl ldl(settings);
        ASSERT_TRUE(ldl.analyze(s.A) && ldl.factorize(s.A)) << ldl.status.message;
        EXPECT_TRUE(downdated(net, s, ldl, 11, 40) == reference) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Solver, DowndatePartition,
                         testing::Values(PartitionCase{3, 1, 1, 0}, PartitionCase{3, 2, 1, 0}, PartitionCase{4, 3, 1, 0},
                                         PartitionCase{4, 5, 2, 300}, PartitionCase{5, 7, 3, 0},
                                         PartitionCase{5, 16, 8, 2000}, PartitionCase{5, 128, 16, 0}),
                         [](const testing::TestParamInfo<PartitionCase>& p) {
                             return "steps" + std::to_string(p.param.steps) + "_panel" + std::to_string(p.param.panel) +
                                    "_threaded" + std::to_string(p.param.threaded_panel) + "_from" +
                                    std::to_string(static_cast<int>(p.param.shared_from));
                         });

}  // namespace
