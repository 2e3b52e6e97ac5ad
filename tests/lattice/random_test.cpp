// The generator's sequence, the index draw and the Weibull threshold.
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "latbreak/random.h"

using namespace latbreak;

// The state words u, v and w are read before the first draw because each draw moves the state on.
// A failure here means seeding changed; a failure only in the three outputs means the step did.
TEST(Random, SeedingAndFirstOutputsForSeed1000)
{
    Random rng(1000);
    EXPECT_EQ(rng.u, 16090999583081097574ULL);
    EXPECT_EQ(rng.v, 16384020630952468477ULL);
    EXPECT_EQ(rng.w, 2307823965691125485ULL);
    EXPECT_EQ(rng.next_u64(), 11499457911360480087ULL);
    EXPECT_EQ(rng.next_u64(), 8212777929340293616ULL);
    EXPECT_EQ(rng.next_u64(), 4241279413599898488ULL);
}

TEST(Random, DoublesAndThresholdsForSeed1000)
{
    Random rng(1000);
    // The first value is the first integer output for this seed, 11499457911360480087, times
    // 2^-64, so u is compared exactly. The thresholds are written to about twelve digits and need
    // a tolerance.
    const double expected_u[] = {0.6233868624951326, 0.4452155836565874, 0.22992021771715282};
    const double expected_t[] = {0.914744033569, 1.04638724269, 1.21481443022};
    for (int i = 0; i < 3; ++i) {
        const double u = rng.next_double();
        EXPECT_EQ(u, expected_u[i]);
        EXPECT_NEAR(wei(u, 4.0), expected_t[i], 1e-11);
    }
}

TEST(Random, SeedZeroIsValid)
{
    Random rng(0);
    EXPECT_EQ(rng.u, 9278458017706107230ULL);
    EXPECT_EQ(rng.v, 481094815762748232ULL);
    EXPECT_EQ(rng.w, 4187482493677955772ULL);
    EXPECT_EQ(rng.next_u64(), 1454121425012434822ULL);
}

TEST(Random, DoubleConversionRoundsToNearest)
{
    // next_double is the rounded integer times 2^-64: the top 1024 values give 1.0.
    const double scale = 5.42101086242752217E-20;
    EXPECT_EQ(scale * static_cast<double>(UINT64_MAX), 1.0);
    // This is 2^64 - 1024, halfway between the doubles 2^64 - 2048 and 2^64, and the tie goes to
    // the even one, 2^64. The value 1024 lower rounds to 2^64 - 2048 and stays below 1.0.
    EXPECT_EQ(scale * static_cast<double>(UINT64_MAX - 1023), 1.0);
    EXPECT_LT(scale * static_cast<double>(UINT64_MAX - 1024 - 1024), 1.0);
    EXPECT_EQ(scale * 0.0, 0.0);
}

TEST(Random, IndexDrawStaysBelowItsCount)
{
    struct Case {
        double u;
        unsigned m;
        unsigned index;
    };
    // A uniform value can be exactly 1.0, and scaling it by m would give m, one past the end. It
    // must give the last index instead: 1.0 with m = 5 gives 4.
    const Case cases[] = {
        {0.0, 5, 0}, {0.999999, 5, 4}, {1.0, 5, 4}, {1.0, 1, 0}, {0.5, 2, 1}, {0.4999, 2, 0}, {1.0, 1048576, 1048575},
    };
    for (const Case& c : cases)
        EXPECT_EQ(index_from_uniform(c.u, c.m), c.index) << "u=" << c.u << " m=" << c.m;
}

TEST(Random, IndexDrawConsumesExactlyOneValue)
{
    Random a(77);
    Random b(77);
    // Both generators start alike, so equal next outputs show that one index costs one raw draw.
    // Tests that replay draws by count depend on such fixed costs.
    index_draw(a, 10);
    b.next_u64();
    EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(Weibull, LimitsAndExponentialCase)
{
    for (double k : {0.5, 1.0, 4.0, 10.0}) {
        EXPECT_EQ(wei(1.0, k), 0.0) << k;
        EXPECT_EQ(wei(0.0, k), std::numeric_limits<double>::infinity()) << k;
    }
    // With k = 1 the exponent is 1 and Gamma(2) is 1, which leaves ln(1/u).
    for (double u : {0.1, 0.5, 0.9})
        EXPECT_DOUBLE_EQ(wei(u, 1.0), std::log(1.0 / u));
}

TEST(Weibull, MeanIsOneForEveryShape)
{
    for (double k : {1.0, 2.0, 4.0}) {
        Random rng(12345);
        double sum = 0;
        const int n = 200000;
        for (int i = 0; i < n; ++i)
            sum += wei(rng.next_double(), k);
        // For k = 1 the standard deviation is 1, so the mean of 200000 draws has a standard error
        // near 0.0022, well inside 0.01.
        EXPECT_NEAR(sum / n, 1.0, 0.01) << "k=" << k;
    }
}

// The draw evaluates Gamma(1 + 1/k) once per shape; every threshold must still be the
// formula evaluated afresh, bit for bit.
TEST(Weibull, DrawIsTheFormulaBitForBit)
{
    Random rng(5);
    for (double k : {0.3, 1.0, 4.0, 7.5}) {
        const Weibull draw(k);
        for (int i = 0; i < 1000; ++i) {
            const double u = rng.next_double();
            const double e = 1.0 / k;
            // Exact equality also fixes the order of the operations: a rearranged formula with the
            // same mathematical value may differ in the last bit.
            const double formula = std::pow(std::log(1.0 / u), e) / std::tgamma(e + 1.0);
            EXPECT_EQ(draw(u), formula);
            EXPECT_EQ(wei(u, k), formula);
        }
    }
}
