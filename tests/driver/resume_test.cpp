// Resume and extend: a killed run goes on from its files and ends as an uninterrupted
// run would (same edge lists and broken edges, IV records to 1e-12: the potentials come
// from a fresh factorisation instead of accumulated updates), and a run with a larger
// niter or more networks continues the generator's sequence exactly.
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "latbreak/driver/command_line.h"
#include "tests/support/run_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/lattice_fixtures.h"

using namespace latbreak;

namespace {

// Largest relative difference of two IV files of the same length; +inf when they differ
// in length or a line cannot be read.
double iv_difference(const std::string& a, const std::string& b)
{
    const std::vector<std::string> la = lines_of(a), lb = lines_of(b);
    // The lengths must agree before the loop, because it indexes both vectors with the positions
    // of the first. Two texts without lines skip the loop and compare as 0.
    if (la.size() != lb.size())
        return INFINITY;
    double worst = 0.0;
    for (std::size_t k = 0; k < la.size(); ++k) {
        std::istringstream sa(la[k]), sb(lb[k]);
        double va = 0, ia = 0, vb = 0, ib = 0;
        // Only the first two numbers of a line take part; text after them is not looked at. A
        // blank line fails the read and so counts as infinitely different.
        if (!(sa >> va >> ia) || !(sb >> vb >> ib))
            return INFINITY;
        // The difference is scaled by the larger magnitude: 2 against 2.000002 gives about 1e-6,
        // and 0 against any other number gives 1. Testing x == y first keeps two zeros, as in a "0
        // 0" line, from becoming 0/0.
        for (auto [x, y] : {std::pair{va, vb}, std::pair{ia, ib}})
            worst = std::fmax(worst, x == y ? 0.0 : std::fabs(x - y) / std::fmax(std::fabs(x), std::fabs(y)));
    }
    return worst;
}

// The resumed folder against the uninterrupted one, file by file.
void expect_same_run(const TempDir& whole, const TempDir& resumed, const std::string& what)
{
    const auto expected = result_files(whole);
    const auto got = result_files(resumed);
    // Equal sizes here, together with every expected name being found below, prove that both
    // folders hold the same set of names, with no extra file on the resumed side.
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (const auto& [name, text] : expected) {
        // The name is asserted before got.at(name), which would throw on a missing key. A failed
        // ASSERT leaves only this helper; the calling test goes on with its next statement.
        ASSERT_EQ(got.count(name), 1u) << what << ": " << name;
        // Names that begin with "iv_seed" are compared as numbers with a tolerance, and everything
        // else byte for byte.
        if (name.rfind("iv_seed", 0) == 0) {
            EXPECT_LE(iv_difference(got.at(name), text), 1e-12) << what << ": " << name;
        } else {
            EXPECT_EQ(got.at(name), text) << what << ": " << name;
        }
    }
    // The records are compared field by field rather than as text, since they also hold facts of
    // the particular run, such as its start and end times.
    const nlohmann::json a = nlohmann::json::parse(read_file(whole.file("run_seed1000.json")));
    const nlohmann::json b = nlohmann::json::parse(read_file(resumed.file("run_seed1000.json")));
    // Both records are const, so an index past the end of the array would be undefined; the sizes
    // therefore have to match before the loop.
    ASSERT_EQ(b["networks"].size(), a["networks"].size()) << what;
    for (std::size_t n = 0; n < a["networks"].size(); ++n) {
        EXPECT_EQ(b["networks"][n]["status"], a["networks"][n]["status"]) << what;
        EXPECT_EQ(b["networks"][n]["broken"], a["networks"][n]["broken"]) << what;
        EXPECT_EQ(b["networks"][n]["iv_lines"], a["networks"][n]["iv_lines"]) << what;
    }
    // The callers reach two entries with one first run and one resumed run. A folder that was
    // merely run once from the beginning would fail here even if its files were equal.
    EXPECT_GE(b["starts"].size(), 2u) << what;
    EXPECT_FALSE(b["ended"].is_null()) << what;
}

// Meant for comparing two stamps of one file for equality: an untouched file gives the identical
// double each time. At today's epoch seconds a double resolves about a quarter of a microsecond,
// so the last nanosecond digits are rounded.
double modified(const TempDir& dir, const std::string& name)
{
    struct stat st {};
    stat(dir.file(name).c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + 1e-9 * static_cast<double>(st.st_mtim.tv_nsec);
}

const std::string status_script = PROJECT_SOURCE_DIR "/scripts/status";

// The reference, the killed and the resumed runs share this string, because a resume with other
// steps is refused. The niter must stay above 100, or the moment "after 100 records" could not be
// reached, yet low enough that both networks stop at it, as the status line checked below says.
const std::string sizes = sanitized_build ? "steps=4 niter=300" : "steps=5 niter=600";

// One uninterrupted run serves as reference for all moments. Each moment gets its own folder,
// where a run is killed, looked at with the status script, resumed with the same options and
// compared with the reference.
TEST(Resume, KilledRunGoesOnAsIfUninterrupted)
{
    TempDir whole;
    ASSERT_EQ(run_command(whole, sizes + " networks=2").status, 0);

    struct Moment {
        const char* name;
        const char* wait_until;  // shell condition, then SIGKILL
    };
    // The first condition holds while the IV file contains nothing but its opening "0 0" line. In
    // the others a missing broken list counts as 0 lines, so polling can start before the run has
    // created any file.
    const Moment moments[] = {
        {"during the first factorisation", "[ \"$(cat iv_seed1000_0 2>/dev/null)\" = \"0 0\" ]"},
        {"after 1 record", "[ \"$(wc -l < brokenlist_sorted_seed1000_0 2>/dev/null || echo 0)\" -ge 1 ]"},
        {"after 100 records", "[ \"$(wc -l < brokenlist_sorted_seed1000_0 2>/dev/null || echo 0)\" -ge 100 ]"},
        {"in the second network", "[ \"$(wc -l < brokenlist_sorted_seed1000_1 2>/dev/null || echo 0)\" -ge 30 ]"},
    };
    for (const Moment& m : moments) {
        TempDir dir;
        // The kill -0 test ends the polling if the run exits before the condition holds, so the
        // script cannot hang. Waiting after the kill makes sure the process is gone before its
        // files are read, and the closing true hides the status of the killed run.
        const std::string script = shell_quoted(latbreak_binary) + " " + sizes + " networks=2 >/dev/null 2>&1 & pid=$!; until " +
                                   m.wait_until + " || ! kill -0 $pid 2>/dev/null; do sleep 0.002; done; kill -9 $pid; wait $pid; true";
        ASSERT_EQ(run_script(dir, script).status, 0);
        const nlohmann::json killed = nlohmann::json::parse(read_file(dir.file("run_seed1000.json")));
        // Proves that the kill landed in the middle of a network. Had the run finished first, the
        // resume would have nothing to continue and the comparison would prove little.
        ASSERT_EQ(killed["networks"].back()["status"], "running") << m.name << ": the run ended before the kill";
        // A network gets its entry in the record when its turn comes, so two entries mean that
        // network 0 was already complete at the kill.
        const bool first_done = killed["networks"].size() == 2;
        const double first_modified = modified(dir, "iv_seed1000_0");
        const RunResult before = harness::run_program(dir.path, {status_script, "."});
        EXPECT_NE(before.out.find("killed after"), std::string::npos) << m.name << "\n" << before.out << before.err;

        const RunResult r = run_command(dir, sizes + " networks=2 resume=1");
        EXPECT_EQ(r.status, 0) << m.name << "\n" << r.err;
        expect_same_run(whole, dir, m.name);
        const RunResult after = harness::run_program(dir.path, {status_script, "."});
        EXPECT_EQ(after.status, 0) << after.out << after.err;
        // Both networks end at the niter limit and not by losing conduction, hence 0 finished and
        // 2 stopped early although the run itself has ended.
        EXPECT_NE(after.out.find(": ended; 0 of 2 finished, 2 stopped early (niter reached)"), std::string::npos)
            << after.out;
        if (first_done) {
            // Comparing contents could not reveal a rewrite with the same bytes; the modification
            // time taken before the resume does.
            EXPECT_EQ(modified(dir, "iv_seed1000_0"), first_modified) << "a finished network's file was rewritten";
        }
    }
}

// The first run of the grown folder leaves both its networks cut off at 150. The second has to
// carry these two further and then draw a third network, which matches the reference only if the
// generator stands where an unbroken run would have it.
TEST(Resume, ExtendsNiterAndNetworks)
{
    TempDir whole, grown;
    ASSERT_EQ(run_command(whole, "steps=4 niter=100000 networks=3").status, 0);
    ASSERT_EQ(run_command(grown, "steps=4 niter=150 networks=2").status, 0);
    const RunResult r = run_command(grown, "steps=4 niter=100000 networks=3 --resume");
    EXPECT_EQ(r.status, 0) << r.err;
    expect_same_run(whole, grown, "niter 150 -> 100000, networks 2 -> 3");

    // Nothing left: said, status 0, files as they were.
    const auto before = result_files(grown);
    // The options repeat those of the completed run, so neither niter nor networks leaves any
    // work.
    const RunResult again = run_command(grown, "steps=4 niter=100000 networks=3 resume");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("nothing left to do"), std::string::npos) << again.err;
    EXPECT_EQ(result_files(grown), before);
}

// A finished network whose edge list was compressed in its place (scripts/study compact):
// resume and extend take the .gz for it, compared byte for byte with the regenerated
// list, and never write the plain file again; the rest is as an uninterrupted run's.
TEST(Resume, CompressedEdgeListStandsForThePlainOne)
{
    TempDir whole, compacted;
    ASSERT_EQ(run_command(whole, "steps=4 niter=100000 networks=3").status, 0);
    ASSERT_EQ(run_command(compacted, "steps=4 niter=100000 networks=2").status, 0);
    // gzip replaces each plain list by its .gz, so only the compressed form is there when the run
    // is extended. The -n leaves the file name and time stamp out of the header.
    ASSERT_EQ(run_script(compacted, "gzip -9n edgelist_0_seed1000_0 edgelist_0_seed1000_1").status, 0);
    const RunResult r = run_command(compacted, "steps=4 niter=100000 networks=3 resume=1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("written again"), std::string::npos) << r.err;

    // These are mutable copies, since the loop removes the compacted lists from both maps once it
    // has checked them.
    auto expected = result_files(whole), got = result_files(compacted);
    for (const std::string name : {"edgelist_0_seed1000_0", "edgelist_0_seed1000_1"}) {
        EXPECT_EQ(got.count(name), 0u) << name << " written again";
        const RunResult unpacked = run_script(compacted, "gzip -dc " + name + ".gz");
        EXPECT_TRUE(unpacked.status == 0 && unpacked.out == expected[name]) << name << ".gz";
        // Each list is dropped under the name it has on its own side, .gz here and plain there, so
        // that the remaining files can be compared directly. The third network's list stays plain
        // in both.
        got.erase(name + ".gz");
        expected.erase(name);
    }
    EXPECT_EQ(differing(expected, got), "");
    const nlohmann::json record = nlohmann::json::parse(read_file(compacted.file("run_seed1000.json")));
    EXPECT_EQ(record["networks"][0]["files"]["edgelist"], "edgelist_0_seed1000_0") << "the record names the plain file";

    const RunResult again = run_command(compacted, "steps=4 niter=100000 networks=3 resume");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("nothing left to do"), std::string::npos) << again.err;
}

TEST(Resume, RefusesAnotherRun)
{
    struct Case {
        const char* name;
        const char* resume_args;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the folder passed in.
        void (*spoil)(const TempDir&);
        const char* said;
    };
    // All resume arguments raise niter from 200 to 100000, which is allowed, so each refusal must
    // come from the one thing its case changes.
    const Case cases[] = {
        {"other steps", "steps=3 niter=100000 networks=2 resume", [](const TempDir&) {},
         "steps: 4 in the record, 3 now"},
        {"other weik", "steps=4 niter=100000 networks=2 weik=2 resume", [](const TempDir&) {},
         "weik: 4 in the record, 2 now"},
        {"fewer networks", "steps=4 niter=100000 networks=1 resume", [](const TempDir&) {},
         "networks (may only grow): 2 in the record, 1 now"},
        {"edge list of another run", "steps=4 niter=100000 networks=2 resume",
         [](const TempDir& d) {
             std::string text = read_file(d.file("edgelist_0_seed1000_0"));
             // Flipping to '2' or else to '1' always changes the byte and keeps the length, so the
             // list still looks plausible and only a comparison of contents can tell. The text
             // needs at least two characters.
             text[text.size() - 2] = text[text.size() - 2] == '1' ? '2' : '1';
             harness::write_file(d.file("edgelist_0_seed1000_0"), text);
         },
         "edgelist_0_seed1000_0 is not the edge list these options give"},
        {"compressed edge list of another run", "steps=4 niter=100000 networks=2 resume",
         [](const TempDir& d) {
             std::string text = read_file(d.file("edgelist_0_seed1000_0"));
             text[text.size() - 2] = text[text.size() - 2] == '1' ? '2' : '1';
             harness::write_file(d.file("edgelist_0_seed1000_0"), text);
             // The altered list is packed properly, so unpacking succeeds and the refusal has to
             // come from the contents.
             ASSERT_EQ(run_script(d, "gzip -n edgelist_0_seed1000_0").status, 0);
         },
         "edgelist_0_seed1000_0.gz is not the edge list these options give"},
        {"compressed edge list cut short", "steps=4 niter=100000 networks=2 resume",
         [](const TempDir& d) {
             // Keeping the first 2000 bytes leaves a valid gzip header with a stream that breaks
             // off. This relies on the packed list being longer than that.
             ASSERT_EQ(run_script(d, "gzip -n edgelist_0_seed1000_0 && head -c 2000 edgelist_0_seed1000_0.gz > cut && "
                                     "mv cut edgelist_0_seed1000_0.gz").status, 0);
         },
         "edgelist_0_seed1000_0.gz: not a whole gzip file (unexpected end of file); remove it"},
        {"compressed edge list that is no gzip", "steps=4 niter=100000 networks=2 resume",
         [](const TempDir& d) { fs::rename(d.file("edgelist_0_seed1000_0"), d.file("edgelist_0_seed1000_0.gz")); },
         "edgelist_0_seed1000_0.gz: not a gzip file"},
        {"link at the compressed edge list", "steps=4 niter=100000 networks=2 resume",
         [](const TempDir& d) {
             // The link leads to a whole gzip file with the right list, so the link itself is the
             // only reason left to refuse.
             ASSERT_EQ(run_script(d, "gzip -n edgelist_0_seed1000_0 && mv edgelist_0_seed1000_0.gz elsewhere.gz && "
                                     "ln -s elsewhere.gz edgelist_0_seed1000_0.gz").status, 0);
         },
         "edgelist_0_seed1000_0.gz is not a regular file"},
        {"no record", "steps=4 niter=100000 networks=2 resume",
         [](const TempDir& d) { fs::remove(d.file("run_seed1000.json")); },
         "run_seed1000.json cannot be read"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(run_command(dir, "steps=4 niter=200 networks=2").status, 0);
        c.spoil(dir);
        // Taken after the spoiling, so that the test's own edit does not count as a change made by
        // the refused run.
        const auto before = result_files(dir);
        const RunResult r = run_command(dir, c.resume_args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(result_files(dir), before) << c.name << ": files changed";
    }

    // A folder without any file of the seed starts afresh, with a word.
    TempDir empty;
    const RunResult fresh = run_command(empty, "steps=2 niter=100000 resume");
    EXPECT_EQ(fresh.status, 0);
    EXPECT_NE(fresh.err.find("starting afresh"), std::string::npos) << fresh.err;
}

TEST(ResumeOption, OnUnlessItsValueSaysOff)
{
    struct Case {
        std::vector<std::string> args;
        bool on;
    };
    // Only the values 0, false and no switch the option off; a bare word or another value such as
    // 2 switches it on. With resume=0 followed by resume=1 the first one counts.
    const Case cases[] = {{{"resume"}, true},          {{"--resume"}, true},       {{"resume=1"}, true},
                          {{"resume=true"}, true},     {{"resume=yes"}, true},     {{"steps=3", "resume=2"}, true},
                          {{"resume=0"}, false},       {{"resume=false"}, false},  {{"resume=no"}, false},
                          {{"steps=3"}, false},        {{}, false},                {{"resume=0", "resume=1"}, false}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"latbreak"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // Pointers are collected only once args is complete, because a later insertion could move
        // the strings and leave them dangling.
        for (std::string& a : args)
            argv.push_back(a.data());
        EXPECT_EQ(CommandLine(static_cast<int>(argv.size()), argv.data()).resume(), c.on)
            << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

}  // namespace
