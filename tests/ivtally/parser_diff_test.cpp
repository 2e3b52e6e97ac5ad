// The fast line parser against `std::istringstream(line) >> v >> i`, bit for bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/iv_line.h"
#include "ivtally/iv_storage.h"
#include "tests/support/catalogue_reads.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

using namespace ivtally;

using common::read_iv_pair;
using common::read_iv_pair_stream;

namespace {

// Gives the same line to read_iv_pair and to read_iv_pair_stream, with the stream version as the
// reference: both must accept it or both reject it, and accepted values must agree in their bits.
// Comparing bits tells -0 from 0, which == does not. The lines come from a fixed token list,
// seeded random generators and exact midpoints between doubles; expect_same checks one line and
// its result goes into a Tally, which shows whether a test really met the outcomes it is meant to
// meet. The last test compares whole catalogues read by both readers.
std::uint64_t bits(double d)
{
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

std::uint32_t bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

std::string printable(const std::string& s)
{
    std::string r;
    // The loop variable is unsigned so that bytes from 0x80 up print as two hex digits; a negative
    // char would be widened to a long ff... pattern.
    for (unsigned char c : s) {
        if (c >= 32 && c < 127) {
            r += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            r += hex;
        }
    }
    // Some lines hold thousands of digits, so a failure message shows the first 200 characters.
    return r.size() > 200 ? r.substr(0, 200) + "..." : r;
}

// Same decision, same doubles and therefore the same stored floats. Returns whether the
// line was accepted, so that callers can see both outcomes occur.
bool expect_same(const std::string& line)
{
    double fv = 0, fi = 0, sv = 0, si = 0;
    const bool fast = read_iv_pair(line.data(), line.data() + line.size(), fv, fi);
    const bool slow = read_iv_pair_stream(line, sv, si);
    EXPECT_EQ(fast, slow) << "line \"" << printable(line) << "\"";
    // After a rejection the output values are not compared, so the two parsers may leave different
    // values behind.
    if (fast && slow) {
        EXPECT_EQ(bits(fv), bits(sv)) << "voltage of \"" << printable(line) << "\": " << fv << " vs " << sv;
        EXPECT_EQ(bits(fi), bits(si)) << "current of \"" << printable(line) << "\": " << fi << " vs " << si;
        EXPECT_EQ(bits(static_cast<float>(fv)), bits(static_cast<float>(sv)));
    }
    return slow;
}

class Tally {
public:
    int accepted = 0;
    int rejected = 0;
    // Both branches are int members, so the conditional yields the counter itself and ++ changes
    // it in place.
    void add(bool ok) { ++(ok ? accepted : rejected); }
};

const std::vector<std::string>& adversarial_tokens()
{
    // Built once, on the first call; the tests that use the list share it by reference.
    static const std::vector<std::string> tokens = [] {
        // Several tokens sit at rounding limits. 1.7976931348623158e308 still rounds to the
        // largest double, while the same number ending in 159 overflows. The long token ending in
        // 8203125 is exactly halfway between 1 and the next double, and the one ending in 8203124
        // lies just below it. Tokens with an embedded NUL give their length explicitly, or the NUL
        // would be cut off.
        std::vector<std::string> t = {
            "0", "-0", "+0", "00", "0.", "-.5", "+.5", ".5", ".", "-", "+", "e5", "E5", "1e", "1E",
            "1e+", "1e-", "1E5", "1e+5", "1e-5", "1e5e3", "1.5.3", "1..2", "1.e5", ".e5", "0.e5", "5.e",
            "+-1", "-+1", "++1", "--1", "1e+-5", "1e--5", "1e5.5", "inf", "-inf", "+inf", "INF",
            "infinity", "nan", "NaN", "-nan", "nan(1)", "0x1p3", "0X1P3", "0x", "-0x1", "1x", "1,5",
            "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "2.4703282292062327e-324",
            "2.4703282292062328e-324", "2.2250738585072014e-308", "2.2250738585072011e-308",
            "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
            "-1.7976931348623159e308", "3.4028235e38", "3.4028236e38", "3.40282357e38", "1.4e-45",
            "7e-46", "0.10000000000000001", "1.0000000000000002", "123456789012345678901234567890",
            "0.000000000000000000000000000001", "1e99999999999999999999", "1e-99999999999999999999",
            "0e99999999999", "-0.0e-99999999999", "000000000000000000001", "1.00000000000000011102230246251565404236316680908203125",
            "1.00000000000000011102230246251565404236316680908203124", "#", "1#", "\x80", "\xff",
            "\xd9\xa1", std::string("1\0", 2), std::string("\0", 1), "0.5\r", "1d5", "1f",
        };
        // Lengths where the digits alone would mislead: these push a value out of range without
        // any exponent, or let the exponent bring it back.
        t.push_back("1" + std::string(400, '0'));
        t.push_back("0." + std::string(400, '0') + "1");
        t.push_back(std::string(309, '9'));
        // The digits alone are 1e-331, below the double range, but e10 makes it 1e-321, a nonzero
        // subnormal.
        t.push_back("." + std::string(330, '0') + "1e10");
        // 5000 zeros and e-5000 cancel, so the value is 1 although the digits alone would
        // overflow.
        t.push_back("1" + std::string(5000, '0') + "e-5000");
        t.push_back("-" + std::string(2000, '0'));
        return t;
    }();
    return tokens;
}

TEST(ParserDifferential, AdversarialTokensAlone)
{
    const char* prefixes[] = {"", " ", "\t ", "\r", "\v\f", " \n"};
    // " 1" supplies a second number; "1" is glued to the token and can complete it, as in "1e" +
    // "1".
    const char* suffixes[] = {" 1", "\t2\r", " ", "", "1", " x"};
    Tally tally;
    for (const std::string& t : adversarial_tokens())
        for (const char* p : prefixes)
            for (const char* s : suffixes)
                tally.add(expect_same(p + t + s));
    EXPECT_GT(tally.accepted, 0);
    EXPECT_GT(tally.rejected, 0);
}

TEST(ParserDifferential, AdversarialTokenPairs)
{
    const char* separators[] = {" ", "\t", "", "  ", "\r", "\v", " \t "};
    const char* prefixes[] = {"", " ", "\t"};
    const char* suffixes[] = {"", "\r", " 7", "abc", "\t#"};
    const std::vector<std::string>& tokens = adversarial_tokens();
    Tally tally;
    // Each ordered pair is tried once, and the indices choose the surroundings, so the moduli must
    // match the array sizes. For i = 0, j = 2 the separator is empty and the line is "0+0 7": the
    // second number starts where the first one stops.
    for (std::size_t i = 0; i < tokens.size(); ++i)
        for (std::size_t j = 0; j < tokens.size(); ++j)
            tally.add(expect_same(prefixes[i % 3] + tokens[i] + separators[(i + j) % 7] + tokens[j] +
                                  suffixes[j % 5]));
    EXPECT_GT(tally.accepted, 0);
    EXPECT_GT(tally.rejected, 0);
}

// Short random strings over the characters that matter to the grammar, and a few others.
TEST(ParserDifferential, RandomCharacterLines)
{
    // Repeated characters are drawn more often. The alphabet contains a NUL of its own, so its
    // length comes from sizeof, minus the terminator.
    static const char alphabet[] = "0123456789000+-..eEeE  \t\r\v\fxXpPinfaINFA#\0\x80,";
    std::mt19937_64 rng(7);
    Tally tally;
    for (int n = 0; n < 60000; ++n) {
        std::string line;
        // Lengths run from 0 to 23, so empty lines occur too.
        const std::size_t length = rng() % 24;
        // About one character in 50 is an arbitrary byte instead of one from the alphabet.
        for (std::size_t k = 0; k < length; ++k)
            line += rng() % 50 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng());
        tally.add(expect_same(line));
    }
    EXPECT_GT(tally.accepted, 1000);
    EXPECT_GT(tally.rejected, 1000);
}

// Random doubles of every magnitude (random bit patterns) in many printed forms.
TEST(ParserDifferential, RandomNumbersInManyForms)
{
    std::mt19937_64 rng(11);
    auto format = [&](double d) {
        // The longest form is %.*f of a number near 1e308: 309 digits, up to 19 decimals, a point
        // and a sign, well within 1200.
        char text[1200];
        switch (rng() % 6) {
        case 0: std::snprintf(text, sizeof text, "%.17g", d); break;
        case 1: std::snprintf(text, sizeof text, "%.*g", static_cast<int>(rng() % 40) + 1, d); break;
        case 2: std::snprintf(text, sizeof text, "%+.*e", static_cast<int>(rng() % 30), d); break;
        case 3: std::snprintf(text, sizeof text, "%.*f", static_cast<int>(rng() % 20), d); break;
        case 4: std::snprintf(text, sizeof text, "%a", d); break;
        default: std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(d))); break;
        }
        return std::string(text);
    };
    auto random_double = [&] {
        double d;
        const std::uint64_t u = rng();
        std::memcpy(&d, &u, sizeof d);
        // One number in four is 0 to 999 scaled by 2^-40 to 2^39, since random bit patterns seldom
        // have ordinary magnitudes.
        return rng() % 4 ? d : std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 80) - 40);
    };
    Tally tally;
    for (int n = 0; n < 40000; ++n)
        tally.add(expect_same(format(random_double()) + " " + format(random_double())));
    // The minimum counts keep a generator change from quietly leaving one outcome almost untested.
    EXPECT_GT(tally.accepted, 10000);
    EXPECT_GT(tally.rejected, 1000);
}

