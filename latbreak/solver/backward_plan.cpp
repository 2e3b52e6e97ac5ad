// Subtree-parallel backward substitution with a fixed evaluation order.
#include "latbreak/solver/backward_plan.h"
#include "latbreak/solver/stream_ahead.h"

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
// Each column is asked for ahead of the pass (stream_ahead.h).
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
        ask_ahead<G, 0>(A, u);
        const double xi = xa[u];
        for (int q = 0; q < G; ++q)
            s[q] += A[q][u] * xi;
    }
    for (int q = 0; q < G; ++q)
        A[q] += inner;
    for (int t = 0; t < nR; ++t) {
        ask_ahead<G, 0>(A, t);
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

// Asks for the triangle's values of the panel lo..h (each column's rows up to h, which its
// s_rest does not read): the columns lie far apart, so each would start with a miss on the
// triangle's chain of dependent additions.
inline void prefetch_triangle(const int* Lp, const double* Lx, int lo, int h)
{
    for (int j = h - 1; j >= lo; --j)
        for (int o = 1; o <= h - j; o += 8)
            __builtin_prefetch(Lx + Lp[j] + o, 0, 3);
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

// x_a and x_b of two one-column chains, neither below the other in the tree: each column's
// sum over its rows below, as rest_sums and finish_column take it, the two sums
// interleaved. Such columns have a few dozen entries, so one alone is bound by the
// latency of its additions and of its gathers from x.
inline void column_pair(const ChainFactor& factor, int a, int b, const double* z, double* x)
{
    const int* Lp = factor.start();
    const double* Lx = factor.values();
    const int* Ra = factor.rows_below(a);
    const int* Rb = factor.rows_below(b);
    const int na = factor.rows_below_count(a);
    const int nb = factor.rows_below_count(b);
    const double* A = Lx + Lp[a] + 1;
    const double* B = Lx + Lp[b] + 1;
    double sa = 0.0, sb = 0.0;
    const int both = std::min(na, nb);
    int t = 0;
    for (; t < both; ++t) {
        sa += A[t] * x[Ra[t]];
        sb += B[t] * x[Rb[t]];
    }
    for (int u = t; u < na; ++u)
        sa += A[u] * x[Ra[u]];
    for (int u = t; u < nb; ++u)
        sb += B[u] * x[Rb[u]];
    finish_column(Lp, Lx, a, a, sa, z, x);
    finish_column(Lp, Lx, b, b, sb, z, x);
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
    top_parent.clear();
    top_work.clear();
    ready_start.clear();
    ready.clear();
    teams_for = 0;
    entries = 0;
    lone_leaf.clear();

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
    lone_leaf.assign(static_cast<std::size_t>(m), 0);
    for (int c = 0; c < m; ++c) {
        subtree_first[static_cast<std::size_t>(c)] = chain_of[static_cast<std::size_t>(lowest[static_cast<std::size_t>(c)])];
        const Chain& ch = chains[static_cast<std::size_t>(c)];
        lone_leaf[static_cast<std::size_t>(c)] = ch.first == ch.last && subtree_first[static_cast<std::size_t>(c)] == c;
    }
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
        top_work.push_back(work);
    }
    // The top chains' parents and the tasks each one's completion makes ready, in the
    // order of task_roots (most work first).
    std::vector<int> place(static_cast<std::size_t>(m), -1);
    for (std::size_t k = 0; k < top.size(); ++k)
        place[static_cast<std::size_t>(top[k])] = static_cast<int>(k);
    for (int t : top) {
        const int p = parent[static_cast<std::size_t>(t)];
        top_parent.push_back(p >= 0 ? place[static_cast<std::size_t>(p)] : -1);
    }
    ready_start.assign(top.size() + 2, 0);
    auto slot = [&](int r) {
        const int p = parent[static_cast<std::size_t>(r)];
        return p >= 0 ? place[static_cast<std::size_t>(p)] + 1 : 0;
    };
    for (int r : roots)
        ++ready_start[static_cast<std::size_t>(slot(r)) + 1];
    for (std::size_t k = 0; k + 1 < ready_start.size(); ++k)
        ready_start[k + 1] += ready_start[k];
    ready.resize(roots.size());
    {
        std::vector<int> fill(ready_start.begin(), ready_start.end() - 1);
        for (int r : roots)
            ready[static_cast<std::size_t>(fill[static_cast<std::size_t>(slot(r))]++)] = r;
    }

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

void BackwardPlan::assign_teams(int threads, std::vector<int>& first, std::vector<int>& size) const
{
    const int ntop = static_cast<int>(top.size());
    first.assign(static_cast<std::size_t>(ntop), 0);
    size.assign(static_cast<std::size_t>(ntop), 1);
    // The top work of each top chain's branch (its descendants follow it in `top`), and
    // the children of each (slot k + 1; slot 0 for the roots of the top).
    std::vector<double> branch(top_work);
    for (int k = ntop - 1; k >= 0; --k)
        if (top_parent[static_cast<std::size_t>(k)] >= 0)
            branch[static_cast<std::size_t>(top_parent[static_cast<std::size_t>(k)])] += branch[static_cast<std::size_t>(k)];
    std::vector<std::vector<int>> kids(static_cast<std::size_t>(ntop) + 1);
    for (int k = 0; k < ntop; ++k)
        kids[static_cast<std::size_t>(top_parent[static_cast<std::size_t>(k)] + 1)].push_back(k);
    // The team (f, n) of a chain goes on to its one child; among several it is dealt out in
    // proportion to their branches' work (one thread each at least, the next thread to the
    // branch with the most work per thread), or with fewer threads than branches each
    // branch goes to the least loaded thread, the largest first.
    auto split = [&](const std::vector<int>& among, int f, int n) {
        const std::size_t c = among.size();
        if (c == 0)
            return;
        if (n == 1 || c == 1) {
            for (int k : among) {
                first[static_cast<std::size_t>(k)] = f;
                size[static_cast<std::size_t>(k)] = n;
            }
            return;
        }
        if (c <= static_cast<std::size_t>(n)) {
            std::vector<int> share(c, 1);
            for (int extra = n - static_cast<int>(c); extra > 0; --extra) {
                std::size_t best = 0;
                for (std::size_t i = 1; i < c; ++i)
                    if (branch[static_cast<std::size_t>(among[i])] * share[best] >
                        branch[static_cast<std::size_t>(among[best])] * share[i])
                        best = i;
                ++share[best];
            }
            for (std::size_t i = 0, next = 0; i < c; ++i) {
                first[static_cast<std::size_t>(among[i])] = f + static_cast<int>(next);
                size[static_cast<std::size_t>(among[i])] = share[i];
                next += static_cast<std::size_t>(share[i]);
            }
            return;
        }
        std::vector<int> order(among);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return branch[static_cast<std::size_t>(a)] > branch[static_cast<std::size_t>(b)];
        });
        std::vector<double> load(static_cast<std::size_t>(n), 0.0);
        for (int k : order) {
            const std::size_t t = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
            load[t] += branch[static_cast<std::size_t>(k)];
            first[static_cast<std::size_t>(k)] = f + static_cast<int>(t);
            size[static_cast<std::size_t>(k)] = 1;
        }
    };
    split(kids[0], 0, threads);
    for (int k = 0; k < ntop; ++k)  // a chain's team is set before its children's
        split(kids[static_cast<std::size_t>(k) + 1], first[static_cast<std::size_t>(k)], size[static_cast<std::size_t>(k)]);
}

