// The thread-count rule and the affinity mask it reads.
#include "latbreak/driver/threads.h"

#include <sched.h>

#include <algorithm>
#include <cctype>

namespace latbreak {

namespace {

// The leading positive count of OMP_NUM_THREADS's text, or 0.
unsigned leading_count(const char* text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    unsigned long n = 0;
    const char* p = text;
    for (; std::isdigit(static_cast<unsigned char>(*p)) && n < 100000; ++p)
        n = 10 * n + static_cast<unsigned long>(*p - '0');
    if (p == text)
        return 0;
    return static_cast<unsigned>(n);
}

}  // namespace

ThreadChoice choose_threads(unsigned option, const char* omp_num_threads, int cpus_in_mask, int local_ranks,
                            const std::string& option_text)
{
    const unsigned cpus = static_cast<unsigned>(std::max(1, cpus_in_mask));
    const unsigned ranks = static_cast<unsigned>(std::max(1, local_ranks));
    ThreadChoice choice;
    unsigned asked = option;
    std::string given = "threads=" + (option_text.empty() ? std::to_string(option) : option_text);
    // The stream reads "-5" into an unsigned as 2^32 - 5: a typed sign is a negative count,
    // which asks for nothing, so the count is chosen as for threads=0.
    const std::size_t sign = option_text.find_first_not_of(" \t");
    const bool negative = option != 0 && sign != std::string::npos && option_text[sign] == '-';
    const std::string negative_given = given;
    if (negative)
        asked = 0;
    if (asked == 0) {
        asked = leading_count(omp_num_threads);
        given = std::string("OMP_NUM_THREADS=") + (omp_num_threads ? omp_num_threads : "");
    }
    if (asked == 0) {
        choice.count = std::max(1u, cpus / ranks);
    } else {
        choice.count = std::min(asked, cpus);
        if (asked > cpus)
            choice.notice = "latbreak: " + given + " is more than the " + std::to_string(cpus) +
                            " CPUs this rank may use; using " + std::to_string(cpus) + "\n";
    }
    if (negative)
        choice.notice = "latbreak: " + negative_given + " is negative; the count is chosen as for threads=0: " +
                        std::to_string(choice.count) + "\n" + choice.notice;
    return choice;
}

int cpus_in_affinity_mask()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&mask));
}

}  // namespace latbreak
