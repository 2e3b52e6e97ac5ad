// The command line read once: the words said about it and what a resume compares, for a
// table of argument lists, as the run has always said and compared them; and the one value
// they come from, against the specified reader.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "latbreak/driver/notices.h"
#include "latbreak/driver/resume.h"
#include "latbreak/driver/command_line.h"

using namespace latbreak;

namespace {

// Takes the words by value because argv needs writable characters. The strings live until the
// return, so the pointers stay good while the notices are made.
std::vector<std::string> notices_of(std::vector<std::string> args, int ranks = 1)
{
    // The program name goes in before any pointer is taken: inserting at the front moves the
    // strings and would leave earlier pointers stale.
    args.insert(args.begin(), "latbreak");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    const int argc = static_cast<int>(argv.size());
    return command_line_notices(CommandLine(argc, argv.data()), ranks);
}

// The plain reader alone, without the notices or the record of which argument gave what; the
// resume cases need nothing more than the values.
Options read(std::vector<std::string> args)
{
    args.insert(args.begin(), "latbreak");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    return read_options(static_cast<int>(argv.size()), argv.data());
}

// Owns the words and the argv over them, so that a CommandLine can be read from it and used while
// the Line is in scope. As the pointers lead into args, neither args nor its strings may be
// changed after construction.
class Line {
public:
    explicit Line(std::vector<std::string> a) : args(std::move(a))
    {
        args.insert(args.begin(), "latbreak");
        for (std::string& w : args)
            argv.push_back(w.data());
    }
    int argc() const { return static_cast<int>(argv.size()); }
    // Builds a new CommandLine at each call from the same words.
    CommandLine read() { return CommandLine(argc(), argv.data()); }

    std::vector<std::string> args;
    std::vector<char*> argv;
};

// Puts each word in quotes so that blanks inside an argument show in a failure message, and gives
// an empty list a visible text.
std::string shown(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += "'" + a + "' ";
    return s.empty() ? "(none)" : s;
}

}  // namespace

TEST(CommandLineNotices, SayEachMistakeOnceInArgumentOrder)
{
    struct Case {
        std::vector<std::string> args;
        int ranks;
        std::vector<std::string> said;
    };
    // Names are found anywhere in an argument, so "xsteps=seed" names both seed and steps, while
    // "step=4" contains no full option name. Values are quoted as typed but judged as read: "9x"
    // reads as 9 and is clamped to 8, and a bare "steps" reads as 0 and becomes 2. Ranks count
    // from 0, so 1000 ranks give no notice; with seed 1, rank 1000 would get 2000, the combined
    // seed of rank 0 under seed 2. Notices about arguments come before those about values.
    const Case cases[] = {
        {{}, 1, {}},
        {{"steps=4", "type=h", "niter=10"}, 1, {}},
        {{"step=4"}, 1, {"latbreak: argument \"step=4\" names no option; ignored\n"}},
        {{"stpes=3", "netwroks=2"},
         1,
         {"latbreak: argument \"stpes=3\" names no option; ignored\n",
          "latbreak: argument \"netwroks=2\" names no option; ignored\n"}},
        {{"steps=3 niter=2"},
         1,
         {"latbreak: argument \"steps=3 niter=2\" holds several options (steps, niter); each reads the text after the "
          "first \"=\", \"3 niter=2\"; give each option as an argument of its own\n"}},
        {{"niter=2", "niter=50"},
         1,
         {"latbreak: option niter is given twice (\"niter=2\", then \"niter=50\"); only the first counts\n"}},
        // A later argument naming two options already given: each said, in the list's order.
        {{"seed=1", "steps=5", "xsteps=seed"},
         1,
         {"latbreak: option seed is given twice (\"seed=1\", then \"xsteps=seed\"); only the first counts\n",
          "latbreak: option steps is given twice (\"steps=5\", then \"xsteps=seed\"); only the first counts\n",
          "latbreak: argument \"xsteps=seed\" holds several options (seed, steps); each reads the text after the first "
          "\"=\", \"seed\"; give each option as an argument of its own\n"}},
        {{"resume", "--resume=0"},
         1,
         {"latbreak: option resume is given twice (\"resume\", then \"--resume=0\"); only the first counts\n"}},
        {{"steps=1"}, 1, {"latbreak: steps=1 is outside 2..8; the lattices use steps=2\n"}},
        {{"steps=-3"}, 1, {"latbreak: steps=-3 is outside 2..8; the lattices use steps=2\n"}},
        {{"steps=9x"}, 1, {"latbreak: steps=9x is outside 2..8; the lattices use steps=8\n"}},
        {{"steps"}, 1, {"latbreak: steps=steps is outside 2..8; the lattices use steps=2\n"}},
        {{"networks=0"}, 1, {"latbreak: networks=0 runs no network\n"}},
        {{"networks=-1"}, 1, {"latbreak: networks=-1 runs no network\n"}},
        {{"networks=2147483648"}, 1, {"latbreak: networks=2147483648 runs no network\n"}},
        {{"networks=abc"}, 1, {"latbreak: networks=abc runs no network\n"}},
        {{"steps=3"}, 1001,
         {"latbreak: 1001 ranks: the combined seed is seed*1000 + rank, so ranks 1000 and above repeat the networks of "
          "a run with the next seed\n"}},
        {{"stpes=1", "steps=1", "steps=2", "networks=0"},
         1000,
         {"latbreak: argument \"stpes=1\" names no option; ignored\n",
          "latbreak: option steps is given twice (\"steps=1\", then \"steps=2\"); only the first counts\n",
          "latbreak: steps=1 is outside 2..8; the lattices use steps=2\n", "latbreak: networks=0 runs no network\n"}},
    };
    // Whole lists are compared, so an extra notice, a repeated one or a changed order fails as
    // surely as a wrong word.
    for (const Case& c : cases)
        EXPECT_EQ(notices_of(c.args, c.ranks), c.said) << shown(c.args);
}