// Exact decimal midpoints between neighbouring doubles, just below and just above them:
// the cases a converter without exact long-number arithmetic gets wrong.
TEST(ParserDifferential, HalfwayCasesWithLongDigitStrings)
{
    std::mt19937_64 rng(13);
    Tally tally;
    for (int n = 0; n < 2000; ++n) {
        double x;
        // The mask also clears the lowest exponent bit, so the exponent field cannot be all ones,
        // the pattern of infinities and NaNs.
        const std::uint64_t u = rng() & 0x7fefffffffffffffULL;  // finite, positive
        std::memcpy(&x, &u, sizeof x);
        if (n % 3 == 0)
            x = std::ldexp(static_cast<double>(rng() % (1u << 20)), -1074);  // subnormal
        // The midpoint needs one more bit than a double holds, and below the smallest subnormals a
        // smaller exponent as well. This relies on a long double wider than double.
        const long double mid =
            (static_cast<long double>(x) + static_cast<long double>(std::nextafter(x, HUGE_VAL))) / 2;
        char text[1000];
        std::snprintf(text, sizeof text, "%.780Le", mid);  // exact: the expansion ends in zeros
        std::string exact(text);
        const std::size_t e = exact.find('e');
        // A last digit other than 0 would mean that the 780 decimals cut the expansion short, and
        // the text would no longer be the exact midpoint.
        ASSERT_EQ(exact[e - 1], '0') << "expansion not exact: " << exact;
        // Changing the final 0 to 1 lifts the number above the midpoint in its 780th decimal, so a
        // converter that ignores distant digits rounds it wrongly.
        std::string above = exact;
        above[e - 1] = '1';
        // Keeps the leading digit, the point and 17 to 36 decimals, then the exponent; cutting
        // digits off can only lower the value.
        const std::string below = exact.substr(0, 2 + 17 + static_cast<std::size_t>(rng() % 20)) + exact.substr(e);
        // The negated copy as the current checks rounding for both signs.
        for (const std::string& s : {exact, above, below})
            tally.add(expect_same(s + " -" + s));
    }
    EXPECT_EQ(tally.rejected, 0);
}

