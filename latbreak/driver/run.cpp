#include "latbreak/driver/run.h"

#include <unistd.h>

#include <ctime>
#include <new>

#include "latbreak/driver/progress.h"
#include "latbreak/driver/results.h"
#include "latbreak/lattice/network.h"
#include "latbreak/random.h"
#include "latbreak/solver/rfm.h"

unsigned long combined_seed(unsigned long seed, int rank)
{
    return seed * 1000UL + static_cast<unsigned long>(static_cast<long>(rank));
}

namespace {

// What became of one network's run, for the exit status.
class NetworkOutcome {
public:
    bool files_whole = true;
    RunEnd end;
};

// Builds, solves and writes network n. std::bad_alloc from the lattices or our own
// vectors passes through; the solver's own exhausted memory comes back in `end`.
NetworkOutcome run_network(const Options& o, int n, unsigned long seed, Random& rng, Progress& progress,
                           std::ostream& out)
{
    NetworkOutcome outcome;
    Network net = build_network(o, rng, out);
    outcome.files_whole &= export_sel(result_file_name("edgelist_0_seed", seed, n).c_str(), net.edgelist,
                                      net.thresholds);

    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    RFM rfm(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, out);
    rfm.method = method_from_name(o.solver);
    if (net.edgelist.size() / 2 != Ne)
        out << "Error: edge number" << std::endl;

    // Records go to their files as they are made: a run killed mid-network keeps them.
    RecordFiles records(result_file_name("iv_seed", seed, n), result_file_name("brokenlist_sorted_seed", seed, n),
                        o.storeiv);
    progress.start_network(n);
    std::size_t broken = 0;
    rfm.on_record = [&](const Record& r) {
        records.add(r);
        // The closing record comes just before the loss message: clear the line for it.
        if (r.kind == Record::closing) {
            progress.end_network();
        } else {
            broken += r.kind == Record::breaking;
            progress.update(broken, r.voltage);
        }
    };
    rfm.run(o.niter);
    progress.end_network();
    outcome.files_whole &= records.close();
    outcome.end = rfm.end;
    return outcome;
}

void report_failure(std::ostream& err, int n, const RunEnd& end)
{
    if (end.kind == RunEnd::bad_input)
        err << "latbreak: network " << n << ", step 0: " << end.message << "; run ended" << std::endl;
    else if (end.failed())
        err << "latbreak: network " << n << ", step " << end.step << ": " << end.message
            << "; run ended, records so far kept" << std::endl;
}

}  // namespace

int run_latbreak(const Options& o, int rank, long start, std::ostream& out, std::ostream& err)
{
    const unsigned long seed = combined_seed(o.seed, rank);
    out << "seed = " << seed << std::endl;
    Random rng(seed);
    bool files_whole = true;
    bool solved = true;

    // The option is unsigned but counts as a signed int: 2^31 or more runs no network.
    const int networks = static_cast<int>(o.networks);
    Progress progress(networks, isatty(STDERR_FILENO) == 1);
    for (int n = 0; n < networks; ++n) {
        bool out_of_memory = false;
        try {
            const NetworkOutcome outcome = run_network(o, n, seed, rng, progress, out);
            files_whole &= outcome.files_whole;
            solved &= !outcome.end.failed();
            report_failure(err, n, outcome.end);
            out_of_memory = outcome.end.kind == RunEnd::out_of_memory;
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        if (out_of_memory) {
            // Exhausted memory ends this rank's work, not the job's: the finished networks'
            // files are complete, this network's records so far are in its files, and other
            // ranks run on (the launcher waits for them in MPI_Finalize).
            progress.end_network();
            err << "latbreak: network " << n << ": out of memory; this rank stops here" << std::endl;
            solved = false;
            break;
        }
    }

    files_whole &= writeElapsedTime(start, static_cast<long>(std::clock()));
    return files_whole && solved ? 0 : 1;
}
