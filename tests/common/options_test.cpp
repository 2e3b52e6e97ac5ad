// The option reader: substring search, first match wins, stream extraction rules.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/options.h"

using namespace common;

namespace {

// Holds the argument strings and the argv array over them.
class Args {
public:
    // The words are moved into text first and argv is filled from there. Its pointers lead into
    // the strings of text, so text must not be resized or reassigned later, and a copied Args
    // would still point into the original.
    explicit Args(std::vector<std::string> a) : text(std::move(a))
    {
        argv.push_back(const_cast<char*>("latbreak"));
        for (std::string& s : text)
            argv.push_back(s.data());
    }
    int argc() const { return static_cast<int>(argv.size()); }

    std::vector<std::string> text;
    std::vector<char*> argv;
};

// Returns what value holds after the reader ran. A case that expects initial back, such as 4 for
// "Steps=5", shows that nothing was stored.
template <typename T>
T read(std::vector<std::string> args, const char* name, T initial)
{
    Args a(std::move(args));
    T value = initial;
    get_from_command_line(a.argc(), a.argv.data(), name, value);
    return value;
}

}  // namespace

TEST(Options, UnsignedValues)
{
    struct Case {
        std::vector<std::string> args;
        unsigned expected;
    };
    // Empty or blank text leaves the initial 4, because extraction ends before it meets a
    // character to convert. Text without leading digits stores 0, "12abc" stops after 12, a number
    // past 4294967295 stores that maximum, and -1 wraps round to the same value.
    const Case cases[] = {
        {{}, 4},
        {{"steps=5"}, 5},
        {{"--steps=5"}, 5},
        {{"xsteps=5"}, 5},
        {{"steps=12abc"}, 12},
        {{"steps=abc"}, 0},
        {{"steps="}, 4},
        {{"steps=   "}, 4},
        {{"steps= 7"}, 7},
        {{"steps"}, 0},
        {{"steps=abc", "steps=6"}, 0},
        {{"other=1", "steps=6", "steps=7"}, 6},
        {{"steps=4294967295"}, 4294967295u},
        {{"steps=4294967296"}, 4294967295u},
        {{"steps=99999999999999999999"}, 4294967295u},
        {{"steps=-1"}, 4294967295u},
        {{"steps=a=5"}, 0},
        {{"Steps=5"}, 4},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& s : c.args)
            shown += "'" + s + "' ";
        EXPECT_EQ(read<unsigned>(c.args, "steps", 4), c.expected) << shown;
    }
}

TEST(Options, OtherTypes)
{
    EXPECT_EQ(read<unsigned long>({"seed"}, "seed", 1), 0u);
    EXPECT_EQ(read<unsigned long>({"seed="}, "seed", 1), 1u);
    EXPECT_EQ(read<unsigned long>({"seed=18446744073709551615"}, "seed", 1), 18446744073709551615ull);
    // A bare name has no "=", so the whole argument is the text and a char takes its first letter,
    // the t of "type".
    EXPECT_EQ(read<char>({"type"}, "type", 's'), 't');
    EXPECT_EQ(read<char>({"type=nonhier"}, "type", 's'), 'n');
    EXPECT_EQ(read<char>({"type="}, "type", 's'), 's');
    EXPECT_EQ(read<char>({"type= r"}, "type", 's'), 'r');
    EXPECT_EQ(read<double>({"weik=2.5"}, "weik", 4.0), 2.5);
    EXPECT_EQ(read<double>({"weik=1e1"}, "weik", 4.0), 10.0);
    EXPECT_EQ(read<double>({"weik=abc"}, "weik", 4.0), 0.0);
    // Overflow stores the largest finite double, not infinity.
    EXPECT_EQ(read<double>({"weik=1e999"}, "weik", 4.0), std::numeric_limits<double>::max());
    EXPECT_EQ(read<bool>({"storeiv=0"}, "storeiv", true), false);
    // Without boolalpha a bool is read as a number: "true" has no digits and gives false, while 2
    // fails the extraction yet stores true.
    EXPECT_EQ(read<bool>({"storeiv=true"}, "storeiv", true), false);
    EXPECT_EQ(read<bool>({"storeiv=1"}, "storeiv", false), true);
    EXPECT_EQ(read<bool>({"storeiv=2"}, "storeiv", true), true);
    EXPECT_EQ(read<bool>({"storeiv="}, "storeiv", true), true);
}
