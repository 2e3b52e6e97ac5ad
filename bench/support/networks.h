// Networks for the benchmarks, built quietly by the run's own network builder.
#pragma once

#include <memory>

#include "latbreak/lattice/network.h"
#include "latbreak/random.h"

namespace latbreak {

// The default run's network (seed 1000, type 's', no precrack), built once per size.
inline const Network& default_network(int steps)
{
    static std::unique_ptr<Network> cache[9];
    if (!cache[steps])
        cache[steps] = std::make_unique<Network>(first_network(1000, static_cast<unsigned>(steps)));
    return *cache[steps];
}

}  // namespace latbreak