// What a resume may not change, each named with both values, in one fixed order; what may
// only grow, only when it shrank; the method and the threads never.
TEST(CommandLineResume, DifferencesFromTheRecordInOneOrder)
{
    struct Case {
        std::vector<std::string> recorded;
        std::vector<std::string> now;
        std::vector<std::string> differences;
    };
    // Equal NaN values must count as unchanged, which a plain == would deny. The weik next to 4
    // differs in its last bit and is reported, although both sides print as 4. The longest case
    // lists its differences in the fixed order, with the two options that may only grow at the
    // end.
    const Case cases[] = {
        {{}, {}, {}},
        {{"niter=5", "networks=2"}, {"niter=6", "networks=3", "solver=full", "threads=3"}, {}},
        {{"steps=9"}, {"steps=12"}, {}},  // both clamp to 8
        {{"weik=nan"}, {"weik=nan"}, {}},
        {{"weik=4"}, {"weik=4.0000000000000009"}, {"weik: 4 in the record, 4 now"}},
        {{"niter=5", "networks=2"},
         {"niter=4", "networks=1"},
         {"niter (may only grow): 5 in the record, 4 now", "networks (may only grow): 2 in the record, 1 now"}},
        {{"seed=2", "steps=5", "type=h", "weik=2.5", "niter=9", "networks=3", "storeiv=1", "precr=0"},
         {"seed=3", "steps=6", "type=n", "weik=3", "niter=1", "networks=1", "storeiv=0", "precr=2"},
         {"seed: 2 in the record, 3 now", "steps: 5 in the record, 6 now", "type: h in the record, n now",
          "weik: 2.5 in the record, 3 now", "precr: 0 in the record, 2 now", "storeiv: 1 in the record, 0 now",
          "niter (may only grow): 9 in the record, 1 now", "networks (may only grow): 3 in the record, 1 now"}},
    };
    for (const Case& c : cases) {
        PreviousRun run;
        // Both sides are made effective before they are compared, so what counts is what the
        // lattices use: 9 and 12 both become 8 and a resume between them is allowed.
        run.options = effective_options(read(c.recorded));
        EXPECT_EQ(option_differences(run, effective_options(read(c.now))), c.differences) << shown(c.now);
    }
}

