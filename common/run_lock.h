// One run per seed and folder: a lock held on a hidden file for the run's life, and the
// readers' probe of it.
//
// Two runs with the same combined seed in one folder would interleave their files, so
// the second stops before it truncates anything. The lock is an flock on
// ".run_seed<S>.lock"; the kernel releases it when its holder dies, so a killed run never
// blocks the next one. The file holds the holder's pid, host and start, to name it.
#pragma once

#include <string>
#include <vector>

#include "common/run_files.h"
#include "common/run_record.h"

namespace common {

class RunLock {
public:
    enum Outcome {
        acquired,
        held,         // another live run holds it; `holder` names it
        unsupported,  // the file system cannot lock; the run goes on unguarded
        failed,       // the lock file cannot be made; the run goes on unguarded
        not_regular,  // a link, folder, FIFO... at the lock's name: the run must stop
    };

    RunLock() = default;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    // Takes the lock of `path` without waiting. `holder` is the other run's line when held;
    // `error` the reason when unsupported or failed.
    Outcome acquire(const std::string& path, const std::string& owner, std::string& holder, std::string& error);

    // Whether the file at the lock's path is still the one held (a live run's lock file can
    // be deleted, and a second run would then lock a new one). When it is gone, takes the
    // lock again on a new file; `holder` names another run that holds the file now.
    enum Check { ours, retaken, taken_by_other };
    Check check(const std::string& path, const std::string& owner, std::string& holder);

    // The held file's device and inode (0, 0 when none is held).
    unsigned long device = 0;
    unsigned long inode = 0;
    int fd = -1;
};

// The device and inode of the file at path, not followed as a link; false when there is none.
bool file_identity(const std::string& path, unsigned long& device, unsigned long& inode);

// Whether a run holds the lock file at path: false when it can be shared at once or is
// missing (the run is gone, so its "running" networks were killed). The shared lock is
// dropped at once; the file is opened without blocking and never followed as a link.
bool lock_is_held(const std::string& path);

// Whether the run that wrote `record` must be taken as alive though its lock is free (or
// taken by the caller): it has not ended, has a "running" network and a heartbeat, its lock
// file is not the one at (device, inode) (deleted under it; 0, 0: none there), and then:
// on this host, its process (by id and start time, in /proc) is still there; on another
// host (or for a record of a build that named no process), its heartbeat counter moves
// while watched for two of its intervals (at most 60 s each) and a second. Clocks are never
// compared: only the counter's motion counts. A record of an earlier build (no heartbeat),
// or a lock file that is the one the run held (whose flock the kernel dropped with its
// holder), answers at once.
bool heartbeat_moves(const RunRecord& record, unsigned long device, unsigned long inode);

// One record for heartbeats_move, and the identity of the lock file at its lock's name now.
class HeartbeatWatch {
public:
    const RunRecord* record = nullptr;
    unsigned long device = 0;
    unsigned long inode = 0;
};

// heartbeat_moves for many runs at once: all are watched together, so the call waits at
// most two of the longest interval and a second, however many there are.
std::vector<bool> heartbeats_move(const std::vector<HeartbeatWatch>& runs);

}  // namespace common
