/*
 * Estimates how long a network and the rank's later ones still take, and keeps that on one
 * terminal line. start_network sets the baseline (expected breaks, breaks already made, clock)
 * that the rate and the estimate are measured from, so it must come first for each network.
 * Drawing is throttled apart from composing the text, which needs no terminal.
 */
#include "latbreak/driver/progress.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "latbreak/driver/notices.h"
#include "share_at_loss.h"

namespace latbreak {

std::string duration_text(double seconds)
{
    char text[32];
    const long s = static_cast<long>(seconds);
    if (s < 120)  // rounded up: a network still running is never "0 s" from its end
        std::snprintf(text, sizeof text, "%ld s", static_cast<long>(std::ceil(seconds)));
    else if (s < 7200)
        std::snprintf(text, sizeof text, "%ld min", s / 60);
    else
        std::snprintf(text, sizeof text, "%.1f h", seconds / 3600.0);
    return text;
}

namespace {

// Outside the table: its nearest end's share.
double share_at_loss(int steps)
{
    for (const ShareAtLoss& row : share_at_loss_table)
        if (row.steps == steps)
            return row.share;
    // The first and last rows serve as the ends, so the table must stay in ascending order of
    // steps.
    return steps < share_at_loss_table[0].steps ? share_at_loss_table[0].share
                                                 : std::end(share_at_loss_table)[-1].share;
}

}  // namespace

Progress::Progress(int networks_, unsigned niter_, int steps_, bool enabled_)
    : networks(networks_), niter(niter_), steps(steps_), enabled(enabled_)
{
}

void Progress::start_network(int n, std::size_t links, std::size_t broken)
{
    network = n;
    expected = std::min(static_cast<double>(niter), share_at_loss(steps) * static_cast<double>(links));
    broken_at_start = broken;
    started = Clock::now();
    // Counts as a drawing, so the first line appears after 250 ms at the earliest.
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
    std::fprintf(out, "\r%s\033[K", line(broken, voltage, seconds).c_str());
    std::fflush(out);
    shown = true;
}

std::string Progress::line(std::size_t broken, double voltage, double seconds) const
{
    const double rate = seconds > 0 ? static_cast<double>(broken - broken_at_start) / seconds : 0.0;
    char head[160];
    std::snprintf(head, sizeof head, "%s: %zu fuses broken, %.1f fuses/s, last voltage %.6g",
                  network_name(network, networks).c_str(), broken, rate, voltage);
    if (!(rate > 0))
        return head;
    // Later networks are taken to need the full expected count at this rate. Network 0 of 3,
    // expected 1000, with 200 broken at the start and 400 after 100 s: 2 fuses/s, 300 s here and
    // 1000 s later, shown as 5 min and 21 min.
    const double later = static_cast<double>(networks - network - 1) * expected / rate;
    const double here = expected - static_cast<double>(broken);
    if (here > 0)
        return head + (", about " + duration_text(here / rate) + " left (" + duration_text(here / rate + later) +
                       " for the rank)");
    return head + (", past the usual " + std::to_string(static_cast<long>(expected)) + " fuses (" +
                   duration_text(later) + " for the rank's later networks)");
}

void Progress::end_network()
{
    // A second call writes nothing: run_network ends the line at the closing record and again
    // after the run.
    if (enabled && shown) {
        std::fputs("\r\033[K", out);
        std::fflush(out);
    }
    shown = false;
}

}  // namespace latbreak
