// The analysis's fill-reducing ordering: by default the least fill of the three
// orderings, each of which the settings can also ask for alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "latbreak/solver/full_method.h"
#include "latbreak/solver/step_settings.h"
#include "latbreak/solver/updatable_ldl.h"
#include "networks.h"

#include "solver_cases.h"

using namespace latbreak;

namespace {

class OrderingCase {
public:
    int steps;
    char type;
    unsigned precr;
    // Last in the initialisers below but the first argument of first_network; a swap with precr
    // would still compile.
    unsigned long seed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OrderingCase.
void PrintTo(const OrderingCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " type " << c.type << " precr " << c.precr << " seed " << c.seed;
}

// Factor entries of the intact network's interior matrix analysed with `ordering`.
double analysed_fill(const Eigen::SparseMatrix<double>& A, StepSettings::Ordering ordering)
{
    StepSettings settings;
    settings.ordering = ordering;
    UpdatableLdl ldl(settings);
    // EXPECT, not ASSERT: a fatal assertion returns without a value and would not compile in a
    // function returning double.
    EXPECT_TRUE(ldl.analyze(A)) << ldl.status.message;
    // Read after the analysis alone; no numeric factorisation is run for the count.
    return ldl.factor_nonzeros();
}

class AnalysisOrdering : public testing::TestWithParam<OrderingCase> {};

TEST_P(AnalysisOrdering, LeastFillIsTheLeastOfTheThree)
{
    const OrderingCase c = GetParam();
    const Network net = first_network(c.seed, c.steps, c.type, c.precr);
    const Eigen::SparseMatrix<double> A = interior_matrix(net);

    using Ordering = StepSettings::Ordering;
    std::vector<double> single;
    for (Ordering o : {Ordering::amd, Ordering::metis, Ordering::nested_dissection})
        single.push_back(analysed_fill(A, o));
    // Both results are iterators into `single`, which must not grow while they are in use.
    const auto [least, most] = std::minmax_element(single.begin(), single.end());
    // Exact equality, so an ordering must give the same count when it is run again on the same
    // matrix.
    EXPECT_EQ(analysed_fill(A, Ordering::least_fill), *least);
    // With three equal counts the check above would hold whichever ordering was picked; one
    // differing count is enough here.
    EXPECT_LT(*least, *most) << "the orderings should differ on this network";
}

INSTANTIATE_TEST_SUITE_P(Solver, AnalysisOrdering,
                         testing::Values(OrderingCase{3, 's', 0, 61}, OrderingCase{4, 'n', 5, 62},
                                         OrderingCase{4, 'h', 0, 63}, OrderingCase{5, 's', 0, 64}),
                         [](const testing::TestParamInfo<OrderingCase>& p) {
                             // The seed is left out of the name: {3, 's', 0, 61} gives
                             // steps3_s_precr0, so cases differing only in seed would clash.
                             return "steps" + std::to_string(p.param.steps) + "_" + p.param.type + "_precr" +
                                    std::to_string(p.param.precr);
                         });

}  // namespace
