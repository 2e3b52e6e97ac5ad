// A live run whose lock file is deleted still counts as alive by its heartbeat: no resume
// or fresh start writes beside it and ivcat calls its curve running; the run itself takes
// a deleted lock again and stops when another run holds the file now at the lock's name.
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_fixture.h"
#include "tests/support/program_run.h"
#include "latbreak/driver/run.h"

namespace {

// A stand-in for a live run whose lock file was deleted: it holds no lock and rewrites the
// record's heartbeat every 0.05 s until the file `stop` appears (the test's event).
const char* const beater = R"(
import json, os, sys, time
path = 'run_seed1000.json'
while not os.path.exists('stop'):
    r = json.load(open(path))
    r['heartbeat'] = r.get('heartbeat', 0) + 1
    open(path + '.new', 'w').write(json.dumps(r))
    os.rename(path + '.new', path)
    open('beating', 'w').close()
    time.sleep(0.05)
)";

TEST(Heartbeat, RunWithoutItsLockFileIsAliveWhileItBeats)
{
    TempDir model;
    ASSERT_EQ(run_command(model, "steps=3 niter=100000 networks=2").status, 0);
    struct Case {
        const char* name;
        const char* program;  // run while the record beats
        const char* said;
        const char* status;
    };
    const std::string latbreak = shell_quoted(latbreak_binary);
    const std::string ivcat = shell_quoted(PROJECT_BINARY_DIR "/ivtally/ivcat");
    const std::string status = shell_quoted(PROJECT_SOURCE_DIR "/scripts/status");
    const Case cases[] = {
        {"resume", "latbreak steps=3 niter=100000 networks=2 resume",
         "latbreak: the run that writes run_seed1000.json is alive (its heartbeat moves) though its lock file was "
         "replaced; this rank writes nothing", "1\n"},
        {"fresh start", "latbreak steps=3 niter=100000 networks=2",
         "latbreak: the run that writes run_seed1000.json is alive (its heartbeat moves)", "1\n"},
        {"ivcat", "ivcat", "ivcat: left out 1 curve (still running): iv_seed1000_1\n", "0\n"},
        {"scripts/status", "status .", ". rank 0 (seed 1000, steps 3): running; 1 of 2 finished", "0\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::remove(dir.path);
        fs::copy(model.path, dir.path, fs::copy_options::recursive);
        // Network 1 as a live run leaves it mid-way, its lock file deleted.
        nlohmann::json r = nlohmann::json::parse(read_file(dir.file("run_seed1000.json")));
        r["networks"][1]["status"] = "running";
        r["ended"] = nullptr;
        r["heartbeat_seconds"] = 0.05;
        // From another host (a shared file system): only the heartbeat can tell.
        r["host"] = "another-host.example";
        harness::write_file(dir.file("run_seed1000.json"), r.dump(1));
        fs::remove(dir.file(".run_seed1000.lock"));
        const auto runs_files = [&dir] {
            auto files = result_files(dir);
            for (const char* mine : {"ivcat.txt", "ivcat.txt.joined.json", "beating", "program.out", "program.err",
                                     "program.status", "stop"})
                files.erase(mine);
            return files;
        };
        const auto before = runs_files();
        std::string program = c.program;
        program.replace(0, program.find(' ') == std::string::npos ? program.size() : program.find(' '),
                        program.rfind("latbreak", 0) == 0 ? latbreak : program.rfind("ivcat", 0) == 0 ? ivcat : status);
        const std::string script = "python3 -c " + shell_quoted(beater) + " & beat=$!; "
                                   "until [ -e beating ]; do sleep 0.01; done; " +
                                   program + " >program.out 2>program.err; echo $? >program.status; "
                                   "touch stop; wait $beat";
        ASSERT_EQ(run_script(dir, script).status, 0) << c.name;
        const std::string err = read_file(dir.file("program.err")) + read_file(dir.file("program.out"));
        EXPECT_EQ(read_file(dir.file("program.status")), c.status) << c.name << "\n" << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << c.name << "\n" << err;
        EXPECT_TRUE(runs_files() == before) << c.name << ": a result file changed";
    }
}

// A stand-in for a live run on this host that does not beat: it writes its own pid and
// start time into the record once and waits for the file `stop`.
const char* const sitter = R"(
import json, os, time
path = 'run_seed1000.json'
r = json.load(open(path))
stat = open('/proc/self/stat').read()
r['pid'] = os.getpid()
r['process_start'] = int(stat[stat.rfind(')') + 1:].split()[19])
open(path + '.new', 'w').write(json.dumps(r))
os.rename(path + '.new', path)
open('beating', 'w').close()
while not os.path.exists('stop'):
    time.sleep(0.05)
)";

