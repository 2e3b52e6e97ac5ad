#include "latbreak/driver/stop_signal.h"

#include <initializer_list>

volatile std::sig_atomic_t stop_signal = 0;

namespace {

void on_stop(int signal)
{
    stop_signal = signal;
}

}  // namespace

void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT})
        sigaction(s, &action, nullptr);
}
