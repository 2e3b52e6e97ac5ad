// Rounding noise never breaks a fuse. At extreme Weibull shapes some thresholds are as
// small as 1e-100, so a current of 1e-16 that is exactly zero in exact arithmetic (the
// in-plane links of a uniform layer) would out-rank every real load; the two methods
// round differently, so they would then break different fuses.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "latbreak/solver/rfm.h"
#include "networks.h"

using namespace latbreak;

namespace {

class NoiseCase {
public:
    double weik;
    unsigned long seed;
    int steps;
    unsigned niter;  // 100000: until conduction is lost
};

class ExtremeShape : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(ExtremeShape, BothMethodsBreakTheSameFuses)
{
    const NoiseCase c = GetParam();
    const Network net = first_network(c.seed, c.steps, 's', 0, c.weik);
    std::ostringstream quiet;
    std::vector<std::list<unsigned>> broken;
    for (Method m : {Method::full, Method::incremental}) {
        RFM rfm(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist, net.thresholds, quiet);
        rfm.method = m;
        rfm.run(c.niter);
        ASSERT_FALSE(rfm.end.failed()) << rfm.end.message;
        broken.push_back(rfm.broken);
    }
    EXPECT_EQ(broken[0], broken[1]);
}

INSTANTIATE_TEST_SUITE_P(Solver, ExtremeShape,
                         // Steps 4 at seed 1000 and shape 0.05 broke a noise-carrying edge first.
                         ::testing::Values(NoiseCase{0.05, 1000, 4, 40}, NoiseCase{0.1, 1000, 4, 40},
                                           NoiseCase{0.05, 2000, 4, 40}, NoiseCase{0.05, 1000, 3, 100000},
                                           NoiseCase{0.05, 1001, 3, 100000}, NoiseCase{0.1, 1000, 3, 100000},
                                           NoiseCase{0.1, 7002, 3, 100000}),
                         [](const ::testing::TestParamInfo<NoiseCase>& p) {
                             return "weik" + std::to_string(static_cast<int>(p.param.weik * 100)) + "_seed" +
                                    std::to_string(p.param.seed) + "_steps" + std::to_string(p.param.steps);
                         });

}  // namespace
