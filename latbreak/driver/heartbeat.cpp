// The live run's heartbeat thread, and its interval from the environment.
#include "latbreak/driver/heartbeat.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "common/run_lock.h"
#include "latbreak/driver/record_keeper.h"
#include "latbreak/driver/stop_signal.h"

namespace latbreak {

using common::RunLock;

HeartbeatInterval heartbeat_interval(const char* text)
{
    HeartbeatInterval interval;
    if (!text || !*text)  // set but empty: as if not set
        return interval;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // Below 0.01 s the rewrites of the record would be most of the work; above an hour a
    // reader watching for a beat would wait two hours.
    if (*end == '\0' && errno == 0 && v >= 0.01 && v <= 3600)
        interval.seconds = v;
    else
        interval.notice = std::string("latbreak: LATBREAK_HEARTBEAT_SECONDS=") + text +
                          " is not a number of seconds from 0.01 to 3600; the heartbeat beats every 10 s\n";
    return interval;
}

Heartbeat::Heartbeat(RecordKeeper& keeper_, RunLock& lock_, HeartbeatSettings settings_, std::ostream& err_)
    : keeper(keeper_), lock(lock_), settings(std::move(settings_)), err(err_)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    started = pthread_create(
                  &thread, &attributes,
                  [](void* self) -> void* {
                      static_cast<Heartbeat*>(self)->beat();
                      return nullptr;
                  },
                  this) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        keeper.update([this](RecordKeeper::Held& held) {
            held.record.heartbeat_seconds = 0;
            say("latbreak: no thread for the heartbeat; the run goes on without one\n");
            held.write(RecordKeeper::at_once);
        });
}

// The main thread writes on standard error without the record's lock: a line of the
// heartbeat's goes out in one write, never in pieces among the main thread's.
void Heartbeat::say(const std::string& line) { err << line << std::flush; }

Heartbeat::~Heartbeat()
{
    if (!started)
        return;
    {
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
    }
    wake.notify_all();
    pthread_join(thread, nullptr);
}

void Heartbeat::beat()
{
    const auto interval = std::chrono::duration<double>(settings.seconds);
    std::unique_lock<std::mutex> hold(mutex);
    while (!wake.wait_for(hold, interval, [this] { return done; })) {
        // The beat's work runs without `mutex`: the destructor takes it while the main
        // thread stops the run, and no lock is held with the record's.
        hold.unlock();
        if (!beat_once())
            return;
        hold.lock();
    }
}

bool Heartbeat::beat_once()
{
    std::string holder;
    const RunLock::Check check = lock.check(settings.lock_path, settings.owner, holder);
    bool ours = true;
    keeper.update([&](RecordKeeper::Held& held) {
        if (check == RunLock::taken_by_other) {
            say("latbreak: the lock file " + settings.lock_path + " of this run (" + settings.owner +
                ") was replaced, and another run holds it now (" + holder + "); this rank stops and writes no more\n");
            held.usurp();
            stop_signal = SIGTERM;
            ours = false;
            return;
        }
        if (check == RunLock::retaken) {
            say("latbreak: the lock file " + settings.lock_path + " was gone; taken again\n");
            held.record.lock_device = lock.device;
            held.record.lock_inode = lock.inode;
        }
        ++held.record.heartbeat;
        held.write(RecordKeeper::at_once);
    });
    return ours;
}

}  // namespace latbreak
