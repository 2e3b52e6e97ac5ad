// The simulator's run of one rank: the per-rank seed, what the run knows besides its
// options, and the run itself (run_plan, record_keeper, heartbeat and network_turn are its
// steps).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "latbreak/driver/heartbeat.h"  // heartbeat_interval, which main reads for RunContext
#include "latbreak/options.h"

namespace latbreak {

// seed * 1000 + rank, wrapping modulo 2^64.
unsigned long combined_seed(unsigned long seed, int rank);

// What the run knows besides its options.
class RunContext {
public:
    int rank = 0;
    int ranks = 1;
    long start = 0;                      // clock() reading taken first thing in main
    std::vector<std::string> arguments;  // as given, without the program name
    unsigned threads = 1;                // threads the rank uses
    double heartbeat_seconds = 10.0;     // the heartbeat's interval (heartbeat_interval)
    bool resume = false;                 // go on with the run whose files are in the folder
    std::string refused;                 // why every network ends before its first solve ("" if none does)
};

// Builds, solves and writes every network of one rank, then the elapsed time. The
// console text goes to `out`; failures and notices to `err`. Returns the exit status:
// 0, or 1 when a result file or the run record was lost, a network's run ended on a
// failure or a signal, or another run holds this seed's folder.
int run_latbreak(const Options& options, const RunContext& context, std::ostream& out, std::ostream& err);

}  // namespace latbreak
