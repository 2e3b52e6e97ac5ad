// Helpers for the generator and lattice tests: link extraction, skipping draws, line splitting.
#pragma once

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "latbreak/lattice/lattice.h"

namespace latbreak {

// One link as stored at its lower end: (a, b, threshold), a < b, in node and list order.
using Link = std::tuple<unsigned, unsigned, double>;

inline std::vector<Link> links_of(const Lattice& lat)
{
    std::vector<Link> out;
    for (unsigned i = 0; i < lat.nodes.size(); ++i) {
        const Node& n = lat.nodes[i];
        for (std::size_t p = 0; p < n.neighbours.size(); ++p)
            if (i < static_cast<unsigned>(n.neighbours[p]))
                out.emplace_back(i, static_cast<unsigned>(n.neighbours[p]), n.thresholds[p]);
    }
    return out;
}

// Advances a generator by n values.
inline void skip(Random& rng, unsigned long n)
{
    for (unsigned long i = 0; i < n; ++i)
        rng.next_u64();
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Every link is stored at both ends with the same threshold, and lists stay aligned.
inline bool links_mirrored(const Lattice& lat)
{
    for (unsigned i = 0; i < lat.nodes.size(); ++i) {
        const Node& n = lat.nodes[i];
        if (n.neighbours.size() != n.thresholds.size())
            return false;
        for (std::size_t p = 0; p < n.neighbours.size(); ++p) {
            const Node& m = lat.nodes[n.neighbours[p]];
            bool found = false;
            for (std::size_t q = 0; q < m.neighbours.size(); ++q)
                if (m.neighbours[q] == static_cast<int>(i) && m.thresholds[q] == n.thresholds[p])
                    found = true;
            if (!found)
                return false;
        }
    }
    return true;
}

}  // namespace latbreak
