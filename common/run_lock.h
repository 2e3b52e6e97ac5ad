// One run per seed and folder: a lock held on a hidden file for the run's life, and the
// readers' probe of it.
//
// Two runs with the same combined seed in one folder would interleave their files, so
// the second stops before it truncates anything. The lock is an flock on
// ".run_seed<S>.lock"; the kernel releases it when its holder dies, so a killed run never
// blocks the next one. The file holds the holder's pid, host and start, to name it.
#pragma once

#include <string>

#include "common/run_files.h"

class RunLock {
public:
    enum Outcome {
        acquired,
        held,         // another live run holds it; `holder` names it
        unsupported,  // the file system cannot lock; the run goes on unguarded
        failed,       // the lock file cannot be made; the run goes on unguarded
    };

    RunLock() = default;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    // Takes the lock of `path` without waiting. `holder` is the other run's line when held;
    // `error` the reason when unsupported or failed.
    Outcome acquire(const std::string& path, const std::string& owner, std::string& holder, std::string& error);

    int fd = -1;
};

// Whether a run holds the lock file at path: false when it can be shared at once or is
// missing (the run is gone, so its "running" networks were killed). The shared lock is
// dropped at once; the file is opened without blocking and never followed as a link.
bool lock_is_held(const std::string& path);
