// Subtree-parallel backward substitution with a fixed evaluation order.
#include "latbreak/solver/backward_plan.h"

#include <algorithm>
#include <numeric>

namespace {

// A chain whose subtree holds more than this share of all entries is done by all threads
// together; the fixed share (not one from the thread count) keeps the plan the same on
// every machine, though the result does not depend on it.
constexpr double top_share = 1.0 / 16.0;
// Columns whose dot products share one read of R's indices.
constexpr int group = 4;


}  // namespace

void BackwardPlan::build(const cholmod_factor* factor)
{
    const int n = static_cast<int>(factor->n);
    const int* Lp = static_cast<const int*>(factor->p);
    const int* Li = static_cast<const int*>(factor->i);
    const int* Lnz = static_cast<const int*>(factor->nz);
    columns = static_cast<std::size_t>(n);
    chains.clear();
    top.clear();
    task_first.clear();
    task_last.clear();
    entries = 0;

    std::vector<int> chain_of(static_cast<std::size_t>(n));
    chain_last.assign(static_cast<std::size_t>(n), 0);
    for (int j = 0; j < n;) {
        Chain c{j, j, 0, 0.0};
        while (c.last + 1 < n && Lnz[c.last] > 1 && Li[Lp[c.last] + 1] == c.last + 1 &&
               Lnz[c.last] == Lnz[c.last + 1] + 1)
            ++c.last;
        const int nR = Lnz[c.last] - 1;
        c.blocks = (nR + block - 1) / block;
        for (int k = c.first; k <= c.last; ++k) {
            c.subtree_work += Lnz[k] - 1;
            chain_of[static_cast<std::size_t>(k)] = static_cast<int>(chains.size());
            chain_last[static_cast<std::size_t>(k)] = c.last;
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
            const int p = chain_of[static_cast<std::size_t>(Li[Lp[ch.last] + 1])];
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
    for (int r : roots) {
        task_first.push_back(chain_of[static_cast<std::size_t>(lowest[static_cast<std::size_t>(r)])]);
        task_last.push_back(r);
    }
    std::size_t most = 0, most_segments = 0;
    top_shared.clear();
    for (int t : top) {
        const Chain& c = chains[static_cast<std::size_t>(t)];
        const std::size_t w = std::size_t(c.last - c.first + 1);
        most = std::max(most, w * std::size_t(c.blocks));
        most_segments = std::max(most_segments, w * ((w + std::size_t(panel) - 1) / std::size_t(panel)));
        // The triangle counts: the root chain has no rows below it, yet at steps 7 its
        // triangle alone holds 8 % of the factor.
        const double wd = double(w);
        const double work = wd * double(Lnz[c.last] - 1) + wd * (wd - 1) / 2;
        top_shared.push_back(work >= shared_from ? 1 : 0);
    }
    partial.assign(most, 0.0);
    segments.assign(most_segments, 0.0);

    double serial = 0;
    for (std::size_t k = 0; k < top.size(); ++k) {
        const Chain& c = chains[static_cast<std::size_t>(top[k])];
        const double w = c.last - c.first + 1;
        const double own = std::min(w, double(panel));
        serial += top_shared[k] ? w * (own - 1) / 2 : w * (w - 1) / 2 + w * double(Lnz[c.last] - 1);
    }
    serial_share = entries > 0 ? serial / entries : 0;
    largest_task_share =
        roots.empty() || entries <= 0 ? 0 : chains[static_cast<std::size_t>(roots.front())].subtree_work / entries;
}

// Block b of s_R for column j: entries of R from b * block on, in order.
double BackwardPlan::dot_block(const cholmod_factor* factor, int j, int last, int b, const double* x) const
{
    const int* Lp = static_cast<const int*>(factor->p);
    const int* Li = static_cast<const int*>(factor->i);
    const int* Lnz = static_cast<const int*>(factor->nz);
    const double* Lx = static_cast<const double*>(factor->x);
    const int nR = Lnz[last] - 1;
    const int t0 = b * block;
    const int t1 = std::min(nR, t0 + block);
    const int* R = Li + Lp[last] + 1;
    const double* L = Lx + Lp[j] + 1 + (last - j);
    double s = 0.0;
    for (int t = t0; t < t1; ++t)
        s += L[t] * x[R[t]];
    return s;
}

void BackwardPlan::chain_solve(const cholmod_factor* factor, const Chain& c, const double* z, double* x) const
{
    const int* Lp = static_cast<const int*>(factor->p);
    const int* Li = static_cast<const int*>(factor->i);
    const int* Lnz = static_cast<const int*>(factor->nz);
    const double* Lx = static_cast<const double*>(factor->x);
    const int nR = Lnz[c.last] - 1;
    const int* R = Li + Lp[c.last] + 1;
    // s_R for up to `group` columns at a time: R's indices and x at them read once.
    double sR[group];
    for (int hi = c.last; hi >= c.first; hi -= group) {
        const int lo = std::max(c.first, hi - group + 1);
        const int g = hi - lo + 1;
        const double* L[group];
        for (int q = 0; q < g; ++q) {
            L[q] = Lx + Lp[hi - q] + 1 + (c.last - (hi - q));
            sR[q] = 0.0;
        }
        for (int b = 0; b < c.blocks; ++b) {
            const int t0 = b * block;
            const int t1 = std::min(nR, t0 + block);
            double s[group] = {0.0, 0.0, 0.0, 0.0};
            if (g == group) {
                for (int t = t0; t < t1; ++t) {
                    const double xr = x[R[t]];
                    s[0] += L[0][t] * xr;
                    s[1] += L[1][t] * xr;
                    s[2] += L[2][t] * xr;
                    s[3] += L[3][t] * xr;
                }
            } else if (g == 1) {
                for (int t = t0; t < t1; ++t)
                    s[0] += L[0][t] * x[R[t]];
            } else if (g == 2) {
                for (int t = t0; t < t1; ++t) {
                    const double xr = x[R[t]];
                    s[0] += L[0][t] * xr;
                    s[1] += L[1][t] * xr;
                }
            } else {
                for (int t = t0; t < t1; ++t) {
                    const double xr = x[R[t]];
                    s[0] += L[0][t] * xr;
                    s[1] += L[1][t] * xr;
                    s[2] += L[2][t] * xr;
                }
            }
            for (int q = 0; q < g; ++q)
                sR[q] += s[q];
        }
        for (int q = 0; q < g; ++q) {
            const int j = hi - q;
            const double* Lj = Lx + Lp[j];
            // Own panel's rows, then each panel above, nearest first (ascending rows).
            const int K = (c.last - j) / panel;
            const int own_top = c.last - K * panel;
            double s_in = 0.0;
            for (int i = j + 1; i <= own_top; ++i)
                s_in += Lj[i - j] * x[i];
            for (int k = K - 1; k >= 0; --k) {
                const int p_hi = c.last - k * panel;
                double seg = 0.0;
                for (int i = p_hi - panel + 1; i <= p_hi; ++i)
                    seg += Lj[i - j] * x[i];
                s_in += seg;
            }
            x[j] = (z[j] - sR[q]) - s_in;
        }
    }
}

void BackwardPlan::solve(const cholmod_factor* factor, const double* z, double* x, int threads)
{
    const int m = static_cast<int>(chains.size());
    if (threads <= 1 || (top.empty() && task_first.empty())) {
        for (int c = m - 1; c >= 0; --c)
            chain_solve(factor, chains[static_cast<std::size_t>(c)], z, x);
        return;
    }
    const int* Lp = static_cast<const int*>(factor->p);
    const double* Lx = static_cast<const double*>(factor->x);
    const int tasks = static_cast<int>(task_first.size());
#pragma omp parallel num_threads(threads)
    {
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
            const int width = c.last - c.first + 1;
            const int items = width * c.blocks;
            // Every (column, block) dot product of the chain, then the chain's triangle.
#pragma omp for schedule(static)
            for (int item = 0; item < items; ++item) {
                const int j = c.first + item / c.blocks;
                partial[static_cast<std::size_t>(item)] = dot_block(factor, j, c.last, item % c.blocks, x);
            }
            // Panel by panel from the top: the panel's own triangle on one thread, then
            // every lower column's dot product with the panel's rows, shared.
            const int panels = (width + panel - 1) / panel;
            for (int K = 0; K < panels; ++K) {
                const int hi = c.last - K * panel;
                const int lo = std::max(c.first, hi - panel + 1);
#pragma omp single
                for (int j = hi; j >= lo; --j) {
                    double sR = 0.0;
                    const double* p = partial.data() + std::size_t(j - c.first) * std::size_t(c.blocks);
                    for (int b = 0; b < c.blocks; ++b)
                        sR += p[b];
                    const double* Lj = Lx + Lp[j];
                    double s_in = 0.0;
                    for (int i = j + 1; i <= hi; ++i)
                        s_in += Lj[i - j] * x[i];
                    const double* sg = segments.data() + std::size_t(j - c.first) * std::size_t(panels);
                    for (int above = K - 1; above >= 0; --above)
                        s_in += sg[above];
                    x[j] = (z[j] - sR) - s_in;
                }
#pragma omp for schedule(static)
                for (int j = c.first; j < lo; ++j) {
                    const double* Lj = Lx + Lp[j];
                    double seg = 0.0;
                    for (int i = lo; i <= hi; ++i)
                        seg += Lj[i - j] * x[i];
                    segments[std::size_t(j - c.first) * std::size_t(panels) + std::size_t(K)] = seg;
                }
            }
        }
#pragma omp for schedule(dynamic, 1)
        for (int k = 0; k < tasks; ++k)
            for (int c = task_last[static_cast<std::size_t>(k)]; c >= task_first[static_cast<std::size_t>(k)]; --c)
                chain_solve(factor, chains[static_cast<std::size_t>(c)], z, x);
    }
}
