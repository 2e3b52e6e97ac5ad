// Scans over all links in parallel with exactly the serial result: the largest value
// and the lowest index holding it.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace latbreak {

// The first e in [0, n) with the largest value(e) above `floor` (values that are not a
// number never win), as a serial scan with `>` finds it; `best` is floor when none is
// above it. Fixed chunks, each scanned in order and then combined in order, give that
// same answer for any thread count.
template <class Value>
void first_largest(unsigned n, int threads, Value value, double floor, unsigned& index, double& best)
{
    // Small enough to balance 14 threads at steps 7 (640 000 links); the answer does not
    // depend on it.
    constexpr unsigned chunk = 1u << 12;
    const unsigned chunks = (n + chunk - 1) / chunk;
    index = 0;
    best = floor;
    if (threads <= 1 || chunks <= 1) {
        for (unsigned e = 0; e < n; ++e) {
            const double q = value(e);
            if (q > best) {
                best = q;
                index = e;
            }
        }
        return;
    }
    std::vector<double> chunk_best(chunks, floor);
    std::vector<unsigned> chunk_index(chunks, 0);
    const long count = static_cast<long>(chunks);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (long c = 0; c < count; ++c) {
        const unsigned begin = static_cast<unsigned>(c) * chunk;
        const unsigned end = begin + chunk < n ? begin + chunk : n;
        double b = floor;
        unsigned m = begin;
        for (unsigned e = begin; e < end; ++e) {
            const double q = value(e);
            if (q > b) {
                b = q;
                m = e;
            }
        }
        chunk_best[static_cast<std::size_t>(c)] = b;
        chunk_index[static_cast<std::size_t>(c)] = m;
    }
    for (unsigned c = 0; c < chunks; ++c) {
        if (chunk_best[c] > best) {
            best = chunk_best[c];
            index = chunk_index[c];
        }
    }
}

}  // namespace latbreak
