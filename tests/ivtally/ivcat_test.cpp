// The catalogue tool: which files it takes, their order, what it refuses, and that
// ivtally reads what it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ivtally/iv_storage.h"
#include "ivtally/ivcat.h"
#include "tests/support/ivcat_run.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

using namespace ivtally;

namespace {

using harness::read_file;
using harness::TempDir;
using harness::write_file;

// Exercises ivcat at two levels: the name parser, the ordering and the argument parser are called
// directly, while the other tests run the tool in a scratch folder and compare its exit status,
// its messages and the bytes of the catalogue. A fixture builds a folder of small IV files and
// also derives the text their catalogue must have, so the tests using it share one statement of
// the right order. At the end a table feeds one parameterised test a spoilt file placed between
// two whole ones.
class NameCase {
public:
    const char* name;
    bool matches;
    // Compared only when matches is true, so the refused names leave this and network empty.
    const char* seed;
    const char* network;
};

TEST(IvcatNames, OnlyExactIvFileNames)
{
    const NameCase cases[] = {
        {"iv_seed1000_0", true, "1000", "0"},
        {"iv_seed18446744073709551615_123", true, "18446744073709551615", "123"},
        {"iv_seed1000_x", false, "", ""},
        {"iv_seed1000_", false, "", ""},
        {"iv_seed_0", false, "", ""},
        {"iv_seed1000_0.bak", false, "", ""},
        {"iv_seed1000_0_1", false, "", ""},
        {"iv_seed-1_0", false, "", ""},
        {"xiv_seed1000_0", false, "", ""},
        {"edgelist_0_seed1000_0", false, "", ""},
        {"brokenlist_sorted_seed1000_0", false, "", ""},
        {"ivcat.txt", false, "", ""},
    };
    for (const NameCase& c : cases) {
        std::string seed, network;
        EXPECT_EQ(parse_iv_file_name(c.name, seed, network), c.matches) << c.name;
        if (c.matches) {
            EXPECT_EQ(seed, c.seed);
            EXPECT_EQ(network, c.network);
        }
    }
}

TEST(IvcatNames, NumericOrderOfSeedThenNetwork)
{
    // Each pair in order: a before b, never b before a.
    const auto file = [](const char* path, const char* seed, const char* network, std::size_t folder) {
        IVFile f;
        f.path = path;
        f.seed = seed;
        f.network = network;
        f.folder = folder;
        return f;
    };
    // Text comparison would put "10" before "9" and "1000" before "999". The fourth pair has seeds
    // of 20 and 21 digits, too large for 64 bits, so the order cannot rest on converting to such
    // an integer. "01000" equals "1000" in value, which leaves the networks to decide, 2 before 3.
    // In the last pair seed and network tie, and the lower folder index goes first.
    const std::vector<std::pair<IVFile, IVFile>> pairs = {
        {file("a", "1000", "9", 0), file("b", "1000", "10", 0)},
        {file("a", "999", "50", 0), file("b", "1000", "0", 0)},
        {file("a", "1000", "11", 0), file("b", "2000", "3", 0)},
        {file("a", "99999999999999999999", "0", 0), file("b", "100000000000000000000", "0", 0)},
        {file("a", "1000", "2", 0), file("b", "01000", "3", 0)},
        {file("a", "1000", "2", 0), file("b", "1000", "2", 1)},
    };
    for (const auto& p : pairs) {
        EXPECT_TRUE(iv_file_before(p.first, p.second)) << p.first.seed << "_" << p.first.network;
        // The reverse must be false as well: sorting needs a strict order, and a comparison
        // answering true both ways would pass the line above.
        EXPECT_FALSE(iv_file_before(p.second, p.first)) << p.second.seed << "_" << p.second.network;
    }
}

TEST(IvcatArguments, Table)
{
    IvcatOptions o;
    std::string error;
    ASSERT_TRUE(parse_ivcat_arguments({"--force", "-o", "cat", "a", "b"}, o, error));
    EXPECT_TRUE(o.force);
    EXPECT_EQ(o.output, "cat");
    EXPECT_EQ(o.folders, (std::vector<std::string>{"a", "b"}));

    IvcatOptions d;
    ASSERT_TRUE(parse_ivcat_arguments({}, d, error));
    EXPECT_FALSE(d.force);
    EXPECT_EQ(d.output, "ivcat.txt");
    EXPECT_TRUE(d.folders.empty());

    IvcatOptions dashes;
    // After "--" an argument is a folder even if it looks like an option, so force stays false.
    ASSERT_TRUE(parse_ivcat_arguments({"--", "--force"}, dashes, error));
    EXPECT_FALSE(dashes.force);
    EXPECT_EQ(dashes.folders, (std::vector<std::string>{"--force"}));

    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"-o"}, {"--bogus"}, {"a", "-x"}}) {
        IvcatOptions b;
        EXPECT_FALSE(parse_ivcat_arguments(bad, b, error)) << bad.back();
        EXPECT_FALSE(error.empty());
    }
}

