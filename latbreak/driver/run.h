// The simulator's run: options, the per-rank seed, and the loop over networks.
#pragma once

#include <string>

class Options {
public:
    unsigned long seed = 1;
    unsigned steps = 4;
    char type = 's';
    double weik = 4.0;
    unsigned niter = 1;
    unsigned networks = 1;
    bool storeiv = true;
    unsigned precr = 0;
    std::string solver = "incremental";  // "full": refactorise on every step
};

// Defaults, then every option from the command line in the order above.
Options read_options(int argc, char** argv);

// seed * 1000 + rank, wrapping modulo 2^64.
unsigned long combined_seed(unsigned long seed, int rank);

// Builds, solves and writes every network of one rank, then the elapsed time.
// `start` is the clock() reading taken first thing in main. Returns the exit status:
// 0, or 1 when a result file was lost or a network's run ended on a failed solve.
int run_latbreak(const Options& options, int rank, long start);
