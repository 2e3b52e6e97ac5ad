// Networks for the benchmarks, built quietly by the run's own network builder.
#pragma once

#include <memory>

#include "latbreak/lattice/network.h"
#include "latbreak/random.h"

// Network 0 of a run with these options (seed is the combined seed).
inline Network bench_network(unsigned long seed, unsigned steps, char type = 's', unsigned precr = 0,
                             double weik = 4.0)
{
    return first_network(seed, steps, type, precr, weik);
}

// The default run's network (seed 1000, type 's', no precrack), built once per size.
inline const Network& default_network(int steps)
{
    static std::unique_ptr<Network> cache[9];
    if (!cache[steps])
        cache[steps] = std::make_unique<Network>(bench_network(1000, static_cast<unsigned>(steps)));
    return *cache[steps];
}
