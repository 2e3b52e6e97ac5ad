// Exhausted memory inside the solver under an address-space limit (ulimit -v): every
// limit too small for the run ends with the driver's message and status 1, never with a
// process that spins (OpenBLAS retrying its buffer), aborts (libgomp without a thread)
// or blames something else.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

namespace {

class LimitCase {
public:
    int steps;
    unsigned long long kilobytes;  // ulimit -v
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << "steps " << c.steps << " ulimit -v " << c.kilobytes;
}

std::string limit_name(const testing::TestParamInfo<LimitCase>& info)
{
    return "steps" + std::to_string(info.param.steps) + "_" + std::to_string(info.param.kilobytes) + "kB";
}

class MemoryLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimit, EndsWithOutOfMemoryMessage)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: ulimit -v cannot work";
#endif
    const LimitCase c = GetParam();
    harness::TempDir dir("latbreak-memory");
    harness::RunOptions options;
    options.address_space = c.kilobytes * 1024;
    options.timeout_seconds = 60;
    // As scripts/mpirun sets it: with its default thread count OpenBLAS starts its
    // threads when it is loaded, and under such limits dies before the program starts.
    options.environment = {{"OPENBLAS_NUM_THREADS", "1"}};
    const harness::RunResult r =
        harness::run_program(dir.path,
                             {PROJECT_BINARY_DIR "/latbreak/latbreak", "steps=" + std::to_string(c.steps),
                              "niter=20", "networks=3"},
                             options);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string message = "latbreak: network 0: out of memory; this rank stops here\n";
    ASSERT_GE(r.err.size(), message.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message) << r.err;
}

// Each size's run needs (here) about 430 MB at steps 4 and 5 and 530 MB at steps 6: the
// limits cut it in the lattices, the analysis, the factorisation and its conversion.
INSTANTIATE_TEST_SUITE_P(Solver, MemoryLimit,
                         testing::Values(LimitCase{4, 200000}, LimitCase{4, 380000}, LimitCase{5, 250000},
                                         LimitCase{5, 350000}, LimitCase{5, 410000}, LimitCase{6, 300000},
                                         LimitCase{6, 420000}, LimitCase{6, 460000}, LimitCase{6, 490000}),
                         limit_name);

}  // namespace
