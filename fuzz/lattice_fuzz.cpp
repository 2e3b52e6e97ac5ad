// Fuzzes the lattice constructors over option values: the input picks the seed, steps,
// type, Weibull shape and precrack length; a lattice of that type and the whole network
// (both lattices, composite, edge list, thresholds) are built and their structure
// checked. Sizes are capped at steps 5 to keep runs fast; larger
// ones differ only in their loop bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "latbreak/lattice/lattice.h"
#include "latbreak/lattice/network.h"

using namespace latbreak;

namespace {

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size)
{
    T value{};
    const std::size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::cerr << "lattice check failed: " << what << std::endl;
        std::abort();
    }
}

void check_structure(const Lattice& lat)
{
    check(lat.nodes.size() == lat.N, "node count");
    unsigned long stored = 0;
    for (unsigned i = 0; i < lat.N; ++i) {
        const Node& n = lat.nodes[i];
        check(n.neighbours.size() == n.thresholds.size(), "aligned lists");
        for (int j : n.neighbours) {
            check(j >= 0 && static_cast<unsigned>(j) < lat.N && static_cast<unsigned>(j) != i, "neighbour range");
            ++stored;
        }
    }
    check(stored == 2 * lat.edges, "each link at both ends");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto seed = take<std::uint64_t>(data, size);
    int steps = take<std::int32_t>(data, size);
    const char type = take<char>(data, size);
    const double k = take<double>(data, size);
    const unsigned precr = take<std::uint32_t>(data, size);
    if (steps > 5)
        steps = 2 + steps % 4;

    // One lattice of the input's type on its own, then the whole network as the run
    // builds it from the same options.
    std::ostringstream quiet;
    Random rng(seed);
    {
        Lattice A(rng, steps, type, k, precr, quiet);
        check_structure(A);
    }
    Options o;
    o.steps = static_cast<unsigned>(steps);
    o.type = type;
    o.weik = k;
    o.precr = precr;
    const Network net = build_network(o, rng, quiet);
    const std::vector<unsigned>& list = net.edgelist;
    check(list.size() % 2 == 0 && net.thresholds.size() == list.size() / 2, "one threshold per edge");
    check(net.N == net.Nxy * net.Nz && net.Nxy == net.Nx * net.Nx, "sizes");
    for (std::size_t e = 0; e < list.size() / 2; ++e) {
        check(list[2 * e] < list[2 * e + 1] && list[2 * e + 1] < net.N, "pair order");
        if (e > 0)
            check(list[2 * e - 2] < list[2 * e] || (list[2 * e - 2] == list[2 * e] && list[2 * e - 1] < list[2 * e + 1]),
                  "sorted, no double link");
    }
    return 0;
}
