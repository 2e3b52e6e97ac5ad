// A progress line on standard error for long runs, drawn only when it is a terminal:
// the network as the files number it with its place in the rank's count, broken fuses,
// steps per second, the last breaking voltage and the time left for the network and the
// rank, redrawn at most four times a second. Standard output is never touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace latbreak {

// "42 s", "7 min", "2.5 h": as scripts/status writes a duration, but seconds rounded up.
std::string duration_text(double seconds);

class Progress {
public:
    // Draws nothing unless `enabled`; latbreak passes whether standard error is a terminal.
    // A network is expected to break the share of its links that `steps` loses conduction
    // at (analysis/run_files.py's table), at most niter.
    Progress(int networks, unsigned niter, int steps, bool enabled);

    // `broken` fuses are broken already (a resumed network); the rate counts the rest.
    void start_network(int network, std::size_t links, std::size_t broken);
    // Redraws the line when the last drawing is old enough.
    void update(std::size_t broken, double voltage);
    // The line's text `seconds` after the network's start.
    std::string line(std::size_t broken, double voltage, double seconds) const;
    // Wipes the line, so the terminal is left as the run found it.
    void end_network();

    int networks;
    unsigned niter;
    int steps;
    bool enabled;
    std::FILE* out = stderr;

private:
    using Clock = std::chrono::steady_clock;
    int network = 0;
    double expected = 0;  // fuses the network is expected to break
    std::size_t broken_at_start = 0;
    Clock::time_point started;
    Clock::time_point drawn;
    bool shown = false;
};

}  // namespace latbreak
