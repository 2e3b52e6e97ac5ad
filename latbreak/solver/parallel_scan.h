// Scans over all links in parallel with exactly the serial result: the largest value
// and the lowest index holding it; and the step's choice of the link to break.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace latbreak {

// Load ratio |I| / t; an edge whose current is at most `noise` carries nothing and never
// breaks, whatever its threshold.
inline double load_ratio(double current, double threshold, double noise = 0.0)
{
    const double a = std::fabs(current);
    return a <= noise ? 0.0 : a / threshold;
}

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

// Lowest index and value of the largest load ratio: load_ratio(current(e), threshold(e),
// noise) with noise = noise_fraction times the largest |current(e)|, as a scan for that
// largest |current| followed by a scan of the ratios finds it, for any thread count.
//
// Usually one pass: the ratios are scanned with no noise floor beside the largest
// |current|. Where their winner is positive and its current is above the floor, it is the
// answer: the floor only turns ratios into 0, below it, and leaves the others as they
// were. Otherwise (a noise current winning, or nothing positive) a second pass with the
// floor gives the answer.
template <class Current, class Threshold>
void largest_load(unsigned n, int threads, Current current, Threshold threshold, double noise_fraction,
                  unsigned& index, double& ratio)
{
    constexpr unsigned chunk = 1u << 12;  // as first_largest's; the answer does not depend on it
    const unsigned chunks = (n + chunk - 1) / chunk;
    // Per chunk: the largest |current| and the largest noise-free ratio, each at its
    // lowest index.
    struct Best {
        double scale = 0.0;
        double ratio = -1.0;
        unsigned at = 0;
        double at_current = 0.0;
    };
    auto scan = [&](unsigned begin, unsigned end) {
        Best b;
        for (unsigned e = begin; e < end; ++e) {
            const double I = current(e);
            const double a = std::fabs(I);
            if (a > b.scale)
                b.scale = a;
            const double q = load_ratio(I, threshold(e));
            if (q > b.ratio) {
                b.ratio = q;
                b.at = e;
                b.at_current = a;
            }
        }
        return b;
    };
    Best best;
    if (threads <= 1 || chunks <= 1) {
        best = scan(0, n);
    } else {
        std::vector<Best> chunk_best(chunks);
        const long count = static_cast<long>(chunks);
#pragma omp parallel for num_threads(threads) schedule(static)
        for (long c = 0; c < count; ++c) {
            const unsigned begin = static_cast<unsigned>(c) * chunk;
            chunk_best[static_cast<std::size_t>(c)] = scan(begin, begin + chunk < n ? begin + chunk : n);
        }
        for (const Best& b : chunk_best) {
            if (b.scale > best.scale)
                best.scale = b.scale;
            if (b.ratio > best.ratio) {
                best.ratio = b.ratio;
                best.at = b.at;
                best.at_current = b.at_current;
            }
        }
    }
    const double noise = noise_fraction * best.scale;
    if (best.ratio > 0.0 && best.at_current > noise) {
        index = best.at;
        ratio = best.ratio;
        return;
    }
    first_largest(n, threads, [&](unsigned e) { return load_ratio(current(e), threshold(e), noise); }, -1.0, index,
                  ratio);
}

}  // namespace latbreak
