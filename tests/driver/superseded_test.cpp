// A fresh run (no resume) never destroys an earlier run: the earlier files of its seed are
// moved into superseded/<first start>/ once the lock is held, with one line on stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/run_fixture.h"

namespace {

namespace fs = std::filesystem;

class SupersedeCase {
public:
    const char* name;
    std::string first;         // arguments of the earlier run; empty: files planted by hand
    bool keep_record;          // false: the record is removed before the fresh run
    bool compacted;            // network 0's edge list gzip-compressed in its place (scripts/study compact)
    std::string second;        // arguments of the fresh run
    std::size_t moved;         // files said and found in the superseded folder
    std::string folder_regex;  // its name
};

const char* const finished = "steps=2 niter=100000";

const SupersedeCase supersede_cases[] = {
    {"FinishedStudyRunAgainWithoutResume", std::string(finished) + " networks=2", true, false, "steps=2 networks=2",
     7, "2[0-9-]+T[0-9]{2}-[0-9]{2}-[0-9]{2}Z"},
    {"StoreIvOffMovesTheOldIvFilesToo", std::string(finished) + " networks=2", true, false, "steps=2 storeiv=0", 7,
     "2[0-9-]+T[0-9]{2}-[0-9]{2}-[0-9]{2}Z"},
    {"WithoutRecordNamedForTheMove", std::string(finished), false, false, "steps=2", 3,
     "2[0-9-]+T[0-9]{2}-[0-9]{2}-[0-9]{2}Z"},
    {"CompressedEdgeListMovedToo", std::string(finished) + " networks=2", true, true, "steps=2 networks=2", 7,
     "2[0-9-]+T[0-9]{2}-[0-9]{2}-[0-9]{2}Z"},
};

void PrintTo(const SupersedeCase& c, std::ostream* os) { *os << c.name; }

class Supersede : public ::testing::TestWithParam<SupersedeCase> {};

TEST_P(Supersede, EarlierFilesMovedNothingDeleted)
{
    const SupersedeCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(run_command(dir, c.first).status, 0);
    if (!c.keep_record)
        fs::remove(dir.file("run_seed1000.json"));
    if (c.compacted) {
        ASSERT_EQ(run_script(dir, "gzip -n edgelist_0_seed1000_0").status, 0);
    }
    const auto before = result_files(dir);
    const RunResult r = run_command(dir, c.second);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    const std::string said = r.err.substr(0, r.err.find('\n'));
    ASSERT_TRUE(std::regex_match(said, m,
                                 std::regex("latbreak: moved the " + std::to_string(c.moved) +
                                            " files of an earlier run of seed 1000 into superseded/(" + c.folder_regex +
                                            ")/ \\(pass resume=1 to go on with a run\\)")))
        << r.err;
    const fs::path aside = fs::path(dir.path) / "superseded" / m[1].str();
    std::size_t found = 0;
    for (const auto& e : fs::directory_iterator(aside)) {
        ++found;
        const std::string name = e.path().filename().string();
        // Each earlier file as it was, byte for byte.
        if (before.count(name)) {
            EXPECT_EQ(harness::read_file(e.path().string()), before.at(name)) << name;
        }
    }
    EXPECT_EQ(found, c.moved);
    // The new run's files are as specified: the edge list, no IV file with storeiv=0.
    EXPECT_TRUE(fs::exists(dir.file("edgelist_0_seed1000_0")));
    EXPECT_EQ(fs::exists(dir.file("edgelist_0_seed1000_1")), c.second.find("networks=2") != std::string::npos);
    EXPECT_EQ(fs::exists(dir.file("iv_seed1000_0")), c.second.find("storeiv=0") == std::string::npos);
    EXPECT_FALSE(fs::exists(dir.file("edgelist_0_seed1000_0.gz"))) << "an earlier run's file left beside the new";
}

INSTANTIATE_TEST_SUITE_P(Runs, Supersede, ::testing::ValuesIn(supersede_cases),
                         [](const ::testing::TestParamInfo<SupersedeCase>& c) { return c.param.name; });

// A second fresh start in the same second gets a folder of its own, never mixed.
TEST(Supersede, EachEarlierRunItsOwnFolder)
{
    TempDir dir;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(run_command(dir, finished).status, 0);
    std::size_t folders = 0;
    for (const auto& e : fs::directory_iterator(dir.file("superseded"))) {
        ++folders;
        EXPECT_TRUE(fs::exists(e.path() / "run_seed1000.json")) << e.path();
        EXPECT_TRUE(fs::exists(e.path() / "iv_seed1000_0")) << e.path();
    }
    EXPECT_EQ(folders, 2u);
}

// A link at superseded, or at the folder in it that the move would use, stops the rank with
// a line naming it: no file leaves the working directory, none is moved, none written.
TEST(Supersede, LinkAtTheFolderStopsTheRankAndNothingLeaves)
{
    class Case {
    public:
        const char* name;
        bool inside;     // the link at superseded/<first start>, not at superseded
        bool dangling;   // the link points nowhere
    };
    const Case plants[] = {
        {"link at superseded", false, false},
        {"dangling link at superseded", false, true},
        {"link inside superseded", true, false},
    };
    for (const Case& c : plants) {
        TempDir dir, outside;
        ASSERT_EQ(run_command(dir, finished).status, 0);
        const nlohmann::json record = nlohmann::json::parse(harness::read_file(dir.file("run_seed1000.json")));
        std::string first = record["starts"][0].get<std::string>();
        std::replace(first.begin(), first.end(), ':', '-');
        const std::string target = c.dangling ? outside.file("none") : outside.path;
        std::string planted = "superseded";
        if (c.inside) {
            fs::create_directory(dir.file("superseded"));
            planted += "/" + first;
        }
        fs::create_directory_symlink(target, dir.file(planted));
        const auto before = result_files(dir);
        const std::string record_before = harness::read_file(dir.file("run_seed1000.json"));
        const RunResult r = run_command(dir, finished);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_EQ(harness::read_file(dir.file("run_seed1000.json")), record_before) << c.name;
        EXPECT_NE(r.err.find("latbreak: cannot move the files of an earlier run of seed 1000 into "), std::string::npos)
            << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("(" + planted + " is a symbolic link); this rank writes nothing"), std::string::npos)
            << c.name << "\n" << r.err;
        EXPECT_TRUE(result_files(dir) == before) << c.name << ": " << differing(result_files(dir), before);
        EXPECT_TRUE(fs::is_empty(outside.path)) << c.name;
        EXPECT_TRUE(fs::is_symlink(dir.file(planted))) << c.name;
    }
}

}  // namespace
