// The threads a rank runs: one that plans fewer threads than CHOLMOD's own loops ask for
// (four) starts none beyond those it plans, in the analysis, the factorisation and the
// steps. libgomp keeps every thread it started in its pool, so counting the process's
// threads after a run counts every thread any phase of it started.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "latbreak/lattice/network.h"
#include "latbreak/solver/full_method.h"
#include "latbreak/solver/incremental_method.h"
#include "latbreak/solver/step_settings.h"

using namespace latbreak;

namespace {

int threads_of_process()
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(tasks);
    return count;
}

// Counts the process's threads after the first solve of a steps 5 network (analysis
// and supernodal factorisation: BLAS and CHOLMOD's parallel loops both ran) and again
// after some breaks, with the step planned on `threads` threads; exits with status 0 when
// neither count exceeds that. Counted after the factorisation, before any step: a later
// region of fewer threads would let libgomp end the threads beyond it.
template <class Solver>
[[noreturn]] void solve_and_count(unsigned threads, Solver&& solver)
{
    bool ok = solver.solve();
    const int factorised = threads_of_process();
    for (unsigned e = 0; ok && e < 40; ++e) {
        solver.break_edge(e * 7);
        ok = solver.solve();
    }
    const int stepped = threads_of_process();
    std::fprintf(stderr, "%d threads after the factorisation, %d after the steps, planned %u: %s\n", factorised,
                 stepped, threads, solver.status.message.c_str());
    const int most = static_cast<int>(threads);
    std::exit(ok && factorised >= 1 && factorised <= most && stepped <= most ? 0 : 1);
}

TEST(RankThreads, NoneBeyondThePlannedCount)
{
    // Each case in a process of its own: the binary is started again for it, so no
    // earlier test's threads are counted.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Network net = first_network(1000, 5);
    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    for (unsigned threads : {1u, 2u, 3u}) {
        StepSettings settings;
        settings.threads = threads;
        settings.threaded_from_entries = 0;  // planned threads = threads, whatever the factor's size
        EXPECT_EXIT(solve_and_count(threads, IncrementalMethod(net.N, net.Nxy, Ne, net.edgelist, settings)),
                    testing::ExitedWithCode(0), "")
            << threads << " threads";
    }
    EXPECT_EXIT(solve_and_count(1, FullMethod(net.N, net.Nxy, Ne, net.edgelist)), testing::ExitedWithCode(0), "")
        << "full method";
}

}  // namespace
