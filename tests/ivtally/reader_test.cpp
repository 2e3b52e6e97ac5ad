// Catalogue reading rules, for the fast reader and the string-stream reader alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ivtally/iv_storage.h"
#include "tests/support/catalogue_reads.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

using namespace ivtally;

namespace {

using harness::TempDir;
using harness::write_file;

// Writes small catalogues to a scratch folder, reads them with the fast reader and the
// string-stream reader, and compares both stores with one expected Catalogue. The table cases fix
// which lines start a curve, store a point or end the reading; later tests cover missing and
// unreadable files, huge lines and random bytes. Points of all curves lie one after another in two
// parallel arrays, and curve_starts divides them into curves. Floats are compared by their bits.
class Catalogue {
public:
    std::uint64_t curve_count;
    std::vector<float> voltages;
    std::vector<float> currents;
    // One entry per curve and a closing one with the total number of points, so curve c covers
    // curve_starts[c] up to curve_starts[c + 1]. {0, 0, 1, 1} is an empty curve, a curve of one
    // point and another empty one.
    std::vector<std::uint64_t> curve_starts;
};

class ReaderCase {
public:
    const char* name;
    std::string text;
    Catalogue expected;
};

const float inf = std::numeric_limits<float>::infinity();

// Expected values are listed as curve count, voltages, currents, curve starts. A '#' in the first
// column starts a curve; another line must begin with two numbers or the reading ends there,
// keeping what was stored. Points before the first '#' are stored but belong to no curve:
// DataBeforeFirstCurve has starts {1, 2}, so its curve begins at index 1. In "1.5.25 9" the first
// number ends at the second point, giving 1.5 and 0.25.
const ReaderCase reader_cases[] = {
    {"SixLines", "#\n0 0\n0.5 1\n#\n0 0\n0.25 2\n", {2, {0, 0.5f, 0, 0.25f}, {0, 1, 0, 2}, {0, 2, 4}}},
    {"EmptyLineStops", "#\n0 0\n0.5 1\n\n#\n0 0\n0.25 2\n", {1, {0, 0.5f}, {0, 1}, {0, 2}}},
    {"DataBeforeFirstCurve", "1 1\n#\n0 0\n", {1, {1, 0}, {1, 0}, {1, 2}}},
    // Neighbours that differ only beyond float precision become one float.
    {"FloatRounding", "#\n0.10000000000000001 1\n0.10000000149011612 1.0000000000000002\n",
     {1, {0.1f, 0.1f}, {1, 1}, {0, 2}}},
    {"NoCurveStart", "0 0\n0.5 1\n", {0, {0, 0.5f}, {0, 1}, {2}}},
    {"EmptyFile", "", {0, {}, {}, {0}}},
    {"EmptyCurves", "#\n#\n0 0\n#\n", {3, {0}, {0}, {0, 0, 1, 1}}},
    {"BlankBeforeHashStops", "#\n0 0\n #\n1 1\n", {1, {0}, {0}, {0, 1}}},
    {"TextAfterHashIgnored", "# iv_seed1000_0 42 x\n1 2\n", {1, {1}, {2}, {0, 1}}},
    {"CarriageReturns", "#\r\n0 0\r\n1 2\r\n", {1, {0, 1}, {0, 2}, {0, 2}}},
    {"LastLineWithoutLineEnd", "#\n0 0\n1 2", {1, {0, 1}, {0, 2}, {0, 2}}},
    {"TrailingTextIgnored", "#\n1 2 xyz\n3 4abc\n5\t6\t7\n", {1, {1, 3, 5}, {2, 4, 6}, {0, 3}}},
    {"TextLineStops", "#\n1 2\nfoo\n3 4\n", {1, {1}, {2}, {0, 1}}},
    {"OneNumberStops", "#\n1 2\n3\n4 5\n", {1, {1}, {2}, {0, 1}}},
    {"NotANumberStops", "#\n1 2\nnan nan\n4 5\n", {1, {1}, {2}, {0, 1}}},
    {"SecondNumberWhereFirstStopped", "#\n1.5.25 9\n1-2\n", {1, {1.5f, 1}, {0.25f, -2}, {0, 2}}},
    // Beyond the float range but inside the double range: the float is infinite.
    {"FloatOverflowIsInfinite", "#\n1e39 -1e39\n", {1, {inf}, {-inf}, {0, 1}}},
    // Beyond the double range the extraction fails and the reading ends.
    {"DoubleOverflowStops", "#\n1 1\n1e400 1\n2 2\n", {1, {1}, {1}, {0, 1}}},
    {"DoubleUnderflowIsZero", "#\n1e-400 -1e-400\n", {1, {0}, {-0.0f}, {0, 1}}},
    {"NulStops", std::string("#\n1 2\n3\0 4\n5 6\n", 15), {1, {1}, {2}, {0, 1}}},
};

// memcmp is used because == takes -0 and 0 as equal, and DoubleUnderflowIsZero expects a current
// of -0. The size check returns early, so the loop cannot index past the shorter vector.
void expect_bits(const std::vector<float>& actual, const std::vector<float>& expected, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_EQ(0, std::memcmp(&actual[i], &expected[i], sizeof(float)))
            << what << "[" << i << "] = " << actual[i] << ", expected " << expected[i];
}

// A size mismatch ends just the expect_bits call it occurs in, so the remaining fields are still
// compared and reported.
void expect_catalogue(const IVstorage& s, const Catalogue& expected)
{
    EXPECT_EQ(s.curve_count, expected.curve_count);
    expect_bits(s.voltages, expected.voltages, "voltages");
    expect_bits(s.currents, expected.currents, "currents");
    EXPECT_EQ(s.curve_starts, expected.curve_starts);
}

// Reads with the fast reader and with the string-stream reader; both must give `expected`.
void expect_both_read(const std::string& path, const Catalogue& expected)
{
    BothReads reads;
    read_both(path, reads);
    {
        SCOPED_TRACE("fast reader");
        expect_catalogue(reads.fast, expected);
    }
    {
        SCOPED_TRACE("string-stream reader");
        expect_catalogue(reads.slow, expected);
    }
    EXPECT_EQ(reads.report, "") << "a readable file reported";
}

// googletest calls this to print a parameter, so messages show the case name instead of the raw
// bytes of the object.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderRules : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderRules, StoresWhatTheRulesSay)
{
    TempDir dir;
    write_file(dir / "ivcat.txt", GetParam().text);
    expect_both_read(dir / "ivcat.txt", GetParam().expected);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Catalogues, ReaderRules, ::testing::ValuesIn(reader_cases),
                         [](const ::testing::TestParamInfo<ReaderCase>& c) { return c.param.name; });

// Reserving changes the capacity and not the size, so the vectors are still empty. 150 million
// floats take 600 MB, thus 1.2 GB of address space for both arrays. curve_starts has no closing
// entry yet; an import that stores nothing leaves {0}.
TEST(IVstorage, ConstructorReservesTheCatalogueSize)
{
    IVstorage s;
    EXPECT_EQ(s.curve_count, 0u);
    EXPECT_TRUE(s.currents.empty() && s.voltages.empty() && s.curve_starts.empty());
    EXPECT_GE(s.currents.capacity(), 150000000u);
    EXPECT_GE(s.voltages.capacity(), 150000000u);
    EXPECT_GE(s.curve_starts.capacity(), 200000u);
}

// What reading path with the fast or the string-stream reader reports.
std::string report_of_import(const std::string& path, bool fast, IVstorage& s)
{
    std::ostringstream report;
    if (fast)
        s.import_iv_from_ivcat_to_storage(path, report);
    else
        import_iv_with_string_streams(s, path, report);
    return report.str();
}

TEST(BadInput, MissingFileSaysFileNotFoundAndItsName)
{
    TempDir dir;
    for (bool fast : {true, false}) {
        IVstorage s;
        // The / of the folder binds tighter than +, so the full path is formed before the message
        // is joined.
        EXPECT_EQ(report_of_import(dir / "ivcat.txt", fast, s), "file not found\n" + dir / "ivcat.txt" + "\n");
        // Even a failed import adds the closing entry, so code that reads curve_starts.back()
        // finds 0.
        expect_catalogue(s, {0, {}, {}, {0}});
    }
    IVstorage s;
    std::ostringstream report;
    EXPECT_FALSE(s.import_iv_from_ivcat_to_storage(dir / "ivcat.txt", report));
}

// A folder opens but cannot be read, and /proc/self/mem fails its first read: both end the
// reading at once, as std::getline on such a stream does; the fast reader, which ivtally
// uses, reports them as it reports a missing file.
TEST(BadInput, ReadErrorIsReportedAsNotFound)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    for (const std::string& path : {dir / "folder", std::string("/proc/self/mem")}) {
        for (bool fast : {true, false}) {
            IVstorage s;
            const std::string err = report_of_import(path, fast, s);
            // The report of the string-stream reader is left unchecked here; the state of the
            // store is required of both.
            if (fast) {
                EXPECT_EQ(err, "file not found\n" + path + "\n");
            }
            expect_catalogue(s, {0, {}, {}, {0}});
        }
    }
}

