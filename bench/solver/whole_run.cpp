// One whole RFM run of a composite, printing broken fuses, wall time, peak memory and
// refactorisations. Arguments as the simulator's: steps=, type=, seed=, precr=, niter=,
// solver= (full or incremental). Single-threaded program; the BLAS and CHOLMOD's OpenMP
// take their thread counts from the environment, printed first.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "common/options.h"
#include "latbreak/solver/rfm.h"
#include "tests/solver/networks.h"

int main(int argc, char** argv)
{
    unsigned steps = 6;
    char type = 's';
    unsigned long seed = 1000;
    unsigned precr = 0;
    unsigned niter = 4000000;
    std::string solver = "incremental";
    get_from_command_line(argc, argv, "steps", steps);
    get_from_command_line(argc, argv, "type", type);
    get_from_command_line(argc, argv, "seed", seed);
    get_from_command_line(argc, argv, "precr", precr);
    get_from_command_line(argc, argv, "niter", niter);
    get_from_command_line(argc, argv, "solver", solver);
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT"}) {
        const char* v = std::getenv(name);
        std::cout << name << "=" << (v ? v : "unset") << "\n";
    }

    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    const Network net = make_network(seed, static_cast<int>(steps), type, precr);
    RFM rfm(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist, net.thresholds);
    rfm.method = method_from_name(solver);
    const auto start = std::chrono::steady_clock::now();
    rfm.run(niter);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout.rdbuf(old);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "steps " << steps << " type " << type << " seed " << seed << " N " << net.N << " Ne "
              << rfm.Ne << " solver " << (rfm.method == Method::full ? "full" : "incremental") << "\n"
              << "broken fuses " << rfm.broken.size() << (rfm.iv.back() == std::make_pair(0.0, 0.0) ? " (lost conduction)" : "")
              << "\nwall time " << seconds << " s, " << 1e3 * seconds / double(rfm.broken.size() ? rfm.broken.size() : 1)
              << " ms per broken fuse\npeak memory " << usage.ru_maxrss / 1024.0 << " MB\nrefactorisations "
              << rfm.refactorisations << "\n" << (rfm.failure.empty() ? "" : "failure: " + rfm.failure + "\n");
    return 0;
}
