// The real ivtally program in a scratch folder: option echo, catalogue in, "strength" out.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

namespace {

const char* const missing = nullptr;

class ProgramCase {
public:
    const char* name;
    std::vector<std::string> args;
    const char* catalogue;  // missing: no ivcat.txt at all
    std::string out;
    std::string err;
    std::string strength;  // empty: four not-a-number values
    int status = 0;
};

const char* const example = "# iv_seed1000_0\n0 0\n1 1\n2 1\n1.5 3\n3 0.5\n";

const ProgramCase program_cases[] = {
    {"DefaultNx", {}, example, "Nx=512\n", "", "2.16667 0\n2.83333 0\n"},
    {"NxOption", {"Nx=64"}, example, "Nx=64\n", "", "2.16667 0\n2.83333 0\n"},
    {"NxFoundInsideArgument", {"--Nx=7", "Nx=9"}, example, "Nx=7\n", "", "2.16667 0\n2.83333 0\n"},
    {"TwoCurves", {}, "#\n0 0\n1 1\n2 1\n1.5 3\n3 0.5\n#\n0 1\n1 1\n", "Nx=512\n", "",
     "1.58333 0.583333\n1.91667 0.916667\n"},
    {"ClosingZeroRecord", {}, "#\n0 0\n1 1\n2 1\n1.5 3\n3 0.5\n0 0\n", "Nx=512\n", "", "2.16667 0\n2.83333 0\n"},
    {"EmptyCurveCounts", {}, "#\n#\n0 0\n0.5 1\n1 3\n", "Nx=512\n", "", "1.5 1.5\n0.625 0.625\n"},
    {"ReadingStopsAtEmptyLine", {}, "#\n0 0\n1 1\n2 1\n1.5 3\n3 0.5\n\n#\n0 1\n1 1\n", "Nx=512\n", "",
     "2.16667 0\n2.83333 0\n"},
    // Nothing to read is a failure, named on a line of its own; the result is still written.
    {"MissingCatalogue", {}, missing, "Nx=512\n", "file not found\nivcat.txt\n", "", 1},
    {"NoCurveStartLine", {}, "0 0\n1 1\n", "Nx=512\n", "", ""},
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class Program : public ::testing::TestWithParam<ProgramCase> {};

void expect_not_a_number_file(const std::string& file)
{
    std::istringstream in(file);
    std::string words[4];
    in >> words[0] >> words[1] >> words[2] >> words[3];
    for (const std::string& w : words)
        EXPECT_TRUE(w == "nan" || w == "-nan") << "\"" << w << "\" in \"" << file << "\"";
}

const std::string unchecked = "ivcat.txt: no list of joined curves; cannot check it against its folders\n";

TEST_P(Program, WritesStrength)
{
    const ProgramCase& c = GetParam();
    harness::TempDir dir;
    if (c.catalogue)
        harness::write_file(dir / "ivcat.txt", c.catalogue);
    std::vector<std::string> argv = {IVTALLY_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const harness::RunResult r = harness::run_program(dir.path, argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // A catalogue without ivcat's list of what it joined cannot be checked: said first.
    EXPECT_EQ(r.err, (c.catalogue ? unchecked : std::string()) + c.err);
    ASSERT_TRUE(harness::exists(dir / "strength"));
    const std::string strength = harness::read_file(dir / "strength");
    if (c.strength.empty())
        expect_not_a_number_file(strength);
    else
        EXPECT_EQ(strength, c.strength);
}

INSTANTIATE_TEST_SUITE_P(Runs, Program, ::testing::ValuesIn(program_cases),
                         [](const ::testing::TestParamInfo<ProgramCase>& c) { return c.param.name; });

// Hostile catalogues: the program must end normally (status 0, not a signal) and write
// the statistics file.
TEST(ProgramBadInput, NeverCrashes)
{
    std::mt19937_64 rng(99);
    std::string garbage(1 << 18, '\0');
    for (char& b : garbage)
        b = static_cast<char>(rng());
    const std::string hostile[] = {
        garbage,
        "#\n" + garbage,
        "#\n0 0\n" + std::string(1000000, '7') + " 1\n",
        "#\n0 0\n1 " + std::string(1000000, ' ') + "2\n3 4\n",
        "#\n1e39 1e39\n2e39 -1e39\n",
        "#\n0 0\n1e308 1e308\n-1e308 1e308\n1.7e308 1.7e308\n",
        std::string(100000, '#') + "\n",
        std::string(1 << 16, '#'),
    };
    harness::TempDir dir;
    for (const std::string& text : hostile) {
        harness::write_file(dir / "ivcat.txt", text);
        const harness::RunResult r = harness::run_program(dir.path, {IVTALLY_EXE});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Nx=512\n");
        EXPECT_EQ(r.err, unchecked);
        EXPECT_TRUE(harness::exists(dir / "strength"));
        std::filesystem::remove(dir / "strength");
    }
}

// A catalogue that cannot be read, whatever the cause, is reported as missing, with its
// name on the next line and status 1, and still gives the not-a-number result.
TEST(ProgramBadInput, UnreadableCatalogueIsAFailure)
{
    class Case {
    public:
        const char* name;
        bool folder;     // a folder named ivcat.txt
        bool no_access;  // a file nobody may read, the program run as nobody
    };
    const Case cases[] = {{"Folder", true, false}, {"NoPermission", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.no_access && !harness::can_run_as_nobody() && geteuid() == 0) {
            std::cout << "as root without the user nobody, permissions bind no one; case not run\n";
            continue;
        }
        harness::TempDir dir;
        harness::RunOptions options;
        std::string program = IVTALLY_EXE;
        std::unique_ptr<harness::SharedCopy> copy;
        if (c.folder) {
            std::filesystem::create_directory(dir / "ivcat.txt");
        } else {
            harness::write_file(dir / "ivcat.txt", "#\n0 0\n1 1\n");
            std::filesystem::permissions(dir / "ivcat.txt", std::filesystem::perms::none);
            if (geteuid() == 0) {
                // Root reads anything; nobody needs its own reachable copy of the program
                // and a folder it may write the result into.
                copy = std::make_unique<harness::SharedCopy>(program);
                ASSERT_FALSE(copy->path.empty());
                program = copy->path;
                options.as_nobody = true;
                std::filesystem::permissions(dir.path, std::filesystem::perms::all);
            }
        }
        const harness::RunResult r = harness::run_program(dir.path, {program}, options);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "Nx=512\n");
        EXPECT_EQ(r.err, "file not found\nivcat.txt\n");
        expect_not_a_number_file(harness::read_file(dir / "strength"));
    }
}

// What stands where the statistics file goes decides whether it can be written. A planted
// link is never followed: its target keeps its content and no file appears at a dangling
// link's target.
TEST(ProgramBadInput, LostStrengthFileIsReported)
{
    enum class Obstacle { folder, full_disk, link_to_file, dangling_link, fifo };
    class Case {
    public:
        const char* name;
        Obstacle obstacle;
        const char* reason;
    };
    const Case cases[] = {
        {"Folder", Obstacle::folder, "Is a directory"},
        {"FullDisk", Obstacle::full_disk, "No space left on device"},
        {"LinkToAFile", Obstacle::link_to_file, "Too many levels of symbolic links"},
        {"DanglingLink", Obstacle::dangling_link, "Too many levels of symbolic links"},
        {"FifoWithoutReader", Obstacle::fifo, "No such device or address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir dir;
        harness::TempDir elsewhere;
        harness::write_file(dir / "ivcat.txt", "#\n0 0\n1 1\n");
        const std::string victim = elsewhere / "thesis.tex";
        switch (c.obstacle) {
        case Obstacle::folder:
            std::filesystem::create_directory(dir / "strength");
            break;
        case Obstacle::full_disk: {
            // A device node like /dev/full (a link to it would now be refused as a link).
            struct stat full;
            ASSERT_EQ(stat("/dev/full", &full), 0);
            if (mknod((dir / "strength").c_str(), S_IFCHR | 0666, full.st_rdev) != 0) {
                std::cout << "no device node can be made here; the full-disk case is not run\n";
                continue;
            }
            break;
        }
        case Obstacle::link_to_file:
            harness::write_file(victim, "precious\n");
            std::filesystem::create_symlink(victim, dir / "strength");
            break;
        case Obstacle::dangling_link:
            std::filesystem::create_symlink(victim, dir / "strength");
            break;
        case Obstacle::fifo:
            ASSERT_EQ(mkfifo((dir / "strength").c_str(), 0644), 0);
            break;
        }
        harness::RunOptions options;
        options.timeout_seconds = 30;  // a FIFO must not block the program
        const harness::RunResult r = harness::run_program(dir.path, {IVTALLY_EXE}, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Nx=512\n");
        EXPECT_NE(r.err.find("ivtally: strength was not written: " + std::string(c.reason)), std::string::npos)
            << r.err;
        if (c.obstacle == Obstacle::link_to_file) {
            EXPECT_EQ(harness::read_file(victim), "precious\n");
        }
        if (c.obstacle == Obstacle::dangling_link) {
            EXPECT_FALSE(harness::exists(victim));
        }
    }
}

// A regular file already there is replaced, as before.
TEST(ProgramBadInput, ExistingStrengthFileIsReplaced)
{
    harness::TempDir dir;
    harness::write_file(dir / "ivcat.txt", example);
    harness::write_file(dir / "strength", std::string(1000, 'x'));
    const harness::RunResult r = harness::run_program(dir.path, {IVTALLY_EXE});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::read_file(dir / "strength"), "2.16667 0\n2.83333 0\n");
}

#if !defined(__SANITIZE_ADDRESS__)
// Under a limit on virtual memory (ulimit -v), a catalogue that fits gives its result, and
// one that does not ends with a message and status 1 (not an abort) and no result.
TEST(ProgramBadInput, ExhaustedMemoryIsReported)
{
    class Case {
    public:
        unsigned long long limit_kb;
        std::size_t points;  // of one curve
        bool fits;
    };
    const Case cases[] = {
        {64000, 5, true}, {64000, 1000000, true}, {12000, 1000000, false}, {32000, 4000000, false}};
    harness::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit_kb) + " kB, " + std::to_string(c.points) + " points");
        std::string text = "#\n0 0\n";
        text.reserve(c.points * 6 + 16);
        for (std::size_t i = 2; i < c.points; ++i)
            text += "0.5 1\n";
        text += "1 2\n";
        ASSERT_TRUE(harness::write_file(dir / "ivcat.txt", text));
        std::filesystem::remove(dir / "strength");
        harness::RunOptions options;
        options.address_space = c.limit_kb * 1024;
        const harness::RunResult r = harness::run_program(dir.path, {IVTALLY_EXE}, options);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, "Nx=512\n");
        if (c.fits) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(harness::read_file(dir / "strength"), "2 0\n1 0\n");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("ivtally: out of memory after "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("strength not written"), std::string::npos) << r.err;
            EXPECT_FALSE(harness::exists(dir / "strength"));
        }
    }
}
#endif

}  // namespace

