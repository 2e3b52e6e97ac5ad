// The live run's heartbeat: a thread that, every interval, counts the record's heartbeat up
// and rewrites it (also during a long analysis or factorisation), and checks that the lock
// file is still the one this run holds: a deleted one is taken again, one another run holds
// now stops this run. The locking rule is record_keeper.h's.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>

namespace common {
class RunLock;
}

namespace latbreak {

class RecordKeeper;

// The heartbeat's interval from the text of LATBREAK_HEARTBEAT_SECONDS (nullptr or empty: not set;
// tests shorten it): a number of seconds from 0.01 to 3600. Anything else (0, -1, 1e9,
// abc, 0.001) gives the default, 10 s, and a line naming the value and the default.
class HeartbeatInterval {
public:
    double seconds = 10.0;
    std::string notice;  // ends with a newline; empty when the value was taken
};
HeartbeatInterval heartbeat_interval(const char* text);

class HeartbeatSettings {
public:
    std::string lock_path;
    std::string owner;  // the lock file's line naming this run
    double seconds = 10.0;
};

class Heartbeat {
public:
    // On a small stack of its own (an address-space limit counts a default 8 MB one); when
    // even that cannot start, the run goes on without a heartbeat and its record says so.
    // Notices go to `err`. While it beats, `lock` is this thread's alone.
    Heartbeat(RecordKeeper& keeper, common::RunLock& lock, HeartbeatSettings settings, std::ostream& err);
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;
    // Stops the thread and waits for it.
    ~Heartbeat();

private:
    void beat();
    // One beat: the lock checked, the record's counter moved. False when another run holds
    // the lock now and this rank stops.
    bool beat_once();
    void say(const std::string& line);

    RecordKeeper& keeper;
    common::RunLock& lock;
    const HeartbeatSettings settings;
    std::ostream& err;
    std::mutex mutex;  // guards `done` only
    std::condition_variable wake;
    bool done = false;
    bool started = false;
    pthread_t thread{};
};

}  // namespace latbreak
