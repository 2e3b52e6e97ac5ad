// Whole studies with the real simulator: the mistakes that used to pass silently into the
// statistics (unfinished curves, stale files, a study joined twice, lattices mixed, a run
// killed) now give the statistics of the finished curves alone, and say what was left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class LatbreakRun {
public:
    std::string folder;
    std::vector<std::string> args;
};

class StudyCase {
public:
    const char* name;
    std::vector<LatbreakRun> runs;       // in order
    std::vector<std::string> folders;    // given to ivcat
    int status;
    std::string summary;                 // a piece of ivcat's standard error
    std::vector<LatbreakRun> reference;  // a clean study whose strength file the result
                                         // must equal; none: no catalogue is written
};

harness::RunOptions one_thread()
{
    harness::RunOptions o;
    o.environment = {{"OMP_NUM_THREADS", "1"}, {"OPENBLAS_NUM_THREADS", "1"}};
    o.timeout_seconds = 120;
    return o;
}

void make_study_folder(const std::string& top, const LatbreakRun& run)
{
    fs::create_directories(top + "/" + run.folder);
    std::vector<std::string> argv = {LATBREAK_EXE};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    const harness::RunResult r = harness::run_program(top + "/" + run.folder, argv, one_thread());
    ASSERT_EQ(r.status, 0) << run.folder << ": " << r.err;
}

// ivcat over folders of top, then ivtally on its catalogue; the strength file, or empty.
std::string study_strength(const std::string& top, const std::vector<std::string>& folders,
                           harness::RunResult& ivcat)
{
    std::vector<std::string> argv = {IVCAT_EXE, "-o", "ivcat.txt"};
    argv.insert(argv.end(), folders.begin(), folders.end());
    ivcat = harness::run_program(top, argv);
    if (!harness::exists(top + "/ivcat.txt"))
        return "";
    const harness::RunResult tally = harness::run_program(top, {IVTALLY_EXE});
    EXPECT_EQ(tally.status, 0) << tally.err;
    return harness::read_file(top + "/strength");
}

const std::string finished_niter = "niter=100000";  // above the links of any steps=3 lattice

const StudyCase study_cases[] = {
    {"DefaultNiterLeavesEveryCurveOut", {{"run", {"steps=3", "networks=3"}}}, {"run"}, 1,
     "no curve to join (3 IV files found); left out 3: 3 niter reached", {}},
    // A fresh run moves the earlier run's files into superseded/, which ivcat never enters.
    {"EarlierRunMovedAside",
     {{"run", {"steps=3", "networks=2", finished_niter}}, {"run", {"steps=3", "networks=1", finished_niter}}},
     {"run"}, 0, "ivcat: joined 1 curve from 1 IV file into ivcat.txt\n",
     {{"clean", {"steps=3", "networks=1", finished_niter}}}},
    {"StudyJoinedTwice",
     {{"a", {"steps=3", "networks=2", finished_niter}}, {"b", {"steps=3", "networks=3", finished_niter}}},
     {"a", "b"}, 0, "joined 3 curves from 5 IV files into ivcat.txt; left out 2: 2 duplicate",
     {{"clean", {"steps=3", "networks=3", finished_niter}}}},
    {"LatticesMixed",
     {{"a", {"steps=3", "networks=2", finished_niter}}, {"b", {"steps=2", "networks=2", finished_niter}}},
     {"a", "b"}, 1, "the curves come from 2 lattices", {}},
};

void PrintTo(const StudyCase& c, std::ostream* os) { *os << c.name; }

class Study : public ::testing::TestWithParam<StudyCase> {};

TEST_P(Study, FinishedCurvesOnly)
{
    const StudyCase& c = GetParam();
    harness::TempDir top;
    for (const LatbreakRun& run : c.runs)
        ASSERT_NO_FATAL_FAILURE(make_study_folder(top.path, run));
    if (!harness::exists(top.path + "/" + c.runs.front().folder + "/run_seed1000.json"))
        GTEST_SKIP() << "this latbreak writes no run record";
    harness::RunResult ivcat;
    const std::string strength = study_strength(top.path, c.folders, ivcat);
    EXPECT_EQ(ivcat.status, c.status) << ivcat.err;
    EXPECT_NE(ivcat.err.find(c.summary), std::string::npos) << ivcat.err;
    if (c.reference.empty()) {
        EXPECT_EQ(strength, "");
        return;
    }
    harness::TempDir clean;
    std::vector<std::string> folders;
    for (const LatbreakRun& run : c.reference) {
        ASSERT_NO_FATAL_FAILURE(make_study_folder(clean.path, run));
        folders.push_back(run.folder);
    }
    harness::RunResult clean_ivcat;
    const std::string expected = study_strength(clean.path, folders, clean_ivcat);
    EXPECT_EQ(clean_ivcat.status, 0) << clean_ivcat.err;
    EXPECT_NE(expected, "");
    EXPECT_EQ(strength, expected);
}

INSTANTIATE_TEST_SUITE_P(Studies, Study, ::testing::ValuesIn(study_cases),
                         [](const ::testing::TestParamInfo<StudyCase>& c) { return c.param.name; });

// A run killed while it works leaves a record saying "running" and no lock: its curve is
// left out as killed (or, killed before it began a network, there is nothing to join).
TEST(StudyKilled, RunningCurveIsLeftOut)
{
    harness::TempDir top;
    harness::RunOptions options = one_thread();
    options.timeout_seconds = 1.5;  // SIGKILL, as a job scheduler's hard limit
    const harness::RunResult r = harness::run_program(
        top.path, {LATBREAK_EXE, "steps=7", "networks=3", "niter=10000000"}, options);
    ASSERT_TRUE(r.timed_out) << "a steps=7 network ended within 1.5 s: " << r.err;
    if (!harness::exists(top / "run_seed1000.json"))
        GTEST_SKIP() << "this latbreak writes no run record";
    const harness::RunResult ivcat = harness::run_program(top.path, {IVCAT_EXE});
    EXPECT_EQ(ivcat.status, 1) << ivcat.err;
    EXPECT_FALSE(harness::exists(top / "ivcat.txt"));
    if (harness::exists(top / "iv_seed1000_0")) {
        EXPECT_NE(ivcat.err.find("left out 1: 1 killed"), std::string::npos) << ivcat.err;
    }
}

}  // namespace
