// Random kills and resumes from a fixed seed: each trial kills a run (SIGKILL) when its
// broken-edge file reaches a drawn line count, sometimes kills the resume the same way, and
// resumes to the end; the files must be those of an uninterrupted run (edge and broken
// lists byte for byte, IV records to 1e-12 of the curve's scale). Heartbeat intervals are
// drawn too: a short one makes the record vouch for almost every line at the kill, the
// default one for few.
#include <nlohmann/json.hpp>
#include <atomic>
#include <random>
#include <thread>
#include <vector>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_fixture.h"
#include "tests/support/program_run.h"

namespace {

// One network: the factorisation each start makes is most of a trial's time (the
// generator's sequence over several networks is the resume tests' matter).
const int per_network = sanitized_build ? 150 : 400;  // niter
const std::string args = (sanitized_build ? "steps=4" : "steps=5") + std::string(" niter=") +
                         std::to_string(per_network);

// A shell condition: network n's broken-edge file holds at least `lines` lines.
std::string reached(int n, int lines)
{
    return "[ \"$(wc -l < brokenlist_sorted_seed1000_" + std::to_string(n) + " 2>/dev/null || echo 0)\" -ge " +
           std::to_string(lines) + " ]";
}

// Runs latbreak (resuming when asked) and kills it once `condition` holds.
RunResult run_and_kill(const TempDir& dir, const std::string& log, const std::string& heartbeat, bool resume,
                       const std::string& condition)
{
    const std::string script = "LATBREAK_HEARTBEAT_SECONDS=" + heartbeat + " " + shell_quoted(latbreak_binary) +
                               " " + args + (resume ? " resume" : "") +
                               " >/dev/null 2>>" + shell_quoted(log) +
                               " & pid=$!; alive() { s=$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null); "
                               "[ -n \"$s\" ] && [ \"$s\" != Z ]; }; until " +
                               condition + " || ! alive; do sleep 0.005; done; alive || echo ended >>" +
                               shell_quoted(log + ".early") + "; kill -9 $pid; wait $pid; true";
    harness::RunOptions options;
    options.timeout_seconds = 120;
    return harness::run_program(dir.path, {"sh", "-c", script}, options);
}

class Trial {
public:
    int first = 0;      // the break at which the run is killed
    bool twice = false; // the resume killed too, at `second`
    int second = 0;
    std::string heartbeat;
    std::string schedule;
};

// What differs between the trial's folder and the uninterrupted run's ("" when nothing).
std::string difference(const TempDir& whole, const TempDir& dir)
{
    const auto expected = result_files(whole);
    auto got = result_files(dir);
    // A kill while the elapsed time is written leaves its temporary beside it (the
    // ranks share that file, so no start may take another's temporary away).
    for (auto it = got.begin(); it != got.end();)
        it = it->first.rfind("elapsed_time.txt.partial.", 0) == 0 ? got.erase(it) : std::next(it);
    std::string out;
    for (const auto& [name, text] : expected) {
        if (!got.count(name))
            out += " " + name + " missing;";
        else if (name.rfind("iv_seed", 0) == 0 ? !(iv_scale_difference(got.at(name), text) <= 1e-12)
                                                : got.at(name) != text)
            out += " " + name + " differs;";
    }
    if (got.size() != expected.size())
        out += " other files:" + differing(expected, got);
    return out;
}

// One trial; "" when it ends as the whole run, else what went wrong.
std::string run_trial(const TempDir& whole, const Trial& t)
{
    TempDir dir, logs;
    const std::string log = logs.file("runs.err");
    const auto at = [](int g) { return reached(g / per_network, std::max(1, g % per_network)); };
    RunResult r = run_and_kill(dir, log, t.heartbeat, false, at(t.first));
    if (!r.timed_out && t.twice)
        r = run_and_kill(dir, log, t.heartbeat, true, at(t.second));
    if (r.timed_out || harness::exists(log + ".early"))
        return "a run ended before its kill: " + read_file(log);
    // Whatever the kills left, the record is whole JSON.
    if (nlohmann::json::parse(read_file(dir.file("run_seed1000.json")), nullptr, false).is_discarded())
        return "the record is no JSON after the kills";
    r = run_command(dir, args + " resume");
    if (r.status != 0)
        return "the last resume ended with status " + std::to_string(r.status) + ": " + r.err + read_file(log);
    return difference(whole, dir);
}

// Trials drawn from `seed`, two at a time (each run is one process on one thread).
void kill_loop(int trials, unsigned seed)
{
    TempDir whole;
    ASSERT_EQ(run_command(whole, args).status, 0);
    std::mt19937 draw(seed);
    const char* const heartbeats[] = {"0.02", "0.2", "10"};
    std::vector<Trial> schedule(static_cast<std::size_t>(trials));
    for (int k = 0; k < trials; ++k) {
        Trial& t = schedule[static_cast<std::size_t>(k)];
        t.first = std::uniform_int_distribution<int>(1, per_network - 2)(draw);
        t.twice = std::uniform_int_distribution<int>(0, 1)(draw) == 1;
        t.second = std::uniform_int_distribution<int>(t.first + 1, per_network - 1)(draw);
        t.heartbeat = heartbeats[std::uniform_int_distribution<int>(0, 2)(draw)];
        std::ostringstream text;
        text << "trial " << k << " (seed " << seed << "): kill at break " << t.first;
        if (t.twice)
            text << ", kill the resume at break " << t.second;
        text << ", heartbeat " << t.heartbeat << " s";
        t.schedule = text.str();
    }
    std::vector<std::string> problems(schedule.size());
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t k; (k = next++) < schedule.size();)
            problems[k] = run_trial(whole, schedule[k]);
    };
    std::thread other(worker);
    worker();
    other.join();
    for (std::size_t k = 0; k < schedule.size(); ++k)
        EXPECT_EQ(problems[k], "") << schedule[k].schedule;
}

TEST(KillLoop, RandomKillsAndResumesEndAsTheWholeRun) { kill_loop(20, 20261224); }

// The same at length, for a change to the resume: scripts/test does not run it.
TEST(KillLoop, DISABLED_ManyRandomKills) { kill_loop(200, 7); }

}  // namespace
