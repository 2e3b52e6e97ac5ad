#include "latbreak/driver/run.h"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <iostream>
#include <new>
#include <vector>

#include "common/options.h"
#include "latbreak/driver/progress.h"
#include "latbreak/driver/results.h"
#include "latbreak/lattice/lattice.h"
#include "latbreak/random.h"
#include "latbreak/solver/rfm.h"

Options read_options(int argc, char** argv)
{
    Options o;
    get_from_command_line(argc, argv, "seed", o.seed);
    get_from_command_line(argc, argv, "steps", o.steps);
    get_from_command_line(argc, argv, "type", o.type);
    get_from_command_line(argc, argv, "weik", o.weik);
    get_from_command_line(argc, argv, "niter", o.niter);
    get_from_command_line(argc, argv, "networks", o.networks);
    get_from_command_line(argc, argv, "storeiv", o.storeiv);
    get_from_command_line(argc, argv, "precr", o.precr);
    get_from_command_line(argc, argv, "solver", o.solver);
    return o;
}

unsigned long combined_seed(unsigned long seed, int rank)
{
    return seed * 1000UL + static_cast<unsigned long>(static_cast<long>(rank));
}

namespace {

// Builds, solves and writes network n; clears the flags when a file or the solve fails.
void run_network(const Options& o, int n, unsigned long seed, Random& rng, Progress& progress, bool& files_whole,
                 bool& solved)
{
    Lattice A(rng, static_cast<int>(o.steps), o.type, o.weik, o.precr);
    Lattice B(rng, static_cast<int>(o.steps), 'r', o.weik, 0);
    Lattice C(rng, B, A);
    std::vector<unsigned> edgelist = C.sorted_edgelist<unsigned>();

    std::vector<double> thresholds(C.initial_edges);
    const double e = 1.0 / o.weik;
    const double g = std::tgamma(e + 1.0);
    for (double& t : thresholds)
        t = wei_scaled(rng.next_double(), e, g);

    files_whole &= export_sel(result_file_name("edgelist_0_seed", seed, n).c_str(), edgelist, thresholds);

    const unsigned Ne = static_cast<unsigned>(thresholds.size());
    RFM rfm(C.N, C.Nxy, Ne, edgelist, thresholds);
    rfm.network = n;
    rfm.method = method_from_name(o.solver);
    if (edgelist.size() / 2 != Ne)
        std::cout << "Error: edge number" << std::endl;

    // Records go to their files as they are made: a run killed mid-network keeps them.
    RecordFiles records(result_file_name("iv_seed", seed, n), result_file_name("brokenlist_sorted_seed", seed, n),
                        o.storeiv);
    progress.start_network(n);
    rfm.on_record = [&](const RFM& r) {
        records.add(r.iv, r.broken);
        // A closing zero record comes just before the loss message: clear the line for it.
        if (r.iv.size() > 1 && r.iv.back() == std::make_pair(0.0, 0.0))
            progress.end_network();
        else
            progress.update(r.broken.size(), r.iv.back().first);
    };
    rfm.run(o.niter);
    progress.end_network();
    files_whole &= records.close();
    // A run cut short by a failed solve has lost the rest of its record.
    solved &= rfm.failure.empty();
}

}  // namespace

int run_latbreak(const Options& o, int rank, long start)
{
    const unsigned long seed = combined_seed(o.seed, rank);
    std::cout << "seed = " << seed << std::endl;
    Random rng(seed);
    bool files_whole = true;
    bool solved = true;

    // The option is unsigned but counts as a signed int: 2^31 or more runs no network.
    const int networks = static_cast<int>(o.networks);
    Progress progress(networks, isatty(STDERR_FILENO) == 1);
    for (int n = 0; n < networks; ++n) {
        try {
            run_network(o, n, seed, rng, progress, files_whole, solved);
        } catch (const std::bad_alloc&) {
            // Exhausted memory ends this rank's work, not the job's: the finished networks'
            // files are complete, this network's records so far are in its files, and other
            // ranks run on (the launcher waits for them in MPI_Finalize).
            progress.end_network();
            std::cerr << "latbreak: network " << n << ": out of memory; this rank stops here" << std::endl;
            solved = false;
            break;
        }
    }

    files_whole &= writeElapsedTime(start, static_cast<long>(std::clock()));
    return files_whole && solved ? 0 : 1;
}
