// The progress line's words: the network as its files number it with its place in the
// count, and the time left for the network and the rank from the share of links a
// network of its steps breaks before it stops conducting.
#include <gtest/gtest.h>

#include "latbreak/driver/notices.h"
#include "latbreak/driver/progress.h"

using latbreak::Progress;

TEST(ProgressLine, NamesTheNetworkAndTheTimeLeft)
{
    // steps 2: a composite of 176 links, 13 % of them (22.88 fuses) broken at loss.
    struct Case {
        const char* name;
        int networks;
        unsigned niter;
        int network;
        std::size_t broken_before, broken;
        double seconds;
        const char* line;
    };
    const Case lines[] = {
        // 10 fuses in 5 s: 12.88 left at 2/s, 6.4 s; two later networks of 22.88, 22.9 s.
        {"second of four", 4, 100000, 1, 0, 10, 5.0,
         "network 1 (2 of 4): 10 fuses broken, 2.0 fuses/s, last voltage 0.5, about 7 s left (30 s for the rank)"},
        {"last network: the rank's time is the network's", 4, 100000, 3, 0, 10, 5.0,
         "network 3 (4 of 4): 10 fuses broken, 2.0 fuses/s, last voltage 0.5, about 7 s left (7 s for the rank)"},
        {"past the usual count", 4, 100000, 1, 0, 30, 15.0,
         "network 1 (2 of 4): 30 fuses broken, 2.0 fuses/s, last voltage 0.5, past the usual 22 fuses (23 s for the "
         "rank's later networks)"},
        // niter 8 caps every network: 3 left at 1/s, then 2 networks of 8.
        {"niter below the usual count", 3, 8, 0, 0, 5, 5.0,
         "network 0 (1 of 3): 5 fuses broken, 1.0 fuses/s, last voltage 0.5, about 3 s left (19 s for the rank)"},
        // Resumed after 12 fuses: the rate counts the 4 broken since.
        {"resumed network", 1, 100000, 0, 12, 16, 2.0,
         "network 0 (1 of 1): 16 fuses broken, 2.0 fuses/s, last voltage 0.5, about 4 s left (4 s for the rank)"},
        {"no rate yet: no time left", 2, 100000, 0, 0, 0, 0.0,
         "network 0 (1 of 2): 0 fuses broken, 0.0 fuses/s, last voltage 0.5"},
        // steps 2 networks of a rank with 10^4 of them: minutes, then hours.
        {"minutes and hours", 10000, 100000, 0, 0, 1, 1.0,
         "network 0 (1 of 10000): 1 fuses broken, 1.0 fuses/s, last voltage 0.5, about 22 s left (63.6 h for the rank)"},
    };
    for (const Case& c : lines) {
        Progress progress(c.networks, c.niter, 2, false);
        progress.start_network(c.network, 176, c.broken_before);
        EXPECT_EQ(progress.line(c.broken, 0.5, c.seconds), c.line) << c.name;
    }
}

TEST(ProgressLine, DurationsAsTheStatusToolWritesThem)
{
    const std::pair<double, const char*> durations[] = {
        {0.2, "1 s"}, {1.0, "1 s"}, {59.5, "60 s"}, {119.0, "119 s"}, {120.0, "2 min"},
        {7199.0, "119 min"}, {7200.0, "2.0 h"}, {9000.0, "2.5 h"},
    };
    for (const auto& [seconds, text] : durations)
        EXPECT_EQ(latbreak::duration_text(seconds), text) << seconds;
}
