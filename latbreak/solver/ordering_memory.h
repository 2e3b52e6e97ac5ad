// Room for the analysis before it starts. METIS, which CHOLMOD's METIS and nested-dissection
// orderings call, ends the process (abort, status 134) when one of its own allocations
// fails, instead of returning an error; under an address-space limit (ulimit -v) the run
// would then die without its out-of-memory line. So the address space the whole analysis
// may take, METIS's workspace included, is probed first, and a shortage is reported as the
// exhausted memory that it is. Without a limit the probe always succeeds: it maps address
// space only, no memory.
#pragma once

#include <cstddef>

namespace latbreak {

// An upper bound of the bytes an analysis of an n x n symmetric pattern with `stored`
// entries in one triangle takes while it runs (all its orderings, METIS's coarsened graphs).
std::size_t ordering_bytes(std::size_t n, std::size_t stored);

// Whether that much address space can be mapped now.
bool room_for_ordering(std::size_t n, std::size_t stored);

// Whether `bytes` of address space can be mapped now (mapped without access and unmapped).
bool room_for_bytes(std::size_t bytes);

}  // namespace latbreak
