// One whole RFM run of a composite, printing broken fuses, wall time, peak memory and
// refactorisations. Arguments as the simulator's (steps=, type=, seed=, weik=, precr=,
// niter=, solver=, threads=), with steps 6, niter 4000000 and threads 1 unless given
// (threads=0 is the program's automatic choice). The environment's thread variables are
// printed first.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "bench/support/networks.h"
#include "latbreak/driver/run.h"
#include "latbreak/driver/threads.h"
#include "latbreak/solver/rfm.h"
#include "latbreak/solver/step_settings.h"

using namespace latbreak;

int main(int argc, char** argv)
{
    Options o;
    o.steps = 6;
    o.niter = 4000000;
    o.threads = 1;
    read_options(argc, argv, o);
    const ThreadChoice threads = choose_threads(o.threads, std::getenv("OMP_NUM_THREADS"), cpus_in_affinity_mask(), 1);
    std::cerr << threads.notice;
    const unsigned long seed = combined_seed(o.seed, 0);
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT"}) {
        const char* v = std::getenv(name);
        std::cout << name << "=" << (v ? v : "unset") << "\n";
    }

    std::ostringstream quiet;
    const Network net = first_network(seed, o.steps, o.type, o.precr, o.weik);
    StepSettings settings;
    settings.threads = threads.count;
    RFM rfm(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist, net.thresholds, quiet,
            settings);
    rfm.method = method_from_name(o.solver);
    const auto start = std::chrono::steady_clock::now();
    rfm.run(o.niter);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "steps " << o.steps << " type " << o.type << " seed " << seed << " N " << net.N << " Ne " << rfm.Ne
              << " solver " << (rfm.method == Method::full ? "full" : "incremental") << " threads " << rfm.settings.threads
              << "\n"
              << "broken fuses " << rfm.broken.size()
              << (rfm.end.kind == RunEnd::lost_conduction ? " (lost conduction)" : "") << "\nwall time " << seconds
              << " s, " << 1e3 * seconds / double(rfm.broken.size() ? rfm.broken.size() : 1)
              << " ms per broken fuse\npeak memory " << usage.ru_maxrss / 1024.0 << " MB\nrefactorisations "
              << rfm.refactorisations << "\n"
              << (rfm.end.failed() ? "failure: " + rfm.end.message + "\n" : "");
    return 0;
}
