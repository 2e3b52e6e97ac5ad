// Which curves the catalogue tool joins by default: finished ones only, each network once,
// one lattice; what it leaves out is counted per reason. And the files it must never touch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "common/run_record.h"
#include "ivtally/catalogue_check.h"
#include "ivtally/ivcat.h"
#include "tests/support/ivcat_run.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

using namespace common;
using namespace ivtally;

namespace {

namespace fs = std::filesystem;

// A curve that a killed run leaves: no closing zero record.
const char* const unfinished = "0 0\n0.5 1\n1 0.5\n";

class ContentCase {
public:
    const char* name;
    std::string text;
    bool closed;
};

// Without a run record only the file's own lines can tell whether its curve ended.
const ContentCase content_cases[] = {
    {"ClosingZeroRecord", finished, true},
    {"NoClosingRecord", unfinished, false},
    {"OnlyTheFirstZeroRecord", "0 0\n", false},
    // Thresholds that underflow to 0 give "0 0" records inside a curve (weik=0.01).
    {"ZeroRecordInsideIsNotTheEnd", "0 0\n0.1 0.2\n0 0\n0.3 0.4\n", false},
    {"ZeroRecordsInsideAndAtTheEnd", "0 0\n0 0\n0.3 0.4\n0 0\n", true},
    {"ZeroWrittenOtherwise", "0 0\n0.5 1\n0.0 -0e0\n", true},
    {"TornAfterTheClosingRecord", "0 0\n0.5 1\n0 0\n0.", false},
    {"ClosingRecordTorn", "0 0\n0.5 1\n0 0", false},
    {"TextAfterTheClosingRecord", "0 0\n0.5 1\n0 0\nKilled\n", false},
    {"Empty", "", false},
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class IvcatWithoutRecord : public ::testing::TestWithParam<ContentCase> {};

TEST_P(IvcatWithoutRecord, JoinsOnlyCurvesClosedByTheZeroRecord)
{
    const ContentCase& c = GetParam();
    EXPECT_EQ(closed_by_zero_record(examine_iv_text(c.text.data(), c.text.size())), c.closed);

    harness::TempDir dir;
    harness::write_file(dir / "iv_seed1000_0", finished);
    harness::write_file(dir / "iv_seed1000_1", c.text);
    const harness::RunResult r = ivcat_in(dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string middle = c.closed ? "# iv_seed1000_1\n" + c.text : "";
    EXPECT_EQ(harness::read_file(dir / "ivcat.txt"), "# iv_seed1000_0\n" + std::string(finished) + middle);
    if (c.closed) {
        EXPECT_EQ(r.err, "ivcat: joined 2 curves from 2 IV files into ivcat.txt\n");
    } else {
        EXPECT_NE(r.err.find("ivcat: joined 1 curve from 2 IV files into ivcat.txt; left out 1: 1 "),
                  std::string::npos)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, IvcatWithoutRecord, ::testing::ValuesIn(content_cases),
                         [](const ::testing::TestParamInfo<ContentCase>& c) { return c.param.name; });

// A run record as latbreak writes it, with the networks given as JSON objects.
std::string record_json(const std::string& seed, const std::string& started, int steps,
                        const std::vector<std::string>& networks, const std::string& extra = "")
{
    std::string text = "{\"program\": \"latbreak\", \"version\": \"test\", \"isa\": \"x86-64\", \"host\": \"h\", "
                       "\"rank\": 0, \"ranks\": 1, \"combined_seed\": " +
                       seed + ", \"started\": \"" + started + "\", \"starts\": [\"" + started +
                       "\"], \"ended\": null, \"arguments\": [], \"options\": {\"seed\": 1, \"steps\": " +
                       std::to_string(steps) +
                       ", \"type\": \"s\", \"weik\": 4.0, \"niter\": 100000, \"networks\": 3, \"storeiv\": true, "
                       "\"precr\": 0, \"solver\": \"incremental\", \"threads\": 1}, \"threads\": 1, " +
                       extra + "\"networks\": [";
    for (std::size_t i = 0; i < networks.size(); ++i)
        text += (i ? ", " : "") + networks[i];
    return text + "]}\n";
}

std::string network_json(int index, const std::string& status, int iv_lines = 4, const char* checksum_of = nullptr)
{
    const std::string checksum =
        checksum_of ? ", \"iv_fnv1a64\": \"" + fnv1a64_text(fnv1a64(checksum_of, std::strlen(checksum_of))) + "\""
                    : "";
    return "{\"index\": " + std::to_string(index) + checksum + ", \"nodes\": 100, \"links\": 200, \"status\": \"" + status +
           "\", \"broken\": 2, \"iv_lines\": " + std::to_string(iv_lines) +
           ", \"last_voltage\": 0, \"cpu_seconds\": 0.1, \"wall_seconds\": 0.1, \"refactorisations\": 0, "
           "\"updated\": \"2020-01-01T00:00:00Z\", \"files\": {\"iv\": \"iv_seed1000_" +
           std::to_string(index) + "\"}}";
}

const char* const long_ago = "2000-01-01T00:00:00Z";

enum class Lock { none, free, held };

class RecordCase {
public:
    const char* name;
    std::string network;  // the record's entry for network 1, or empty: not listed
    std::string content;  // of iv_seed1000_1
    Lock lock;
    const char* reason;   // nullptr: joined
    const char* started = long_ago;
    const char* extra = "";  // more fields of the record
};

// A record whose run had a heartbeat and held a lock file that is not the one there now
// (deleted, or replaced): ivcat watches the counter (here: still) before it says killed.
const char* const replaced_lock =
    "\"heartbeat\": 3, \"heartbeat_seconds\": 0.05, \"lock\": {\"device\": 1, \"inode\": 1}, ";

// Network 0 is always finished; network 1 is the case. The record decides, not the lines.
const RecordCase record_cases[] = {
    {"LostConduction", network_json(1, "lost conduction at iter 3"), finished, Lock::none, nullptr},
    {"LostConductionWithZeroInside", network_json(1, "lost conduction at iter 3", 4), "0 0\n0.1 0.2\n0 0\n0.3 0.4\n",
     Lock::none, nullptr},
    {"NiterReachedThoughClosedByZero", network_json(1, "niter reached"), finished, Lock::none, "niter reached"},
    {"Failed", network_json(1, "failed: solver"), finished, Lock::none, "failed"},
    {"OutOfMemory", network_json(1, "out of memory"), unfinished, Lock::none, "out of memory"},
    {"Interrupted", network_json(1, "interrupted"), unfinished, Lock::none, "interrupted"},
    {"RunningAndAlive", network_json(1, "running"), unfinished, Lock::held, "still running"},
    {"RunningWithoutLockFile", network_json(1, "running"), unfinished, Lock::none, "killed"},
    {"RunningWithFreeLock", network_json(1, "running"), unfinished, Lock::free, "killed"},
    {"NotListed", "", finished, Lock::none, "stale: not listed by the run record"},
    // A file server's clock 2 s behind: file times are never compared with the record's.
    {"FileTimeBeforeTheRunsStart", network_json(1, "lost conduction at iter 3"), finished, Lock::none, nullptr,
     "2026-06-01T12:00:00Z"},
    {"OtherLineCount", network_json(1, "lost conduction at iter 3", 9), finished, Lock::none,
     "line count differs from the run record"},
    {"SameChecksum", network_json(1, "lost conduction at iter 3", 4, finished), finished, Lock::none, nullptr},
    {"SameLineCountOtherChecksum", network_json(1, "lost conduction at iter 3", 4, "0 0\n0.5 1\n1 0.25\n0 0\n"),
     finished, Lock::none, "changed"},
    {"RunningLockReplacedHeartbeatStill", network_json(1, "running"), unfinished, Lock::free, "killed", long_ago,
     replaced_lock},
    {"RunningLockGoneHeartbeatStill", network_json(1, "running"), unfinished, Lock::none, "killed", long_ago,
     replaced_lock},
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class IvcatWithRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(IvcatWithRecord, StatusDecides)
{
    const RecordCase& c = GetParam();
    harness::TempDir dir;
    harness::write_file(dir / "iv_seed1000_0", finished);
    harness::write_file(dir / "iv_seed1000_1", c.content);
    std::int64_t start = 0;
    ASSERT_TRUE(parse_utc_time(c.started, start));
    for (const char* name : {"iv_seed1000_0", "iv_seed1000_1"}) {
        const struct timespec times[2] = {{static_cast<time_t>(start - 2), 0}, {static_cast<time_t>(start - 2), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    }
    std::vector<std::string> networks = {network_json(0, "lost conduction at iter 2")};
    if (!c.network.empty())
        networks.push_back(c.network);
    harness::write_file(dir / "run_seed1000.json", record_json("1000", c.started, 5, networks, c.extra));
    int lock = -1;
    if (c.lock != Lock::none) {
        lock = open((dir / ".run_seed1000.lock").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(lock, 0);
        if (c.lock == Lock::held) {
            ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
        }
    }
    const harness::RunResult r = ivcat_in(dir.path);
    if (lock >= 0)
        close(lock);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string middle = c.reason ? "" : "# iv_seed1000_1\n" + c.content;
    EXPECT_EQ(harness::read_file(dir / "ivcat.txt"), "# iv_seed1000_0\n" + std::string(finished) + middle);
    if (c.reason) {
        EXPECT_NE(r.err.find("ivcat: left out 1 curve (" + std::string(c.reason) + "): iv_seed1000_1\n"),
                  std::string::npos)
            << r.err;
    }
    // The list beside the catalogue names the curve left out with the same reason, and its lattice.
    const nlohmann::json list = nlohmann::json::parse(harness::read_file(dir / "ivcat.txt.joined.json"));
    const nlohmann::json& listed = c.reason ? list["left_out_curves"] : list["curves"];
    ASSERT_EQ(listed.size(), c.reason ? 1u : 2u);
    EXPECT_EQ(listed.back()["file"], "iv_seed1000_1");
    EXPECT_EQ(listed.back().value("reason", ""), c.reason ? c.reason : "");
    EXPECT_EQ(listed.back()["lattice"]["steps"], 5);
    EXPECT_EQ(listed.back()["fnv1a64"], fnv1a64_text(fnv1a64(c.content.data(), c.content.size())));
    const std::string summary = c.reason ? "ivcat: joined 1 curve from 2 IV files into ivcat.txt; left out 1: 1 " +
                                               std::string(c.reason) + "\n"
                                         : "ivcat: joined 2 curves from 2 IV files into ivcat.txt\n";
    EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;

    // --all joins both, as read.
    const harness::RunResult all = ivcat_in(dir.path, {"--all", "--force"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "ivcat: joined 2 curves from 2 IV files into ivcat.txt\n");
}

INSTANTIATE_TEST_SUITE_P(Records, IvcatWithRecord, ::testing::ValuesIn(record_cases),
                         [](const ::testing::TestParamInfo<RecordCase>& c) { return c.param.name; });

// Two studies sharing networks: a network is joined once, and lattices are not mixed.
class StudyCase {
public:
    const char* name;
    bool records;
    int steps_b;  // steps of the second folder's run
    std::vector<std::string> args;
    int status;
    std::string summary;  // a line of standard error
    int joined;           // curves in the catalogue; 0: none written
};

const StudyCase study_cases[] = {
    {"SameLatticeWithRecords", true, 5, {}, 0,
     "ivcat: joined 3 curves from 5 IV files into ivcat.txt; left out 2: 2 duplicate\n", 3},
    {"SameContentWithoutRecords", false, 5, {}, 0,
     "ivcat: joined 3 curves from 5 IV files into ivcat.txt; left out 2: 2 duplicate\n", 3},
    {"OtherLatticeRefused", true, 4, {}, 1, "", 0},
    {"OtherLatticeAllowed", true, 4, {"--mixed"}, 0, "ivcat: joined 5 curves from 5 IV files into ivcat.txt\n", 5},
    {"AllJoinsDuplicates", true, 5, {"--all"}, 0, "ivcat: joined 5 curves from 5 IV files into ivcat.txt\n", 5},
};

void PrintTo(const StudyCase& c, std::ostream* os) { *os << c.name; }

class IvcatStudies : public ::testing::TestWithParam<StudyCase> {};

TEST_P(IvcatStudies, EachNetworkOnceOneLattice)
{
    const StudyCase& c = GetParam();
    harness::TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    // networks=2 in a/, networks=3 in b/, one seed: networks 0 and 1 are in both.
    for (const auto& [folder, count, steps] : {std::tuple<std::string, int, int>{"a", 2, 5}, {"b", 3, c.steps_b}}) {
        std::vector<std::string> networks;
        for (int n = 0; n < count; ++n) {
            const std::string text = "0 0\n0." + std::to_string(n + 1) + " 1\n0 0\n";
            harness::write_file(dir / (folder + "/iv_seed1000_" + std::to_string(n)), text);
            networks.push_back(network_json(n, "lost conduction at iter 2", 3));
        }
        if (c.records)
            harness::write_file(dir / (folder + "/run_seed1000.json"), record_json("1000", long_ago, steps, networks));
    }
    std::vector<std::string> args = c.args;
    args.push_back("a");
    args.push_back("b");
    const harness::RunResult r = ivcat_in(dir.path, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 1) {
        EXPECT_NE(r.err.find("the curves come from 2 lattices: steps=4 type=\"s\" weik=4.0 precr=0 (3 curves); "
                             "steps=5 type=\"s\" weik=4.0 precr=0 (2 curves);"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("--mixed; ivcat.txt not written"), std::string::npos) << r.err;
    } else {
        EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
    }
    const std::string catalogue = harness::read_file(dir / "ivcat.txt");
    EXPECT_EQ(static_cast<int>(std::count(catalogue.begin(), catalogue.end(), '#')), c.joined);
    EXPECT_EQ(harness::exists(dir / "ivcat.txt"), c.joined > 0);
    if (c.joined == 3) {
        EXPECT_EQ(catalogue, "# a/iv_seed1000_0\n0 0\n0.1 1\n0 0\n# a/iv_seed1000_1\n0 0\n0.2 1\n0 0\n"
                             "# b/iv_seed1000_2\n0 0\n0.3 1\n0 0\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, IvcatStudies, ::testing::ValuesIn(study_cases),
                         [](const ::testing::TestParamInfo<StudyCase>& c) { return c.param.name; });

// A curve of the same (S, n) but other content, without a record, is another network.
TEST(IvcatStudies, SameNameOtherContentIsNoDuplicate)
{
    harness::TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    harness::write_file(dir / "a/iv_seed1000_0", finished);
    harness::write_file(dir / "b/iv_seed1000_0", "0 0\n0.7 2\n0 0\n");
    const harness::RunResult r = ivcat_in(dir.path, {"a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ivcat: joined 2 curves from 2 IV files into ivcat.txt\n");
}

// A record that is not one is reported and its curves are judged by their lines.
TEST(IvcatWithRecord, DamagedRecordFallsBackToTheLines)
{
    for (const std::string& bad : {std::string("{\"program\": \"latbreak\", "), std::string("[1, 2]"),
                                   record_json("2000", long_ago, 5, {network_json(0, "niter reached")})}) {
        harness::TempDir dir;
        harness::write_file(dir / "iv_seed1000_0", finished);
        harness::write_file(dir / "iv_seed1000_1", unfinished);
        harness::write_file(dir / "run_seed1000.json", bad);
        const harness::RunResult r = ivcat_in(dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("ivcat: run_seed1000.json"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("its curves are judged by their own lines"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("left out 1: 1 no closing zero record"), std::string::npos) << r.err;
    }
}

// A FIFO, folder or device at a record's name: never read (no hang), one line, its curves
// left out, status 1.
TEST(IvcatWithRecord, RecordThatIsNoRegularFileLeavesItsCurvesOut)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0644); }},
        {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    };
    for (const Case& c : cases) {
        harness::TempDir dir;
        harness::write_file(dir / "iv_seed1000_0", finished);
        harness::write_file(dir / "iv_seed2000_0", finished);
        c.plant(dir / "run_seed1000.json");
        std::vector<std::string> argv = {IVCAT_EXE};
        harness::RunOptions options;
        options.timeout_seconds = 60;
        const harness::RunResult r = harness::run_program(dir.path, argv, options);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("ivcat: run_seed1000.json is not a regular file; its curves are left out\n"),
                  std::string::npos)
            << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("joined 1 curve from 2 IV files into ivcat.txt; left out 1: 1 unreadable"),
                  std::string::npos)
            << c.name << "\n" << r.err;
        EXPECT_EQ(harness::read_file(dir / "ivcat.txt"), "# iv_seed2000_0\n" + std::string(finished)) << c.name;
    }
}

// Files planted where ivcat writes: none is followed, consumed or overwritten.
TEST(IvcatPlanted, NeverWritesThroughALinkOrIntoAnExistingFile)
{
    class Case {
    public:
        const char* name;
        const char* planted;  // name of the link or file planted in the folder
        const char* target;   // link target; nullptr: a regular file with content "mine\n"
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"PartialLinkToAnInput", "ivcat.txt.partial", "iv_seed1000_0", {}, 0},
        {"PartialRegularFile", "ivcat.txt.partial", nullptr, {}, 0},
        {"OutputLinkToAnInput", "ivcat.txt", "iv_seed1000_0", {"--force"}, 1},
        {"OutputLinkElsewhere", "ivcat.txt", "../thesis.tex", {"--force"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir top;
        fs::create_directory(top / "run");
        const std::string run = top / "run";
        harness::write_file(run + "/iv_seed1000_0", finished);
        harness::write_file(run + "/iv_seed1000_1", finished);
        harness::write_file(top / "thesis.tex", "thesis\n");
        if (c.target)
            fs::create_symlink(c.target, run + "/" + c.planted);
        else
            harness::write_file(run + "/" + c.planted, "mine\n");
        const harness::RunResult r = ivcat_in(run, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(harness::read_file(run + "/iv_seed1000_0"), finished);
        EXPECT_EQ(harness::read_file(top / "thesis.tex"), "thesis\n");
        if (!c.target) {
            EXPECT_EQ(harness::read_file(run + "/" + c.planted), "mine\n");
        }
        if (c.status == 0) {
            EXPECT_EQ(harness::read_file(run + "/ivcat.txt"),
                      "# iv_seed1000_0\n" + std::string(finished) + "# iv_seed1000_1\n" + finished);
            struct stat st;
            ASSERT_EQ(lstat((run + "/ivcat.txt").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
        // No temporary is left behind.
        for (const auto& entry : fs::directory_iterator(run)) {
            EXPECT_EQ(entry.path().filename().string().find("ivcat.txt.partial."), std::string::npos)
                << entry.path();
        }
    }
}

// An input that cannot be read leaves its curve out without being asked: status 1, with
// the rest joined. Root reads anything, so the tool then runs as nobody.
TEST(IvcatPlanted, UnreadableInputIsAFailure)
{
    std::string program = IVCAT_EXE;
    harness::RunOptions options;
    std::unique_ptr<harness::SharedCopy> copy;
    if (geteuid() == 0) {
        if (!harness::can_run_as_nobody())
            GTEST_SKIP() << "as root without the user nobody, permissions bind no one";
        copy = std::make_unique<harness::SharedCopy>(program);
        ASSERT_FALSE(copy->path.empty());
        program = copy->path;
        options.as_nobody = true;
    }
    harness::TempDir dir;
    fs::permissions(dir.path, fs::perms::all);
    harness::write_file(dir / "iv_seed1000_0", finished);
    harness::write_file(dir / "iv_seed1000_1", finished);
    harness::write_file(dir / "iv_seed1000_2", finished);
    fs::permissions(dir / "iv_seed1000_1", fs::perms::none);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--all"}}) {
        fs::remove(dir / "ivcat.txt");
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        const harness::RunResult r = harness::run_program(dir.path, argv, options);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("ivcat: iv_seed1000_1: cannot be opened: Permission denied; skipped\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("joined 2 curves from 3 IV files into ivcat.txt; left out 1: 1 unreadable\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(harness::read_file(dir / "ivcat.txt"),
                  "# iv_seed1000_0\n" + std::string(finished) + "# iv_seed1000_2\n" + finished);
    }
}

// Every curve joined is accounted for by a record of the seeds asked for: a curve copied in
// under another seed's name, in a folder of records, is left out with its reason; a folder
// made by hand, without any record, is judged by the lines as before; --seeds keeps only the
// seeds listed. The curves joined are those bytes, and the catalogue check re-runs the
// selection with the same seeds.
TEST(IvcatSeeds, EveryCurveAccountedFor)
{
    class Case {
    public:
        const char* name;
        std::vector<const char*> records;  // seeds with a record of network 0, finished
        std::vector<std::string> args;
        const char* joined;   // the seeds whose curve is in the catalogue, in order
        const char* reason;   // the left-out line; nullptr: none
    };
    const Case cases[] = {
        {"StrayAmongRecords", {"1000"}, {}, "1000", "left out 1 curve (no run record of its seed): iv_seed1001_0"},
        {"FolderWithoutRecords", {}, {}, "1000 1001", nullptr},
        {"SeedsAskedFor", {"1000", "1001"}, {"--seeds", "1000"}, "1000",
         "left out 1 curve (seed not asked for): iv_seed1001_0"},
        {"SeedsWithLeadingZeros", {}, {"--seeds", "01001,7"}, "1001",
         "left out 1 curve (seed not asked for): iv_seed1000_0"},
        {"SeedsAskedForWithAll", {}, {"--all", "--seeds", "1001"}, "1001",
         "left out 1 curve (seed not asked for): iv_seed1000_0"},
        {"StrayAndSeeds", {"1000"}, {"--seeds", "1000,1001"}, "1000",
         "left out 1 curve (no run record of its seed): iv_seed1001_0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir dir;
        const std::string seeds[] = {"1000", "1001"};
        for (const std::string& seed : seeds)
            harness::write_file(dir / ("iv_seed" + seed + "_0"), "0 0\n0." + seed + " 1\n0 0\n");
        for (const char* seed : c.records)
            harness::write_file(dir / ("run_seed" + std::string(seed) + ".json"),
                                record_json(seed, long_ago, 5, {network_json(0, "lost conduction at iter 2", 3)}));
        const harness::RunResult r = ivcat_in(dir.path, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string expected;
        for (const std::string& seed : seeds)
            if (std::string(" ").append(c.joined).append(" ").find(" " + seed + " ") != std::string::npos)
                expected += "# iv_seed" + seed + "_0\n0 0\n0." + seed + " 1\n0 0\n";
        EXPECT_EQ(harness::read_file(dir / "ivcat.txt"), expected) << r.err;
        if (c.reason) {
            EXPECT_NE(r.err.find(std::string("ivcat: ") + c.reason + "\n"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("left out"), std::string::npos) << r.err;
        }
        // The check over the folder finds what ivcat chose: nothing to say.
        std::ostringstream check;
        check_catalogue(dir / "ivcat.txt", check);
        EXPECT_EQ(check.str(), "");
    }
}

TEST(IvcatSeeds, SeedListsMustBeDigitsAndCommas)
{
    for (const std::string list : {"1000", "1000,1001", "007"}) {
        IvcatOptions o;
        std::string error;
        EXPECT_TRUE(parse_ivcat_arguments({"--seeds", list, "dir"}, o, error)) << list << ": " << error;
        EXPECT_EQ(o.folders, std::vector<std::string>{"dir"});
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--seeds"}, {"--seeds", ""}, {"--seeds", "1000,"}, {"--seeds", ",1000"},
          {"--seeds", "10a0"}, {"--seeds", "1000 1001"}, {"--seeds", "-1"}}) {
        IvcatOptions o;
        std::string error;
        EXPECT_FALSE(parse_ivcat_arguments(args, o, error)) << (args.size() > 1 ? args[1] : "");
        EXPECT_EQ(error, "--seeds needs combined seeds, digits separated by commas (1000,1001)");
    }
}

// A record or an IV file with a line beyond any latbreak writes (a planted 128 MB number) is
// refused in one line naming it, under an address-space limit smaller than the file: no
// bad_alloc, the record's curves judged by their lines, the IV file's left out, and no
// temporary left.
TEST(IvcatBounded, GiantLinesRefusedUnderAMemoryLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: ulimit -v cannot work";
#endif
    const std::size_t giant = std::size_t(128) << 20;
    harness::TempDir dir;
    {
        std::string text = "{\"program\": \"latbreak\", \"combined_seed\": ";
        text.append(giant, '7');
        harness::write_file(dir / "run_seed1000.json", text + "}\n");
        std::string line(giant, '1');
        harness::write_file(dir / "iv_seed1000_1", "0 0\n" + line + " 1\n0 0\n");
    }
    harness::write_file(dir / "iv_seed1000_0", finished);
    harness::RunOptions limited;
    limited.address_space = std::size_t(100) << 20;
    const harness::RunResult r = harness::run_program(dir.path, {IVCAT_EXE}, limited);
    EXPECT_EQ(r.status, 1) << r.err;  // an input could not be read
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_NE(r.err.find("ivcat: run_seed1000.json: line 1 is longer than 1048576 bytes, more than any such file "
                         "holds; not read; its curves are judged by their own lines\n"),
              std::string::npos)
        << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find("ivcat: iv_seed1000_1: line 2 is longer than 8192 bytes, more than any such file holds; "
                         "not read; skipped\n"),
              std::string::npos)
        << r.err.substr(0, 2000);
    EXPECT_LT(r.err.size(), 2000u) << "the giant was printed";
    EXPECT_EQ(harness::read_file(dir / "ivcat.txt"), "# iv_seed1000_0\n" + std::string(finished));
    for (const auto& entry : fs::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().find(".partial."), std::string::npos) << entry.path();
}

}  // namespace
