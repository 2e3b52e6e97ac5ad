// latbreak: quasi-static fracture of disordered 3D lattices with the random fuse model.
// Every MPI rank runs the same sequence with its own seed and never talks to the others.
#include <mpi.h>

#include <ctime>
#include <iostream>

#include "latbreak/driver/run.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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

int main(int argc, char** argv)
{
    const long start = static_cast<long>(std::clock());
    mpi_runtime_starting(true);
    MPI_Init(nullptr, nullptr);
    mpi_runtime_starting(false);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const int status = run_latbreak(read_options(argc, argv), rank, start, std::cout, std::cerr);
    check_leaks_before_mpi_stops();
    MPI_Finalize();
    return status;
}
