// A progress line on standard error for long runs, drawn only when it is a terminal:
// network n of N, broken fuses, steps per second and the last breaking voltage,
// redrawn at most four times a second. Standard output is never touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace latbreak {

class Progress {
public:
    // Draws nothing unless `enabled`; latbreak passes whether standard error is a terminal.
    Progress(int networks, bool enabled);

    void start_network(int network);
    // Redraws the line when the last drawing is old enough.
    void update(std::size_t broken, double voltage);
    // Wipes the line, so the terminal is left as the run found it.
    void end_network();

    int networks;
    bool enabled;
    std::FILE* out = stderr;

private:
    using Clock = std::chrono::steady_clock;
    int network = 0;
    Clock::time_point started;
    Clock::time_point drawn;
    bool shown = false;
};

}  // namespace latbreak