// A catalogue of realistic curves with a few odd lines, larger than the reader's buffer:
// the two readers must store the same bits and stop at the same line.
TEST(ParserDifferential, WholeCatalogue)
{
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(0, 1);
    std::string text = "0 0\n";
    for (int curve = 0; curve < 120; ++curve) {
        text += curve % 7 ? "# curve\n" : "#\r\n";
        for (int k = 0; k < 250; ++k) {
            char line[80];
            std::snprintf(line, sizeof line, k % 50 ? "%.17g %.17g\n" : "%.17g\t%.9e\r\n", unit(rng) * 0.1,
                          unit(rng) * 300);
            text += line;
        }
    }
    // Each ending is followed by "5 5\n". "1 2" has no line end, so the line becomes "1 25 5" and
    // stores 1 and 25. The other two stop the reading, one by overflow and one by the blank before
    // '#', so "5 5" is not stored and the count stays at 120.
    const std::string ends[] = {"1 2", "1e400 1\n", " # late\n"};
    harness::TempDir dir;
    for (const std::string& end : ends) {
        harness::write_file(dir / "ivcat.txt", text + end + "5 5\n");
        BothReads reads;
        read_both(dir / "ivcat.txt", reads);
        EXPECT_EQ(reads.report, "");
        const IVstorage& fast = reads.fast;
        const IVstorage& slow = reads.slow;
        EXPECT_EQ(fast.curve_count, slow.curve_count);
        EXPECT_EQ(fast.curve_starts, slow.curve_starts);
        // The sizes must agree before memcmp, which reads the same number of bytes from both
        // arrays.
        ASSERT_EQ(fast.currents.size(), slow.currents.size());
        EXPECT_EQ(0, std::memcmp(fast.currents.data(), slow.currents.data(), fast.currents.size() * 4));
        EXPECT_EQ(0, std::memcmp(fast.voltages.data(), slow.voltages.data(), fast.voltages.size() * 4));
        EXPECT_EQ(fast.curve_count, 120u);
    }
}

}  // namespace
