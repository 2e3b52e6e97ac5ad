// The factor stored once against CHOLMOD's own simplicial factor of the same analysis:
// the same pattern and the same values bit for bit (from a supernodal factor converted
// in place, or a simplicial one taken over), a full solve equal bit for bit to
// cholmod_solve, and the same again after a refactorisation of a matrix with broken
// (zero) links in the analysed pattern.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "latbreak/lattice/network.h"
#include "latbreak/solver/full_method.h"
#include "latbreak/solver/updatable_ldl.h"

#include "solver_cases.h"

using namespace latbreak;

namespace {

class ChainCase {
public:
    int steps;
    char type;
    StepSettings::Ordering ordering;
    bool supernodal;
};

void PrintTo(const ChainCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " type " << c.type << (c.supernodal ? " supernodal" : " simplicial");
}

// Both factors of `A` agree entry for entry and index for index, and solve alike.
void expect_same_factor(UpdatableLdl& ours, UpdatableLdl& cholmod, const Eigen::SparseMatrix<double>& A)
{
    ASSERT_TRUE(ours.factorize(A)) << ours.status.message;
    ASSERT_TRUE(cholmod.factorize(A)) << cholmod.status.message;
    const ChainFactor& f = ours.stored();
    const cholmod_factor& g = cholmod.factor();
    ASSERT_EQ(f.size(), static_cast<int>(g.n));
    ASSERT_EQ(f.entries(), double(g.nzmax));
    const int* Lp = static_cast<const int*>(g.p);
    const int* Li = static_cast<const int*>(g.i);
    const int* Lnz = static_cast<const int*>(g.nz);
    const int* perm = static_cast<const int*>(g.Perm);
    for (int j = 0; j < f.size(); ++j) {
        ASSERT_EQ(f.start()[j], Lp[j]) << "column " << j;
        ASSERT_EQ(f.count()[j], Lnz[j]) << "column " << j;
        ASSERT_EQ(f.perm()[static_cast<std::size_t>(j)], perm[j]);
        const int inner = f.chain_last()[j] - j;
        for (int t = 1; t < Lnz[j]; ++t)
            ASSERT_EQ(Li[Lp[j] + t], t <= inner ? j + t : f.rows_below(j)[t - 1 - inner]) << "column " << j;
    }
    EXPECT_EQ(std::memcmp(f.values(), g.x, g.nzmax * sizeof(double)), 0) << "values differ";

    std::mt19937_64 draw(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> b(static_cast<std::size_t>(f.size())), x(b.size()), y(b.size());
    for (double& v : b)
        v = uniform(draw);
    ASSERT_TRUE(ours.solve(b.data(), x.data()));
    ASSERT_TRUE(cholmod.solve(b.data(), y.data()));
    EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(double)), 0) << "solutions differ";
}

class StoredFactor : public testing::TestWithParam<ChainCase> {};

TEST_P(StoredFactor, IsCholmodsSimplicialFactorBitForBit)
{
    const ChainCase c = GetParam();
    const Network net = first_network(77, static_cast<unsigned>(c.steps), c.type, 0);
    const Eigen::SparseMatrix<double> A = interior_matrix(net);
    StepSettings settings;
    settings.ordering = c.ordering;
    settings.supernodal = c.supernodal;
    StepSettings reference = settings;
    reference.kernels = StepSettings::Kernels::cholmod_reference;
    UpdatableLdl ours(settings), cholmod(reference);
    ASSERT_TRUE(ours.analyze(A) && cholmod.analyze(A)) << ours.status.message << cholmod.status.message;
    expect_same_factor(ours, cholmod, A);

    // Every ninth link broken: zero entries in the analysed pattern, refactorised.
    Eigen::SparseMatrix<double> broken = A;
    for (int col = 0; col < broken.outerSize(); ++col)
        for (Eigen::SparseMatrix<double>::InnerIterator it(broken, col); it; ++it)
            if (it.row() != col && (it.row() + col) % 9 == 0) {
                broken.coeffRef(it.row(), it.row()) += it.value();  // the diagonals lose the link's conductance
                broken.coeffRef(col, col) += it.value();
                it.valueRef() = 0.0;
            }
    expect_same_factor(ours, cholmod, broken);

    // Factorised from a matrix it may empty first (as a run does): the same bits.
    UpdatableLdl released(settings);
    ASSERT_TRUE(released.analyze(broken)) << released.status.message;
    Eigen::SparseMatrix<double> given = broken;
    ASSERT_TRUE(released.factorize(std::move(given))) << released.status.message;
    if (c.supernodal && c.steps >= 3) {
        EXPECT_EQ(given.nonZeros(), 0);  // CHOLMOD's factor is supernodal from here on
    }
    ASSERT_EQ(released.stored().entries(), ours.stored().entries());
    EXPECT_EQ(std::memcmp(released.stored().values(), ours.stored().values(),
                          static_cast<std::size_t>(ours.stored().entries()) * sizeof(double)),
              0)
        << "values differ";
}

using Ordering = StepSettings::Ordering;
INSTANTIATE_TEST_SUITE_P(Solver, StoredFactor,
                         testing::Values(ChainCase{2, 'r', Ordering::least_fill, true},
                                         ChainCase{3, 's', Ordering::least_fill, true},
                                         ChainCase{4, 'h', Ordering::amd, true},
                                         ChainCase{4, 'n', Ordering::metis, true},
                                         ChainCase{5, 's', Ordering::least_fill, true},
                                         ChainCase{3, 's', Ordering::least_fill, false},
                                         ChainCase{4, 'r', Ordering::nested_dissection, false}),
                         [](const testing::TestParamInfo<ChainCase>& p) {
                             return "steps" + std::to_string(p.param.steps) + "_" + p.param.type + "_ordering" +
                                    std::to_string(static_cast<int>(p.param.ordering)) +
                                    (p.param.supernodal ? "_supernodal" : "_simplicial");
                         });

}  // namespace
