// Exhausted memory inside the solver under an address-space limit (ulimit -v): every
// limit too small for the run ends with the driver's message and status 1, never with a
// process that spins (OpenBLAS retrying its buffer), aborts (libgomp without a thread)
// or blames something else.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

namespace {

class LimitCase {
public:
    int steps;
    unsigned long long kilobytes;  // ulimit -v
    bool launcher = false;         // one rank under scripts/mpirun, else a direct run
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " ulimit -v " << c.kilobytes << (c.launcher ? " under the launcher" : "");
}

std::string limit_name(const testing::TestParamInfo<LimitCase>& info)
{
    return "steps" + std::to_string(info.param.steps) + "_" + std::to_string(info.param.kilobytes) + "kB" +
           (info.param.launcher ? "_launcher" : "");
}

// No thread variable reaches the program: OpenBLAS's threaded build would start its
// threads when it loads, before main, and under such limits fail or retry for ever.
const std::vector<std::string> without_thread_variables = {"env", "-u", "OPENBLAS_NUM_THREADS", "-u",
                                                           "OMP_NUM_THREADS", "-u", "OMP_THREAD_LIMIT"};

class MemoryLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimit, EndsWithOutOfMemoryMessage)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: ulimit -v cannot work";
#endif
    const LimitCase c = GetParam();
    harness::TempDir dir("latbreak-memory");
    harness::RunOptions options;
    options.timeout_seconds = 60;
    const std::string program = PROJECT_BINARY_DIR "/latbreak/latbreak";
    const std::vector<std::string> args = {"steps=" + std::to_string(c.steps), "niter=20", "networks=3"};
    std::vector<std::string> argv;
    if (c.launcher) {
        // The limit is the rank's own: the launcher's processes are not limited.
        std::string rank = "ulimit -v " + std::to_string(c.kilobytes) + " && exec \"$0\" \"$@\"";
        argv = {PROJECT_SOURCE_DIR "/scripts/mpirun", "-np", "1"};
        argv.insert(argv.end(), without_thread_variables.begin(), without_thread_variables.end());
        argv.insert(argv.end(), {"sh", "-c", rank, program});
    } else {
        options.address_space = c.kilobytes * 1024;
        argv = without_thread_variables;
        argv.push_back(program);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const harness::RunResult r = harness::run_program(dir.path, argv, options);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    const std::string message = "latbreak: network 0 (1 of 3): out of memory; this rank stops here\n";
    std::string ours = r.err;
    if (c.launcher) {
        // The launcher adds its own words about the failed rank after the program's.
        EXPECT_NE(r.status, 0) << r.err;
        const std::string::size_type last = r.err.rfind("\nlatbreak: ");
        ours = last == std::string::npos ? r.err : r.err.substr(last + 1);
        ours = ours.substr(0, ours.find('\n') + 1);
    } else {
        EXPECT_EQ(r.status, 1) << r.err;
    }
    ASSERT_GE(ours.size(), message.size()) << r.err;
    EXPECT_EQ(ours.substr(ours.size() - message.size()), message) << r.err;
}

// Each size's run needs (here) about 430 MB at steps 4 and 5 and 530 MB at steps 6: the
// limits cut it in the lattices, the analysis, the factorisation and its conversion
// (360-450 MB at steps 6 is where a threaded OpenBLAS failed to start or spun, and 450 MB
// where METIS, which aborts when its own allocation fails, ran short). Not below about 280 MB
// at steps 4: there MPI's own start-up now and then fails to map its components and ends
// the process (segmentation fault or its own error) before latbreak runs.
INSTANTIATE_TEST_SUITE_P(Solver, MemoryLimit,
                         testing::Values(LimitCase{4, 300000}, LimitCase{4, 380000}, LimitCase{5, 250000},
                                         LimitCase{5, 350000}, LimitCase{5, 410000}, LimitCase{6, 300000},
                                         LimitCase{6, 360000}, LimitCase{6, 420000}, LimitCase{6, 440000},
                                         LimitCase{6, 450000}, LimitCase{6, 460000}, LimitCase{6, 490000}, LimitCase{5, 350000, true},
                                         LimitCase{6, 420000, true}, LimitCase{6, 440000, true}),
                         limit_name);

}  // namespace
