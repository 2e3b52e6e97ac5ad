// Result-file writers: the %.17g formatter, the elapsed-time text and short value lists.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "latbreak/driver/results.h"
#include "latbreak/random.h"
#include "tests/support/run_fixture.h"
#include "tests/support/lattice_fixtures.h"

using namespace latbreak;

namespace {

// The reference text, made by the C library itself. 48 bytes are ample: the longest %.17g text is
// 24 characters (sign, 17 digits, point, e, sign, three exponent digits) and its NUL.
std::string printf_g17(double v)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The string ends where format_g17's return value says, so this helper does not rely on a NUL
// after the digits.
std::string fast_g17(double v)
{
    char text[48];
    return std::string(text, format_g17(text, v));
}

// Runs `body` with the working directory set to `dir`.
template <typename F>
void inside(const TempDir& dir, F body)
{
    // The working directory belongs to the whole process, so it is put back before the caller goes
    // on. An ASSERT that fails in `body` returns from `body` alone and still reaches the restore.
    const fs::path old = fs::current_path();
    fs::current_path(dir.path);
    body();
    fs::current_path(old);
}

}  // namespace

TEST(Format, MatchesPrintfG17)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The edges of %g at 17 digits: 1e-4 and 1e16 are written out in full, 1e-5 and 1e17 take an
    // exponent. Beside them stand both zeros, the smallest subnormal and normal numbers, the
    // largest double, the infinities and NaN with either sign bit. Texts are compared, not
    // numbers, so -0 must keep its sign and NaN can match.
    const double special[] = {0.0,   -0.0, 0.5, 1.0, 1e-5, 1e-4, 123456789012345678.0, 1e16, 1e17, 1e300,
                              5e-324, 2.2250738585072014e-308, std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              nan, -nan, 0.1, 1.0 / 3.0, 100.0, 0.91474403356934711};
    for (double v : special)
        EXPECT_EQ(fast_g17(v), printf_g17(v));
    // Fixed texts, so the expected form does not rest on the C library alone. 1e-5 shows that the
    // 17th digit is kept, 1.0 that trailing zeros and the point are dropped.
    EXPECT_EQ(fast_g17(0.5), "0.5");
    EXPECT_EQ(fast_g17(1e-5), "1.0000000000000001e-05");
    EXPECT_EQ(fast_g17(1.0), "1");

    Random rng(3);
    for (int i = 0; i < 200000; ++i) {
        // Raw bits read as a double spread over the whole range of exponents, NaN and subnormals
        // included, which evenly drawn values would hardly touch. The bits are printed on failure
        // because they identify the value exactly.
        std::uint64_t bits = rng.next_u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        ASSERT_EQ(fast_g17(v), printf_g17(v)) << bits;
        // Both sides format the same `t`, so the order in which the compiler evaluates the two
        // draws does not matter to the check.
        const double t = wei(rng.next_double(), 0.5 + 10 * rng.next_double());
        ASSERT_EQ(fast_g17(t), printf_g17(t));
    }
}

TEST(ElapsedTime, WholeSecondsInFileAndOnConsole)
{
    struct Case {
        long ticks;
        const char* shown;
    };
    // A million ticks make a second and the fraction is dropped, not rounded: 2900000 gives 2.
    // Large counts show the six significant digits of a default stream, so 123456789 seconds
    // become 1.23457e+08.
    const Case cases[] = {{2900000, "2"}, {999999, "0"}, {0, "0"}, {1000000L * 1000000L, "1e+06"},
                          {123456789L * 1000000L, "1.23457e+08"}};
    for (const Case& c : cases) {
        TempDir dir;
        // writeElapsedTime is given no path and writes into the working directory, hence the move
        // into a folder of its own.
        inside(dir, [&] {
            std::ostringstream out;
            std::ostringstream report;
            // Starting at tick 5 and not 0 shows that the difference is what counts.
            EXPECT_TRUE(writeElapsedTime(5, 5 + c.ticks, out, report));
            EXPECT_EQ(out.str(), std::string("\nelapsed time ") + c.shown);
            EXPECT_EQ(report.str(), "");
        });
        EXPECT_EQ(read_file(dir.file("elapsed_time.txt")), std::string("delta t: ") + c.shown + "\n");
        EXPECT_EQ(files_in(dir).size(), 1u);
    }
}

