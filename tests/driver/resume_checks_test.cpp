// What a resume trusts: only the files the seed and index name, only the lines the record's
// checksums vouch for, ended networks only as they ended; a refused resume changes nothing,
// the record included. A missing or cut-short edge list is written again; a lock or record
// name that is no regular file stops the run at once.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "tests/support/run_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/lattice_fixtures.h"

using namespace common;
using namespace latbreak;

namespace {

// No seed is named here; the files these options give carry seed 1000 and the network numbers 0
// and 1, the names used throughout below.
const std::string finished_args = "steps=4 niter=100000 networks=2";
// The resume repeats the options of the first run, since edge lists are checked against what the
// options give. It must stay below finished_args, which has to be built first.
const std::string resume_args = finished_args + " resume";

using json = nlohmann::json;

json read_record(const std::string& folder)
{
    return json::parse(read_file(folder + "/run_seed1000.json"));
}

// Indented by one space with the keys in sorted order, so each number stands on a line of its own.
// The case with an overlong number searches for this very layout.
void write_record(const std::string& folder, const json& r)
{
    harness::write_file(folder + "/run_seed1000.json", r.dump(1) + "\n");
}

// The text must hold at least `k` line ends: past the last one, npos + 1 wraps to 0 and the count
// would start again from the top.
std::string first_lines(const std::string& text, std::size_t k)
{
    std::size_t at = 0;
    for (std::size_t j = 0; j < k; ++j)
        at = text.find('\n', at) + 1;
    return text.substr(0, at);
}

// Hashes the bytes as they stand in the file, line ends included, and gives the text form the
// record stores.
std::string hex_checksum(const std::string& text) { return fnv1a64_text(fnv1a64(text.data(), text.size())); }

// The folder as a kill in network 1 after k breaks leaves it, the record having last been
// written then: files cut to k broken lines and k + 1 IV lines, the entry "running".
void cut_off(const std::string& folder, std::size_t k)
{
    json r = read_record(folder);
    const std::string broken = first_lines(read_file(folder + "/brokenlist_sorted_seed1000_1"), k);
    // One IV line more than broken edges, because the IV file opens with a 0 0 line before the
    // first break. With k = 120 the record vouches for 120 broken lines and 121 IV lines, the
    // counts in the messages below.
    const std::string iv = first_lines(read_file(folder + "/iv_seed1000_1"), k + 1);
    harness::write_file(folder + "/brokenlist_sorted_seed1000_1", broken);
    harness::write_file(folder + "/iv_seed1000_1", iv);
    json& n = r["networks"][1];
    n["status"] = "running";
    n["broken"] = k;
    n["iv_lines"] = k + 1;
    // Taken from the cut texts, so record and files agree here and whatever a case spoils
    // afterwards is the only disagreement.
    n["broken_fnv1a64"] = hex_checksum(broken);
    n["iv_fnv1a64"] = hex_checksum(iv);
    r["ended"] = nullptr;
    // The killed run held this folder's lock file (the kernel released it).
    struct stat st {};
    // The folder is a copy of the model run, so its lock file has an inode of its own; the one
    // copied along in the record belongs to the model's lock.
    stat((folder + "/.run_seed1000.lock").c_str(), &st);
    r["lock"] = {{"device", st.st_dev}, {"inode", st.st_ino}};
    write_record(folder, r);
}

// As an earlier build wrote records: no checksums.
void without_checksums(const std::string& folder)
{
    json r = read_record(folder);
    // By reference: a copy of each entry would lose the fields and leave the record as it was.
    for (json& n : r["networks"]) {
        n.erase("iv_fnv1a64");
        n.erase("broken_fnv1a64");
    }
    write_record(folder, r);
}

// Line `k` (from 1) of a file replaced.
void replace_line(const std::string& path, std::size_t k, const std::string& line)
{
    std::vector<std::string> lines = lines_of(read_file(path));
    // at() throws when the file has no line `k`, so a case cannot go on with nothing replaced.
    lines.at(k - 1) = line;
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    harness::write_file(path, text);
}

// Every file of the folder but the lock (whose holder line each run rewrites).
std::map<std::string, std::string> everything(const std::string& folder)
{
    std::map<std::string, std::string> files = harness::files_in(folder);
    files.erase(".run_seed1000.lock");
    return files;
}

// Used in place of run_command where the run needs a time limit. A run that reaches it comes back
// with timed_out set, which the tests on odd file names look at first.
RunResult latbreak_in(const std::string& folder, const std::string& args)
{
    std::vector<std::string> argv = {latbreak_binary};
    for (std::string& w : words_of(args))
        argv.push_back(w);
    harness::RunOptions options;
    options.timeout_seconds = 60;  // a FIFO that blocked a read would hang here
    return harness::run_program(folder, argv, options);
}

TEST(ResumeChecks, RefusedResumesChangeNothing)
{
    struct Case {
        const char* name;
        bool cut;  // from a folder cut off in network 1 (else: both networks finished)
        // Called after the cut, so the damage lies on top of a consistent folder. `outside` is the
        // parent folder, which holds a file the run must leave alone.
        std::function<void(const std::string& folder, const std::string& outside)> spoil;
        // A part of standard error, not all of it; some stop short where the rest would vary, such
        // as a temporary folder's path.
        const char* said;
    };
    const Case cases[] = {
        {"record names a file outside the folder", true,
         [](const std::string& f, const std::string&) {
             // From the run's folder this leads to the real notes.txt beside it, so following the
             // record would find a file to change. The test reads that file again afterwards.
             json r = read_record(f);
             r["networks"][1]["files"]["iv"] = "../notes.txt";
             write_record(f, r);
         },
         "networks[1].files.iv names \"../notes.txt\", not this network's file \"iv_seed1000_1\""},
        {"record names an absolute path", false,
         [](const std::string& f, const std::string& outside) {
             // The same outside file by its full path, this time through the other kind of file
             // and in a finished network.
             json r = read_record(f);
             r["networks"][0]["files"]["broken"] = outside + "/notes.txt";
             write_record(f, r);
         },
         "networks[0].files.broken names"},
        {"record of another seed", false,
         [](const std::string& f, const std::string&) {
             // The file's name still says seed 1000, so only the content gives the mismatch away.
             json r = read_record(f);
             r["combined_seed"] = 2000;
             write_record(f, r);
         },
         "it is the record of seed 2000"},
        {"line appended to a finished broken list", false,
         [](const std::string& f, const std::string&) {
             // A plausible edge number on a whole line: the list stays well formed but is one line
             // longer than the record says.
             harness::write_file(f + "/brokenlist_sorted_seed1000_1",
                                 read_file(f + "/brokenlist_sorted_seed1000_1") + "7\n");
         },
         "network 1 (2 of 2): brokenlist_sorted_seed1000_1 changed since the run finished"},
        {"two finished networks' files swapped", false,
         [](const std::string& f, const std::string&) {
             // Each file is intact and has a checksum in the record, but under the other network.
             // Comparing each with its own entry is what finds it; the broken list of network 0 is
             // the one named.
             for (const char* stem : {"/iv_seed1000_", "/brokenlist_sorted_seed1000_"}) {
                 const std::string a = read_file(f + stem + "0"), b = read_file(f + stem + "1");
                 harness::write_file(f + stem + "0", b);
                 harness::write_file(f + stem + "1", a);
             }
         },
         "network 0 (1 of 2): brokenlist_sorted_seed1000_0 changed since the run finished"},
        {"middle line of a finished IV file edited, count kept", false,
         [](const std::string& f, const std::string&) { replace_line(f + "/iv_seed1000_0", 50, "0.5 0.25"); },
         "network 0 (1 of 2): iv_seed1000_0 changed since the run finished"},
        {"finished network, old record, line appended", false,
         [](const std::string& f, const std::string&) {
             // With no checksum left the line count has to tell: "1 1" is a valid IV line, one
             // more than the record counts.
             without_checksums(f);
             harness::write_file(f + "/iv_seed1000_0", read_file(f + "/iv_seed1000_0") + "1 1\n");
         },
         "network 0 (1 of 2): iv_seed1000_0 changed since the run finished"},
        {"cut-off IV line 100 changed", true,
         [](const std::string& f, const std::string&) { replace_line(f + "/iv_seed1000_1", 100, "99 99"); },
         "network 1 (2 of 2): iv_seed1000_1 differs from the run record in its first 121 lines"},
        {"cut-off broken line 100 changed to another edge", true,
         [](const std::string& f, const std::string&) {
             const std::vector<std::string> lines = lines_of(read_file(f + "/brokenlist_sorted_seed1000_1"));
             replace_line(f + "/brokenlist_sorted_seed1000_1", 100, lines[0] == "1" ? "2" : "1");
         },
         "network 1 (2 of 2): brokenlist_sorted_seed1000_1 differs from the run record in its first 120 lines"},
        {"cut-off IV prefix of words", true,
         [](const std::string& f, const std::string&) { replace_line(f + "/iv_seed1000_1", 2, "hello world"); },
         "network 1 (2 of 2): iv_seed1000_1 differs from the run record"},
        {"cut-off files shorter than the record", true,
         [](const std::string& f, const std::string&) {
             // 60 lines where the record vouches for 120. Lines beyond the record's count can be
             // dropped and computed again, but lines missing from it cannot be accounted for.
             harness::write_file(f + "/brokenlist_sorted_seed1000_1",
                                 first_lines(read_file(f + "/brokenlist_sorted_seed1000_1"), 60));
         },
         "network 1 (2 of 2): brokenlist_sorted_seed1000_1 differs from the run record in its first 120 lines"},
        {"old record, cut-off IV line of words", true,
         [](const std::string& f, const std::string&) {
             // Without a checksum the lines themselves are examined, so the message can name the
             // line and quote it, unlike the cases above with checksums.
             without_checksums(f);
             replace_line(f + "/iv_seed1000_1", 100, "hello world");
         },
         "network 1 (2 of 2): iv_seed1000_1 line 100 (\"hello world\") is not two finite numbers"},
        {"old record, cut-off IV line not finite", true,
         [](const std::string& f, const std::string&) {
             // "nan" reads as a number, so this passes a plain parse and fails only on being
             // finite.
             without_checksums(f);
             replace_line(f + "/iv_seed1000_1", 100, "nan 1");
         },
         "network 1 (2 of 2): iv_seed1000_1 line 100 (\"nan 1\") is not two finite numbers"},
        {"old record, cut-off broken edge repeated", true,
         [](const std::string& f, const std::string&) {
             without_checksums(f);
             const std::vector<std::string> lines = lines_of(read_file(f + "/brokenlist_sorted_seed1000_1"));
             replace_line(f + "/brokenlist_sorted_seed1000_1", 100, lines[0]);
         },
         "brokenlist_sorted_seed1000_1 line 100"},
        {"old record, cut-off broken edge out of range", true,
         [](const std::string& f, const std::string&) {
             without_checksums(f);
             replace_line(f + "/brokenlist_sorted_seed1000_1", 100, "99999999");
         },
         "brokenlist_sorted_seed1000_1 line 100 (\"99999999\") is no edge broken once in this network"},
        {"edge list differing in a whole line", true,
         [](const std::string& f, const std::string&) {
             // The last character before the final line end becomes another digit, so length and
             // line count stay the same. The list is then wrong and not merely cut short, which a
             // resume would mend.
             std::string text = read_file(f + "/edgelist_0_seed1000_1");
             text[text.size() - 2] = text[text.size() - 2] == '1' ? '2' : '1';
             harness::write_file(f + "/edgelist_0_seed1000_1", text);
         },
         "edgelist_0_seed1000_1 is not the edge list these options give"},
        {"record with a number longer than any line latbreak writes", true,
         [](const std::string& f, const std::string&) {
             // 1000 followed by 2097152 zeros, twice the 1048576 bytes allowed in a line. The 13
             // in the message counts lines as write_record lays them out, so a new key sorting
             // before combined_seed would shift it.
             std::string record = read_file(f + "/run_seed1000.json");
             const std::string seed = "\"combined_seed\": 1000";
             record.replace(record.find(seed), seed.size(), "\"combined_seed\": 1000" + std::string(2u << 20, '0'));
             harness::write_file(f + "/run_seed1000.json", record);
         },
         "resume refused: run_seed1000.json cannot be read (line 13 is longer than 1048576 bytes, more than any "
         "such file holds; not read) but the folder holds result files of seed 1000"},
        {"cut-off IV file with a line longer than any latbreak writes", true,
         [](const std::string& f, const std::string&) {
             // The 121 lines the record vouches for stay intact. A short unfinished line after
             // them would be dropped and computed again; one of 1048576 digits refuses the resume.
             harness::write_file(f + "/iv_seed1000_1", read_file(f + "/iv_seed1000_1") + std::string(1u << 20, '1'));
         },
         "iv_seed1000_1: line "},
        {"FIFO at the record's name", true,
         [](const std::string& f, const std::string&) {
             // The name must be freed first, as mkfifo fails on one that exists. Opening a FIFO to
             // read waits for a writer that never comes, so the run has to look at the type before
             // it opens the file.
             fs::remove(f + "/run_seed1000.json");
             mkfifo((f + "/run_seed1000.json").c_str(), 0644);
         },
         "run_seed1000.json is not a regular file; this rank writes nothing"},
        {"folder at the record's name", false,
         [](const std::string& f, const std::string&) {
             fs::remove(f + "/run_seed1000.json");
             fs::create_directory(f + "/run_seed1000.json");
         },
         "run_seed1000.json is not a regular file; this rank writes nothing"},
        {"dangling symbolic link at the lock's name", true,
         [](const std::string& f, const std::string&) {
             // Creating the lock through the link would make a file called "nowhere" in the
             // folder, which the comparison of the folder before and after would show.
             fs::remove(f + "/.run_seed1000.lock");
             fs::create_symlink("nowhere", f + "/.run_seed1000.lock");
         },
         "the lock file .run_seed1000.lock is a symbolic link, not a regular file"},
        {"folder at the lock's name", true,
         [](const std::string& f, const std::string&) {
             fs::remove(f + "/.run_seed1000.lock");
             fs::create_directory(f + "/.run_seed1000.lock");
         },
         "the lock file .run_seed1000.lock is a folder, not a regular file"},
        {"FIFO at the lock's name", true,
         [](const std::string& f, const std::string&) {
             fs::remove(f + "/.run_seed1000.lock");
             mkfifo((f + "/.run_seed1000.lock").c_str(), 0644);
         },
         "the lock file .run_seed1000.lock is a FIFO, not a regular file"},
    };
    // The finished run is made once and copied for each case, so a spoilt folder never reaches the
    // next case.
    TempDir model;
    ASSERT_EQ(run_command(model, finished_args).status, 0);
    for (const Case& c : cases) {
        TempDir outside;
        // The run's folder lies inside `outside`, which makes notes.txt its neighbour.
        const std::string folder = outside / "run";
        fs::copy(model.path, folder, fs::copy_options::recursive);
        harness::write_file(outside / "notes.txt", "mine\n");
        if (c.cut)
            cut_off(folder, 120);
        c.spoil(folder, outside.path);
        // Taken after the damage: a refused resume must leave even the spoilt files as it found
        // them.
        const auto before = everything(folder);
        const RunResult r = latbreak_in(folder, resume_args);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << "\n" << r.err;
        const auto after = everything(folder);
        // Compared as a bool so that a failure reports what differs() finds and not two whole
        // folders of text.
        EXPECT_TRUE(after == before) << c.name << ": changed:" << differing(before, after);
        EXPECT_EQ(read_file(outside / "notes.txt"), "mine\n") << c.name;
    }
}

// A fresh run (no resume) meets the same names: one line, status 1, nothing written; and
// scripts/status never opens such a record.
TEST(ResumeChecks, FreshRunStopsAtANonRegularRecordOrLock)
{
    struct Case {
        const char* name;
        const char* path;
        bool fifo;
        const char* said;
    };
    const Case cases[] = {
        {"FIFO record", "run_seed1000.json", true, "run_seed1000.json is not a regular file"},
        {"folder record", "run_seed1000.json", false, "run_seed1000.json is not a regular file"},
        {"FIFO lock", ".run_seed1000.lock", true, ".run_seed1000.lock is a FIFO"},
        {"folder lock", ".run_seed1000.lock", false, ".run_seed1000.lock is a folder"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.fifo)
            mkfifo(dir.file(c.path).c_str(), 0644);
        else
            fs::create_directory(dir.file(c.path));
        // Without resume there is no earlier run to judge, so the stop can come only from what
        // stands at the name.
        const RunResult r = latbreak_in(dir.path, "steps=2 niter=100000");
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_TRUE(result_files(dir).empty()) << c.name;
        // The lock cases have no record for the status script to look at.
        if (std::string(c.path) == "run_seed1000.json") {
            harness::RunOptions options;
            // The script gets its own limit, since reading the FIFO would hang it just as it would
            // the program.
            options.timeout_seconds = 60;
            const RunResult status = harness::run_program(dir.path, {PROJECT_SOURCE_DIR "/scripts/status", "."}, options);
            EXPECT_FALSE(status.timed_out) << c.name;
            EXPECT_EQ(status.status, 1) << c.name;
            // The whole output is compared, so this line is all the script may print. The leading
            // ./ comes from the folder argument.
            EXPECT_EQ(status.out, std::string("./run_seed1000.json: not a regular file (a ") + (c.fifo ? "FIFO" : "folder") +
                                      ")\n")
                << c.name;
        }
    }
}

// What a resume mends and goes on with, to the files of an uninterrupted run.
TEST(ResumeChecks, MendedResumesEndAsTheWholeRun)
{
    struct Case {
        const char* name;
        bool cut;
        std::function<void(const std::string& folder)> spoil;
        const char* said;  // "" for none
    };
    const Case cases[] = {
        {"finished network's edge list deleted", false,
         [](const std::string& f) { fs::remove(f + "/edgelist_0_seed1000_0"); },
         "network 0 (1 of 2): edgelist_0_seed1000_0 was missing; written again from the options"},
        {"cut-off network's edge list deleted", true,
         [](const std::string& f) { fs::remove(f + "/edgelist_0_seed1000_1"); },
         "network 1 (2 of 2): edgelist_0_seed1000_1 was missing; written again from the options"},
        {"edge list cut short mid-line", true,
         [](const std::string& f) {
             const std::string text = read_file(f + "/edgelist_0_seed1000_1");
             // What is left is a true beginning of the right list. That sets it apart from the
             // refused list with a changed digit: here nothing contradicts the options.
             harness::write_file(f + "/edgelist_0_seed1000_1", text.substr(0, text.size() / 2 + 3));
         },
         "network 1 (2 of 2): edgelist_0_seed1000_1 was cut short; written again from the options"},
        {"empty edge list", false,
         [](const std::string& f) { harness::write_file(f + "/edgelist_0_seed1000_1", ""); },
         "network 1 (2 of 2): edgelist_0_seed1000_1 was cut short"},
        {"lines beyond the record's counts", true,
         [](const std::string& f) {
             // Written after the record's last rewrite: computed again, not taken on trust.
             harness::write_file(f + "/brokenlist_sorted_seed1000_1",
                                 read_file(f + "/brokenlist_sorted_seed1000_1") + "3\n4\n");
             // The last "5" has no line end, like a line a kill cut in half. The extra lines lie
             // past the 120 and 121 the record vouches for, so both files must still end equal to
             // the model's.
             harness::write_file(f + "/iv_seed1000_1", read_file(f + "/iv_seed1000_1") + "1 2\n3 4\n5");
         },
         ""},
        {"old record without checksums", true, [](const std::string& f) { without_checksums(f); },
         "has no checksums (an earlier build wrote it); its files are judged by their line counts"},
        {"another build wrote the record", true,
         [](const std::string& f) {
             // The build's name stands in two places, the top-level version and the list of
             // builds, and both are changed so that the record agrees with itself.
             json r = read_record(f);
             r["version"] = "0.0-other";
             r["builds"][0]["version"] = "0.0-other";
             write_record(f, r);
         },
         "run_seed1000.json was written by build 0.0-other"},
    };
    TempDir model;
    ASSERT_EQ(run_command(model, finished_args).status, 0);
    for (const Case& c : cases) {
        TempDir dir;
        // The copy makes the folder anew, so it holds the model's files and nothing else.
        fs::remove(dir.path);
        fs::copy(model.path, dir.path, fs::copy_options::recursive);
        if (c.cut)
            cut_off(dir.path, 120);
        c.spoil(dir.path);
        const RunResult r = latbreak_in(dir.path, resume_args);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        // The empty text needs this guard: find gives 0 for it and rfind the length of the output,
        // so the check for a single mention would fail on any output at all.
        if (*c.said) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << "\n" << r.err;
            // Said once, not per network.
            EXPECT_EQ(r.err.find(c.said), r.err.rfind(c.said)) << c.name << "\n" << r.err;
        }
        expect_same_files(model, dir, c.name);
        // The records are compared by field because they differ by design: the resumed one lists a
        // second start.
        const json record = read_record(dir.path);
        const json whole = read_record(model.path);
        for (std::size_t n = 0; n < 2; ++n) {
            EXPECT_EQ(record["networks"][n]["status"], whole["networks"][n]["status"]) << c.name;
            EXPECT_EQ(record["networks"][n]["broken_fnv1a64"], whole["networks"][n]["broken_fnv1a64"]) << c.name;
            const std::string iv = read_file(dir.file("iv_seed1000_" + std::to_string(n)));
            // For the network cut off at 120 breaks this checksum must cover the 121 kept lines as
            // well as those added since, as if the file had been written in one go.
            EXPECT_EQ(record["networks"][n]["iv_fnv1a64"], hex_checksum(iv)) << c.name;
        }
        // Every start keeps its build.
        ASSERT_EQ(record["builds"].size(), 2u) << c.name;
        // The model run and the resume use the same program, so the new entry must equal the
        // model's first one.
        EXPECT_EQ(record["builds"][1], whole["builds"][0]) << c.name;
        // The case is picked by its name; rename it above and this check silently stops running.
        if (std::string(c.name) == "another build wrote the record") {
            EXPECT_EQ(record["builds"][0]["version"], "0.0-other");
        }
    }
}

// The record's checksums are those of the files, and its thread count the one used.
TEST(ResumeChecks, RecordHoldsTheFilesChecksumsAndThreadsUsed)
{
    TempDir dir;
    // steps 3 is far below the size where threads pay: one thread, whatever was asked
    // (two, which a two-core machine grants without a notice).
    ASSERT_EQ(run_command(dir, "steps=3 niter=100000 threads=2").status, 0);
    const json r = read_record(dir.path);
    // "threads" keeps the number asked for, while threads_used, kept per network, says what the
    // solve ran with.
    EXPECT_EQ(r["threads"], 2);
    EXPECT_EQ(r["networks"][0]["threads_used"], 1);
    // This run ended without a resume, so the record's checksums must match the whole files,
    // closing IV line included.
    EXPECT_EQ(r["networks"][0]["iv_fnv1a64"], hex_checksum(read_file(dir.file("iv_seed1000_0"))));
    EXPECT_EQ(r["networks"][0]["broken_fnv1a64"], hex_checksum(read_file(dir.file("brokenlist_sorted_seed1000_0"))));
}

}  // namespace
