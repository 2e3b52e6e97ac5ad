// Subtree-parallel backward substitution with a fixed evaluation order.
#include "latbreak/solver/backward_plan.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include <omp.h>

namespace latbreak {

namespace {

// A chain whose subtree holds more than this share of all entries is done by all threads
// together; the fixed share (not one from the thread count) keeps the plan the same on
// every machine, though the result does not depend on it.
constexpr double top_share = 1.0 / 16.0;
// Below the top chains, a subtree with more than this share of all entries is a task of
// its own once its parent chain is done: with fixed tasks the largest (5.5 % of the work at
// steps 7) outlasted the others' share at 14 threads.
constexpr double spawn_share = 1.0 / 256.0;
// s_rest of the G columns hi, hi-1, ... of the panel of chain [.., last] that ends at h,
// into out[0..G): one contiguous stretch of each column, the in-chain rows (h, last] and
// then R, each column's sum with its own accumulator in row order. The G columns share
// one read of x and of R's indices, and their G sums are independent chains of additions
// that the processor overlaps.
template <int G>
inline void rest_group(const int* Lp, const int* R, int nR, const double* Lx, int inner, int h, int hi,
                       const double* x, double* out)
{
    const double* A[G];
    double s[G];
    for (int q = 0; q < G; ++q) {
        A[q] = Lx + Lp[hi - q] + (h + 1 - (hi - q));
        s[q] = 0.0;
    }
    const double* xa = x + h + 1;
    for (int u = 0; u < inner; ++u) {
        const double xi = xa[u];
        for (int q = 0; q < G; ++q)
            s[q] += A[q][u] * xi;
    }
    for (int q = 0; q < G; ++q)
        A[q] += inner;
    for (int t = 0; t < nR; ++t) {
        const double xr = x[R[t]];
        for (int q = 0; q < G; ++q)
            s[q] += A[q][t] * xr;
    }
    for (int q = 0; q < G; ++q)
        out[q] = s[q];
}

// Columns of one group of rest_sums, and the passes it makes over x and R for g columns.
constexpr int group_columns = 8;
inline int group_passes(int g)
{
    return g / 8 + (g % 8) / 4 + (g % 4) / 2 + g % 2;
}

// s_rest of the g (1 to 8) columns hi, hi-1, ... (see rest_group), in passes of 8, 4, 2
// and 1 columns.
void rest_sums(const int* Lp, const int* R, int nR, const double* Lx, int last, int h, int hi, int g,
               const double* x, double* out)
{
    const int inner = last - h;
    int q = 0;
    if (g - q >= 8) {
        rest_group<8>(Lp, R, nR, Lx, inner, h, hi - q, x, out + q);
        q += 8;
    }
    if (g - q >= 4) {
        rest_group<4>(Lp, R, nR, Lx, inner, h, hi - q, x, out + q);
        q += 4;
    }
    if (g - q >= 2) {
        rest_group<2>(Lp, R, nR, Lx, inner, h, hi - q, x, out + q);
        q += 2;
    }
    if (g - q >= 1)
        rest_group<1>(Lp, R, nR, Lx, inner, h, hi - q, x, out + q);
}

// x_j from its s_rest: the rows (j, h] of column j, then the update.
inline void finish_column(const int* Lp, const double* Lx, int j, int h, double rest, const double* z, double* x)
{
    const double* Lj = Lx + Lp[j];
    double own = 0.0;
    for (int i = j + 1; i <= h; ++i)
        own += Lj[i - j] * x[i];
    x[j] = (z[j] - rest) - own;
}

// A count of panels one thread publishes and others wait for, on a cache line of its own.
class alignas(64) PanelFlag {
public:
    std::atomic<long> panel{0};
};

// Spins, then yields: with more threads than free cores the thread waited for needs one.
inline void wait_for(const PanelFlag& f, long panel)
{
    for (int spins = 0; f.panel.load(std::memory_order_acquire) < panel; ++spins) {
        if (spins >= 4096) {
            std::this_thread::yield();
            continue;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// The bytes of rest_sums(.., g, ..) and of its g columns' finish_column, into `loads`.
void count_group(int nR_, int last, int h, int hi, int g, KernelLoads& loads)
{
    const double inner = last - h;
    const double nR = nR_;
    const double passes = group_passes(g);  // the columns of a pass share one read of x and R
    loads.values += 8.0 * g * (inner + nR);
    loads.indices += 4.0 * passes * nR;
    loads.vectors += 8.0 * passes * (inner + nR);
    for (int q = 0; q < g; ++q) {
        const double own = h - (hi - q);
        loads.values += 8.0 * own;
        loads.vectors += 8.0 * own + 16.0;  // x over the triangle, z_j read, x_j stored
    }
}

}  // namespace

void BackwardPlan::build(const ChainFactor& factor)
{
    const int n = factor.size();
    const int* Lnz = factor.count();
    columns = static_cast<std::size_t>(n);
    chains.clear();
    top.clear();
    task_roots.clear();
    entries = 0;

    std::vector<int> chain_of(static_cast<std::size_t>(n));
    for (int j = 0; j < n;) {
        Chain c{j, factor.chain_last()[j], 0.0};
        for (int k = c.first; k <= c.last; ++k) {
            c.subtree_work += Lnz[k] - 1;
            chain_of[static_cast<std::size_t>(k)] = static_cast<int>(chains.size());
        }
        entries += c.subtree_work;
        chains.push_back(c);
        j = c.last + 1;
    }

    // Subtree work and the lowest column of each chain's subtree; the parent of a chain
    // holds the parent of its last column, which is higher.
    const int m = static_cast<int>(chains.size());
    std::vector<int> parent(static_cast<std::size_t>(m), -1);
    std::vector<int> lowest(static_cast<std::size_t>(m));
    std::vector<int> columns_below(static_cast<std::size_t>(m));
    for (int c = 0; c < m; ++c) {
        lowest[static_cast<std::size_t>(c)] = chains[static_cast<std::size_t>(c)].first;
        columns_below[static_cast<std::size_t>(c)] = chains[static_cast<std::size_t>(c)].last -
                                                     chains[static_cast<std::size_t>(c)].first + 1;
    }
    bool contiguous = true;
    for (int c = 0; c < m; ++c) {
        const Chain& ch = chains[static_cast<std::size_t>(c)];
        if (Lnz[ch.last] > 1) {
            const int p = chain_of[static_cast<std::size_t>(factor.parent(ch.last))];
            parent[static_cast<std::size_t>(c)] = p;
            chains[static_cast<std::size_t>(p)].subtree_work += ch.subtree_work;
            lowest[static_cast<std::size_t>(p)] = std::min(lowest[static_cast<std::size_t>(p)], lowest[static_cast<std::size_t>(c)]);
            columns_below[static_cast<std::size_t>(p)] += columns_below[static_cast<std::size_t>(c)];
        }
        // A subtree must be the columns just below its root for tasks not to interleave.
        contiguous &= lowest[static_cast<std::size_t>(c)] == ch.last - columns_below[static_cast<std::size_t>(c)] + 1;
    }
    if (!contiguous || m == 0)
        return;  // no plan: solve() runs the chains in order on one thread

    subtree_first.resize(static_cast<std::size_t>(m));
    for (int c = 0; c < m; ++c)
        subtree_first[static_cast<std::size_t>(c)] = chain_of[static_cast<std::size_t>(lowest[static_cast<std::size_t>(c)])];
    child_start.assign(static_cast<std::size_t>(m) + 1, 0);
    for (int c = 0; c < m; ++c)
        if (parent[static_cast<std::size_t>(c)] >= 0)
            ++child_start[static_cast<std::size_t>(parent[static_cast<std::size_t>(c)]) + 1];
    for (int c = 0; c < m; ++c)
        child_start[static_cast<std::size_t>(c) + 1] += child_start[static_cast<std::size_t>(c)];
    children.resize(static_cast<std::size_t>(child_start[static_cast<std::size_t>(m)]));
    {
        std::vector<int> fill(child_start.begin(), child_start.end() - 1);
        for (int c = 0; c < m; ++c)
            if (parent[static_cast<std::size_t>(c)] >= 0)
                children[static_cast<std::size_t>(fill[static_cast<std::size_t>(parent[static_cast<std::size_t>(c)])]++)] = c;
    }
    for (int c = 0; c < m; ++c)
        std::sort(children.begin() + child_start[static_cast<std::size_t>(c)],
                  children.begin() + child_start[static_cast<std::size_t>(c) + 1], [&](int a, int b) {
                      const double wa = chains[static_cast<std::size_t>(a)].subtree_work;
                      const double wb = chains[static_cast<std::size_t>(b)].subtree_work;
                      return wa != wb ? wa > wb : a > b;
                  });
    spawn_from = spawn_share * entries;

    const double threshold = top_share * entries;
    for (int c = m - 1; c >= 0; --c)
        if (chains[static_cast<std::size_t>(c)].subtree_work > threshold)
            top.push_back(c);
    std::vector<int> roots;
    for (int c = 0; c < m; ++c) {
        const bool in_top = chains[static_cast<std::size_t>(c)].subtree_work > threshold;
        const int p = parent[static_cast<std::size_t>(c)];
        if (!in_top && (p < 0 || chains[static_cast<std::size_t>(p)].subtree_work > threshold))
            roots.push_back(c);
    }
    std::sort(roots.begin(), roots.end(), [&](int a, int b) {
        const double wa = chains[static_cast<std::size_t>(a)].subtree_work;
        const double wb = chains[static_cast<std::size_t>(b)].subtree_work;
        return wa != wb ? wa > wb : a < b;
    });
    task_roots = roots;
    top_shared.clear();
    for (int t : top) {
        const Chain& c = chains[static_cast<std::size_t>(t)];
        const std::size_t w = std::size_t(c.last - c.first + 1);
        // The triangle counts: the root chain has no rows below it, yet at steps 7 its
        // triangle alone holds 8 % of the factor.
        const double wd = double(w);
        const double work = wd * double(Lnz[c.last] - 1) + wd * (wd - 1) / 2;
        top_shared.push_back(work >= shared_from ? 1 : 0);
    }
    rest.assign(static_cast<std::size_t>(panel) + group_columns, 0.0);

    double serial = 0;
    for (std::size_t k = 0; k < top.size(); ++k) {
        const Chain& c = chains[static_cast<std::size_t>(top[k])];
        const double w = c.last - c.first + 1;
        const double own = std::min(w, double(panel));
        serial += top_shared[k] ? w * (own - 1) / 2 : w * (w - 1) / 2 + w * double(Lnz[c.last] - 1);
    }
    serial_share = entries > 0 ? serial / entries : 0;
    // The longest sequence of one task: its chain, then the larger of its spawned
    // children's sequences and the work it does itself (children in ascending order).
    std::vector<double> sequence(static_cast<std::size_t>(m), 0.0);
    for (int c = 0; c < m; ++c) {
        const Chain& ch = chains[static_cast<std::size_t>(c)];
        double own = 0, spawned = 0, inline_work = 0;
        for (int k = ch.first; k <= ch.last; ++k)
            own += Lnz[k] - 1;
        for (int q = child_start[static_cast<std::size_t>(c)]; q < child_start[static_cast<std::size_t>(c) + 1]; ++q) {
            const int d = children[static_cast<std::size_t>(q)];
            if (chains[static_cast<std::size_t>(d)].subtree_work >= spawn_from)
                spawned = std::max(spawned, sequence[static_cast<std::size_t>(d)]);
            else
                inline_work += chains[static_cast<std::size_t>(d)].subtree_work;
        }
        sequence[static_cast<std::size_t>(c)] = own + std::max(spawned, inline_work);
    }
    double longest = 0;
    for (int r : roots)
        longest = std::max(longest, sequence[static_cast<std::size_t>(r)]);
    largest_task_share = entries > 0 ? longest / entries : 0;
}

void BackwardPlan::chain_solve(const ChainFactor& factor, const Chain& c, const double* z, double* x) const
{
    const int* Lp = factor.start();
    const double* Lx = factor.values();
    const int* R = factor.rows_below(c.last);
    const int nR = factor.rows_below_count(c.last);
    for (int h = c.last; h >= c.first; h -= panel) {
        const int lo = std::max(c.first, h - panel + 1);
        for (int hi = h; hi >= lo; hi -= group_columns) {
            const int g = std::min(group_columns, hi - lo + 1);
            double r[group_columns];
            rest_sums(Lp, R, nR, Lx, c.last, h, hi, g, x, r);
            for (int q = 0; q < g; ++q)
                finish_column(Lp, Lx, hi - q, h, r[q], z, x);
        }
    }
}

KernelLoads BackwardPlan::loads(const ChainFactor& factor, int threads) const
{
    KernelLoads loads;
    // A chain as chain_solve takes it: groups of eight from each panel's top.
    auto whole_chain = [&](const Chain& c) {
        for (int h = c.last; h >= c.first; h -= panel) {
            const int lo = std::max(c.first, h - panel + 1);
            for (int hi = h; hi >= lo; hi -= group_columns)
                count_group(factor.rows_below_count(c.last), c.last, h, hi, std::min(group_columns, hi - lo + 1),
                            loads);
        }
    };
    const int m = static_cast<int>(chains.size());
    if (threads <= 1 || (top.empty() && task_roots.empty())) {
        for (int c = 0; c < m; ++c)
            whole_chain(chains[static_cast<std::size_t>(c)]);
        return loads;
    }
    std::vector<char> in_top(static_cast<std::size_t>(m), 0);
    for (std::size_t k = 0; k < top.size(); ++k) {
        const Chain& c = chains[static_cast<std::size_t>(top[k])];
        in_top[static_cast<std::size_t>(top[k])] = 1;
        if (!top_shared[k]) {
            whole_chain(c);
            continue;
        }
        // A shared panel: each thread's run of columns in eights from its start, then the
        // triangle (counted in count_group's finish part: the same loads).
        for (int h = c.last; h >= c.first; h -= panel) {
            const int lo = std::max(c.first, h - panel + 1);
            const int width = h - lo + 1;
            for (int me = 0; me < threads; ++me)
                for (int q = width * me / threads, end = width * (me + 1) / threads; q < end; q += group_columns)
                    count_group(factor.rows_below_count(c.last), c.last, h, h - q, std::min(group_columns, end - q),
                                loads);
        }
    }
    for (int c = 0; c < m; ++c)
        if (!in_top[static_cast<std::size_t>(c)])
            whole_chain(chains[static_cast<std::size_t>(c)]);
    return loads;
}

void BackwardPlan::solve(const ChainFactor& factor, const double* z, double* x, int threads)
{
    const int m = static_cast<int>(chains.size());
    if (threads <= 1 || (top.empty() && task_roots.empty())) {
        for (int c = m - 1; c >= 0; --c)
            chain_solve(factor, chains[static_cast<std::size_t>(c)], z, x);
        return;
    }
    const int* Lp = factor.start();
    const double* Lx = factor.values();
    const int tasks = static_cast<int>(task_roots.size());
    // flags[0]: the panels whose triangle is done; flags[1 + t]: the panels whose s_rest
    // thread t has published.
    std::vector<PanelFlag> flags(static_cast<std::size_t>(threads) + 1);
#pragma omp parallel num_threads(threads)
    {
        long panels_seen = 0;
        const std::size_t ntop = top.size();
        for (std::size_t k = 0; k < ntop;) {
            if (!top_shared[k]) {
                std::size_t end = k;
                while (end < ntop && !top_shared[end])
                    ++end;
#pragma omp single
                for (std::size_t q = k; q < end; ++q)
                    chain_solve(factor, chains[static_cast<std::size_t>(top[q])], z, x);
                k = end;
                continue;
            }
            const Chain& c = chains[static_cast<std::size_t>(top[k++])];
            // Panel by panel from the top: its columns' s_rest shared, each thread an
            // equal run of columns (in groups of eight inside it), then its triangle on
            // thread 0, which takes each run's columns as soon as that run is published:
            // the triangle, serial and bound by the latency of its sums, overlaps the
            // other runs instead of following a barrier. All s_rest of a panel have the
            // same length, so equal runs balance for any thread count.
            for (int h = c.last; h >= c.first; h -= panel) {
                const int lo = std::max(c.first, h - panel + 1);
                const int width = h - lo + 1;
                const int team = omp_get_num_threads();
                const int me = omp_get_thread_num();
                const int* R = factor.rows_below(c.last);
                const int nR = factor.rows_below_count(c.last);
                ++panels_seen;
                for (int q = width * me / team, end = width * (me + 1) / team; q < end; q += group_columns) {
                    const int hi = h - q;
                    rest_sums(Lp, R, nR, Lx, c.last, h, hi, std::min(group_columns, end - q), x,
                              rest.data() + static_cast<std::size_t>(q));
                }
                flags[static_cast<std::size_t>(me) + 1].panel.store(panels_seen, std::memory_order_release);
                if (me == 0) {
                    for (int t = 0; t < team; ++t) {
                        wait_for(flags[static_cast<std::size_t>(t) + 1], panels_seen);
                        for (int q = width * t / team, end = width * (t + 1) / team; q < end; ++q)
                            finish_column(Lp, Lx, h - q, h, rest[static_cast<std::size_t>(q)], z, x);
                    }
                    flags[0].panel.store(panels_seen, std::memory_order_release);
                } else {
                    wait_for(flags[0], panels_seen);
                }
            }
        }
        // The subtrees below the top, largest first; each spawns its large children.
#pragma omp single
        for (int k = 0; k < tasks; ++k) {
            const int r = task_roots[static_cast<std::size_t>(k)];
            const ChainFactor* f = &factor;  // a task would copy a reference's object
#pragma omp task firstprivate(r, f)
            subtree_solve(*f, r, z, x);
        }
    }
}

void BackwardPlan::subtree_solve(const ChainFactor& factor, int r, const double* z, double* x) const
{
    chain_solve(factor, chains[static_cast<std::size_t>(r)], z, x);
    for (int q = child_start[static_cast<std::size_t>(r)]; q < child_start[static_cast<std::size_t>(r) + 1]; ++q) {
        const int d = children[static_cast<std::size_t>(q)];
        if (chains[static_cast<std::size_t>(d)].subtree_work >= spawn_from) {
            const ChainFactor* f = &factor;  // a task would copy a reference's object
#pragma omp task firstprivate(d, f)
            subtree_solve(*f, d, z, x);
        } else {
            for (int c = d; c >= subtree_first[static_cast<std::size_t>(d)]; --c)
                chain_solve(factor, chains[static_cast<std::size_t>(c)], z, x);
        }
    }
}

}  // namespace latbreak
