// Which nodes of the network an unbroken path joins to one of the two buses.
//
// An interior node that no intact path joins to a bus carries no current; left in the
// interior matrix it would make it singular, so both solvers leave such nodes out and
// give them potential 0.
#pragma once

#include <vector>

namespace latbreak {

// reached[n] is 1 for every bus node and every node joined to a bus through edges e
// with intact[e] != 0, among the first Ne pairs of edgelist; 0 otherwise.
std::vector<char> bus_reach(unsigned N, unsigned Nxy, const std::vector<unsigned>& edgelist, unsigned Ne,
                            const std::vector<char>& intact);

}  // namespace latbreak
