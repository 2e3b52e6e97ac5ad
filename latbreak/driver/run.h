// The simulator's run: the per-rank seed and the loop over networks.
#pragma once

#include <ostream>

#include "latbreak/options.h"

// seed * 1000 + rank, wrapping modulo 2^64.
unsigned long combined_seed(unsigned long seed, int rank);

// Builds, solves and writes every network of one rank, then the elapsed time. The
// console text goes to `out`, failures to `err`. `start` is the clock() reading taken
// first thing in main. Returns the exit status: 0, or 1 when a result file was lost or a
// network's run ended on a failure.
int run_latbreak(const Options& options, int rank, long start, std::ostream& out, std::ostream& err);