// On the record's own host its process decides at once, whatever the heartbeat does: a
// record whose process is gone is dead though its counter moves (a copied folder, the lock
// files left behind), and one whose process is there is alive though its counter stands.
TEST(Heartbeat, OnItsOwnHostTheProcessDecides)
{
    TempDir model;
    ASSERT_EQ(run_command(model, "steps=3 niter=100000 networks=2").status, 0);
    const std::string ivcat = shell_quoted(PROJECT_BINARY_DIR "/ivtally/ivcat");
    const std::string status = shell_quoted(PROJECT_SOURCE_DIR "/scripts/status");
    struct Case {
        const char* stand_in;
        const char* program;
        const char* said;
        const char* status;
    };
    const Case cases[] = {
        {beater, "ivcat", "ivcat: left out 1 curve (killed): iv_seed1000_1\n", "0\n"},
        {beater, "status", ". rank 0 (seed 1000, steps 3): killed; 1 of 2 finished", "1\n"},
        {beater, "resume", "seed = 1000", "0\n"},  // goes on: not "alive (its heartbeat moves)"
        {sitter, "ivcat", "ivcat: left out 1 curve (still running): iv_seed1000_1\n", "0\n"},
        {sitter, "status", ". rank 0 (seed 1000, steps 3): running; 1 of 2 finished", "0\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::remove(dir.path);
        fs::copy(model.path, dir.path, fs::copy_options::recursive);
        nlohmann::json r = nlohmann::json::parse(read_file(dir.file("run_seed1000.json")));
        ASSERT_TRUE(r["pid"].is_number_integer() && r["process_start"].get<unsigned long long>() > 0) << r.dump(1);
        // Network 1 killed mid-way: its file cut to the record's count, the record says running.
        r["networks"][1]["status"] = "running";
        r["ended"] = nullptr;
        r["heartbeat_seconds"] = 0.05;
        harness::write_file(dir.file("run_seed1000.json"), r.dump(1));
        fs::remove(dir.file(".run_seed1000.lock"));
        const std::string program = std::string(c.program) == "ivcat"    ? ivcat
                                    : std::string(c.program) == "status" ? status + " ."
                                                                         : shell_quoted(latbreak_binary) +
                                                                               " steps=3 niter=100000 networks=2 resume";
        const std::string script = "python3 -c " + shell_quoted(c.stand_in) + " & beat=$!; "
                                   "until [ -e beating ]; do sleep 0.01; done; " +
                                   program + " >program.out 2>program.err; echo $? >program.status; "
                                   "touch stop; wait $beat";
        ASSERT_EQ(run_script(dir, script).status, 0) << c.program;
        const std::string err = read_file(dir.file("program.err")) + read_file(dir.file("program.out"));
        const std::string name = std::string(c.stand_in == beater ? "gone, beating: " : "there, still: ") + c.program;
        EXPECT_EQ(read_file(dir.file("program.status")), c.status) << name << "\n" << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << name << "\n" << err;
    }
}

TEST(Heartbeat, LiveRunRetakesADeletedLockAndStopsWhenAnotherHoldsIt)
{
    // A steps 6 network breaks for many seconds: the run is alive through the script's
    // events and is then stopped by the lock taken from it.
    const std::string script =
        "LATBREAK_HEARTBEAT_SECONDS=0.05 " + shell_quoted(latbreak_binary) +
        " steps=6 niter=100000000 threads=1 >live.out 2>live.err & pid=$!; "
        // Waits end too when the run does (a zombie until waited for), so a fault fails the test, never hangs it.
        "alive() { s=$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null); [ -n \"$s\" ] && [ \"$s\" != Z ]; }; "
        "until [ \"$(wc -l < brokenlist_sorted_seed1000_0 2>/dev/null || echo 0)\" -ge 5 ] || ! alive; do sleep 0.01; done; "
        "rm .run_seed1000.lock; "
        "until grep -q 'taken again' live.err || ! alive; do sleep 0.01; done; "
        "echo 'pid 1 on the other host' >other.lock; "
        "flock other.lock sh -c 'touch held; while kill -0 '$pid' 2>/dev/null; do sleep 0.01; done' & "
        "until [ -e held ] || ! alive; do sleep 0.01; done; "
        "mv other.lock .run_seed1000.lock; "
        "wait $pid; echo $? >live.status";
    TempDir dir;
    ASSERT_EQ(run_script(dir, script).status, 0);
    const std::string err = read_file(dir.file("live.err"));
    EXPECT_NE(err.find("latbreak: the lock file .run_seed1000.lock was gone; taken again\n"), std::string::npos)
        << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("latbreak: the lock file \\.run_seed1000\\.lock of this run \\(pid "
                                                  "[0-9]+ on .*\\) was replaced, and another run holds it now \\(pid 1 "
                                                  "on the other host\\); this rank stops and writes no more")))
        << err;
    EXPECT_EQ(read_file(dir.file("live.status")), "1\n") << err;
}

