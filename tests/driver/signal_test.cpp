// Signals end a run cleanly whatever moment they come at, and a closed standard output
// never ends one. Each signal is sent on an event seen in the run's files, never after a
// sleep: the run is past that point when the signal comes, and far from its end.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_fixture.h"
#include "tests/support/lattice_fixtures.h"

using namespace latbreak;

namespace {

nlohmann::json record_of(const std::string& path)
{
    return nlohmann::json::parse(read_file(path), nullptr, false);
}

// Shell conditions on the files of network 0 of seed S.
std::string broken_at_least(int lines, const std::string& seed = "1000")
{
    return "[ \"$(wc -l < brokenlist_sorted_seed" + seed + "_0 2>/dev/null || echo 0)\" -ge " +
           std::to_string(lines) + " ]";
}

// The IV file holds only the zero record: the edge list is whole (it is written before
// the IV file is opened) and the first analysis and factorisation are under way (the zero
// record comes before them).
const std::string in_first_analysis = "[ \"$(cat iv_seed1000_0 2>/dev/null)\" = \"0 0\" ]";

class SignalCase {
public:
    const char* name;
    int steps;
    std::string wait_until;  // shell condition, then the signals
    std::string send;        // shell commands sending the signals to $pid
    int number;              // the signal named on standard error
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StopSignal : public testing::TestWithParam<SignalCase> {};

// The record says "interrupted" and the run ended, the records so far stand, status 1.
TEST_P(StopSignal, EndsTheRunWithItsRecordInterrupted)
{
    const SignalCase c = GetParam();
    const int steps = sanitized_build ? 4 : c.steps;
    TempDir dir;
    const std::string script = shell_quoted(latbreak_binary) + " steps=" + std::to_string(steps) +
                               " niter=100000 networks=2 >out 2>err & pid=$!; until " + c.wait_until +
                               " || ! kill -0 $pid 2>/dev/null; do sleep 0.002; done; " + c.send + "; wait $pid; echo $? >status";
    ASSERT_EQ(run_script(dir, script).status, 0);
    const std::string err = read_file(dir.file("err"));
    EXPECT_EQ(read_file(dir.file("status")), "1\n") << err;
    const nlohmann::json j = record_of(dir.file("run_seed1000.json"));
    ASSERT_FALSE(j.is_discarded());
    EXPECT_TRUE(j["ended"].is_string());
    ASSERT_EQ(j["networks"].size(), 1u) << "the rank stops at the signal";
    EXPECT_EQ(j["networks"][0]["status"], "interrupted");
    EXPECT_EQ(j["networks"][0]["broken"], lines_of(read_file(dir.file("brokenlist_sorted_seed1000_0"))).size());
    EXPECT_TRUE(std::regex_search(err, std::regex("^latbreak: network 0 \\(1 of 2\\): stopped by signal " +
                                                  std::to_string(c.number) + " before step [0-9]+")))
        << err;
    EXPECT_TRUE(std::regex_search(read_file(dir.file("out")), std::regex("\nelapsed time [0-9]+$")));
}

INSTANTIATE_TEST_SUITE_P(
    Driver, StopSignal,
    testing::Values(SignalCase{"term_after_20_breaks", 5, broken_at_least(20), "kill -TERM $pid", 15},
                    SignalCase{"int_after_20_breaks", 5, broken_at_least(20), "kill -INT $pid", 2},
                    SignalCase{"hup_after_20_breaks", 5, broken_at_least(20), "kill -HUP $pid", 1},
                    // A second TERM soon after the first must not find the default action.
                    SignalCase{"two_terms_after_the_first_analysis", 5, broken_at_least(20),
                               "kill -TERM $pid; sleep 0.01; kill -TERM $pid", 15},
                    // METIS swaps SIGTERM's handler during the analysis.
                    SignalCase{"term_during_the_first_analysis_steps5", 5, in_first_analysis,
                               "kill -TERM $pid", 15},
                    SignalCase{"term_during_the_first_analysis_steps6", 6, in_first_analysis,
                               "kill -TERM $pid", 15},
                    SignalCase{"hup_during_the_first_analysis", 6, in_first_analysis,
                               "kill -HUP $pid", 1}),
    [](const testing::TestParamInfo<SignalCase>& param) { return std::string(param.param.name); });

// Under the launcher, a TERM to it reaches every rank, and every rank's record says so,
// also when the ranks are inside their first analysis: the launcher follows the TERM with
// KILL within about a second, before the analysis ends.
TEST(StopSignal, LauncherTermReachesEveryRank)
{
    struct Moment {
        const char* name;
        int steps;
        int ranks;
        bool analysis;  // else after 20 breaks
    };
    const Moment moments[] = {{"after 20 breaks", 5, 2, false}, {"during the first analysis", 6, 4, true}};
    for (const Moment& m : moments) {
        TempDir dir;
        std::string condition;
        for (int rank = 0; rank < m.ranks; ++rank) {
            const std::string seed = std::to_string(1000 + rank);
            // Every rank has begun its first network (its IV file holds the zero record); a
            // network at steps 6 lasts far longer than the ranks take to get there, so the
            // TERM always lands within it, at the first analysis or soon after.
            condition += (rank ? " && " : "") + (m.analysis ? "[ -s iv_seed" + seed + "_0 ]" : broken_at_least(20, seed));
        }
        // The full sizes in every build: a sanitized steps 4 network could end before the
        // launcher had passed the TERM on.
        const std::string script = shell_quoted(mpirun) + " -np " + std::to_string(m.ranks) + " " +
                                   shell_quoted(latbreak_binary) + " steps=" +
                                   std::to_string(m.steps) +
                                   " niter=100000 networks=2 >out 2>err & pid=$!; until " + condition +
                                   " || ! kill -0 $pid 2>/dev/null; do sleep 0.002; done; kill -TERM $pid; wait $pid; "
                                   "echo $? >status";
        ASSERT_EQ(run_script(dir, script).status, 0);
        const std::string err = read_file(dir.file("err"));
        EXPECT_NE(read_file(dir.file("status")), "0\n") << m.name << "\n" << err;
        for (int rank = 0; rank < m.ranks; ++rank) {
            const nlohmann::json j = record_of(dir.file("run_seed" + std::to_string(1000 + rank) + ".json"));
            ASSERT_FALSE(j.is_discarded()) << m.name << ", rank " << rank;
            ASSERT_GE(j["networks"].size(), 1u) << m.name << ", rank " << rank;
            EXPECT_EQ(j["networks"].back()["status"], "interrupted") << m.name << ", rank " << rank << "\n" << err;
        }
    }
}

// Standard output that nobody reads any more (`latbreak | head -1`, a closed terminal)
// loses only the console text: the run goes on, writes every file as it would have, says
// so once, and ends with the status it would have had.
class ClosedOutput : public testing::TestWithParam<const char*> {};

// A pipe whose reading end is closed before the program starts: every write to standard
// output fails from the first one on, whatever the timing.
int run_into_closed_pipe(const TempDir& dir, const std::vector<std::string>& argv, const std::string& err_path)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    close(fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (chdir(dir.path.c_str()) != 0 || err < 0 || in < 0)
            _exit(127);
        dup2(fds[1], 1);
        dup2(err, 2);
        dup2(in, 0);
        signal(SIGPIPE, SIG_DFL);  // as a shell leaves it
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_P(ClosedOutput, RunGoesOnAndEndsAsItWouldHave)
{
    const std::string how = GetParam();
    // The second network fails (an edge list that cannot be written): status 1 either way.
    for (const bool failing : {false, true}) {
        const std::string args = "steps=3 niter=100000 networks=3";
        TempDir plain, dir, scratch;
        if (failing) {
            fs::create_directory(plain.file("edgelist_0_seed1000_1"));
            fs::create_directory(dir.file("edgelist_0_seed1000_1"));
        }
        const RunResult expected = run_command(plain, args);
        int status = -1;
        if (how == std::string("closed pipe")) {
            std::vector<std::string> argv = {latbreak_binary};
            for (std::string& w : words_of(args))
                argv.push_back(w);
            status = run_into_closed_pipe(dir, argv, scratch.file("err"));
        } else {
            // POSIX sh has no PIPESTATUS: the status comes through a file.
            const std::string pipeline = "{ " + shell_quoted(latbreak_binary) + " " + args + " 2>" +
                                         shell_quoted(scratch.file("err")) + "; echo $? >" +
                                         shell_quoted(scratch.file("status")) + "; } | head -1 >" +
                                         shell_quoted(scratch.file("first"));
            ASSERT_EQ(run_script(dir, pipeline).status, 0);
            EXPECT_EQ(read_file(scratch.file("first")), "seed = 1000\n");
            const std::string s = read_file(scratch.file("status"));
            status = s.empty() ? -1 : std::stoi(s);
        }
        const std::string err = read_file(scratch.file("err"));
        EXPECT_EQ(status, expected.status) << how << "\n" << err;
        EXPECT_TRUE(result_files(dir) == result_files(plain)) << how << ": the result files differ";
        const nlohmann::json j = record_of(dir.file("run_seed1000.json"));
        ASSERT_FALSE(j.is_discarded()) << how;
        ASSERT_EQ(j["networks"].size(), 3u) << how;
        EXPECT_TRUE(j["ended"].is_string()) << how;
        if (how == std::string("closed pipe")) {
            EXPECT_EQ(err, "latbreak: standard output cannot be written (closed); the run goes on and writes its "
                           "files\n" + expected.err);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Driver, ClosedOutput, testing::Values("closed pipe", "head -1"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::regex_replace(param.param, std::regex("[^a-z0-9]"), "_");
                         });

}  // namespace