// Which argument gave each option and its text as typed, the same first argument and text
// the reader took: an argument holding only that text gives the option the same value.
TEST(CommandLineValue, EachOptionsArgumentAndTextAreTheReadersOwn)
{
    // The argument index counts from 0 after the program name; -1 means the option was not given.
    struct Case {
        std::vector<std::string> args;
        const char* name;
        int argument;
        const char* text;
    };
    // Text begins after the first "=", so "steps=a=5" gives "a=5", and blanks stay as typed.
    // Without an "=" the whole argument is the text. Empty text alone does not mean absent:
    // "weik=" has index 0, while an option not given has -1. "xsteps=5" at index 1 wins over the
    // later "steps=6".
    const Case cases[] = {
        {{}, "steps", -1, ""},
        {{"steps=5"}, "steps", 0, "5"},
        {{"niter=2", "xsteps=5", "steps=6"}, "steps", 1, "5"},
        {{"seed"}, "seed", 0, "seed"},
        {{"steps=a=5"}, "steps", 0, "a=5"},
        {{"threads= -2"}, "threads", 0, " -2"},
        {{"weik=", "weik=2"}, "weik", 0, ""},
        {{"steps=3 niter=2"}, "niter", 0, "3 niter=2"},
        {{"niter=2", "--resume=no"}, "resume", 1, "no"},
        {{"Steps=5"}, "steps", -1, ""},
    };
    for (const Case& c : cases) {
        Line line(c.args);
        const CommandLine read = line.read();
        const auto& named = read.named();
        const auto it = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.name == c.name; });
        // An option not given still has an entry, so the lookup must succeed even for the empty
        // line.
        ASSERT_NE(it, named.end()) << c.name;
        EXPECT_EQ(it->argument, c.argument) << shown(c.args) << c.name;
        EXPECT_EQ(it->text, c.text) << shown(c.args) << c.name;
        EXPECT_EQ(read.typed(c.name), c.text) << shown(c.args) << c.name;
        // The program name is left out of the arguments, which is why the indices above match
        // positions in the case's own list.
        EXPECT_EQ(read.arguments(), std::vector<std::string>(c.args.begin(), c.args.end()));
    }
    // Over every option of several lines: the value read from the typed text alone is the value.
    const std::vector<std::vector<std::string>> lines = {
        {"steps=12abc", "type=nonhier", "weik=abc", "storeiv=true", "seed=", "threads=-2", "solver=full x"},
        {"xseed=7", "seed=8", "niter=99999999999999", "networks=-1", "precr", "weik=1e999"},
        {"steps", "type", "weik=nan", "storeiv=2", "solver="}};
    // These lines gather the awkward readings: trailing text, no digits, overflow, a negative
    // number, bare names, empty text and NaN.
    for (const std::vector<std::string>& args : lines) {
        Line line(args);
        const CommandLine read = line.read();
        // The lambda runs once for each option with a pointer to its member in Options; it is
        // generic because the members have different types.
        common::for_each_option_member([&](const common::OptionInfo& option, auto member) {
            // Rebuilds the argument from the name and the typed text. A bare "steps" becomes
            // "steps=steps" and still reads as 0; an option not given becomes "name=", which
            // leaves the default in place.
            Line one({std::string(option.name) + "=" + read.typed(option.name)});
            // Starts from the default, not from zero, because the reader stores nothing when the
            // text is empty.
            auto alone = Options().*member;
            common::get_from_command_line(one.argc(), one.argv.data(), option.name, alone);
            const auto& value = read.options().*member;
            // Doubles are compared by their bytes: NaN is unequal to itself under ==, and 0 and -0
            // would pass as equal.
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>)
                EXPECT_EQ(std::memcmp(&alone, &value, sizeof value), 0) << shown(args) << option.name;
            else
                EXPECT_EQ(alone, value) << shown(args) << option.name;
        });
    }
}

// The one value no network runs with, quoted as typed.
TEST(CommandLineValue, RefusesAShapeThatIsNoPositiveNumber)
{
    struct Case {
        std::vector<std::string> args;
        const char* refused;
    };
    // An empty text means the networks may run. "abc" reads as 0 and is refused, and so is NaN,
    // which is neither above nor below 0; 1e999 reads as the largest double and passes. Only the
    // first weik counts, so -2 is refused despite the later 3. The message gives the option's own
    // name, not "xweik", and keeps the blank before -0.
    const Case cases[] = {
        {{}, ""},
        {{"weik=0.5"}, ""},
        {{"weik=1e999"}, ""},
        {{"weik=0"}, "weik=0 is not a positive number"},
        {{"weik=abc"}, "weik=abc is not a positive number"},
        {{"weik=-2", "weik=3"}, "weik=-2 is not a positive number"},
        {{"weik=nan"}, "weik=nan is not a positive number"},
        {{"xweik= -0"}, "weik= -0 is not a positive number"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(network_refusal(Line(c.args).read()), c.refused) << shown(c.args);
}
