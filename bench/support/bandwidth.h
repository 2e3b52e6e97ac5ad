// The machine's memory bandwidth for a thread count: a read-only reduction over two
// arrays and a triad over three, each array at least 8 times the last-level cache so
// that every pass comes from memory; the best of several passes.
#pragma once

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>

namespace latbreak {

class Bandwidth {
public:
    double read = 0;   // bytes per second of the reduction
    double triad = 0;  // bytes per second of a = b + s c (24 bytes per element)
};

// Bytes of one instance of the last-level cache (glibc's sysconf reports 384 MB for this
// machine's 32 MB L3), 32 MB when the kernel does not say.
inline std::size_t last_level_cache()
{
    std::size_t bytes = 0;
    if (std::FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cache/index3/size", "r")) {
        unsigned long size = 0;
        char unit = 0;
        if (std::fscanf(f, "%lu%c", &size, &unit) >= 1)
            bytes = size << (unit == 'K' ? 10 : unit == 'M' ? 20 : 0);
        std::fclose(f);
    }
    return bytes ? bytes : std::size_t(32) << 20;
}

inline Bandwidth memory_bandwidth(int threads, int rounds)
{
    static std::size_t n = 0;
    static std::unique_ptr<double[]> a, b, c;
    if (!n) {
        const std::size_t bytes = std::max<std::size_t>(8 * last_level_cache(), std::size_t(256) << 20);
        n = bytes / sizeof(double);
        a.reset(new double[n]);
        b.reset(new double[n]);
        c.reset(new double[n]);
        const long m = static_cast<long>(n);
        // First touch by the threads that read them later.
#pragma omp parallel for schedule(static)
        for (long k = 0; k < m; ++k) {
            a[static_cast<std::size_t>(k)] = 0.0;
            b[static_cast<std::size_t>(k)] = 1.0;
            c[static_cast<std::size_t>(k)] = 2.0;
        }
    }
    const long m = static_cast<long>(n);
    double* A = a.get();
    const double* B = b.get();
    const double* C = c.get();
    Bandwidth best;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        double sum = 0.0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : sum)
        for (long k = 0; k < m; ++k)
            sum += B[k] + C[k];
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (sum != 3.0 * double(m))
            return Bandwidth();  // cannot happen; keeps the sum alive
        best.read = std::max(best.read, 16.0 * double(n) / seconds);
        start = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads) schedule(static)
        for (long k = 0; k < m; ++k)
            A[k] = B[k] + 3.0 * C[k];
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best.triad = std::max(best.triad, 24.0 * double(n) / seconds);
    }
    return best;
}

}  // namespace latbreak