// The IV file of network n of seed S holds "0 0" and one record "S.n n", so that the
// catalogue shows which file went where. Such a curve has no closing zero record: only
// --all joins it.
std::string iv_text(const std::string& seed, int n)
{
    return "0 0\n" + seed + "." + std::to_string(n) + " " + std::to_string(n) + "\n";
}

// Holds 14 files to join: networks 0 to 11 of seed 1000 and one each of seeds 2000 and 999. Four
// more entries must be passed over, three for their names and one for being a folder.
class Results {
public:
    Results()
    {
        std::filesystem::create_directory(run);
        // Written from 11 down to 0, so that files taken in order of creation would not match the
        // expected catalogue.
        for (int n = 11; n >= 0; --n)
            write_file(run + "/iv_seed1000_" + std::to_string(n), iv_text("1000", n));
        write_file(run + "/iv_seed2000_3", iv_text("2000", 3));
        write_file(run + "/iv_seed999_5", iv_text("999", 5));
        write_file(run + "/edgelist_0_seed1000_0", "0 256 0.5\n");
        write_file(run + "/brokenlist_sorted_seed1000_0", "17\n");
        write_file(run + "/iv_seed1000_x", "garbage\n");
        std::filesystem::create_directory(run + "/iv_seed1000_99");  // a folder, not a file
    }

    // The catalogue of run/ in the expected order, with curve-start lines as ivcat names them.
    std::string expected(const std::string& prefix) const
    {
        // The prefix is the folder part of each name: empty when ivcat runs inside run/, "run/"
        // when that folder is given as an argument.
        std::string text = "# " + prefix + "iv_seed999_5\n" + iv_text("999", 5);
        for (int n = 0; n <= 11; ++n)
            text += "# " + prefix + "iv_seed1000_" + std::to_string(n) + "\n" + iv_text("1000", n);
        return text + "# " + prefix + "iv_seed2000_3\n" + iv_text("2000", 3);
    }

    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::string run = dir / "run";
};

