// The parallel scans: the largest value gives the serial scan's answer (first index of the
// largest value above the floor, not-a-number never winning) for any thread count, with
// ties and not-a-numbers placed across the chunk boundaries; the largest load ratio gives
// the answer of a scan for the largest current followed by a scan of the ratios.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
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

class LoadCase {
public:
    std::string name;
    unsigned n;
    double field;  // the current of the links not set; their thresholds are 1
    // (index, current, threshold)
    std::vector<std::tuple<unsigned, double, double>> set;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
}

class LargestLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(LargestLoad, AnswerOfTheTwoScans)
{
    const LoadCase& c = GetParam();
    std::vector<double> current(c.n, c.field), threshold(c.n, 1.0);
    for (const auto& [k, I, t] : c.set) {
        current[k] = I;
        threshold[k] = t;
    }
    constexpr double noise_fraction = 1e-9;
    double scale = 0.0;
    for (double I : current)
        if (std::fabs(I) > scale)
            scale = std::fabs(I);
    unsigned expected_index = 0;
    double expected = -1.0;
    for (unsigned e = 0; e < c.n; ++e) {
        const double q = load_ratio(current[e], threshold[e], noise_fraction * scale);
        if (q > expected) {
            expected = q;
            expected_index = e;
        }
    }
    for (int threads : {1, 2, 3, 4, 7}) {
        unsigned index = 12345;
        double ratio = -2;
        largest_load(
            c.n, threads, [&](unsigned e) { return current[e]; }, [&](unsigned e) { return threshold[e]; },
            noise_fraction, index, ratio);
        EXPECT_EQ(index, expected_index) << threads << " threads";
        EXPECT_EQ(ratio, expected) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Solver, LargestLoad,
    testing::Values(
        LoadCase{"tie_across_chunks", 5 * chunk + 17, 0.25, {{chunk + 3, -2.0, 1.0}, {3 * chunk, 1.0, 0.5}}},
        // A rounding-noise current over a tiny threshold has the largest noise-free ratio:
        // the floor must take it out, before and after a chunk boundary.
        LoadCase{"noise_current_wins_without_floor", 3 * chunk, 0.25, {{chunk - 1, 1e-12, 1e-20}, {2 * chunk, 3.0, 1.0}}},
        LoadCase{"noise_tie_below_the_winner", 2 * chunk, 0.25, {{5, 2e-10, 2e-10}, {chunk + 1, 1.0, 1.0}, {7, 1.0, 1.0}}},
        LoadCase{"all_currents_zero", 2 * chunk + 3, 0.0, {{chunk, 0.0, 1e-30}}},
        LoadCase{"subnormal_floor", 2 * chunk, 1e-300, {{chunk + 9, 2e-300, 1.0}}},
        LoadCase{"nan_current_and_threshold", 3 * chunk, 0.25,
                 {{1, not_a_number, 1.0}, {chunk, 1.0, not_a_number}, {2 * chunk + 2, 0.5, 1.0}}},
        LoadCase{"one_chunk", 100, 0.25, {{40, 0.5, 1.0}, {41, -0.5, 1.0}}}),
    [](const testing::TestParamInfo<LoadCase>& p) { return p.param.name; });

}  // namespace
