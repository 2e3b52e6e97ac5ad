// The run record: one JSON file per rank beside the results (run_seed<S>.json), saying
// which program, build and options made them and how far each network got. This is its
// one type, its one writer and its one reader, for latbreak, its resume and ivcat.
//
// latbreak rewrites the record whole through a temporary file renamed into place, at the
// start, when a network starts and ends, every few seconds while one runs, and at the end,
// so a reader never sees half a record. A network whose status is still "running" while
// the run's lock (run_lock.h) is free belongs to a killed run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "common/network_status.h"
#include "common/option_schema.h"

namespace common {

class NetworkEntry {
public:
    int index = 0;
    unsigned long nodes = 0;
    unsigned long links = 0;
    NetworkState status;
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
    // FNV-1a 64 (common/checksum.h) of the first iv_lines lines of the IV file and of the
    // first `broken` lines of the broken-edge file, updated with each record line: once the
    // network has ended, of the whole files. Absent from records of earlier builds.
    std::uint64_t iv_checksum = fnv1a64_start;
    std::uint64_t broken_checksum = fnv1a64_start;
    unsigned threads_used = 1;  // threads the network's steps ran on (1 below the size where threads pay)
    // Filled by the reader: the fields a whole entry has that this one lacks ("iv_lines", ...).
    std::vector<std::string> missing;
};

// The build that made one start of a run (empty: not known, a record of an earlier build).
class BuildId {
public:
    std::string version;
    std::string isa;
    bool operator==(const BuildId& o) const { return version == o.version && isa == o.isa; }
};

class RunRecord {
public:
    std::string path;  // where it is written
    std::string version;
    std::string isa;
    std::string host;
    // The writing process on `host`: its id and start (clock ticks after boot, field 22 of
    // /proc/<pid>/stat), so that a reader there knows at once when it is gone. 0: not known
    // (a record of an earlier build).
    long pid = 0;
    unsigned long long process_start = 0;
    int rank = 0;
    int ranks = 1;
    unsigned long combined_seed = 0;
    std::vector<std::string> starts;  // UTC, one per start of the run
    std::vector<BuildId> builds;      // beside starts, one per start
    std::string ended;                // empty until the run ends
    std::vector<std::string> arguments;
    OptionValues options;  // effective values
    unsigned threads = 1;
    std::vector<NetworkEntry> networks;
    // The live run's heartbeat: a counter rewritten every heartbeat_seconds while it runs,
    // so a reader that finds the lock free can still watch it move (the lock file deleted
    // under a live run). lock_device/lock_inode name the lock file the run holds: a reader
    // that holds or probes that same file knows the lock's word is final.
    unsigned long heartbeat = 0;
    double heartbeat_seconds = 0.0;  // 0: no heartbeat (a record of an earlier build)
    unsigned long lock_device = 0;
    unsigned long lock_inode = 0;    // 0: no lock held
    // Filled by the reader: the fields a whole record has that this one lacks
    // ("options.steps", ...; a network's own in its entry).
    std::vector<std::string> missing;

    std::string json() const;
    // Writes the record atomically, its size to `size`; false with the reason in `error`.
    bool write(std::string& error, std::size_t& size) const;
};

// Reads the record at path. False with the reason in error when it cannot be opened, is not
// JSON, is not latbreak's, or lacks what every reader needs (combined_seed, options, each
// network's index and status) or a start time is not UTC as utc_now() writes it. Other
// fields it lacks (or holds in another type) keep their defaults and are named in `missing`.
bool read_run_record(const std::string& path, RunRecord& record, std::string& error);

// Whether names holds name.
bool lacks(const std::vector<std::string>& missing, const char* name);

// "steps=5 type=\"s\" weik=4.0 precr=0": the options that make one lattice, as the record
// writes them ('?' for one it lacks), so that equal strings mean one distribution of strengths.
std::string lattice_text(const RunRecord& record);

// Now, in UTC, as 2026-12-23T01:02:03Z.
std::string utc_now();
// That form as seconds since 1970; false for anything else.
bool parse_utc_time(const std::string& text, std::int64_t& seconds);

// Writes text to path through a new temporary file beside it renamed into place, so a
// reader sees the old file or the new one, never a part. False with the reason in error.
bool write_replacing(const std::string& path, const std::string& text, std::string& error);

}  // namespace common