TEST(BadInput, UnreadableFileIsNotFound)
{
    // Root can read the file whatever its mode, so the expected failure would not occur.
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root (the program test runs this case as nobody)";
    TempDir dir;
    write_file(dir / "ivcat.txt", "#\n0 0\n");
    std::filesystem::permissions(dir / "ivcat.txt", std::filesystem::perms::none);
    IVstorage s;
    EXPECT_EQ(report_of_import(dir / "ivcat.txt", true, s), "file not found\n" + dir / "ivcat.txt" + "\n");
    expect_catalogue(s, {0, {}, {}, {0}});
}

// Lines of a million characters: blanks before the numbers, a million-digit number that
// overflows, and a number whose digits run past any buffer.
TEST(BadInput, MillionCharacterLines)
{
    const std::string blanks(1000000, ' ');
    const std::string long_fraction = "0." + std::string(999998, '0') + "1";
    TempDir dir;
    // The first line is about three million characters long, and the point after it must still be
    // stored.
    write_file(dir / "a", "#\n" + blanks + "1" + blanks + "2" + blanks + "\n3 4\n");
    expect_both_read(dir / "a", {1, {1, 3}, {2, 4}, {0, 2}});
    // The long fraction is 1e-999999, which underflows to 0 and is accepted. The next line starts
    // with 1e999999, which overflows and ends the reading, so "3 4" is not stored.
    write_file(dir / "b", "#\n5 " + long_fraction + "\n1" + std::string(999999, '0') + " 1\n3 4\n");
    expect_both_read(dir / "b", {1, {5}, {0}, {0, 1}});
    // A million '#' characters are one curve start, so the count is 2; the line of x's then ends
    // the reading.
    write_file(dir / "c", "#\n" + std::string(1000000, '#') + "\n" + std::string(1000000, 'x') + "\n");
    expect_both_read(dir / "c", {2, {}, {}, {0, 0, 0}});
}