namespace {

// Usage and version print and end, reading and writing nothing; an argument that names
// no option is said on standard error (the run goes on as before).
TEST(ProgramArguments, HelpVersionAndUnknownArguments)
{
    struct Case {
        std::vector<std::string> args;
        const char* out;  // regular expression
        std::string err;
        bool runs;  // reads the catalogue and writes strength
    };
    const Case cases[] = {
        {{"--help"}, "usage: ivtally \\[Nx=N\\]\n(.|\n)*", "", false},
        {{"-h", "Nx=3"}, "usage: ivtally (.|\n)*", "", false},
        {{"--version"}, "ivtally [^ ]+\n", "", false},
        // A run of its own also says that a hand-made catalogue cannot be checked.
        {{"foo=1"}, "Nx=512\n", "ivtally: argument \"foo=1\" names no option; ignored\n" + unchecked, true},
        {{"Nx=4", "bar"}, "Nx=4\n", "ivtally: argument \"bar\" names no option; ignored\n" + unchecked, true},
    };
    for (const Case& c : cases) {
        harness::TempDir dir;
        harness::write_file(dir / "ivcat.txt", example);
        harness::write_file(dir / "strength", "earlier\n");
        std::vector<std::string> argv = {IVTALLY_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const harness::RunResult r = harness::run_program(dir.path, argv);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << c.args[0] << "\n" << r.out;
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(harness::read_file(dir / "strength") == "earlier\n", !c.runs) << c.args[0];
        EXPECT_EQ(harness::files_in(dir).size(), 2u) << c.args[0];
    }
}

// On a disk that is really full the earlier strength stays whole and the message says
// why (a small file system of our own, where root may mount one; skipped elsewhere).
TEST(ProgramBadInput, FullDiskKeepsTheEarlierStrength)
{
    harness::TempDir dir;
    if (system(("mount -t tmpfs -o size=16k tmpfs '" + dir.path + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no small file system can be mounted here";
    harness::write_file(dir / "ivcat.txt", example);
    harness::write_file(dir / "strength", "earlier\n");
    // Fill what is left.
    {
        std::FILE* filler = std::fopen((dir / "filler").c_str(), "wb");
        const std::string block(512, 'x');
        while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        if (filler)
            std::fclose(filler);
    }
    const harness::RunResult r = harness::run_program(dir.path, {IVTALLY_EXE});
    const std::string kept = harness::read_file(dir / "strength");
    std::filesystem::path partial;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        if (e.path().filename().string().find(".partial") != std::string::npos)
            partial = e.path();
    EXPECT_EQ(system(("umount '" + dir.path + "'").c_str()), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ivtally: strength was not written: No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(kept, "earlier\n");
    EXPECT_TRUE(partial.empty()) << "left behind: " << partial;
}

}  // namespace

namespace {

// ivcat on a full disk: the earlier catalogue stays and the message names the reason.
TEST(ProgramBadInput, IvcatOnAFullDiskKeepsTheEarlierCatalogue)
{
    harness::TempDir runs;
    harness::TempDir disk;
    if (system(("mount -t tmpfs -o size=16k tmpfs '" + disk.path + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no small file system can be mounted here";
    // A finished curve (closed by the zero record) larger than the whole file system.
    std::string curve = "0 0\n";
    for (int i = 0; i < 3000; ++i)
        curve += "1.0000000000 2.0000000000\n";
    curve += "0 0\n";
    harness::write_file(runs / "iv_seed1000_0", curve);
    harness::write_file(disk / "ivcat.txt", "earlier\n");
    const harness::RunResult r =
        harness::run_program(runs.path, {IVCAT_EXE, "--force", "-o", disk / "ivcat.txt", runs.path});
    const std::string kept = harness::read_file(disk / "ivcat.txt");
    const std::size_t left = harness::files_in(disk).size();
    EXPECT_EQ(system(("umount '" + disk.path + "'").c_str()), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("failed (No space left on device)"), std::string::npos) << r.err;
    EXPECT_EQ(kept, "earlier\n");
    EXPECT_EQ(left, 1u) << "a temporary was left behind";
}

}  // namespace
