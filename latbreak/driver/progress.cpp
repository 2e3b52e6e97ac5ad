#include "latbreak/driver/progress.h"

namespace latbreak {

Progress::Progress(int networks_, bool enabled_) : networks(networks_), enabled(enabled_) {}

void Progress::start_network(int n)
{
    network = n;
    started = Clock::now();
    drawn = started;
}

void Progress::update(std::size_t broken, double voltage)
{
    if (!enabled)
        return;
    const Clock::time_point now = Clock::now();
    if (now - drawn < std::chrono::milliseconds(250))
        return;
    drawn = now;
    const double seconds = std::chrono::duration<double>(now - started).count();
    std::fprintf(out, "\rnetwork %d of %d: %zu fuses broken, %.1f steps/s, last voltage %.6g\033[K", network + 1,
                 networks, broken, seconds > 0 ? static_cast<double>(broken) / seconds : 0.0, voltage);
    std::fflush(out);
    shown = true;
}

void Progress::end_network()
{
    if (enabled && shown) {
        std::fputs("\r\033[K", out);
        std::fflush(out);
    }
    shown = false;
}

}  // namespace latbreak