// Random bytes with a few line ends: both readers agree and the store stays consistent.
TEST(BadInput, BinaryGarbage)
{
    std::mt19937_64 rng(20240611);
    TempDir dir;
    for (int file = 0; file < 20; ++file) {
        std::string bytes(1 << 16, '\0');
        for (char& b : bytes) {
            const unsigned r = static_cast<unsigned>(rng() % 300);
            // 256 of the 300 values give an arbitrary byte; the other 44 pick from 16 catalogue
            // characters, which makes line ends and digits more frequent than in plain noise.
            b = r < 256 ? static_cast<char>(r) : "#\n 0123456789.e-"[r % 16];
        }
        // Reading may stop at the first garbage line, so every other file begins with a valid
        // curve and point to make sure that something is stored.
        if (file % 2)
            bytes = "#\n0 1\n" + bytes;
        write_file(dir / "garbage", bytes);
        BothReads reads;
        read_both(dir / "garbage", reads);
        EXPECT_EQ(reads.report, "");
        const IVstorage& fast = reads.fast;
        const IVstorage& slow = reads.slow;
        // The slow reader's store serves as the expected catalogue, since no result can be written
        // down for random bytes.
        expect_catalogue(fast, {slow.curve_count, slow.voltages, slow.currents, slow.curve_starts});
        // This must hold before back() is called, because back() on an empty vector is undefined.
        ASSERT_EQ(fast.curve_starts.size(), fast.curve_count + 1);
        EXPECT_EQ(fast.curve_starts.back(), fast.currents.size());
        EXPECT_EQ(fast.voltages.size(), fast.currents.size());
    }
}

}  // namespace
