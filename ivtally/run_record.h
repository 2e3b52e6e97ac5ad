// What ivcat reads from a latbreak run record "run_seed<S>.json": the lattice, the run's
// first start, and each network's status, and whether the run still holds its lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

class RecordedNetwork {
public:
    std::string status;          // "lost conduction at iter i", "niter reached", "running", ...
    std::int64_t iv_lines = -1;  // lines of its IV file; -1 when the record does not say
};

class RunRecord {
public:
    std::string combined_seed;  // decimal digits
    // "steps=5 type=\"s\" weik=4.0 precr=0": the options that make one lattice, as the record
    // writes them, so that equal strings mean one distribution of strengths.
    std::string lattice;
    std::int64_t started = 0;  // the run's first start, seconds since 1970 (UTC); 0: not known
    std::unordered_map<std::uint64_t, RecordedNetwork> networks;  // by network index
};

// Reads the record at path; false with the reason in error when it is missing, not JSON or
// not a record of a latbreak run.
bool read_run_record(const std::string& path, RunRecord& record, std::string& error);

// "2026-12-23T01:02:03Z" as seconds since 1970; false for anything else.
bool parse_utc_time(const std::string& text, std::int64_t& seconds);

// Whether a run still holds the lock file ".run_seed<S>.lock" of folder: false when the lock
// can be shared at once or the file is missing (the run is gone, so its "running" networks
// were killed). The shared lock is dropped at once.
bool run_holds_lock(const std::string& folder, const std::string& seed);

// True when a network of this status completed its curve (the lattice lost conduction).
bool finished_status(const std::string& status);
