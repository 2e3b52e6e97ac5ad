// The latbreak program end to end: console text, edge-list files, reproducibility across
// runs, ranks and instruction-set builds, hostile options and lost result files.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "latbreak/driver/run.h"
#include "latbreak/lattice/network.h"
#include "latbreak/random.h"
#include "tests/support/run_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/lattice_fixtures.h"

using namespace latbreak;

namespace {

std::vector<std::string> lines(const std::string& text) { return lines_of(text); }

// The console text of a default run up to the elapsed time.
const std::vector<std::string> default_console = {
    "seed = 1000",
    "",
    " 3D adhesion v2025.1.omp",
    "N=1536  (16x16x6)",
    "Weibull k=4",
    "Precrack length=0",
    "Shuffled hierarchical system",
    "Edges = 2880 (not including edges in the buses)",
    "",
    " 3D adhesion v2025.1.omp",
    "N=1536  (16x16x6)",
    "Weibull k=4",
    "Precrack length=0",
    "Reference system",
    "Edges = 2880 (not including edges in the buses)",
    "",
    " 3D composite+adhesion v2025.1.omp",
    "N=2560  (16x16x10)",
    "Weibull k=4",
    "Precrack length=0",
};

// Splits stdout into its lines before the closing "\nelapsed time T" and checks that text.
std::vector<std::string> console_before_elapsed(const std::string& out)
{
    static const std::regex tail("\nelapsed time [0-9]+(\\.[0-9]+)?(e\\+[0-9]+)?$");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, tail)) << "no closing elapsed-time text in:\n" << out;
    return lines(out.substr(0, static_cast<std::size_t>(m.position(0))));
}

std::string g17(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

}  // namespace

TEST(LatbreakRun, DefaultConsoleTextAndFiles)
{
    TempDir dir;
    const RunResult r = run_command(dir, "");
    ASSERT_EQ(r.status, 0) << r.err;
    // The default niter breaks one fuse: said once, on standard error only.
    EXPECT_EQ(r.err, "latbreak: network 0 (1 of 1): niter=1 reached before conduction was lost (1 fuses broken); its curve "
                     "is unfinished\n");
    const std::vector<std::string> console = console_before_elapsed(r.out);
    ASSERT_GE(console.size(), default_console.size());
    EXPECT_EQ(std::vector<std::string>(console.begin(), console.begin() + default_console.size()), default_console);
    EXPECT_EQ(lines(read_file(dir.file("edgelist_0_seed1000_0"))).size(), 5504u);
    EXPECT_TRUE(std::regex_match(read_file(dir.file("elapsed_time.txt")), std::regex("delta t: [0-9]+\n")));
    for (const auto& [name, text] : files_in(dir))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary left behind: " << name;
}

// The file's pairs are the composite's sorted edge list and its thresholds are the draws
// that follow the three constructors, formatted as %.17g: rebuilt here from the seed.
class EdgeListFile : public ::testing::TestWithParam<std::string> {};

