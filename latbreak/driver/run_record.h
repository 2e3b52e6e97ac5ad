// The run record: one JSON file per rank beside the results, saying which program,
// build and options made them and how far each network got.
//
// run_seed<S>.json is rewritten whole through a temporary file renamed into place, at
// the start, when a network starts and ends, every few seconds while one runs, and at
// the end, so a reader never sees half a record. A network whose status is still
// "running" while the run's lock (run_lock.h) is free belongs to a killed run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "latbreak/options.h"

class NetworkEntry {
public:
    int index = 0;
    unsigned long nodes = 0;
    unsigned long links = 0;
    // "running", "lost conduction at iter i", "niter reached", "failed: <reason>",
    // "out of memory" or "interrupted".
    std::string status = "running";
    std::size_t broken = 0;    // lines of the broken-edge file
    std::size_t iv_lines = 0;  // lines of the IV file (0 without one)
    double last_voltage = 0.0;
    double cpu_seconds = 0.0;
    double wall_seconds = 0.0;
    double rate = 0.0;  // fuses broken per wall second so far (of this start)
    unsigned long refactorisations = 0;
    std::string updated;  // when this entry was last written
    std::string edgelist_file;
    std::string iv_file;  // empty when the IV file is not written
    std::string broken_file;
};

class RunRecord {
public:
    std::string path;  // where it is written
    std::string version;
    std::string isa;
    std::string host;
    int rank = 0;
    int ranks = 1;
    unsigned long combined_seed = 0;
    std::vector<std::string> starts;  // UTC, one per start of the run
    std::string ended;                // empty until the run ends
    std::vector<std::string> arguments;
    Options options;  // effective values
    unsigned threads = 1;
    std::vector<NetworkEntry> networks;

    std::string json() const;
    // Writes the record atomically, its size to `size`; false with the reason in `error`.
    bool write(std::string& error, std::size_t& size) const;
};

// "run_seed" S ".json".
std::string run_record_name(unsigned long combined_seed);

// The options as the run uses them: steps clamped to the sizes the lattices support.
Options effective_options(const Options& given);

// Now, in UTC, as 2026-12-23T01:02:03Z.
std::string utc_now();

// This build's version and instruction-set flavour, and the host's name.
std::string build_version();
std::string build_isa();
std::string host_name();
