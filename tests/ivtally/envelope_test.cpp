// Envelopes, strengths, toughnesses and the statistics file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ivtally/out_iv.h"
#include "ivtally/toughness_counter.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

using namespace ivtally;

namespace {

// Checks the arithmetic from a recorded curve to the statistics file stage by stage: point order
// and interpolation, the envelope, each curve's strength and toughness, then their mean and
// deviation on disk. The CurveCase rows feed two tests, one giving points straight to OutIV and
// one going through an IVstorage and a ToughnessCounter. The statistics tests fill the counter's
// result vectors by hand, so a fault in an earlier stage does not reach them.
const double nan = std::numeric_limits<double>::quiet_NaN();

class CompareCase {
public:
    double a;
    double b;
    bool expected;
};

TEST(OutIV, CompareVIsStrictAndFalseForNotANumber)
{
    const CompareCase cases[] = {{0, 1, true}, {1, 0, false}, {1, 1, false}, {-0.0, 0.0, false},
                                 {nan, 1, false}, {1, nan, false}, {-1e300, 1e-300, true}};
    // OutData takes the current first and the voltage second. The currents 5 and -5 run against
    // the voltages of the two true rows, so a comparison by current would fail there.
    for (const CompareCase& c : cases)
        EXPECT_EQ(OutIV::compareV(OutData(5, c.a, 0), OutData(-5, c.b, 0)), c.expected) << c.a << " " << c.b;
}

TEST(OutIV, InterpolateYOnTheSegment)
{
    // The arguments are x, x0, x1, y0, y1. Here that gives 3 + (2 - 1.5) / (3 - 1.5) * (0.5 - 3) =
    // 13/6; the last case below gives 2 + 0.5 * (4 - 2) = 3.
    EXPECT_DOUBLE_EQ(OutIV::interpolate_y(2, 1.5, 3, 3, 0.5), 13.0 / 6);
    EXPECT_EQ(OutIV::interpolate_y(1.5, 1.5, 3, 3, 0.5), 3);  // at x0 exactly y0
    EXPECT_EQ(OutIV::interpolate_y(0, 0, 1, 0, 1), 0);
    EXPECT_EQ(OutIV::interpolate_y(0.5, 0, 1, 2, 4), 3);
}

// Points and envelopes as (voltage, current) pairs.
class VI {
public:
    double v;
    double i;
};

// Strength is the highest current of the envelope and toughness the area under it. The curve is in
// recorded order, so its voltage may fall; the envelope's may not.
class CurveCase {
public:
    const char* name;
    std::vector<VI> curve;
    std::vector<VI> envelope;
    double strength;
    double toughness;
};

// The voltage falls back from 2 to 1.5 before it reaches 3, which is what the envelope has to
// bridge. Objects of one source file are initialised from top to bottom, so this must stay above
// curve_cases, which copies it.
const std::vector<VI> example = {{0, 0}, {1, 1}, {2, 1}, {1.5, 3}, {3, 0.5}};

// The parameter is a copy, so example itself stays without the closing record.
std::vector<VI> with_zero_record(std::vector<VI> c)
{
    c.push_back({0, 0});
    return c;
}

// An envelope starts at the origin and ends with a drop to current 0 at the highest voltage. In
// Example the point (1.5, 3) lies behind voltage 2 and is dropped; the segment from it to (3, 0.5)
// crosses voltage 2 at 13/6, which becomes the strength. The area is 0.5 + 1 + (13/6 + 0.5) / 2 =
// 17/6. NeverAboveZero has currents up to 5, but no positive voltage, so both results are 0.
const CurveCase curve_cases[] = {
    {"Example", example, {{0, 0}, {0, 0}, {1, 1}, {2, 1}, {2, 13.0 / 6}, {3, 0.5}, {3, 0}}, 13.0 / 6, 17.0 / 6},
    {"ExampleWithClosingZeroRecord", with_zero_record(example),
     {{0, 0}, {0, 0}, {1, 1}, {2, 1}, {2, 13.0 / 6}, {3, 0.5}, {3, 0}}, 13.0 / 6, 17.0 / 6},
    {"Flat", {{0, 1}, {1, 1}}, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, 1, 1},
    {"Empty", {}, {{0, 0}, {0, 0}}, 0, 0},
    {"NeverAboveZero", {{0, 0}, {-1, 2}, {0, 5}}, {{0, 0}, {0, 0}}, 0, 0},
    {"Rising", {{0.5, 1}, {1, 3}}, {{0, 0}, {0.5, 1}, {1, 3}, {1, 0}}, 3, 1.25},
};

void PrintTo(const CurveCase& c, std::ostream* os) { *os << c.name; }

class Curves : public ::testing::TestWithParam<CurveCase> {};

TEST_P(Curves, Envelope)
{
    std::vector<OutData> points;
    for (std::size_t k = 0; k < GetParam().curve.size(); ++k)
        points.emplace_back(GetParam().curve[k].i, GetParam().curve[k].v, static_cast<double>(k));
    OutIV out(1);
    const std::vector<OutData> env = out.exctract_envelope(points);
    const std::vector<VI>& expected = GetParam().envelope;
    ASSERT_EQ(env.size(), expected.size());
    for (std::size_t k = 0; k < env.size(); ++k) {
        EXPECT_DOUBLE_EQ(env[k].voltage, expected[k].v) << "point " << k;
        EXPECT_DOUBLE_EQ(env[k].current, expected[k].i) << "point " << k;
        // Equal neighbours are allowed: Example has two points at voltage 2, where the current
        // jumps from 1 to 13/6.
        if (k > 0) {
            EXPECT_GE(env[k].voltage, env[k - 1].voltage) << "voltages must not fall, point " << k;
        }
    }
}

// The curve goes into a store between two other curves, so its range must be used exactly.
TEST_P(Curves, StrengthAndToughnessFromTheStore)
{
    IVstorage store;
    auto add_curve = [&](const std::vector<VI>& c) {
        ++store.curve_count;
        // The start is the store's size before this curve's points go in, so it has to be taken
        // ahead of the loop.
        store.curve_starts.push_back(store.currents.size());
        for (const VI& p : c) {
            // Narrowing to float loses nothing here: the table's inputs, such as 0.5 and 1.5, are
            // exact in binary, so the results can be held to the double values.
            store.voltages.push_back(static_cast<float>(p.v));
            store.currents.push_back(static_cast<float>(p.i));
        }
    };
    // The neighbours' currents, 9 and 7, are above any in the table, so a point taken from either
    // one would show up in the strength.
    add_curve({{9, 9}});
    add_curve(GetParam().curve);
    add_curve({{8, 7}});
    // One more entry marks the end of the last curve: three curves need four starts.
    store.curve_starts.push_back(store.currents.size());

    ToughnessCounter counter(store, 512);
    EXPECT_EQ(counter.curve_count, 3u);
    counter.accumulate_strength();
    ASSERT_EQ(counter.strengths.size(), 3u);
    ASSERT_EQ(counter.toughnesses.size(), 3u);
    EXPECT_DOUBLE_EQ(counter.strengths[1], GetParam().strength);
    EXPECT_DOUBLE_EQ(counter.toughnesses[1], GetParam().toughness);
    // The envelope of the single point (8, 7) is a triangle, with area 8 * 7 / 2 = 28. This also
    // shows that the curve after the tested one starts in the right place.
    EXPECT_EQ(counter.strengths[2], 7);
    EXPECT_EQ(counter.toughnesses[2], 28);
}

INSTANTIATE_TEST_SUITE_P(Examples, Curves, ::testing::ValuesIn(curve_cases),
                         [](const ::testing::TestParamInfo<CurveCase>& c) { return c.param.name; });

// A range reaching past the store is cut at its end instead of reading beyond it.
TEST(ToughnessCounter, RangePastTheStoreIsCut)
{
    IVstorage store;
    store.voltages = {0.5f, 1};
    store.currents = {1, 3};
    ToughnessCounter counter(store, 1);
    // The two stored points are the Rising curve, so the cut range must give the same 3 and 1.25.
    counter.accumulate_strength_from_range(0, 1000000);
    // This range starts beyond the two points and holds nothing, yet it still adds a 0 to both
    // vectors, so their entries stay paired.
    counter.accumulate_strength_from_range(5, 2);
    EXPECT_EQ(counter.strengths, (std::vector<double>{3, 0}));
    EXPECT_EQ(counter.toughnesses, (std::vector<double>{1.25, 0}));
}

// The file has one line for the strengths and one for the toughnesses, each with the mean and then
// the standard deviation.
class StatisticsCase {
public:
    const char* name;
    std::vector<double> strengths;
    std::vector<double> toughnesses;
    std::string file;  // empty: four not-a-number values
};

// n values: base plus the pattern's entries in turn.
std::vector<double> spread(double base, std::vector<double> pattern, std::size_t n)
{
    std::vector<double> v(n);
    // The index wraps at the pattern's size, so the pattern must not be empty; {0} gives n equal
    // values.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = base + pattern[i % pattern.size()];
    return v;
}

// The deviation divides by n, not n - 1: 13/6 and 1 give the mean 1.58333 and half their
// difference, 0.583333. In CloseValues 0, 1 and 2 occur 333 times each, so the deviation is
// sqrt(2/3) = 0.816497, while the mean 100000001 prints as 1e+08 with six digits.
const StatisticsCase statistics_cases[] = {
    {"OneCurve", {13.0 / 6}, {17.0 / 6}, "2.16667 0\n2.83333 0\n"},
    // Sums of squares cancel here: equal values must give 0, not -nan or noise.
    {"HundredEqualStrengths", spread(0.7, {0}, 100), spread(0.3, {0}, 100), "0.7 0\n0.3 0\n"},
    {"CloseValues", spread(1, {1e-7, -1e-7}, 1000), spread(1e8, {0, 1, 2}, 999), "1 1e-07\n1e+08 0.816497\n"},
    {"TwoCurves", {13.0 / 6, 1}, {17.0 / 6, 1}, "1.58333 0.583333\n1.91667 0.916667\n"},
    {"LargeAndSmall", {1e7, 1e7}, {1e-5, 3e-5}, "1e+07 0\n2e-05 1e-05\n"},
    {"NoCurve", {}, {}, ""},
};

void PrintTo(const StatisticsCase& c, std::ostream* os) { *os << c.name; }

class Statistics : public ::testing::TestWithParam<StatisticsCase> {};

TEST_P(Statistics, FileInTheStreamsDefaultFormat)
{
    // The store stays empty, as export_strength is tested on the vectors set below.
    IVstorage store;
    ToughnessCounter counter(store, 512);
    counter.strengths = GetParam().strengths;
    counter.toughnesses = GetParam().toughnesses;
    harness::TempDir dir;
    std::ostringstream report;
    counter.export_strength((dir / "strength").c_str(), report);
    const std::string file = harness::read_file(dir / "strength");
    if (!GetParam().file.empty()) {
        EXPECT_EQ(file, GetParam().file);
        return;
    }
    std::istringstream in(file);
    std::string words[4];
    in >> words[0] >> words[1] >> words[2] >> words[3];
    // The sign of a not-a-number result is not fixed and the stream may print it, so both
    // spellings pass.
    for (const std::string& w : words)
        EXPECT_TRUE(w == "nan" || w == "-nan") << "\"" << w << "\" in \"" << file << "\"";
    // The words are read across line ends, so the two-line layout needs its own check.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

INSTANTIATE_TEST_SUITE_P(Files, Statistics, ::testing::ValuesIn(statistics_cases),
                         [](const ::testing::TestParamInfo<StatisticsCase>& c) { return c.param.name; });

TEST(ToughnessCounter, UnwritableOutputIsReported)
{
    IVstorage store;
    ToughnessCounter counter(store, 512);
    counter.strengths = {1};
    counter.toughnesses = {1};
    harness::TempDir dir;
    std::ostringstream report;
    // The parent folders do not exist, so the file cannot be opened. The call must return false
    // and put the system's reason into the stream it was given.
    EXPECT_FALSE(counter.export_strength((dir / "no/such/folder").c_str(), report));
    const std::string err = report.str();
    EXPECT_NE(err.find("no/such/folder was not written: No such file or directory"), std::string::npos) << err;
    // The failed export must not have created the missing folders either.
    EXPECT_FALSE(harness::exists(dir / "no"));
}

}  // namespace
