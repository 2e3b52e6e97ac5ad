// Going on with a run whose files are in the folder: its run record read back, the
// options compared, and a cut-off network's files brought to a consistent prefix.
//
// Everything a network needs to go on is on disk: the lattice and thresholds follow from
// the seed (the driver regenerates every network in order, so the generator's sequence
// is that of an uninterrupted run), and the broken-edge file lists every break in order.
#pragma once

#include <string>
#include <vector>

#include "common/run_record.h"
#include "latbreak/options.h"

// The earlier run as its record tells it.
class PreviousRun {
public:
    std::vector<std::string> starts;
    Options options;  // as recorded (the options a resume may not change)
    bool storeiv = true;
    std::vector<NetworkEntry> networks;
};

// Reads the record at path; false with the reason when it is missing or not a record.
bool load_previous_run(const std::string& path, PreviousRun& run, std::string& error);

// The options a resumed run may not change, as "name: <recorded> in the record, <now> now",
// and those that may only grow (niter, networks) when they shrank.
std::vector<std::string> option_differences(const PreviousRun& run, const Options& now);

// Whether the working directory holds any result file of this combined seed.
bool has_result_files(unsigned long combined_seed);

// How a network stands for a resume.
enum class NetworkPlan {
    skip,      // finished (or failed for good) and its files are whole: left as it is
    go_on,     // cut off, or stopped at a smaller niter: continues from its files
    run_anew,  // never started, or nothing usable in its files
};

NetworkPlan plan_network(const NetworkEntry& recorded, const Options& now);

// The files of a cut-off network brought to a consistent prefix: a torn last line
// dropped, then IV lines = broken lines + 1 (with storeiv = 0 the broken-edge file alone).
class Prefix {
public:
    std::vector<unsigned> broken;  // the edges broken so far, in order
    std::size_t iv_lines = 0;
    double last_voltage = 0.0;
};

// Truncates the files of `entry` to that prefix. False with the reason when the files
// cannot be read or cut, or a line is no edge of a network of `links` edges.
bool restore_prefix(const NetworkEntry& entry, bool storeiv, unsigned long links, Prefix& prefix, std::string& error);

// Whether this network's three files are as long as its record says.
bool files_whole(const NetworkEntry& entry, bool storeiv);
