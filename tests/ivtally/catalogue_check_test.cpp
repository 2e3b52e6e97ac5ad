// A catalogue checked against its folders: the one line a reader says for each situation.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/checksum.h"
#include "ivtally/catalogue_check.h"
#include "tests/support/ivcat_run.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

using namespace common;
using namespace ivtally;

namespace {

namespace fs = std::filesystem;

// Joins two curves with ivcat, alters the files afterwards and checks what is then said about the
// catalogue. A CheckCase row pairs one alteration with its expected line, or with silence. The
// parameterised test builds a fresh folder, runs ivcat, applies the change and asks twice, through
// check_catalogue and through the ivtally program, which must agree. The change has to come after
// ivcat, or it would be part of what was joined. A separate test pins the checksum function to
// known values.
class CheckCase {
public:
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They get the
    // run folder's path and reach the catalogue through its parent, as run/../ivcat.txt.
    void (*change)(const std::string& run);  // what happens to the folder after ivcat
    // CAT stands for the catalogue's name, which differs between the two checks; the test puts the
    // right one in.
    std::string said;                        // "" : nothing
};

const CheckCase check_cases[] = {
    {"Unchanged", [](const std::string&) {}, ""},
    {"MoreFinished",
     [](const std::string& run) {
         // Two new names beside the two joined ones make the 4 finished curves of the message.
         harness::write_file(run + "/iv_seed1000_2", finished);
         harness::write_file(run + "/iv_seed1000_3", finished);
     },
     "CAT joined 2 curves; the folders now hold 4 finished ones: run ivcat again\n"},
    {"LineAdded", [](const std::string& run) { harness::write_file(run + "/iv_seed1000_0", std::string(finished) + "0 0\n"); },
     "CAT joined 2 curves; 1 of them changed since: run ivcat again\n"},
    {"ChangedAndGone",
     [](const std::string& run) {
         // The curve still ends in a zero record but has other contents, so it counts as changed,
         // while the removed one counts as gone.
         harness::write_file(run + "/iv_seed1000_0", "0 0\n0.5 2\n1 0.5\n0 0\n0 0\n");
         fs::remove(run + "/iv_seed1000_1");
     },
     "CAT joined 2 curves; 1 of them changed and 1 is gone since: run ivcat again\n"},
    {"OneReplacedByAnother",
     [](const std::string& run) {
         // A rename keeps the total at 2, so comparing totals alone would miss it: curve 1 is
         // gone, and curve 5 is finished but not joined.
         fs::rename(run + "/iv_seed1000_1", run + "/iv_seed1000_5");
     },
     "CAT joined 2 curves; 1 is gone since; the folders now hold 2 finished ones, 1 of them not joined: run ivcat "
     "again\n"},
    {"DamagedRecordJudgedByTheLines", [](const std::string& run) { harness::write_file(run + "/run_seed1000.json", "{}"); }, ""},
    {"ListRemoved", [](const std::string& run) { fs::remove(run + "/../ivcat.txt.joined.json"); },
     "CAT: no list of joined curves; cannot check it against its folders\n"},
    {"ListDamaged", [](const std::string& run) { harness::write_file(run + "/../ivcat.txt.joined.json", "{"); },
     "CAT: its list of joined curves CAT.joined.json cannot be read; cannot check it against its folders\n"},
    {"CatalogueEdited",
     [](const std::string& run) { harness::write_file(run + "/../ivcat.txt", "# x\n0 0\n1 1\n0 0\n"); },
     "CAT: its list of joined curves CAT.joined.json is not of this catalogue; cannot check it against its "
     "folders\n"},
    // Earlier runs' files moved aside are not the folder's: never entered.
    {"SupersededNotEntered",
     [](const std::string& run) {
         fs::create_directories(run + "/superseded/2026-01-01T00-00-00Z");
         // If the folder were entered, this finished curve would raise the total to 3 and break
         // the expected silence.
         harness::write_file(run + "/superseded/2026-01-01T00-00-00Z/iv_seed1000_7", finished);
     },
     ""},
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CatalogueCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CatalogueCheck, OneLineNamingTheCounts)
{
    const CheckCase& c = GetParam();
    harness::TempDir top;
    const std::string run = top / "run";
    fs::create_directory(run);
    harness::write_file(run + "/iv_seed1000_0", finished);
    harness::write_file(run + "/iv_seed1000_1", "0 0\n0.25 1\n0 0\n");
    // ivcat runs in the parent with the folder as its argument, so the catalogue and its list land
    // beside run, not inside it.
    const harness::RunResult r = harness::run_program(top.path, {IVCAT_EXE, "run"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(harness::exists(top / "ivcat.txt.joined.json"));
    c.change(run);
    std::ostringstream err;
    const std::string cat = top / "ivcat.txt";
    check_catalogue(cat, err);
    std::string expected = c.said;
    // Repeated until no CAT is left, because the rows about a damaged or foreign list name the
    // catalogue twice.
    for (std::size_t at; (at = expected.find("CAT")) != std::string::npos;)
        expected.replace(at, 3, cat);
    EXPECT_EQ(err.str(), expected);

    // ivtally, run where the catalogue is, says the same (with the name it reads).
    const harness::RunResult tally = harness::run_program(top.path, {IVTALLY_EXE});
    // Starts again from the row's text, since expected already holds the full path. ivtally gets
    // no argument and names the file without a folder. The comparison is exact, so it may write
    // nothing else to standard error.
    std::string own = c.said;
    for (std::size_t at; (at = own.find("CAT")) != std::string::npos;)
        own.replace(at, 3, "ivcat.txt");
    EXPECT_EQ(tally.err, own);
}

INSTANTIATE_TEST_SUITE_P(Situations, CatalogueCheck, ::testing::ValuesIn(check_cases),
                         [](const ::testing::TestParamInfo<CheckCase>& c) { return c.param.name; });

TEST(CatalogueCheck, Fnv1a64KnownValues)
{
    // With no bytes to mix in, the hash stays at the 64-bit FNV-1a offset basis. The length is
    // passed explicitly, so a literal's terminating zero is not hashed.
    EXPECT_EQ(fnv1a64_text(fnv1a64("", 0)), "cbf29ce484222325");
    EXPECT_EQ(fnv1a64_text(fnv1a64("a", 1)), "af63dc4c8601ec8c");
}

}  // namespace