TEST_P(EdgeListFile, HoldsTheCompositeAndTheDrawsAfterIt)
{
    TempDir dir;
    const RunResult r = run_command(dir, GetParam());
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> words;
    std::istringstream split(GetParam());
    for (std::string w; split >> w;)
        words.push_back(w);
    std::vector<char*> argv = {const_cast<char*>("latbreak")};
    for (std::string& w : words)
        argv.push_back(w.data());
    const Options o = read_options(static_cast<int>(argv.size()), argv.data());

    std::ostringstream quiet;
    Random rng(combined_seed(o.seed, 0));
    for (int n = 0; n < static_cast<int>(o.networks); ++n) {
        const Network net = build_network(o, rng, quiet);
        std::ostringstream expected;
        for (std::size_t e = 0; e < net.links(); ++e)
            expected << net.edgelist[2 * e] << " " << net.edgelist[2 * e + 1] << " " << g17(net.thresholds[e]) << "\n";
        const std::string name = "edgelist_0_seed" + std::to_string(combined_seed(o.seed, 0)) + "_" + std::to_string(n);
        EXPECT_EQ(read_file(dir.file(name)), expected.str()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, EdgeListFile,
                         ::testing::Values("", "seed=0 steps=2", "seed=7 steps=3 type=r networks=2",
                                           "steps=3 type=n weik=1.5", "steps=2 type=h precr=2 networks=3",
                                           "seed=42 steps=3 type=s precr=9 weik=10", "steps=2 weik=0.3"));

TEST(LatbreakRun, NetworksContinueTheGeneratorAndRerunsReproduce)
{
    TempDir first, second;
    ASSERT_EQ(run_command(first, "steps=3 networks=2").status, 0);
    ASSERT_EQ(run_command(second, "steps=3 networks=2").status, 0);
    const auto a = result_files(first), b = result_files(second);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.at("edgelist_0_seed1000_0"), a.at("edgelist_0_seed1000_1"));
}

TEST(LatbreakRun, Avx2BuildWritesTheSameFiles)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "this processor has no AVX2; only the baseline build can run";
    if (!fs::exists(latbreak_avx2_binary))
        GTEST_SKIP() << "this build has no AVX2 variant";
    for (const std::string args : {"", "steps=3 type=n networks=2 niter=30", "steps=2 type=h precr=3 niter=50",
                                   "seed=9 steps=4 type=r weik=1.2 niter=40"}) {
        TempDir base, avx2;
        const RunResult rb = run_command(base, args);
        const RunResult ra = run_command(avx2, args, latbreak_avx2_binary);
        ASSERT_EQ(rb.status, 0) << rb.err;
        ASSERT_EQ(ra.status, 0) << ra.err;
        const auto fb = result_files(base), fa = result_files(avx2);
        EXPECT_EQ(fb, fa) << args;
        EXPECT_EQ(console_before_elapsed(rb.out), console_before_elapsed(ra.out)) << args;
    }
}

