// The simulator's run: the per-rank seed, the run lock and record, and the loop over
// networks.
#pragma once

#include <ostream>
#include <string>
#include <vector>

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

// The heartbeat's interval from the text of LATBREAK_HEARTBEAT_SECONDS (nullptr or empty: not set;
// tests shorten it): a number of seconds from 0.01 to 3600. Anything else (0, -1, 1e9,
// abc, 0.001) gives the default, 10 s, and a line naming the value and the default.
class HeartbeatInterval {
public:
    double seconds = 10.0;
    std::string notice;  // ends with a newline; empty when the value was taken
};
HeartbeatInterval heartbeat_interval(const char* text);

// Builds, solves and writes every network of one rank, then the elapsed time. The
// console text goes to `out`; failures and notices to `err`. Returns the exit status:
// 0, or 1 when a result file or the run record was lost, a network's run ended on a
// failure or a signal, or another run holds this seed's folder.
int run_latbreak(const Options& options, const RunContext& context, std::ostream& out, std::ostream& err);

}  // namespace latbreak
