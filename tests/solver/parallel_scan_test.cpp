// The parallel scan for the largest value: the serial scan's answer (first index of the
// largest value above the floor, not-a-number never winning) for any thread count, with
// ties and not-a-numbers placed across the chunk boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "latbreak/solver/parallel_scan.h"

using namespace latbreak;

namespace {

class ScanCase {
public:
    std::string name;
    unsigned n;
    std::vector<std::pair<unsigned, double>> set;  // (index, value) over a field of 0.5
    double floor;
};

void PrintTo(const ScanCase& c, std::ostream* os)
{
    *os << c.name;
}

class FirstLargest : public testing::TestWithParam<ScanCase> {};

TEST_P(FirstLargest, SerialAnswerForAnyThreadCount)
{
    const ScanCase& c = GetParam();
    std::vector<double> v(c.n, 0.5);
    for (const auto& [k, value] : c.set)
        v[k] = value;
    unsigned expected_index = 0;
    double expected = c.floor;
    for (unsigned e = 0; e < c.n; ++e)
        if (v[e] > expected) {
            expected = v[e];
            expected_index = e;
        }
    for (int threads : {1, 2, 3, 4, 7}) {
        unsigned index = 12345;
        double best = -1;
        first_largest(c.n, threads, [&](unsigned e) { return v[e]; }, c.floor, index, best);
        EXPECT_EQ(index, expected_index) << threads << " threads";
        EXPECT_EQ(best, expected) << threads << " threads";
    }
}

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr unsigned chunk = 4096;  // the scan's chunk: cases straddle its boundaries

INSTANTIATE_TEST_SUITE_P(
    Solver, FirstLargest,
    testing::Values(ScanCase{"tie_across_chunks", 5 * chunk + 17, {{chunk + 3, 2.0}, {3 * chunk, 2.0}}, 0.0},
                    ScanCase{"tie_at_chunk_edges", 4 * chunk, {{2 * chunk - 1, 3.0}, {2 * chunk, 3.0}}, 0.0},
                    ScanCase{"nan_first_and_last", 3 * chunk + 1, {{0, not_a_number}, {3 * chunk, not_a_number}, {chunk, 1.0}}, 0.0},
                    ScanCase{"largest_in_last_short_chunk", 6 * chunk + 5, {{6 * chunk + 4, 9.0}}, 0.0},
                    ScanCase{"none_above_floor", 3 * chunk, {{chunk, 0.7}}, 1.0},
                    ScanCase{"one_chunk", chunk - 1, {{5, 1.0}, {6, 1.0}}, 0.0},
                    ScanCase{"empty", 0, {}, 0.25}),
    [](const testing::TestParamInfo<ScanCase>& p) { return p.param.name; });

}  // namespace
