#include "latbreak/driver/stop_signal.h"

#include <pthread.h>

#include <mutex>
#include <thread>

namespace latbreak {

// Written by the signal thread, read by the main thread between steps: a word-sized store
// that needs no ordering with anything else (the record is written under the hook's lock).
std::atomic<int> stop_signal{0};

namespace {

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, s);
    return set;
}

std::mutex hook_mutex;
std::function<void(int)> stop_hook;

void take_signals()
{
    const sigset_t set = stop_set();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        stop_signal = signal;
        std::lock_guard<std::mutex> lock(hook_mutex);
        if (stop_hook)
            stop_hook(signal);
    }
}

}  // namespace

void block_stop_signals()
{
    sigset_t set = stop_set();
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void start_signal_thread()
{
    static std::once_flag started;
    std::call_once(started, [] {
        block_stop_signals();
        std::thread(take_signals).detach();
    });
}

void set_stop_hook(std::function<void(int)> hook)
{
    std::lock_guard<std::mutex> lock(hook_mutex);
    stop_hook = std::move(hook);
}

bool standard_output_lost(std::ostream& out, std::ostream& err)
{
    static bool said = false;
    if (out.good())
        return false;
    if (!said) {
        said = true;
        err << "latbreak: standard output cannot be written (closed); the run goes on and writes its files"
            << std::endl;
    }
    return true;
}

}  // namespace latbreak