TEST(IvcatProgram, JoinsInNumericOrderAndIvtallyReadsIt)
{
    Results r;
    const harness::RunResult result = ivcat_in(r.run, {"--all"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "ivcat: joined 14 curves from 14 IV files into ivcat.txt\n");
    EXPECT_EQ(read_file(r.run + "/ivcat.txt"), r.expected(""));
    EXPECT_FALSE(harness::exists(r.run + "/ivcat.txt.partial"));

    IVstorage s;
    std::ostringstream report;
    EXPECT_TRUE(s.import_iv_from_ivcat_to_storage(r.run + "/ivcat.txt", report));
    EXPECT_EQ(report.str(), "");
    EXPECT_EQ(s.curve_count, 14u);
    // Two records for each of the 14 curves. Records 0 and 1 belong to iv_seed999_5, so index 3 is
    // the second record of iv_seed1000_0, "1000.0 0".
    EXPECT_EQ(s.currents.size(), 28u);
    EXPECT_EQ(s.voltages[3], 1000.0f);  // the record of iv_seed1000_0, after iv_seed999_5

    // Started without arguments in the folder that holds ivcat.txt; it must stay silent on
    // standard error and leave its strength file there.
    const harness::RunResult tally = harness::run_program(r.run, {IVTALLY_EXE});
    EXPECT_EQ(tally.status, 0);
    EXPECT_EQ(tally.err, "");
    EXPECT_TRUE(harness::exists(r.run + "/strength"));
}

TEST(IvcatProgram, RefusesToOverwriteUnlessForced)
{
    Results r;
    write_file(r.run + "/ivcat.txt", "precious\n");
    const harness::RunResult refused = ivcat_in(r.run, {"--all"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(r.run + "/ivcat.txt"), "precious\n");

    const harness::RunResult forced = ivcat_in(r.run, {"--all", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_file(r.run + "/ivcat.txt"), r.expected(""));

    // The catalogue now lying in the folder is not one of the inputs of the next run.
    const harness::RunResult again = ivcat_in(r.run, {"--all", "--force"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(read_file(r.run + "/ivcat.txt"), r.expected(""));
}

TEST(IvcatProgram, NeverWritesIntoAnInput)
{
    Results r;
    // Both spellings reach the same input from inside run/, so comparing the path texts would miss
    // the second. With --force given, the refusal cannot come from the plain rule against
    // overwriting.
    for (const std::string& out : {std::string("iv_seed1000_3"), std::string("../run/./iv_seed1000_3")}) {
        const harness::RunResult result = ivcat_in(r.run, {"--all", "--force", "-o", out});
        EXPECT_EQ(result.status, 1) << out;
        EXPECT_EQ(read_file(r.run + "/iv_seed1000_3"), iv_text("1000", 3));
    }
}

TEST(IvcatProgram, FoldersAsArgumentsAndOutputElsewhere)
{
    Results r;
    TempDir other;
    write_file(other / "iv_seed3000_0", "0 0\n0.5 1\n");
    const harness::RunResult result =
        ivcat_in(r.dir.path, {"--all", "-o", "all.txt", "run", other.path, "run"});  // run/ twice
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "ivcat: joined 15 curves from 15 IV files into all.txt\n");
    // Curve-start lines keep each folder as it was given, relative or full. Naming run/ twice adds
    // nothing: 14 curves plus the one of seed 3000, which sorts last, make 15.
    EXPECT_EQ(read_file(r.dir / "all.txt"),
              r.expected("run/") + "# " + other.path + "/iv_seed3000_0\n0 0\n0.5 1\n");
}

TEST(IvcatProgram, UsageAndFolderErrors)
{
    TempDir dir;
    const harness::RunResult bad = ivcat_in(dir.path, {"--bogus"});
    // Status 2 marks a wrong command line, with the usage on standard error; a request for help
    // prints it on standard output with status 0. A missing folder or nothing to join gives 1.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("usage: ivcat"), std::string::npos);
    const harness::RunResult help = ivcat_in(dir.path, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: ivcat"), std::string::npos);
    const harness::RunResult no_folder = ivcat_in(dir.path, {"nowhere"});
    EXPECT_EQ(no_folder.status, 1);
    EXPECT_FALSE(harness::exists(dir / "ivcat.txt"));
    // Nothing to join (here only a damaged file): no catalogue rather than an empty one.
    write_file(dir / "iv_seed1000_0", "0 0");
    const harness::RunResult nothing = ivcat_in(dir.path);
    EXPECT_EQ(nothing.status, 1);
    EXPECT_NE(nothing.err.find("no curve to join (1 IV file found)"), std::string::npos) << nothing.err;
    EXPECT_FALSE(harness::exists(dir / "ivcat.txt"));
    EXPECT_FALSE(harness::exists(dir / "ivcat.txt.partial"));
}

// Files cut off or spoilt: only whole data lines reach the catalogue, the rest is reported.
class DamageCase {
public:
    // Also becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::string content;
    std::string copied;  // what follows the curve-start line; empty: the file is skipped
    // Null when the report must not mention the file at all.
    const char* message;
};

// Copying stops at the first bad line: in TextInside "3 4" is whole but is dropped with what
// precedes it. A last line without a line end is dropped even if it reads well, since "3.1" may be
// the start of a longer number.
const DamageCase damage_cases[] = {
    {"TornLastLine", "0 0\n0.01 2.5\n0.02 3.1", "0 0\n0.01 2.5\n", "last line has no line end"},
    {"TornFirstLine", "0 ", "", "no complete data line"},
    {"Empty", "", "", "no complete data line"},
    {"EmptyLineInside", "0 0\n\n1 2\n", "0 0\n", "line 2 is not a data line"},
    {"CurveStartInside", "0 0\n# x\n1 2\n", "0 0\n", "line 2 is not a data line"},
    {"TextInside", "0 0\n1 2\nKilled\n3 4\n", "0 0\n1 2\n", "line 3 is not a data line"},
    {"CarriageReturnsKept", "0 0\r\n1 2\r\n", "0 0\r\n1 2\r\n", nullptr},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DamageCase; failures then show the case name.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class IvcatDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(IvcatDamage, OnlyWholeDataLinesAreJoined)
{
    const DamageCase& c = GetParam();
    TempDir dir;
    write_file(dir / "iv_seed1000_0", "0 0\n1 1\n");
    write_file(dir / "iv_seed1000_1", c.content);
    write_file(dir / "iv_seed1000_2", "0 0\n2 2\n");
    const harness::RunResult result = ivcat_in(dir.path, {"--all"});
    EXPECT_EQ(result.status, 0);
    // A skipped file leaves no curve-start line either, so its neighbours follow each other
    // directly.
    const std::string middle = c.copied.empty() ? "" : "# iv_seed1000_1\n" + c.copied;
    EXPECT_EQ(read_file(dir / "ivcat.txt"),
              "# iv_seed1000_0\n0 0\n1 1\n" + middle + "# iv_seed1000_2\n0 0\n2 2\n");
    // The report counts curves joined apart from files found: a skipped file gives 2 curves from 3
    // files, and the exit status is still 0.
    const std::string curves = c.copied.empty() ? "2 curves" : "3 curves";
    EXPECT_NE(result.err.find("joined " + curves + " from 3 IV files"), std::string::npos) << result.err;
    if (c.message)
        EXPECT_NE(result.err.find(std::string("iv_seed1000_1: ") + c.message), std::string::npos)
            << result.err;
    else
        EXPECT_EQ(result.err.find("iv_seed1000_1"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Files, IvcatDamage, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<DamageCase>& c) { return c.param.name; });

}  // namespace
