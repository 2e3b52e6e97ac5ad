// Words on standard error about the command line: usage and version, the mistakes that
// the option reader turns silently into values (options are still never rejected) and the
// value no network can run with, each checked here alone; and how every message names a
// network.
#pragma once

#include <string>
#include <vector>

#include "latbreak/driver/command_line.h"

namespace latbreak {

enum class EarlyExit {
    none,
    usage,    // -h or --help
    version,  // --version
};

// Whether an argument asks for usage or the version instead of a run.
EarlyExit early_exit(int argc, char** argv);

// The option table with defaults, for -h and --help.
std::string usage_text();

// One line per argument that names no option, per argument that holds several option
// names, per option given twice, for a clamped steps, for a count of networks that runs
// none, and for a job of more ranks than combined seeds keep apart. Values are quoted as
// typed. Each line ends with a newline.
std::vector<std::string> command_line_notices(const CommandLine& line, int ranks);

// Why every network ends before its first solve: a Weibull shape that is not a positive
// number draws thresholds of no distribution (or none that are numbers). "" when the
// networks can run.
std::string network_refusal(const CommandLine& line);

// "network n (k of N)": n as the files number the networks (from 0), k = n + 1.
std::string network_name(int network, int networks);

// The line for a network (of `networks`) that stopped at niter before it lost conduction.
std::string unfinished_notice(int network, int networks, unsigned niter);

}  // namespace latbreak
