// The bounded whole-file reader: a line beyond the limit stops it wherever the line falls
// among the reader's chunks, with the whole lines before it kept and its number said.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "common/process_identity.h"
#include "common/regular_file.h"
#include "tests/support/scratch_folder.h"

using namespace common;

namespace {

class BoundCase {
public:
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t long_line;  // 0: read whole
};

// The reader takes 64 KiB at a time: the long lines here start in one chunk and end in another.
const std::size_t chunk = 1 << 16;

const BoundCase bound_cases[] = {
    {"ShortLinesReadWhole", "0 0\n0.5 1\n0 0\n", 50, 0},
    {"LineOfTheLimitIsRead", std::string(50, '1') + "\n2\n", 50, 0},
    {"LineOneBeyondIsNot", "1\n" + std::string(51, '1') + "\n2\n", 50, 2},
    {"LastLineWithoutEndCounts", "1\n2\n" + std::string(51, '1'), 50, 3},
    {"AcrossChunksWithinTheLimit", std::string(chunk - 10, 'a') + "\n" + std::string(chunk, 'b') + "\n", chunk, 0},
    {"AcrossChunksBeyondIt", "x\n" + std::string(chunk - 10, 'a') + std::string(chunk, 'b') + "\nz\n", chunk, 2},
    {"ManyChunksOfOneLine", std::string(5 * chunk, '7'), chunk + 1, 1},
    {"NoLimit", std::string(3 * chunk, '7') + "\n", 0, 0},
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class BoundedRead : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundedRead, StopsAtTheFirstLongLine)
{
    const BoundCase& c = GetParam();
    harness::TempDir dir;
    const std::string path = dir / "file";
    harness::write_file(path, c.text);
    std::string text;
    int e = 0;
    std::size_t long_line = 0;
    const ReadResult r = read_regular_file(path, text, e, true, c.limit, &long_line);
    if (c.long_line == 0) {
        EXPECT_EQ(r, ReadResult::ok);
        EXPECT_TRUE(text == c.text);
        return;
    }
    ASSERT_EQ(r, ReadResult::line_too_long);
    EXPECT_EQ(long_line, c.long_line);
    // The whole lines before it, no more.
    std::size_t end = 0;
    for (std::size_t k = 1; k < c.long_line; ++k)
        end = c.text.find('\n', end) + 1;
    EXPECT_TRUE(text == c.text.substr(0, end)) << text.size() << " bytes kept, " << end << " expected";
    std::string error;
    EXPECT_FALSE(read_whole(path, text, error, c.limit));
    EXPECT_EQ(error, "line " + std::to_string(c.long_line) + " is longer than " + std::to_string(c.limit) +
                         " bytes, more than any such file holds; not read");
}

INSTANTIATE_TEST_SUITE_P(Lines, BoundedRead, ::testing::ValuesIn(bound_cases),
                         [](const ::testing::TestParamInfo<BoundCase>& c) { return c.param.name; });

// This process is its own record's writer: its start time read back is the same, and a pid
// that is no process is gone.
TEST(ProcessIdentity, ThisProcessAliveAnEndedOneGone)
{
    RunRecord record;
    record.host = host_name();
    record.pid = static_cast<long>(getpid());
    ASSERT_TRUE(process_start_time(record.pid, record.process_start));
    EXPECT_GT(record.process_start, 0u);
    EXPECT_EQ(record_writer(record), Writer::alive);
    const unsigned long long mine = record.process_start;
    record.process_start = mine + 1;  // the pid used again by another process
    EXPECT_EQ(record_writer(record), Writer::gone);
    record.process_start = mine;
    record.host = "another-host.example";
    EXPECT_EQ(record_writer(record), Writer::unknown);
    record.host = host_name();
    record.pid = 0;  // a record of an earlier build
    EXPECT_EQ(record_writer(record), Writer::unknown);
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    unsigned long long ticks = 0;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(process_start_time(child, ticks));
    record.pid = child;  // ended and waited for
    EXPECT_EQ(record_writer(record), Writer::gone);
}

}  // namespace