// The interval is a number of seconds from 0.01 to 3600; anything else is named, with the
// default the run uses instead, and the run's record says that default.
TEST(Heartbeat, IntervalOutsideItsRangeIsNamedWithTheDefaultUsed)
{
    struct Case {
        const char* text;  // nullptr: not set
        double seconds;
        bool named;
    };
    const Case intervals[] = {{nullptr, 10, false}, {"", 10, false},     {"0.05", 0.05, false}, {"0.01", 0.01, false},
                              {"3600", 3600, false}, {"0", 10, true},    {"-1", 10, true},     {"1e9", 10, true},
                              {"abc", 10, true},    {"0.001", 10, true}, {"nan", 10, true},    {"5s", 10, true},
                              {"1e999", 10, true}};
    for (const Case& c : intervals) {
        const latbreak::HeartbeatInterval got = latbreak::heartbeat_interval(c.text);
        EXPECT_EQ(got.seconds, c.seconds) << (c.text ? c.text : "unset");
        EXPECT_EQ(got.notice, c.named ? std::string("latbreak: LATBREAK_HEARTBEAT_SECONDS=") + c.text +
                                            " is not a number of seconds from 0.01 to 3600; the heartbeat beats every "
                                            "10 s\n"
                                      : "")
            << (c.text ? c.text : "unset");
    }
    TempDir dir;
    const RunResult r = run_script(dir, "LATBREAK_HEARTBEAT_SECONDS=abc " + shell_quoted(mpirun) + " -np 2 " +
                                            shell_quoted(latbreak_binary) + " steps=2");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line = "LATBREAK_HEARTBEAT_SECONDS=abc is not a number of seconds";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << "said by more than one rank:\n" << r.err;
    for (const char* record : {"run_seed1000.json", "run_seed1001.json"})
        EXPECT_EQ(nlohmann::json::parse(read_file(dir.file(record)))["heartbeat_seconds"], 10.0) << record;
}

}  // namespace
