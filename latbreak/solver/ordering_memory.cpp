// The address-space probe before an analysis whose ordering may call METIS.
#include "latbreak/solver/ordering_memory.h"

#include <sys/mman.h>

#include <limits>

namespace latbreak {

std::size_t ordering_bytes(std::size_t n, std::size_t stored)
{
    // The graph METIS coarsens has n vertices and 2 (stored - n) adjacencies (both triangles
    // without the diagonal). A level holds about six arrays over the vertices and two over
    // the adjacencies (offsets, weights, the coarsening map, partition, boundary; the list
    // and its weights), of 8-byte integers in Debian's build, and the levels together about
    // twice the finest; CHOLMOD's nested dissection adds a few copies of its own. 16 words
    // per vertex and adjacency bound it with room: 22 MB at steps 6 (28 700 unknowns,
    // 140 000 adjacencies), where METIS's arrays take about 8 MB; little beside the factor
    // that follows.
    const std::size_t adjacency = stored > n ? 2 * (stored - n) : 0;
    const std::size_t words = n + adjacency;
    const std::size_t per_word = 16 * sizeof(long);
    if (words > std::numeric_limits<std::size_t>::max() / per_word)
        return std::numeric_limits<std::size_t>::max();
    return words * per_word;
}

bool room_for_bytes(std::size_t bytes)
{
    if (bytes == 0)
        return true;
    void* probe = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED)
        return false;
    munmap(probe, bytes);
    return true;
}

bool room_for_ordering(std::size_t n, std::size_t stored)
{
    return room_for_bytes(ordering_bytes(n, stored));
}

}  // namespace latbreak
