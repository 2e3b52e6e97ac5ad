// Breadth-first search from both buses over the intact edges.
#include "latbreak/solver/bus_reach.h"

#include <cstddef>

namespace latbreak {

// Builds a compressed adjacency of the intact edges, then runs one breadth-first search seeded
// with both buses. Nxy must not exceed N, as N - Nxy is unsigned.
std::vector<char> bus_reach(unsigned N, unsigned Nxy, const std::vector<unsigned>& edgelist, unsigned Ne,
                            const std::vector<char>& intact)
{
    // Adjacency of the intact edges in compressed form.
    std::vector<unsigned> start(std::size_t(N) + 1, 0);
    // Degrees are counted one slot up, so the running sum turns start[n] into the offset of n's
    // first neighbour: edge (0, 2) raises start[1] and start[3].
    for (unsigned e = 0; e < Ne; ++e) {
        if (intact[e]) {
            ++start[edgelist[2 * std::size_t(e)] + 1];
            ++start[edgelist[2 * std::size_t(e) + 1] + 1];
        }
    }
    for (unsigned n = 0; n < N; ++n)
        start[n + 1] += start[n];
    std::vector<unsigned> next(start.begin(), start.end() - 1);
    std::vector<unsigned> adjacent(start[N]);
    for (unsigned e = 0; e < Ne; ++e) {
        if (intact[e]) {
            const unsigned a = edgelist[2 * std::size_t(e)];
            const unsigned b = edgelist[2 * std::size_t(e) + 1];
            adjacent[next[a]++] = b;
            adjacent[next[b]++] = a;
        }
    }

    std::vector<char> reached(N, 0);
    std::vector<unsigned> queue;
    queue.reserve(N);
    // The first Nxy and the last Nxy nodes are the buses.
    for (unsigned n = 0; n < N; ++n) {
        if (n < Nxy || n >= N - Nxy) {
            reached[n] = 1;
            queue.push_back(n);
        }
    }
    // The queue grows during the loop, hence the index. Marking a node when it is pushed lets it
    // enter only once, so N slots suffice.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const unsigned n = queue[head];
        for (unsigned p = start[n]; p < start[n + 1]; ++p) {
            const unsigned m = adjacent[p];
            if (!reached[m]) {
                reached[m] = 1;
                queue.push_back(m);
            }
        }
    }
    return reached;
}

}  // namespace latbreak
