// Forced into the solver's tests and benchmarks (-include), which still name the simulator's
// classes (Network, first_network, choose_threads, ...) from the global namespace. A
// using-directive also covers the names declared after it, so nothing needs including here.
#pragma once

namespace latbreak {
}  // namespace latbreak

using namespace latbreak;