TEST(ExportSel, ShortValueListIsNeverReadPastItsEnd)
{
    TempDir dir;
    // Six numbers are three pairs, one line each, but there is a value for the first pair only.
    // The other two lines keep the space after the pair and end there.
    std::vector<unsigned> pairs = {0, 4, 1, 5, 2, 6};
    std::vector<double> values = {0.25};
    std::ostringstream report;
    EXPECT_TRUE(export_sel(dir.file("list").c_str(), pairs, values, report));
    EXPECT_EQ(read_file(dir.file("list")), "0 4 0.25\n1 5 \n2 6 \n");
    std::vector<unsigned> none;
    // The number of pairs sets the number of lines: the one value left in `values` adds none.
    EXPECT_TRUE(export_sel(dir.file("empty").c_str(), none, values, report));
    EXPECT_EQ(read_file(dir.file("empty")), "");
    EXPECT_EQ(report.str(), "");
}

// A file that cannot be created is reported once, on the stream the writer was given,
// naming the file and the reason.
TEST(ResultFiles, UncreatableFileIsReportedOnTheGivenStream)
{
    TempDir dir;
    const std::string missing = dir.file("no/such/folder");
    const std::string reason = " was not written: No such file or directory\n";
    std::vector<unsigned> pairs = {0, 1};
    std::vector<double> values = {0.5};
    {
        std::ostringstream report;
        EXPECT_FALSE(export_sel((missing + "/edges").c_str(), pairs, values, report));
        EXPECT_EQ(report.str(), "latbreak: result file " + missing + "/edges" + reason);
    }
    {
        std::ostringstream report;
        RecordFiles files(missing + "/iv", missing + "/broken", true, RecordFiles::created, report);
        // Adding to files that never opened must neither fail nor add to the report.
        files.add(Record());
        EXPECT_FALSE(files.close());
        // A second close gives the same answer and says nothing more: the report below holds one
        // line per file.
        EXPECT_FALSE(files.close());
        EXPECT_EQ(report.str(), "latbreak: result file " + missing + "/iv" + reason + "latbreak: result file " +
                                    missing + "/broken" + reason);
    }
    // The writers do not create missing parent folders, so not even the first of them is there.
    EXPECT_FALSE(fs::exists(dir.file("no")));
}

Record breaking(double voltage, double current, unsigned edge)
{
    Record r;
    r.kind = Record::breaking;
    r.voltage = voltage;
    r.current = current;
    r.edge = edge;
    return r;
}

Record closing()
{
    Record r;
    r.kind = Record::closing;
    return r;
}

TEST(RecordFiles, LinesAppearAsRecordsAreMade)
{
    TempDir dir;
    std::ostringstream report;
    RecordFiles files(dir.file("iv"), dir.file("broken"), true, RecordFiles::created, report);
    files.add(Record());
    // Read while `files` is still open. A default record is the starting point: it gives an IV
    // line of zeros and no broken edge.
    EXPECT_EQ(read_file(dir.file("iv")), "0 0\n");
    EXPECT_EQ(read_file(dir.file("broken")), "");
    files.add(breaking(2.5, 1e-5, 7));
    // Flushed at once: a reader (or a kill) sees every record made so far.
    EXPECT_EQ(read_file(dir.file("iv")), "0 0\n2.5 1.0000000000000001e-05\n");
    EXPECT_EQ(read_file(dir.file("broken")), "7\n");
    // The largest 32-bit edge number must come out unsigned, not as -1.
    files.add(breaking(3, 0.5, 4294967295u));
    // The closing record puts the curve back to 0 0 and, like the first one, leaves the broken
    // list alone.
    files.add(closing());
    EXPECT_TRUE(files.close());
    EXPECT_EQ(read_file(dir.file("iv")), "0 0\n2.5 1.0000000000000001e-05\n3 0.5\n0 0\n");
    EXPECT_EQ(read_file(dir.file("broken")), "7\n4294967295\n");
    EXPECT_EQ(report.str(), "");
}

TEST(RecordFiles, NoIvFileWhenNotStored)
{
    TempDir dir;
    std::ostringstream report;
    RecordFiles files(dir.file("iv"), dir.file("broken"), false, RecordFiles::created, report);
    files.add(Record());
    files.add(breaking(1, 1, 3));
    EXPECT_TRUE(files.close());
    EXPECT_EQ(report.str(), "");
    EXPECT_FALSE(fs::exists(dir.file("iv")));
    EXPECT_EQ(read_file(dir.file("broken")), "3\n");
}
