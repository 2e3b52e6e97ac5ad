// Fuzzes the lattice constructors over option values: the input picks the seed, steps,
// type, Weibull shape and precrack length; the lattices and the composite are built and
// their link structure is checked. Sizes are capped at steps 5 to keep runs fast; larger
// ones differ only in their loop bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "latbreak/lattice/lattice.h"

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

    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    Random rng(seed);
    Lattice A(rng, steps, type, k, precr);
    Lattice B(rng, steps, 'r', k, 0);
    Lattice C(rng, B, A);
    std::cout.rdbuf(old);
    check_structure(A);
    check_structure(B);
    check_structure(C);
    const std::vector<unsigned> list = C.sorted_edgelist<unsigned>();
    check(list.size() == 2 * C.initial_edges, "edge list length");
    for (std::size_t e = 0; e < list.size() / 2; ++e) {
        check(list[2 * e] < list[2 * e + 1] && list[2 * e + 1] < C.N, "pair order");
        if (e > 0)
            check(list[2 * e - 2] < list[2 * e] || (list[2 * e - 2] == list[2 * e] && list[2 * e - 1] < list[2 * e + 1]),
                  "sorted, no double link");
    }
    return 0;
}
