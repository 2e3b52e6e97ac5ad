// The process's one pseudo-random generator and the Weibull threshold draw.
//
// Ran from Numerical Recipes (3rd ed.): a 64-bit LCG, a 64-bit xorshift and a
// multiply-with-carry generator mixed into one output. Every result of a run depends bit
// for bit on this sequence, so the arithmetic below must not change.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace latbreak {

class Random {
public:
    std::uint64_t u;
    std::uint64_t v = 4101842887655102017ULL;
    std::uint64_t w = 1;

    explicit Random(std::uint64_t j)
    {
        u = j ^ v;
        next_u64();
        v = u;
        next_u64();
        w = v;
        next_u64();
    }
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;

    std::uint64_t next_u64()
    {
        u = u * 2862933555777941757ULL + 7046029254386353087ULL;
        v ^= v >> 17;
        v ^= v << 31;
        v ^= v >> 8;
        w = 4294957665ULL * (w & 0xffffffffULL) + (w >> 32);
        std::uint64_t x = u ^ (u << 21);
        x ^= x >> 35;
        x ^= x << 4;
        return (x + v) ^ w;
    }

    // In [0, 1]: the 1024 largest outputs round to 2^64 and give exactly 1.0.
    double next_double() { return 5.42101086242752217E-20 * static_cast<double>(next_u64()); }
};

// Index below m from a uniform deviate u in [0, 1]. floor(m * u) reaches m itself when u is
// exactly 1.0 (about once in 2^54 draws); that case takes m - 1.
inline unsigned index_from_uniform(double u, unsigned m)
{
    unsigned r = static_cast<unsigned>(std::floor(static_cast<double>(m) * u));
    return (r < m || m == 0) ? r : m - 1;
}

// Index below m from one draw, which is consumed whatever it yields.
inline unsigned index_draw(Random& rng, unsigned m) { return index_from_uniform(rng.next_double(), m); }

// Takes one item out of `pool` by one draw: the item at the drawn index leaves and the last
// one moves into its slot, so nothing shifts and every removal costs exactly one draw.
// Drawing items out until k are left keeps a uniform random k of them.
template <typename T>
T draw_out(Random& rng, std::vector<T>& pool)
{
    const unsigned r = index_draw(rng, static_cast<unsigned>(pool.size()));
    T taken = pool[r];
    pool[r] = pool.back();
    pool.pop_back();
    return taken;
}

// Weibull thresholds of shape k scaled to mean 1: t = (ln 1/u)^(1/k) / Gamma(1 + 1/k) from
// one uniform deviate u. Gamma(1 + 1/k) costs more than the rest of a draw and a run uses
// one k throughout, so it is evaluated once, when the shape is given.
class Weibull {
public:
    double k;
    double inverse_k;
    double gamma;  // Gamma(1 + 1/k)

    explicit Weibull(double k_) : k(k_), inverse_k(1.0 / k_), gamma(std::tgamma(inverse_k + 1.0)) {}

    double operator()(double u) const { return std::pow(std::log(1.0 / u), inverse_k) / gamma; }
};

// One threshold of shape k from u; bit-identical to a Weibull(k) draw.
inline double wei(double u, double k)
{
    return Weibull(k)(u);
}

}  // namespace latbreak
