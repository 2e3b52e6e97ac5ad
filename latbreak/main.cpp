// latbreak: quasi-static fracture of disordered 3D lattices with the random fuse model.
// Every MPI rank runs the same sequence with its own seed and never talks to the others.
#include <mpi.h>

#include <ctime>

#include "latbreak/driver/run.h"

int main(int argc, char** argv)
{
    const long start = static_cast<long>(std::clock());
    MPI_Init(nullptr, nullptr);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const int status = run_latbreak(read_options(argc, argv), rank, start);
    MPI_Finalize();
    return status;
}
