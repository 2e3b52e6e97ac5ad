// The real ivtally program in a scratch folder: option echo, catalogue in, "strength" out.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "support.h"

namespace {

const char* const missing = nullptr;

class ProgramCase {
public:
    const char* name;
    const char* args;
    const char* catalogue;  // missing: no ivcat.txt at all
    std::string out;
    std::string err;
    std::string strength;  // empty: four not-a-number values
};

const char* const example = "# iv_seed1000_0\n0 0\n1 1\n2 1\n1.5 3\n3 0.5\n";

const ProgramCase program_cases[] = {
    {"DefaultNx", "", example, "Nx=512\n", "", "2.16667 0\n2.83333 0\n"},
    {"NxOption", "Nx=64", example, "Nx=64\n", "", "2.16667 0\n2.83333 0\n"},
    {"NxFoundInsideArgument", "--Nx=7 Nx=9", example, "Nx=7\n", "", "2.16667 0\n2.83333 0\n"},
    {"TwoCurves", "", "#\n0 0\n1 1\n2 1\n1.5 3\n3 0.5\n#\n0 1\n1 1\n", "Nx=512\n", "",
     "1.58333 0.583333\n1.91667 0.916667\n"},
    {"ClosingZeroRecord", "", "#\n0 0\n1 1\n2 1\n1.5 3\n3 0.5\n0 0\n", "Nx=512\n", "", "2.16667 0\n2.83333 0\n"},
    {"EmptyCurveCounts", "", "#\n#\n0 0\n0.5 1\n1 3\n", "Nx=512\n", "", "1.5 1.5\n0.625 0.625\n"},
    {"ReadingStopsAtEmptyLine", "", "#\n0 0\n1 1\n2 1\n1.5 3\n3 0.5\n\n#\n0 1\n1 1\n", "Nx=512\n", "",
     "2.16667 0\n2.83333 0\n"},
    {"MissingCatalogue", "", missing, "Nx=512\n", "file not found", ""},
    {"NoCurveStartLine", "", "0 0\n1 1\n", "Nx=512\n", "", ""},
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class Program : public ::testing::TestWithParam<ProgramCase> {};

void expect_not_a_number_file(const std::string& file)
{
    std::istringstream in(file);
    std::string words[4];
    in >> words[0] >> words[1] >> words[2] >> words[3];
    for (const std::string& w : words)
        EXPECT_TRUE(w == "nan" || w == "-nan") << "\"" << w << "\" in \"" << file << "\"";
}

TEST_P(Program, WritesStrength)
{
    const ProgramCase& c = GetParam();
    ivtest::TempDir dir;
    if (c.catalogue)
        ivtest::write_file(dir / "ivcat.txt", c.catalogue);
    const ivtest::RunResult r = ivtest::run_in(dir.path, std::string(IVTALLY_EXE) + " " + c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    ASSERT_TRUE(ivtest::exists(dir / "strength"));
    const std::string strength = ivtest::read_file(dir / "strength");
    if (c.strength.empty())
        expect_not_a_number_file(strength);
    else
        EXPECT_EQ(strength, c.strength);
}

INSTANTIATE_TEST_SUITE_P(Runs, Program, ::testing::ValuesIn(program_cases),
                         [](const ::testing::TestParamInfo<ProgramCase>& c) { return c.param.name; });

// Hostile catalogues: the program must end normally (status 0, not a signal) and write
// the statistics file.
TEST(ProgramBadInput, NeverCrashes)
{
    std::mt19937_64 rng(99);
    std::string garbage(1 << 18, '\0');
    for (char& b : garbage)
        b = static_cast<char>(rng());
    const std::string hostile[] = {
        garbage,
        "#\n" + garbage,
        "#\n0 0\n" + std::string(1000000, '7') + " 1\n",
        "#\n0 0\n1 " + std::string(1000000, ' ') + "2\n3 4\n",
        "#\n1e39 1e39\n2e39 -1e39\n",
        "#\n0 0\n1e308 1e308\n-1e308 1e308\n1.7e308 1.7e308\n",
        std::string(100000, '#') + "\n",
        std::string(1 << 16, '#'),
    };
    ivtest::TempDir dir;
    for (const std::string& text : hostile) {
        ivtest::write_file(dir / "ivcat.txt", text);
        const ivtest::RunResult r = ivtest::run_in(dir.path, IVTALLY_EXE);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Nx=512\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ivtest::exists(dir / "strength"));
        std::filesystem::remove(dir / "strength");
    }
}

// A folder in place of the catalogue opens but cannot be read: no message, no curve.
TEST(ProgramBadInput, CatalogueIsAFolder)
{
    ivtest::TempDir dir;
    std::filesystem::create_directory(dir / "ivcat.txt");
    const ivtest::RunResult r = ivtest::run_in(dir.path, IVTALLY_EXE);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_not_a_number_file(ivtest::read_file(dir / "strength"));
}

// The statistics file cannot be written: a folder in its place, or a full disk.
TEST(ProgramBadInput, LostStrengthFileIsReported)
{
    struct Case {
        bool full_disk;
        const char* reason;
    };
    for (const Case c : {Case{false, "Is a directory"}, Case{true, "No space left on device"}}) {
        ivtest::TempDir dir;
        ivtest::write_file(dir / "ivcat.txt", "#\n0 0\n1 1\n");
        if (c.full_disk)
            std::filesystem::create_symlink("/dev/full", dir / "strength");
        else
            std::filesystem::create_directory(dir / "strength");
        const ivtest::RunResult r = ivtest::run_in(dir.path, IVTALLY_EXE);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Nx=512\n");
        EXPECT_NE(r.err.find("strength"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

}  // namespace
