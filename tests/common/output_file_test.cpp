// Result files and temporaries that never follow a planted link nor open an existing file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/output_file.h"
#include "tests/support/scratch_folder.h"

using namespace common;

namespace {

namespace fs = std::filesystem;

// What lies at the result path before the open. The two links differ in whether their target
// exists, since opening for writing could damage an existing target or create a missing one.
enum class Before { nothing, regular_file, link_to_file, dangling_link, folder, fifo };

class OpenCase {
public:
    const char* name;
    Before before;
    int error;  // 0: opened
};

// Both links expect ELOOP, so the refusal must not depend on the target. A fifo without a reader
// has to fail at once with ENXIO; a blocking open would hang the test instead of failing it.
const OpenCase open_cases[] = {
    {"NewFile", Before::nothing, 0},
    {"RegularFileTruncated", Before::regular_file, 0},
    {"LinkToAFile", Before::link_to_file, ELOOP},
    {"DanglingLink", Before::dangling_link, ELOOP},
    {"Folder", Before::folder, EISDIR},
    {"FifoWithoutReaderDoesNotBlock", Before::fifo, ENXIO},
};

// Found by GoogleTest through argument-dependent lookup; without it a failure would print the
// parameter as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenOutput : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenOutput, NeverThroughALink)
{
    const OpenCase& c = GetParam();
    harness::TempDir dir;
    const std::string path = dir / "result";
    const std::string victim = dir / "victim";
    switch (c.before) {
    case Before::nothing:
        break;
    case Before::regular_file:
        harness::write_file(path, "old content\n");
        break;
    case Before::link_to_file:
        harness::write_file(victim, "precious\n");
        fs::create_symlink(victim, path);
        break;
    case Before::dangling_link:
        fs::create_symlink(victim, path);
        break;
    case Before::folder:
        fs::create_directory(path);
        break;
    case Before::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        break;
    }
    // Cleared before the call and copied right after it, because the checks and stream calls that
    // follow may change errno themselves.
    errno = 0;
    std::FILE* f = open_output_nofollow(path);
    const int error = errno;
    if (c.error == 0) {
        ASSERT_NE(f, nullptr) << std::strerror(error);
        std::fputs("new\n", f);
        EXPECT_EQ(std::fclose(f), 0);
        // Proves truncation as well as writing: without it the four new bytes would cover only
        // "old " and the file would read "new\ncontent\n".
        EXPECT_EQ(harness::read_file(path), "new\n");
        struct stat st;
        // lstat looks at the path itself; stat would follow a link and report a regular file
        // behind it.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    } else {
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(error, c.error) << std::strerror(error);
    }
    if (c.before == Before::link_to_file) {
        EXPECT_EQ(harness::read_file(victim), "precious\n");
    }
    // Creating through the dangling link would have made the victim appear, even if the caller got
    // a null pointer back.
    if (c.before == Before::dangling_link) {
        EXPECT_FALSE(harness::exists(victim));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenOutput, ::testing::ValuesIn(open_cases),
                         [](const ::testing::TestParamInfo<OpenCase>& c) { return c.param.name; });

// A temporary is always a new file beside its target, with the permissions a result file
// gets, whatever was planted under the names it might have used.
TEST(TemporaryBeside, AlwaysANewFile)
{
    harness::TempDir dir;
    const std::string target = dir / "ivcat.txt";
    harness::write_file(dir / "victim", "precious\n");
    fs::create_symlink(dir / "victim", target + ".partial");
    std::string first;
    std::string second;
    // Both temporaries are made for one target while the first is still open, so the second call
    // has to find a name of its own.
    std::FILE* a = create_temporary_beside(target, first);
    std::FILE* b = create_temporary_beside(target, second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(first, second);
    for (const std::string& t : {first, second}) {
        EXPECT_EQ(t.rfind(target + ".partial.", 0), 0u) << t;
        // The 15 characters are the nine of ".partial." and six that vary from one temporary to
        // the next.
        EXPECT_EQ(t.size(), target.size() + 15) << t;
    }
    std::fputs("a\n", a);
    std::fclose(a);
    std::fclose(b);
    EXPECT_EQ(harness::read_file(first), "a\n");
    EXPECT_EQ(harness::read_file(second), "");
    EXPECT_EQ(harness::read_file(dir / "victim"), "precious\n");

    // The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process: a file created by another thread in between would get no mask.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    // With a mask of 022 this expects 0644. A file left with the 0600 that mkstemp gives would
    // fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(TemporaryBeside, MissingFolderFails)
{
    harness::TempDir dir;
    // A marker value: a failed call must leave the caller's name as it was, so that no one takes
    // it for a file that exists.
    std::string temp = "unchanged";
    errno = 0;
    EXPECT_EQ(create_temporary_beside(dir / "no/such/ivcat.txt", temp), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(temp, "unchanged");
}

}  // namespace