void BackwardPlan::spawn_ready(const ChainFactor& factor, int k, const double* z, double* x) const
{
    for (int q = ready_start[static_cast<std::size_t>(k + 1)]; q < ready_start[static_cast<std::size_t>(k + 2)]; ++q) {
        const int r = ready[static_cast<std::size_t>(q)];
        const ChainFactor* f = &factor;  // a task would copy a reference's object
#pragma omp task firstprivate(r, f)
        subtree_solve(*f, r, z, x);
    }
}

void BackwardPlan::chains_solve(const ChainFactor& factor, int hi, int lo, const double* z, double* x) const
{
    const bool pairs = !lone_leaf.empty();
    for (int c = hi; c >= lo; --c) {
        if (pairs && c > lo && lone_leaf[static_cast<std::size_t>(c)] &&
            chains[static_cast<std::size_t>(c) - 1].first == chains[static_cast<std::size_t>(c) - 1].last) {
            column_pair(factor, chains[static_cast<std::size_t>(c)].first, chains[static_cast<std::size_t>(c) - 1].first,
                        z, x);
            --c;
            continue;
        }
        chain_solve(factor, chains[static_cast<std::size_t>(c)], z, x);
    }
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
    std::vector<int> first, size;
    assign_teams(threads, first, size);
    std::vector<char> in_top(static_cast<std::size_t>(m), 0);
    for (std::size_t k = 0; k < top.size(); ++k) {
        const Chain& c = chains[static_cast<std::size_t>(top[k])];
        in_top[static_cast<std::size_t>(top[k])] = 1;
        const int team = size[k];
        if (!top_shared[k] || team == 1) {
            whole_chain(c);
            continue;
        }
        // A shared panel: each member's run of columns in eights from its start, then the
        // triangle (counted in count_group's finish part: the same loads).
        for (int h = c.last; h >= c.first; h -= panel) {
            const int lo = std::max(c.first, h - panel + 1);
            const int width = h - lo + 1;
            for (int me = 0; me < team; ++me)
                for (int q = width * me / team, end = width * (me + 1) / team; q < end; q += group_columns)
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
        chains_solve(factor, m - 1, 0, z, x);
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(panel) + group_columns;
    if (teams_for != threads) {
        assign_teams(threads, team_first, team_size);
        rest.assign(stride * static_cast<std::size_t>(threads), 0.0);
        teams_for = threads;
    }
    const int* Lp = factor.start();
    const double* Lx = factor.values();
    // flags[t]: the panels whose s_rest thread t has published; flags[threads + t]: the
    // panels (or runs of unshared chains) whose triangle leader t has finished. The
    // members of a team have taken part in the same panels, so their counts agree.
    std::vector<PanelFlag> flags(2 * static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        const int me = omp_get_thread_num();
        if (omp_get_num_threads() != threads) {
            // Fewer threads than the teams were made for: one does it all (same result).
            if (me == 0)
                chains_solve(factor, m - 1, 0, z, x);
        } else {
            if (me == 0)
                spawn_ready(factor, -1, z, x);
            long panels_seen = 0;
            const std::size_t ntop = top.size();
            for (std::size_t k = 0; k < ntop;) {
                const int f = team_first[k];
                const int team = team_size[k];
                if (me < f || me >= f + team) {
                    ++k;
                    continue;
                }
                PanelFlag& finished = flags[static_cast<std::size_t>(threads + f)];
                if (team == 1) {
                    chain_solve(factor, chains[static_cast<std::size_t>(top[k])], z, x);
                    spawn_ready(factor, static_cast<int>(k), z, x);
                    ++k;
                    continue;
                }
                if (!top_shared[k]) {
                    // A run of small chains of this team on its leader, one wait for the others.
                    std::size_t end = k;
                    while (end < ntop && !top_shared[end] && team_first[end] == f && team_size[end] == team)
                        ++end;
                    ++panels_seen;
                    if (me == f) {
                        for (std::size_t q = k; q < end; ++q) {
                            chain_solve(factor, chains[static_cast<std::size_t>(top[q])], z, x);
                            spawn_ready(factor, static_cast<int>(q), z, x);
                        }
                        finished.panel.store(panels_seen, std::memory_order_release);
                    } else {
                        wait_for(finished, panels_seen);
                    }
                    k = end;
                    continue;
                }
                const Chain& c = chains[static_cast<std::size_t>(top[k])];
                const int r = me - f;
                double* out = rest.data() + stride * static_cast<std::size_t>(f);
                // Panel by panel from the top: its columns' s_rest shared, each member an
                // equal run of columns (in groups of eight inside it), then its triangle on
                // the leader, which takes each run's columns as soon as that run is
                // published: the triangle, serial and bound by the latency of its sums,
                // overlaps the other runs instead of following a barrier. All s_rest of a
                // panel have the same length, so equal runs balance for any team size.
                const int* R = factor.rows_below(c.last);
                const int nR = factor.rows_below_count(c.last);
                for (int h = c.last; h >= c.first; h -= panel) {
                    const int lo = std::max(c.first, h - panel + 1);
                    const int width = h - lo + 1;
                    ++panels_seen;
                    if (me == f)
                        prefetch_triangle(Lp, Lx, lo, h);
                    for (int q = width * r / team, end = width * (r + 1) / team; q < end; q += group_columns)
                        rest_sums(Lp, R, nR, Lx, c.last, h, h - q, std::min(group_columns, end - q), x,
                                  out + static_cast<std::size_t>(q));
                    flags[static_cast<std::size_t>(me)].panel.store(panels_seen, std::memory_order_release);
                    if (me == f) {
                        for (int t = 0; t < team; ++t) {
                            wait_for(flags[static_cast<std::size_t>(f + t)], panels_seen);
                            for (int q = width * t / team, end = width * (t + 1) / team; q < end; ++q)
                                finish_column(Lp, Lx, h - q, h, out[static_cast<std::size_t>(q)], z, x);
                        }
                        finished.panel.store(panels_seen, std::memory_order_release);
                    } else {
                        wait_for(finished, panels_seen);
                    }
                }
                if (me == f)
                    spawn_ready(factor, static_cast<int>(k), z, x);
                ++k;
            }
        }
        // The tasks are done at the region's end by the threads whose team work is over.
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
            chains_solve(factor, d, subtree_first[static_cast<std::size_t>(d)], z, x);
        }
    }
}

}  // namespace latbreak
