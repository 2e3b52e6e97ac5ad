// The run record, the per-seed lock and the words on standard error, end to end: what a
// study needs to know which files are finished curves, and that mistakes are said.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_lock.h"
#include "tests/support/run_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/lattice_fixtures.h"

using namespace latbreak;

namespace {

// The last argument turns parse exceptions off: text that is torn or empty gives a discarded
// value, which a test can assert on and print, instead of ending it with a throw.
nlohmann::json record_of(const TempDir& dir, const std::string& name = "run_seed1000.json")
{
    const std::string text = read_file(dir.file(name));
    return nlohmann::json::parse(text, nullptr, false);
}

std::size_t line_count(const std::string& text)
{
    return lines_of(text).size();
}

// Whether some live process holds the folder's lock for seed 1000.
bool lock_is_held(const TempDir& dir)
{
    // Opened without O_CREAT, so probing does not create the lock file itself. A folder without
    // one counts as not held.
    const int fd = open(dir.file(".run_seed1000.lock").c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    // A shared lock is refused while another open file holds the exclusive one, and LOCK_NB makes
    // the call return at once instead of waiting. The kernel drops such a lock when its holder
    // dies, so a lock file left behind by a killed run does not count as held.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    // Closing also gives back the shared lock the probe may just have obtained; keeping it would
    // block the next run's exclusive lock.
    close(fd);
    return held;
}

// Kept without constructors and with public members only, so the table below can fill it with
// braces in the order args, status, iv_file.
class StatusCase {
public:
    const char* args;  // each run has networks=2
    const char* status;  // regular expression for each network's status
    bool iv_file;
};

class RecordStatus : public ::testing::TestWithParam<StatusCase> {};

// Each case runs two networks and holds the record against three things: the arguments given, the
// values the run settled on, and the lines really present in the output files.
TEST_P(RecordStatus, SaysWhatMadeTheFilesAndHowEachNetworkEnded)
{
    const StatusCase c = GetParam();
    TempDir dir;
    const RunResult r = run_command(dir, c.args);
    const nlohmann::json j = record_of(dir);
    // Checked before any field is read, since indexing a discarded value throws and would hide the
    // text that failed to parse.
    ASSERT_FALSE(j.is_discarded()) << "not JSON:\n" << read_file(dir.file("run_seed1000.json"));
    EXPECT_EQ(j["program"], "latbreak");
    EXPECT_FALSE(j["version"].get<std::string>().empty());
    EXPECT_EQ(j["isa"], "x86-64");
    EXPECT_EQ(j["rank"], 0);
    EXPECT_EQ(j["ranks"], 1);
    // This is the number carried by the file names, as in seed1000, while the option further down
    // keeps the value 1.
    EXPECT_EQ(j["combined_seed"], 1000);
    // regex_match must cover the whole string, so this fixes the exact form: seconds without a
    // fraction and a closing Z.
    const std::regex utc("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z");
    EXPECT_TRUE(std::regex_match(j["started"].get<std::string>(), utc));
    ASSERT_TRUE(j["ended"].is_string()) << "a finished run has an end";
    EXPECT_TRUE(std::regex_match(j["ended"].get<std::string>(), utc));
    // The arguments are recorded as typed and the options as used: steps=1 stays in this list
    // while the options next to it say 2.
    EXPECT_EQ(j["arguments"], nlohmann::json(words_of(c.args)));
    EXPECT_EQ(j["options"]["steps"], 2) << "steps=1 is clamped to 2";
    EXPECT_EQ(j["options"]["seed"], 1);
    EXPECT_EQ(j["options"]["type"], "s");

    ASSERT_EQ(j["networks"].size(), 2u);
    for (int n = 0; n < 2; ++n) {
        const nlohmann::json& e = j["networks"][n];
        const std::string suffix = "_seed1000_" + std::to_string(n);
        EXPECT_EQ(e["index"], n);
        // Every case in the table asks for steps=1 and so runs with 2, which is why fixed lattice
        // sizes can be expected here. A case with larger steps would need its own numbers.
        EXPECT_EQ(e["nodes"], 96);
        EXPECT_EQ(e["links"], 176);
        const std::string status = e["status"];
        EXPECT_TRUE(std::regex_match(status, std::regex(c.status))) << status;
        const std::string broken = read_file(dir.file("brokenlist_sorted" + suffix));
        // The expected count comes from the file on disk, so the record and the broken list have
        // to agree whatever the reason the network ended.
        EXPECT_EQ(e["broken"], line_count(broken));
        EXPECT_EQ(e["files"]["edgelist"], "edgelist_0" + suffix);
        EXPECT_EQ(e["files"]["broken"], "brokenlist_sorted" + suffix);
        if (c.iv_file) {
            EXPECT_EQ(e["files"]["iv"], "iv" + suffix);
            EXPECT_EQ(e["iv_lines"], line_count(read_file(dir.file("iv" + suffix))));
        } else {
            // Without an IV file the record keeps the key with an empty name and a count of 0, so
            // a reader need not handle a missing field.
            EXPECT_EQ(e["files"]["iv"], "");
            EXPECT_EQ(e["iv_lines"], 0);
        }
        // A network that broke nothing, as can happen when it fails at the start, has no
        // meaningful rate and is left out.
        if (e["broken"].get<std::size_t>() > 0) {
            EXPECT_GT(e["rate"].get<double>(), 0.0);
        }
        if (status.rfind("lost conduction at iter ", 0) == 0) {
            // Each step adds one line to the broken list, so a list of 40 lines must go with "lost
            // conduction at iter 40".
            EXPECT_EQ(status, "lost conduction at iter " + std::to_string(line_count(broken)));
        }
    }
    EXPECT_FALSE(lock_is_held(dir));
    (void)r;
}

// The cases cover a curve run to its end, one cut off by niter=3, one without IV files and one
// whose weik is rejected. The exit status is not compared, only what the record says.
INSTANTIATE_TEST_SUITE_P(
    Runs, RecordStatus,
    ::testing::Values(StatusCase{"steps=1 networks=2 niter=100000", "lost conduction at iter [0-9]+", true},
                      StatusCase{"steps=1 networks=2 niter=3", "niter reached", true},
                      StatusCase{"steps=1 networks=2 niter=100000 storeiv=0", "lost conduction at iter [0-9]+", false},
                      StatusCase{"steps=1 networks=2 weik=0", "failed: weik=0 is not a positive number", true}),
    [](const ::testing::TestParamInfo<StatusCase>& param) {
        // Test names may hold only letters, digits and underscores, so "steps=1 networks=2
        // niter=3" becomes "steps_1_networks_2_niter_3". Two cases with the same arguments would
        // collide.
        return std::regex_replace(param.param.args, std::regex("[^a-z0-9]"), "_");
    });

// Usage and version are printed before anything else happens: no file is written, and a
// result folder's files stay as they were.
TEST(CommandLine, HelpAndVersionWriteNothing)
{
    struct Case {
        std::vector<std::string> args;
        const char* shown;
    };
    const Case cases[] = {{{"--help"}, "usage: "},
                          {{"-h"}, "usage: "},
                          {{"steps=3", "--help", "niter=9"}, "usage: "},
                          {{"--version"}, "latbreak 20"}};
    for (const Case& c : cases) {
        TempDir dir;
        // A file with the name of a real result is planted first; a run that opened its output
        // before looking at the options would truncate it.
        ASSERT_TRUE(harness::write_file(dir.file("iv_seed1000_0"), "0 0\n1 2\n"));
        std::vector<std::string> argv = {latbreak_binary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = harness::run_program(dir.path, argv);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out.rfind(c.shown, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        const auto files = files_in(dir);
        // Counts every regular file, hidden ones included, so a lock file or a record left behind
        // would also fail here.
        EXPECT_EQ(files.size(), 1u) << c.args[0];
        EXPECT_EQ(read_file(dir.file("iv_seed1000_0")), "0 0\n1 2\n");
    }
    const RunResult usage = harness::run_program(".", {latbreak_binary, "--help"});
    // Each option needs a usage line of its own, indented by two spaces and followed by some text;
    // a mention inside another sentence does not match.
    for (const char* option : {"seed", "steps", "type", "weik", "niter", "networks", "storeiv", "precr", "solver"})
        EXPECT_TRUE(std::regex_search(usage.out, std::regex(std::string("\n  ") + option + " +[^ ]"))) << option;
}

// Mistakes on the command line are said on standard error, each once; the options are read
// exactly as before, so standard output is that of the run the options really describe.
TEST(CommandLine, SilentMistakesAreSaid)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said;  // regular expressions, one per line, in order
        std::vector<std::string> same_as;
    };
    // The parentheses are escaped because the whole line is matched as a regular expression. The
    // niter value is left open, as the cases stop at different limits.
    const std::string unfinished = "latbreak: network 0 \\(1 of 1\\): niter=.* reached before conduction was lost.*";
    // In the second case one argument holds "steps=3 niter=2". Both options read "3 niter=2" and
    // take the leading 3, so the run equals steps=3 niter=3 and not niter=2. The last case loses
    // conduction before its limit and therefore expects no line at all.
    const Case cases[] = {
        {{"stpes=3", "netwroks=2", "niter=2"},
         {"latbreak: argument \"stpes=3\" names no option; ignored",
          "latbreak: argument \"netwroks=2\" names no option; ignored", unfinished},
         {"niter=2"}},
        {{"steps=3 niter=2"},
         {"latbreak: argument \"steps=3 niter=2\" holds several options \\(steps, niter\\); each reads the text "
          "after the first \"=\", \"3 niter=2\";.*",
          "latbreak: network 0 \\(1 of 1\\): niter=3 reached.*"},
         {"steps=3", "niter=3"}},
        {{"steps=2", "niter=2", "niter=50"},
         {"latbreak: option niter is given twice \\(\"niter=2\", then \"niter=50\"\\); only the first counts",
          "latbreak: network 0 \\(1 of 1\\): niter=2 reached before conduction was lost \\(2 fuses broken\\); its curve is "
          "unfinished"},
         {"steps=2", "niter=2"}},
        {{"steps=1", "niter=2"},
         {"latbreak: steps=1 is outside 2..8; the lattices use steps=2", unfinished},
         {"steps=2", "niter=2"}},
        {{"steps=-3", "niter=2"},
         {"latbreak: steps=-3 is outside 2..8; the lattices use steps=2", unfinished},
         {"steps=2", "niter=2"}},
        {{"steps=2", "networks=-1"}, {"latbreak: networks=-1 runs no network"}, {"steps=2", "networks=0"}},
        {{"steps=2", "niter=100000"}, {}, {"steps=2", "niter=100000"}},
    };
    for (const Case& c : cases) {
        // The two runs use the same seed, so they need separate folders to keep one from
        // overwriting the other's files.
        TempDir dir, plain;
        std::vector<std::string> argv = {latbreak_binary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = harness::run_program(dir.path, argv);
        std::vector<std::string> plain_argv = {latbreak_binary};
        plain_argv.insert(plain_argv.end(), c.same_as.begin(), c.same_as.end());
        const RunResult p = harness::run_program(plain.path, plain_argv);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> said = lines_of(r.err);
        // The count is asserted before indexing, and it also shows that each mistake is said once
        // and nothing else is added.
        ASSERT_EQ(said.size(), c.said.size()) << r.err;
        for (std::size_t k = 0; k < said.size(); ++k)
            EXPECT_TRUE(std::regex_match(said[k], std::regex(c.said[k]))) << said[k];
        // The elapsed time differs from run to run and is cut from both outputs before they are
        // compared.
        EXPECT_EQ(std::regex_replace(r.out, std::regex("elapsed time .*$"), ""),
                  std::regex_replace(p.out, std::regex("elapsed time .*$"), ""));
        EXPECT_EQ(result_files(dir), result_files(plain));
    }
}

// Checks the quiet side: a job of two ranks prints nothing. With steps=2 the high niter lets the
// network lose conduction, so no line about an unfinished curve is due either.
TEST(CommandLine, LargeJobsAreWarnedOnceFromRankZero)
{
    TempDir dir;
    const RunResult r = run_ranks(dir, 2, "steps=2 niter=100000 networks=1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "two ranks say nothing";
}

// With several ranks, every line on standard error says which rank it comes from; a
// one-rank run's lines are as they always were.
TEST(CommandLine, EveryLineNamesItsRankWhenThereAreSeveral)
{
    for (const int ranks : {1, 2}) {
        TempDir dir;
        const RunResult r = ranks == 1 ? run_command(dir, "steps=2 niter=3 stpes=3")
                                       : run_ranks(dir, ranks, "steps=2 niter=3 stpes=3");
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got = lines_of(r.err);
        // The ranks write independently and their lines can arrive in any order, so both lists are
        // sorted before the comparison.
        std::sort(got.begin(), got.end());
        std::vector<std::string> expected;
        const std::string unfinished =
            "network 0 (1 of 1): niter=3 reached before conduction was lost (3 fuses broken); its curve is unfinished";
        if (ranks == 1) {
            expected = {"latbreak: argument \"stpes=3\" names no option; ignored", "latbreak: " + unfinished};
        } else {
            // Both ranks get the same mistyped argument, but only rank 0 mentions it. The
            // unfinished curve is reported by each rank, as each has a network of its own.
            expected = {"latbreak: rank 0: argument \"stpes=3\" names no option; ignored",
                        "latbreak: rank 0: " + unfinished, "latbreak: rank 1: " + unfinished};
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << ranks << " ranks";
    }
}

// A second run with the same seed in a folder that a live run holds stops before it
// truncates anything, and names the other run; the first run's files stay whole.
TEST(RunLock, SecondRunInTheFolderIsRefused)
{
    const std::string quoted = shell_quoted(latbreak_binary);
    // The first run is held alive on purpose: a network of minutes at steps 6, which the
    // script stops with TERM once the second run has been refused.
    const std::string first_args = " steps=6 niter=100000";
    TempDir edges, shared;
    // One step is enough for a reference: the edge list does not depend on niter, so this gives
    // the list the long run must have without running it for minutes.
    ASSERT_EQ(run_command(edges, " steps=6 niter=1").status, 0);
    // Waiting for a non-empty broken list makes sure the first run holds the lock and has results
    // to lose. The second run goes in the foreground and its status is saved before TERM is sent;
    // in the other order the folder might already be free.
    const std::string script = quoted + first_args + " >first.out 2>first.err & pid=$!; "
                               "until [ -s brokenlist_sorted_seed1000_0 ] || ! kill -0 $pid 2>/dev/null; "
                               "do sleep 0.01; done; " +
                               quoted + " steps=2 networks=3 >second.out 2>second.err; echo $? >second.status; "
                               "kill -TERM $pid; wait $pid; echo $? >first.status";
    ASSERT_EQ(run_script(shared, script).status, 0);
    EXPECT_EQ(read_file(shared.file("second.status")), "1\n");
    EXPECT_TRUE(std::regex_search(read_file(shared.file("second.err")),
                                  std::regex("latbreak: folder .* is in use by another run with seed 1000 \\(pid [0-9]+ "
                                             "on .*, started .*\\); this rank writes nothing")))
        << read_file(shared.file("second.err"));
    EXPECT_EQ(read_file(shared.file("first.status")), "1\n") << "stopped by the TERM";
    // Had the refused run written its own record, the status here would be that of a steps=2
    // network.
    EXPECT_EQ(record_of(shared)["networks"][0]["status"], "interrupted") << "the first run's record was replaced";
    EXPECT_EQ(read_file(shared.file("edgelist_0_seed1000_0")), read_file(edges.file("edgelist_0_seed1000_0")));
    // The first run has a single network, so a list numbered 1 could only come from the second,
    // which asked for three.
    EXPECT_FALSE(fs::exists(shared.file("edgelist_0_seed1000_1"))) << "the second run wrote";

    // Once the first has ended, running again overwrites as before.
    TempDir small;
    // A clean folder gives the reference for the rerun. Matching it shows that the lock was
    // released and that nothing of the longer steps=6 curve remains in the overwritten file.
    ASSERT_EQ(run_command(small, " steps=2 networks=3").status, 0);
    EXPECT_EQ(run_command(shared, " steps=2 networks=3").status, 0);
    EXPECT_EQ(read_file(shared.file("iv_seed1000_0")), read_file(small.file("iv_seed1000_0")));
    EXPECT_TRUE(fs::exists(shared.file("edgelist_0_seed1000_2")));
}

// Killed at a fixed table of moments, the run leaves a record that is whole JSON, says
// which network was running and how far it got, and a lock that the next run can take.
TEST(RunRecordAfterKill, IsWholeAndSaysRunning)
{
    const std::string quoted = shell_quoted(latbreak_binary);
    // The run must last past 300 broken fuses to be caught at the last moment below, which is why
    // even the sanitized build does not use the smallest lattice.
    const std::string args = sanitized_build ? " steps=4 niter=100000" : " steps=6 niter=100000";
    struct Moment {
        const char* name;
        const char* wait_until;  // shell condition
    };
    const Moment moments[] = {
        {"first factorisation", "[ \"$(cat iv_seed1000_0 2>/dev/null)\" = \"0 0\" ]"},
        {"after 1 record", "[ \"$(wc -l < brokenlist_sorted_seed1000_0 2>/dev/null || echo 0)\" -ge 1 ]"},
        {"after 300 records", "[ \"$(wc -l < brokenlist_sorted_seed1000_0 2>/dev/null || echo 0)\" -ge 300 ]"},
    };
    for (const Moment& m : moments) {
        TempDir dir;
        // The loop also stops when the run has exited by itself, and wait collects the killed
        // process before the folder is examined.
        const std::string script = quoted + args + " >/dev/null 2>&1 & pid=$!; until " + m.wait_until +
                                   " || ! kill -0 $pid 2>/dev/null; do sleep 0.002; done; kill -9 $pid; wait $pid; true";
        ASSERT_EQ(run_script(dir, script).status, 0);
        const nlohmann::json j = record_of(dir);
        ASSERT_FALSE(j.is_discarded()) << m.name;
        // SIGKILL cannot be handled, so nothing could fill in the end. The empty field is how a
        // reader tells a killed run from one that ended.
        EXPECT_TRUE(j["ended"].is_null()) << m.name;
        ASSERT_EQ(j["networks"].size(), 1u) << m.name;
        EXPECT_EQ(j["networks"][0]["status"], "running") << m.name;
        // The record may lag behind the broken list, because the kill can fall between two
        // updates, but it must not claim more than the list holds.
        EXPECT_LE(j["networks"][0]["broken"].get<std::size_t>(),
                  line_count(read_file(dir.file("brokenlist_sorted_seed1000_0"))))
            << m.name;
        EXPECT_FALSE(lock_is_held(dir)) << m.name;
        // The scan covers all names in the folder, hidden ones too.
        for (const auto& entry : fs::directory_iterator(dir.path))
            EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
                << "a torn temporary is no record: " << entry.path();
    }
}

// SIGTERM (a cluster's pre-emption, or Ctrl-C) ends the run between two steps: the
// record says "interrupted" and the run ended, the records so far stand, status 1.
TEST(RunRecordAfterKill, TerminatedRunSaysInterrupted)
{
    const std::string quoted = shell_quoted(latbreak_binary);
    // Two networks are asked for so that a single entry in the record proves the second was not
    // begun after the signal.
    const std::string args = sanitized_build ? " steps=4 niter=100000 networks=2" : " steps=5 niter=100000 networks=2";
    TempDir dir;
    // The 20 lines place the signal well inside the first network. Unlike the kill test, the
    // status from wait is saved, because this run ends by itself and chooses its exit code.
    const std::string script = quoted + args + " >out 2>err & pid=$!; "
                               "until [ \"$(wc -l < brokenlist_sorted_seed1000_0 2>/dev/null || echo 0)\" -ge 20 ] || "
                               "! kill -0 $pid 2>/dev/null; do sleep 0.002; done; kill -TERM $pid; wait $pid; echo $? >status";
    ASSERT_EQ(run_script(dir, script).status, 0);
    EXPECT_EQ(read_file(dir.file("status")), "1\n");
    const nlohmann::json j = record_of(dir);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_TRUE(j["ended"].is_string());
    ASSERT_EQ(j["networks"].size(), 1u) << "the rank stops at the signal";
    EXPECT_EQ(j["networks"][0]["status"], "interrupted");
    const std::string broken = read_file(dir.file("brokenlist_sorted_seed1000_0"));
    // Here the counts must be equal, not merely no larger: the run stops between steps and brings
    // its record up to date before it exits.
    EXPECT_EQ(j["networks"][0]["broken"], line_count(broken));
    EXPECT_EQ(j["networks"][0]["iv_lines"], line_count(read_file(dir.file("iv_seed1000_0"))));
    // Signal 15 is SIGTERM, matching the kill -TERM in the script. The step number depends on
    // timing and is left open.
    EXPECT_TRUE(std::regex_search(read_file(dir.file("err")),
                                  std::regex("latbreak: network 0 \\(1 of 2\\): stopped by signal 15 before step [0-9]+")));
    // An interrupted run still goes through its normal ending and prints the closing time line.
    EXPECT_TRUE(std::regex_search(read_file(dir.file("out")), std::regex("\nelapsed time [0-9]+$")));
}

}  // namespace