TEST(LatbreakRun, TwoRanksWriteTheirOwnFiles)
{
    TempDir dir, again;
    const RunResult r = run_ranks(dir, 2, "steps=2 networks=2 niter=5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("seed = 1000\n"), std::string::npos);
    EXPECT_NE(r.out.find("seed = 1001\n"), std::string::npos);
    const auto files = files_in(dir);
    for (const char* name : {"edgelist_0_seed1000_0", "edgelist_0_seed1000_1", "edgelist_0_seed1001_0",
                             "edgelist_0_seed1001_1"})
        EXPECT_EQ(files.count(name), 1u) << name;
    EXPECT_NE(files.at("edgelist_0_seed1000_0"), files.at("edgelist_0_seed1001_0"));
    EXPECT_TRUE(std::regex_match(files.at("elapsed_time.txt"), std::regex("delta t: [0-9]+\n")));

    ASSERT_EQ(run_ranks(again, 2, "steps=2 networks=2 niter=5").status, 0);
    EXPECT_EQ(result_files(dir), result_files(again));
}

TEST(LatbreakRun, CombinedSeedWrapsAndNamesTheFiles)
{
    struct Case {
        const char* args;
        const char* seed;
    };
    const Case cases[] = {{"seed=7", "7000"},
                          {"seed=18446744073709551615", "18446744073709550616"},
                          {"seed=18446744073709552", "384"},
                          {"seed=abc", "0"}};
    for (const Case& c : cases) {
        TempDir dir;
        const RunResult r = run_command(dir, std::string("steps=2 ") + c.args);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(lines(r.out).at(0), std::string("seed = ") + c.seed) << c.args;
        EXPECT_EQ(files_in(dir).count(std::string("edgelist_0_seed") + c.seed + "_0"), 1u) << c.args;
    }
}

TEST(LatbreakRun, NoNetworkForZeroOrSignedNegativeCounts)
{
    for (const char* args : {"networks=0", "networks=2147483648", "networks=4294967295", "networks=99999999999"}) {
        TempDir dir;
        const RunResult r = run_command(dir, args);
        ASSERT_EQ(r.status, 0) << args;
        EXPECT_TRUE(std::regex_match(r.out, std::regex("seed = 1000\n\nelapsed time [0-9]+"))) << args << "\n" << r.out;
        EXPECT_EQ(r.err, "latbreak: " + std::string(args) + " runs no network\n");
        const auto files = files_in(dir);
        EXPECT_EQ(files.count("elapsed_time.txt"), 1u) << args;
        EXPECT_TRUE(result_files(dir).empty()) << args;
    }
}

// Options never fail: every hostile value becomes a value and the run completes. A
// Weibull shape that is not a positive number (0, text, negative) ends each network
// before its first solve, with a message naming the value and status 1, instead of
// recording points of a distribution nobody asked for: the edge list as drawn, the zero
// record only, an empty broken list, a failed record.
TEST(LatbreakRun, HostileOptionsStillRun)
{
    struct Case {
        const char* args;
        const char* composite_size;  // the line after the composite banner
        const char* weibull;
        int status;
        const char* err;  // expected on standard error; "" for none
    };

    const Case cases[] = {
        {"steps=-1", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=4294967296", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=4294967294", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=abc", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=3x", "N=512  (8x8x8)", "Weibull k=4", 0, ""},
        {"--steps=2 steps=3", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=2 precr=4294967295", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=2 precr=1073741824", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=2 type=", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=2 type=\\#", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=2 weik=0", "N=96  (4x4x6)", "Weibull k=0", 1, "weik=0 is not a positive number"},
        {"steps=2 weik=abc", "N=96  (4x4x6)", "Weibull k=0", 1, "weik=abc is not a positive number"},
        {"steps=2 weik=nan", "N=96  (4x4x6)", "Weibull k=0", 1, "weik=nan is not a positive number"},
        {"steps=2 weik=-2", "N=96  (4x4x6)", "Weibull k=-2", 1, "weik=-2 is not a positive number"},
        {"steps=2 weik=-1 niter=100000", "N=96  (4x4x6)", "Weibull k=-1", 1, "weik=-1 is not a positive number"},
        {"steps=2 weik=-4e-300", "N=96  (4x4x6)", "Weibull k=-4e-300", 1, "weik=-4e-300 is not a positive number"},
        {"steps=2 weik=1e999", "N=96  (4x4x6)", "Weibull k=1.79769e+308", 0, ""},
        {"steps=2 storeiv=true niter=0", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=2 niter=4294967295", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=2 niter=99999999999 solver=", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
        {"steps=2 niter=50 solver=fullx", "N=96  (4x4x6)", "Weibull k=4", 0, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const RunResult r = run_command(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        if (*c.err) {
            EXPECT_EQ(r.err, "latbreak: network 0 (1 of 1), step 0: " + std::string(c.err) + "; run ended\n") << c.args;
            EXPECT_EQ(read_file(dir.file("iv_seed1000_0")), "0 0\n") << c.args;
            EXPECT_EQ(read_file(dir.file("brokenlist_sorted_seed1000_0")), "") << c.args;
            const std::string record = read_file(dir.file("run_seed1000.json"));
            EXPECT_NE(record.find("\"failed: " + std::string(c.err) + "\""), std::string::npos) << record;
            EXPECT_TRUE(std::regex_search(r.out, std::regex("\nelapsed time [0-9]+$"))) << c.args;
        } else {
            // Only the notices about the command line and an unfinished curve, no failure.
            static const std::regex notice("latbreak: (steps=\\S+ is outside 2..8|network 0 \\(1 of 1\\): niter=|argument |option ).*");
            for (const std::string& line : lines(r.err))
                EXPECT_TRUE(std::regex_match(line, notice)) << c.args << "\n" << line;
        }
        const std::vector<std::string> console = console_before_elapsed(r.out);
        auto banner = std::find(console.begin(), console.end(), " 3D composite+adhesion v2025.1.omp");
        ASSERT_NE(banner, console.end()) << c.args;
        ASSERT_LT(banner + 2, console.end());
        EXPECT_EQ(*(banner + 1), c.composite_size) << c.args;
        EXPECT_EQ(*(banner + 2), c.weibull) << c.args;
        const auto files = files_in(dir);
        EXPECT_EQ(files.count("edgelist_0_seed1000_0"), 1u) << c.args;
        // Whatever happened, no record is a not-a-number.
        if (files.count("iv_seed1000_0")) {
            EXPECT_EQ(files.at("iv_seed1000_0").find("nan"), std::string::npos) << c.args;
        }
    }
}

// Broken to loss by either method: standard error stays empty and the
// console holds only the program's own lines (the solvers write to the stream they are given).
TEST(LatbreakRun, SolversSayNothingButTheLoss)
{
    for (const std::string args : {"steps=2 niter=100000 solver=full", "steps=2 niter=100000",
                                   "steps=3 niter=100000 type=h precr=2"}) {
        TempDir dir;
        const RunResult r = run_command(dir, args);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
        EXPECT_EQ(r.err, "") << args;
        const std::vector<std::string> console = console_before_elapsed(r.out);
        // After the composite's banner block, which ends with its precrack line, only the loss.
        ASSERT_GE(console.size(), 2u) << args;
        EXPECT_EQ(console[console.size() - 2].rfind("Precrack length=", 0), 0u) << args << "\n" << r.out;
        EXPECT_TRUE(std::regex_match(console.back(), std::regex("Conductivity was lost at iter [0-9]+")))
            << args << "\n" << r.out;
    }
}

// A result file that cannot be written is reported on standard error and makes the exit
// status 1; standard output and the other files are as in a good run. A symbolic link
// planted at a result file's name (in a folder others can write) is refused, never
// followed: the file it points to stays as it was.
TEST(LatbreakRun, LostResultFilesAreReported)
{
    TempDir good;
    const RunResult ok = run_command(good, "steps=2 networks=2");
    ASSERT_EQ(ok.status, 0);

    enum Obstacle { folder, full_disk, planted_link };
    struct Case {
        const char* blocked;
        Obstacle obstacle;
        const char* reason;
    };
    const Case cases[] = {{"edgelist_0_seed1000_0", folder, "Is a directory"},
                          {"edgelist_0_seed1000_1", full_disk, "No space left on device"},
                          {"elapsed_time.txt", folder, "Is a directory"},
                          {"edgelist_0_seed1000_0", planted_link, "Too many levels of symbolic links"},
                          {"iv_seed1000_1", planted_link, "Too many levels of symbolic links"},
                          {"brokenlist_sorted_seed1000_0", planted_link, "Too many levels of symbolic links"}};
    for (const Case& c : cases) {
        TempDir dir, elsewhere;
        const std::string victim = elsewhere.file("thesis.tex");
        ASSERT_TRUE(harness::write_file(victim, "precious\n"));
        if (c.obstacle == full_disk) {
            // The full device itself at the file's name (a link to it would be refused).
            if (mknod(dir.file(c.blocked).c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
                continue;  // not allowed to make device files here
        } else if (c.obstacle == planted_link) {
            fs::create_symlink(victim, dir.file(c.blocked));
        } else {
            fs::create_directory(dir.file(c.blocked));
        }
        const RunResult r = run_command(dir, "steps=2 networks=2");
        EXPECT_EQ(r.status, 1) << c.blocked;
        EXPECT_NE(r.err.find(std::string(c.blocked) + " was not written: " + c.reason), std::string::npos) << r.err;
        EXPECT_EQ(console_before_elapsed(r.out), console_before_elapsed(ok.out));
        EXPECT_EQ(read_file(victim), "precious\n") << c.blocked;
        for (const auto& [name, text] : result_files(good)) {
            if (name != c.blocked) {
                EXPECT_EQ(read_file(dir.file(name)), text) << name;
            }
        }
    }
}

// A folder the user may not write to: the rank stops after its seed line, naming the
// folder and the reason, instead of computing results it cannot keep.
// Root writes anywhere, so as root the program runs as the unprivileged user nobody.
TEST(LatbreakRun, UnwritableFolderIsReported)
{
    RunOptions as_user;
    // nobody needs a home for the MPI runtime's session files.
    as_user.environment = {{"TMPDIR", "/tmp"}, {"HOME", "/tmp"}};
    std::string program = latbreak_binary;
    // The build may lie under a folder that only its owner can enter: nobody runs a copy.
    std::unique_ptr<harness::SharedCopy> copy;
    if (geteuid() == 0) {
        if (!harness::can_run_as_nobody())
            GTEST_SKIP() << "running as root without the user nobody";
        copy = std::make_unique<harness::SharedCopy>(latbreak_binary);
        ASSERT_FALSE(copy->path.empty()) << "no copy of latbreak that nobody can run";
        program = copy->path;
        as_user.as_nobody = true;
    }
    TempDir good, dir;
    const RunResult ok = run_command(good, "steps=2 niter=3");
    ASSERT_EQ(ok.status, 0);
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const RunResult r = run_command(dir, "steps=2 niter=3", program, as_user);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "latbreak: folder " + dir.path + ": no file can be created there (Permission denied); this rank "
                     "stops here\n");
    EXPECT_TRUE(std::regex_match(r.out, std::regex("seed = 1000\n\nelapsed time [0-9]+"))) << r.out;
    EXPECT_TRUE(files_in(dir).empty());
}

// The launcher aborts the job when a rank ends with a non-zero status, but only after
// every rank has finished its networks (finalisation waits for all), so nothing is lost.
TEST(LatbreakRun, FailingRankDoesNotCutOthersShort)
{
    const std::string args = "steps=3 networks=3 niter=20";
    TempDir good, dir;
    ASSERT_EQ(run_ranks(good, 2, args).status, 0);
    fs::create_directory(dir.file("edgelist_0_seed1000_0"));
    const RunResult r = run_ranks(dir, 2, args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("edgelist_0_seed1000_0"), std::string::npos) << r.err;
    for (const auto& [name, text] : result_files(good)) {
        if (name != "edgelist_0_seed1000_0") {
            EXPECT_EQ(read_file(dir.file(name)), text) << name;
        }
    }
}

// Records reach their files as they are made: a run killed mid-network leaves whole lines,
// the same records as an uninterrupted run so far, and no closing zero record.
TEST(LatbreakRun, KilledRunKeepsWholeRecords)
{
    const std::string args = sanitized_build ? " steps=4 niter=100000" : " steps=5 niter=100000";
    TempDir whole, killed;
    ASSERT_EQ(run_command(whole, args).status, 0);
    const std::string full_iv = read_file(whole.file("iv_seed1000_0"));
    const std::string full_broken = read_file(whole.file("brokenlist_sorted_seed1000_0"));

    // Killed once twenty fuses have broken, far from the network's end.
    const std::string script = "(" + shell_quoted(latbreak_binary) + args + " >/dev/null 2>&1 & pid=$!; "
                               "while [ \"$(wc -l < brokenlist_sorted_seed1000_0 2>/dev/null || echo 0)\" -lt 20 ] && "
                               "kill -0 $pid 2>/dev/null; do sleep 0.002; done; kill -9 $pid; wait $pid; true)";
    ASSERT_EQ(run_script(killed, script).status, 0);
    const std::string iv = read_file(killed.file("iv_seed1000_0"));
    const std::string broken = read_file(killed.file("brokenlist_sorted_seed1000_0"));
    ASSERT_FALSE(iv.empty());
    ASSERT_FALSE(broken.empty());
    EXPECT_EQ(iv.back(), '\n');
    EXPECT_EQ(broken.back(), '\n');
    EXPECT_LT(iv.size(), full_iv.size()) << "the run finished before it was killed";
    EXPECT_EQ(full_iv.compare(0, iv.size(), iv), 0) << "records differ from the uninterrupted run";
    EXPECT_EQ(full_broken.compare(0, broken.size(), broken), 0);
    const std::size_t iv_lines = lines(iv).size(), broken_lines = lines(broken).size();
    EXPECT_GE(iv_lines, broken_lines + 1);
    EXPECT_LE(iv_lines, broken_lines + 2);
    EXPECT_NE(lines(iv).back(), "0 0");
}

// One rank runs out of memory: it names the network on standard error and stops, while
// the other rank finishes and keeps its files.
TEST(LatbreakRun, OutOfMemoryStopsOnlyThatRank)
{
    if (sanitized_build)
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any ulimit -v leaves";
    const std::string args = "steps=6 niter=2 networks=2";
    TempDir good, dir;
    ASSERT_EQ(run_ranks(good, 2, args).status, 0);
    const std::string rank0_limited = "if [ \"$OMPI_COMM_WORLD_RANK\" = 0 ]; then ulimit -v 250000; fi; exec " +
                                      shell_quoted(latbreak_binary) + " " + args;
    const RunResult r = harness::run_program(dir.path, {mpirun, "-np", "2", "sh", "-c", rank0_limited});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("latbreak: rank 0: network 0 (1 of 2): out of memory; this rank stops here"), std::string::npos)
        << r.err;
    for (const char* name : {"edgelist_0_seed1001_0", "iv_seed1001_0", "brokenlist_sorted_seed1001_0",
                             "edgelist_0_seed1001_1", "iv_seed1001_1", "brokenlist_sorted_seed1001_1"})
        EXPECT_EQ(read_file(dir.file(name)), read_file(good.file(name))) << name;
    EXPECT_FALSE(fs::exists(dir.file("edgelist_0_seed1000_1"))) << "the rank went on after running out of memory";
}
