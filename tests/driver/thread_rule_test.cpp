// The thread-count rule against a table of (option, OMP_NUM_THREADS, CPUs in the mask,
// ranks on the node).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "latbreak/driver/threads.h"

using namespace latbreak;

namespace {

// Runs choose_threads on tables of inputs and checks the count it picks and the notice it returns.
// A RuleCase row holds the four inputs, then the expected count and whether a notice is due, and
// ThreadRule hands one row at a time to ChoosesCount. The two plain tests also pass the option's
// text as a fifth argument and compare the wording of the notice, which the table leaves mostly
// open. The rows share no state, so their order does not matter.
class RuleCase {
public:
    const char* name;
    unsigned option;
    const char* omp;  // nullptr: not set
    int cpus;
    int local_ranks;
    unsigned count;
    bool notice;
};

// googletest finds this by the argument's type and names a failing row with it; otherwise it would
// print the object's raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class ThreadRule : public testing::TestWithParam<RuleCase> {};

TEST_P(ThreadRule, ChoosesCount)
{
    const RuleCase c = GetParam();
    const ThreadChoice choice = choose_threads(c.option, c.omp, c.cpus, c.local_ranks);
    EXPECT_EQ(choice.count, c.count);
    // Compared as two booleans, so a row marked false also fails when a notice appears where none
    // is due.
    EXPECT_EQ(!choice.notice.empty(), c.notice) << choice.notice;
    if (c.notice) {
        // In this table a notice is due just where the count was cut to the mask, so count and
        // CPUs are the same number: threads=9 on 8 CPUs must give 8 and mention "8 CPUs". The
        // plural is expected for a single CPU too.
        EXPECT_NE(choice.notice.find(std::to_string(c.count) + " CPUs"), std::string::npos) << choice.notice;
        EXPECT_EQ(choice.notice.back(), '\n');
    }
}

// The notice quotes the value as the user gave it, not as it was read.
TEST(ThreadRule, NoticeQuotesTheValueAsGiven)
{
    struct Case {
        unsigned option;
        const char* omp;
        const char* option_text;
        const char* quoted;
    };
    // The first value does not fit in 64 bits. It must still count as too many, not as unreadable
    // text: that would also give 8 here, but silently, so the notice alone tells the two apart.
    const Case cases[] = {{0, "99999999999999999999", "", "OMP_NUM_THREADS=99999999999999999999 is more"},
                          {0, " 64", "", "OMP_NUM_THREADS= 64 is more"},
                          {9, nullptr, "", "threads=9 is more"}};
    for (const Case& c : cases) {
        const ThreadChoice choice = choose_threads(c.option, c.omp, 8, 1, c.option_text);
        EXPECT_EQ(choice.count, 8u) << c.quoted;
        // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the notice open.
        EXPECT_EQ(choice.notice.rfind(std::string("latbreak: ") + c.quoted, 0), 0u) << choice.notice;
    }
}

// A negative count is named as such, never as more than the CPUs: the count is then chosen
// as for threads=0, OMP_NUM_THREADS included.
TEST(ThreadRule, NegativeCountIsNamedAndChosenAutomatically)
{
    struct Case {
        unsigned option;  // as the stream reads the text
        const char* omp;
        const char* option_text;
        unsigned count;
        const char* notice;
    };
    // Read as unsigned, -5 wraps to 4294967296 - 5 = 4294967291, so only the text tells it from a
    // huge count. The automatic count here is 8 CPUs / 4 ranks = 2. With OMP_NUM_THREADS=16 two
    // notices are joined, the negative one first, and both name the clamped 8. The text -0 reads
    // as 0 and stays silent.
    const Case negatives[] = {
        {4294967291u, nullptr, "-5", 2, "latbreak: threads=-5 is negative; the count is chosen as for threads=0: 2\n"},
        {4294967295u, nullptr, " -1", 2, "latbreak: threads= -1 is negative; the count is chosen as for threads=0: 2\n"},
        {4294967291u, "3", "-5", 3, "latbreak: threads=-5 is negative; the count is chosen as for threads=0: 3\n"},
        {4294967291u, "16", "-5", 8,
         "latbreak: threads=-5 is negative; the count is chosen as for threads=0: 8\n"
         "latbreak: OMP_NUM_THREADS=16 is more than the 8 CPUs this rank may use; using 8\n"},
        {0, nullptr, "-0", 2, ""},
    };
    for (const Case& c : negatives) {
        const ThreadChoice choice = choose_threads(c.option, c.omp, 8, 4, c.option_text);
        EXPECT_EQ(choice.count, c.count) << c.option_text;
        EXPECT_EQ(choice.notice, c.notice) << c.option_text;
    }
}

// Automatic rows divide CPUs by ranks, rounding down but never below 1: 15 / 4 gives 3, and 4 / 8
// gives 0, raised to 1. A count from the option is not divided: threads=4 with 8 ranks on 8 CPUs
// stays 4. Row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Solver, ThreadRule,
    testing::Values(RuleCase{"auto_one_rank_all_cpus", 0, nullptr, 16, 1, 16, false},
                    RuleCase{"auto_shared_node", 0, nullptr, 16, 4, 4, false},
                    RuleCase{"auto_uneven_share_rounds_down", 0, nullptr, 15, 4, 3, false},
                    RuleCase{"auto_more_ranks_than_cpus", 0, nullptr, 4, 8, 1, false},
                    RuleCase{"auto_bound_to_one_core", 0, nullptr, 1, 1, 1, false},
                    RuleCase{"auto_bound_to_one_core_of_many_ranks", 0, nullptr, 1, 8, 1, false},
                    RuleCase{"omp_variable_wins", 0, "3", 16, 4, 3, false},
                    RuleCase{"omp_list_takes_first", 0, "2,1", 16, 1, 2, false},
                    RuleCase{"omp_zero_is_automatic", 0, "0", 8, 2, 4, false},
                    RuleCase{"omp_text_is_automatic", 0, "many", 8, 2, 4, false},
                    RuleCase{"omp_empty_is_automatic", 0, "", 8, 1, 8, false},
                    RuleCase{"omp_above_mask_clamped", 0, "32", 8, 1, 8, true},
                    RuleCase{"option_wins_over_omp", 2, "6", 8, 1, 2, false},
                    RuleCase{"option_ignores_local_ranks", 4, nullptr, 8, 8, 4, false},
                    RuleCase{"option_equal_to_mask", 8, nullptr, 8, 1, 8, false},
                    RuleCase{"option_above_mask_clamped", 9, nullptr, 8, 1, 8, true},
                    RuleCase{"option_on_one_core_clamped", 4, nullptr, 1, 1, 1, true},
                    RuleCase{"no_mask_read_counts_one", 0, nullptr, 0, 0, 1, false}),
    [](const testing::TestParamInfo<RuleCase>& p) { return std::string(p.param.name); });

}  // namespace
