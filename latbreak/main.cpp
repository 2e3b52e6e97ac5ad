// latbreak: quasi-static fracture of disordered 3D lattices with the random fuse model.
// Every MPI rank runs the same sequence with its own seed and never talks to the others.
#include <mpi.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "latbreak/driver/command_line.h"
#include "latbreak/driver/notices.h"
#include "latbreak/driver/rank_lines.h"
#include "latbreak/driver/run.h"
#include "latbreak/driver/build_info.h"
#include "latbreak/driver/stop_signal.h"
#include "latbreak/driver/threads.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace latbreak {

// Sanitized builds check for leaks while the MPI runtime still holds what it allocated:
// what it keeps is then reachable, and the start-up leaves nothing unreachable unreported
// but its own. The check at exit, after MPI_Finalize, is skipped.
static void mpi_runtime_starting(bool starting)
{
#if defined(__SANITIZE_ADDRESS__)
    if (starting)
        __lsan_disable();
    else
        __lsan_enable();
#else
    (void)starting;
#endif
}

static void check_leaks_before_mpi_stops()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
}

// Before every shared library's constructor: threads that OpenBLAS, OpenMP or MPI start
// later inherit the mask, so only the signal thread ever takes TERM, INT or HUP.
static void block_signals_first(int, char**, char**)
{
    block_stop_signals();
}
__attribute__((used, section(".preinit_array"))) static void (*const preinit_block_signals)(int, char**, char**) =
    block_signals_first;

}  // namespace latbreak

int main(int argc, char** argv)
{
    using namespace latbreak;
    const long start = static_cast<long>(std::clock());
    // Usage and version write no file and need no MPI.
    switch (early_exit(argc, argv)) {
    case EarlyExit::usage: std::cout << usage_text() << std::flush; return 0;
    case EarlyExit::version: std::cout << "latbreak " << build_version() << " (" << build_isa() << ")" << std::endl; return 0;
    case EarlyExit::none: break;
    }

    start_signal_thread();
    mpi_runtime_starting(true);
    MPI_Init(nullptr, nullptr);
    mpi_runtime_starting(false);
    RunContext context;
    context.start = start;
    MPI_Comm_rank(MPI_COMM_WORLD, &context.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &context.ranks);
    // The job's ranks on this node share its CPUs. A collective call: made here, before
    // any rank can stop for its own reasons, so that none waits on a rank that left.
    MPI_Comm node;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, context.rank, MPI_INFO_NULL, &node);
    int local_ranks = 1;
    MPI_Comm_size(node, &local_ranks);
    MPI_Comm_free(&node);
    const RankLines::Installed rank_lines(std::cerr, context.rank, context.ranks);

    const CommandLine command_line(argc, argv);
    const Options& options = command_line.options();
    context.arguments = command_line.arguments();
    context.resume = command_line.resume();
    context.refused = network_refusal(command_line);
    const ThreadChoice threads = choose_threads(options.threads, std::getenv("OMP_NUM_THREADS"),
                                                cpus_in_affinity_mask(), local_ranks, command_line.typed("threads"));
    context.threads = threads.count;
    const HeartbeatInterval heartbeat = heartbeat_interval(std::getenv("LATBREAK_HEARTBEAT_SECONDS"));
    context.heartbeat_seconds = heartbeat.seconds;
    // Every rank reads the same command line; one word about it is enough.
    if (context.rank == 0)
        for (const std::string& line : command_line_notices(command_line, context.ranks))
            std::cerr << line << std::flush;
    if (context.rank == 0)
        std::cerr << threads.notice << heartbeat.notice << std::flush;
    const int status = run_latbreak(options, context, std::cout, std::cerr);
    check_leaks_before_mpi_stops();
    MPI_Finalize();
    return status;
}
