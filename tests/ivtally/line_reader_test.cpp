// The buffered line reader against std::getline, with buffers far smaller than the lines.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ivtally/line_reader.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

using namespace ivtally;

namespace {

// Reads the same scratch file through std::getline and through LineReader with a chosen buffer
// size, and requires equal sequences of lines. A line is compared by its bytes and by whether a
// line end closed it, so "cd" and "cd\n" at the end of a file count as different. The texts run
// from an empty file to thousands of characters on one line.
class Line {
public:
    std::string text;
    bool terminated;
    bool operator==(const Line& o) const { return text == o.text && terminated == o.terminated; }
};

std::vector<Line> read_with_getline(const std::string& path)
{
    std::vector<Line> lines;
    std::ifstream in(path);
    std::string line;
    // getline sets eofbit when the file ends before a '\n' is found: the last line of "ab\ncd" is
    // unterminated, that of "ab\ncd\n" is terminated.
    while (std::getline(in, line))
        lines.push_back({line, !in.eof()});
    return lines;
}

std::vector<Line> read_with_reader(const std::string& path, std::size_t buffer)
{
    std::vector<Line> lines;
    LineReader in(path, buffer);
    const char* begin;
    const char* end;
    // The range is copied into a string before next() runs again, so the comparison does not
    // depend on how long the pointers stay valid.
    while (in.next(begin, end))
        lines.push_back({std::string(begin, end), in.terminated});
    return lines;
}

class ReaderText {
public:
    const char* name;
    std::string text;
};

std::string random_text(unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    for (int k = 0; k < 5000; ++k) {
        const unsigned r = rng() % 100;
        // Of 100 values, 15 give a line end, 2 a NUL, 3 a carriage return and the rest a digit; 99
        // gives '9' and then up to 299 x's.
        s += r < 15 ? '\n' : r < 17 ? '\0' : r < 20 ? '\r' : static_cast<char>('0' + r % 10);
        if (r == 99)
            s += std::string(rng() % 300, 'x');
    }
    return s;
}

// NulAndCr passes its length, 7, because a string built from the bare literal would end at the
// first NUL.
const ReaderText texts[] = {
    {"Empty", ""},
    {"OneLineEnd", "\n"},
    {"EmptyLines", "\n\n\n"},
    {"Unterminated", "ab\ncd"},
    {"Terminated", "ab\ncd\n"},
    {"OnlyUnterminated", "abcdefghijklmnop"},
    {"NulAndCr", std::string("a\0b\r\n\0\n", 7)},
    {"LongLine", std::string(10000, 'z') + "\nshort\n" + std::string(777, 'y')},
    {"Random1", random_text(1)},
    {"Random2", random_text(2)},
};

void PrintTo(const ReaderText& t, std::ostream* os) { *os << t.name; }

class LineReaderText : public ::testing::TestWithParam<ReaderText> {};

TEST_P(LineReaderText, GivesTheLinesOfGetline)
{
    harness::TempDir dir;
    harness::write_file(dir / "f", GetParam().text);
    const std::vector<Line> expected = read_with_getline(dir / "f");
    // A 1-byte buffer splits any longer line, while 1 << 20 takes LongLine's 10,784 characters at
    // once.
    for (std::size_t buffer : {1, 2, 3, 7, 64, 4096, 1 << 20})
        EXPECT_EQ(read_with_reader(dir / "f", buffer), expected) << "buffer " << buffer;
}

INSTANTIATE_TEST_SUITE_P(Texts, LineReaderText, ::testing::ValuesIn(texts),
                         [](const ::testing::TestParamInfo<ReaderText>& c) { return c.param.name; });

TEST(LineReader, MissingFileIsNotOpenAndHasNoLines)
{
    harness::TempDir dir;
    LineReader in(dir / "missing");
    const char* begin;
    const char* end;
    EXPECT_FALSE(in.is_open());
    EXPECT_FALSE(in.next(begin, end));
}

}  // namespace
