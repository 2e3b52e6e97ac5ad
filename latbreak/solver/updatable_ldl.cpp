// Kept analysis, simplicial LDL' factorisation, downdates and sparse right-hand sides.
#include "latbreak/solver/updatable_ldl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <iterator>

#include <omp.h>

#include "latbreak/solver/blas_workspace.h"

namespace {

// A downdated pivot that falls below this fraction of its old value is rounding noise
// around an exact zero: the downdate cut a part of the network off from both buses.
// For unit conductances a genuine pivot is bounded below far above this (it is at least
// the smallest eigenvalue of the grounded Laplacian), so a false alarm costs only a
// refactorisation.
constexpr double pivot_drop_limit = 1e-12;

// Rows R[t0..t1) through the columns `values` (each pointing at its entry of R's first
// row) with their scalars, in column order: y_i -= p L_i, then L_i += beta y_i, exactly
// as one column at a time does it. Four columns per pass over the rows keep y_i in a
// register and give the memory system four streams (1.5 times faster on one thread).
void downdate_rows(const int* R, int t0, int t1, double* y, double* const* values, const double* p,
                   const double* beta, int columns)
{
    int c = 0;
    for (; c + 4 <= columns; c += 4) {
        double* L0 = values[c];
        double* L1 = values[c + 1];
        double* L2 = values[c + 2];
        double* L3 = values[c + 3];
        const double p0 = p[c], p1 = p[c + 1], p2 = p[c + 2], p3 = p[c + 3];
        const double b0 = beta[c], b1 = beta[c + 1], b2 = beta[c + 2], b3 = beta[c + 3];
        for (int t = t0; t < t1; ++t) {
            double yi = y[R[t]];
            yi -= p0 * L0[t];
            L0[t] += b0 * yi;
            yi -= p1 * L1[t];
            L1[t] += b1 * yi;
            yi -= p2 * L2[t];
            L2[t] += b2 * yi;
            yi -= p3 * L3[t];
            L3[t] += b3 * yi;
            y[R[t]] = yi;
        }
    }
    for (; c < columns; ++c) {
        double* L = values[c];
        for (int t = t0; t < t1; ++t) {
            double yi = y[R[t]];
            yi -= p[c] * L[t];
            L[t] += beta[c] * yi;
            y[R[t]] = yi;
        }
    }
}

}  // namespace

UpdatableLdl::UpdatableLdl()
{
    // Simplicial LDL' with the exact pattern (relaxed-supernode zeros dropped), the
    // form cholmod_updown modifies in place and our triangular solves read.
    common.c.final_asis = 0;
    common.c.final_super = 0;
    common.c.final_ll = 0;
    common.c.final_pack = 1;
    common.c.final_monotonic = 1;
    common.c.final_resymbol = 1;
}

UpdatableLdl::~UpdatableLdl()
{
    free_factors();
    if (update)
        cholmod_free_sparse(&update, &common.c);
    for (cholmod_dense** d : {&backward, &work_y, &work_e})
        if (*d)
            cholmod_free_dense(d, &common.c);
}

void UpdatableLdl::free_factors()
{
    if (factor)
        cholmod_free_factor(&factor, &common.c);
    if (symbolic)
        cholmod_free_factor(&symbolic, &common.c);
}

bool UpdatableLdl::analyze(const Eigen::SparseMatrix<double>& upper)
{
    free_factors();
    common.c.supernodal = supernodal ? CHOLMOD_AUTO : CHOLMOD_SIMPLICIAL;
    // Supernodal factors call BLAS; its buffer must be held before it is needed.
    if (supernodal && !reserve_blas_workspace()) {
        status.set_failure("no room for the BLAS buffer", SolverStatus::memory_exhausted);
        return false;
    }
    cholmod_sparse A = cholmod_view_upper(upper);
    // Every step reads the whole factor, so the ordering is the one with the least fill
    // among AMD, METIS and CHOLMOD's nested dissection, measured (CHOLMOD's own choice
    // keeps AMD at steps 5, with 1.4 times METIS's fill).
    common.c.nmethods = 3;
    common.c.method[0].ordering = CHOLMOD_AMD;
    common.c.method[1].ordering = CHOLMOD_METIS;
    common.c.method[2].ordering = CHOLMOD_NESDIS;
    symbolic = cholmod_analyze(&A, &common.c);
    if (symbolic) {
        int best = common.c.selected;
        for (int m = 0; m < 3; ++m)
            if (common.c.method[m].lnz > 0 && common.c.method[m].lnz < common.c.method[best].lnz)
                best = m;
        if (best != common.c.selected) {
            // CHOLMOD weighs flops too; take the least fill, analysed again alone.
            const int ordering = common.c.method[best].ordering;
            cholmod_free_factor(&symbolic, &common.c);
            common.c.nmethods = 1;
            common.c.method[0].ordering = ordering;
            symbolic = cholmod_analyze(&A, &common.c);
        }
    }
    if (!symbolic) {
        status.set_cholmod_failure("analysis failed", common.status_after(false));
        return false;
    }
    ordering_fill = common.c.lnz;
    return true;
}

bool UpdatableLdl::factorize(const Eigen::SparseMatrix<double>& upper)
{
    if (!symbolic) {
        status.set_failure("factorisation without analysis", SolverStatus::invalid);
        return false;
    }
    cholmod_sparse A = cholmod_view_upper(upper);
    // Factorise a copy so that the analysis survives for later refactorisations.
    if (factor)
        cholmod_free_factor(&factor, &common.c);
    set_cholmod_huge_pages(huge_pages);
    factor = cholmod_copy_factor(symbolic, &common.c);
    if (!factor) {
        status.set_cholmod_failure("factorisation failed", common.status_after(false));
        return false;
    }
    const int ok = cholmod_factorize(&A, factor, &common.c);
    const int code = common.status_after(ok != 0);
    if (code < CHOLMOD_OK) {
        status.set_cholmod_failure("factorisation failed", code);
        return false;
    }
    if (code == CHOLMOD_NOT_POSDEF || factor->minor < factor->n) {
        status.set_cholmod_failure("factorisation failed", CHOLMOD_NOT_POSDEF);
        return false;
    }
    if (factor->is_super || factor->is_ll) {
        // The conversion from the supernodal form is skipped only when its allocation
        // fails (CHOLMOD then still reports success).
        status.set_failure("factor not converted to simplicial LDL' form", SolverStatus::memory_exhausted);
        return false;
    }

    const int n = static_cast<int>(factor->n);
    const int* perm = static_cast<const int*>(factor->Perm);
    iperm.assign(static_cast<size_t>(n), 0);
    for (int k = 0; k < n; ++k)
        iperm[static_cast<size_t>(perm[k])] = k;
    // The elimination tree, read on every step's path walk: one array instead of three
    // scattered reads of the factor per column.
    {
        const int* Lp = static_cast<const int*>(factor->p);
        const int* Li = static_cast<const int*>(factor->i);
        const int* Lnz = static_cast<const int*>(factor->nz);
        parent.resize(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k)
            parent[static_cast<size_t>(k)] = Lnz[k] > 1 ? Li[Lp[k] + 1] : -1;
    }
    // New blocks each time, so that the setting holds for them.
    for (HugePageVector* v : {&y, &z, &xp})
        HugePageVector(static_cast<size_t>(n), 0.0, HugePageAllocator<double>(huge_pages)).swap(*v);
    backward_plan.build(factor);
    if (update && update->nrow != factor->n)
        cholmod_free_sparse(&update, &common.c);
    if (!update) {
        update = cholmod_allocate_sparse(factor->n, 1, 2, 1, 1, 0, CHOLMOD_REAL, &common.c);
        if (!update) {
            status.set_cholmod_failure("allocation failed", common.status_after(false));
            return false;
        }
    }
    status = SolverStatus();
    return true;
}

bool UpdatableLdl::solve(const double* b, double* x)
{
    return cholmod_full_solve(common, factor, b, x, status);
}

void UpdatableLdl::collect_path(int a, int b)
{
    auto walk = [&](int k, std::vector<int>& out) {
        while (k >= 0) {
            out.push_back(k);
            k = parent[static_cast<size_t>(k)];
        }
    };
    path.clear();
    walk(a, path);
    if (b >= 0) {
        path_other.clear();
        walk(b, path_other);
        path_merged.clear();
        std::set_union(path.begin(), path.end(), path_other.begin(), path_other.end(),
                       std::back_inserter(path_merged));
        path.swap(path_merged);
    }
}

bool UpdatableLdl::downdate(int a, int b)
{
    if (!factor || factor->is_super) {
        status.set_failure("downdate without simplicial factor", SolverStatus::invalid);
        return false;
    }
    const int pa = iperm[static_cast<size_t>(a)];
    const int pb = b >= 0 ? iperm[static_cast<size_t>(b)] : -1;

    int* Cp = static_cast<int*>(update->p);
    int* Ci = static_cast<int*>(update->i);
    double* Cx = static_cast<double*>(update->x);
    Cp[0] = 0;
    if (pb < 0) {
        Ci[0] = pa;
        Cx[0] = 1.0;
        Cp[1] = 1;
    } else {
        Ci[0] = std::min(pa, pb);
        Cx[0] = pa < pb ? 1.0 : -1.0;
        Ci[1] = std::max(pa, pb);
        Cx[1] = -Cx[0];
        Cp[1] = 2;
    }

    // The pattern does not change in a downdate, so the path read before it stays valid.
    collect_path(pa, pb);
    {
        const int* Lp = static_cast<const int*>(factor->p);
        const double* Lx = static_cast<const double*>(factor->x);
        pivots_before.resize(path.size());
        for (size_t q = 0; q < path.size(); ++q)
            pivots_before[q] = Lx[Lp[path[q]]];
    }

    const int ok = cholmod_updown(0, update, factor, &common.c);
    const int code = common.status_after(ok != 0);
    if (code < CHOLMOD_OK) {
        status.set_cholmod_failure("downdate failed", code);
        return false;
    }
    if (factor->is_super || factor->is_ll) {
        status.set_failure("downdate left no LDL' factor", SolverStatus::invalid);
        return false;
    }

    const int* Lp = static_cast<const int*>(factor->p);
    const double* Lx = static_cast<const double*>(factor->x);
    for (size_t q = 0; q < path.size(); ++q) {
        const double d = Lx[Lp[path[q]]];
        if (!(d > pivot_drop_limit * pivots_before[q])) {
            status.set_failure("downdate failed", SolverStatus::downdate_singular);
            return false;
        }
    }
    return true;
}

bool UpdatableLdl::downdate_solve(int a, int b, double* x)
{
    if (!factor || factor->is_super) {
        status.set_failure("downdate without simplicial factor", SolverStatus::invalid);
        return false;
    }
    const int n = static_cast<int>(factor->n);
    const int* Lp = static_cast<const int*>(factor->p);
    const int* Li = static_cast<const int*>(factor->i);
    const int* Lnz = static_cast<const int*>(factor->nz);
    double* Lx = static_cast<double*>(factor->x);
    const int* perm = static_cast<const int*>(factor->Perm);
    const auto start = std::chrono::steady_clock::now();
    const int pa = iperm[static_cast<size_t>(a)];
    const int pb = b >= 0 ? iperm[static_cast<size_t>(b)] : -1;
    collect_path(pa, pb);
    y[static_cast<size_t>(pa)] = 1.0;
    if (pb >= 0)
        y[static_cast<size_t>(pb)] = -1.0;

    // The rank-one downdate of L D L' by Gill, Golub, Murray and Saunders (method C1,
    // as Davis and Hager use it). At column j, p = y_j is the old factor's forward
    // solution L^-1 u there, and the new factor is L' = L (I + p beta' strictly below
    // the diagonal); so L' y' = u gives y'_j = p (1 - sum of beta_k y'_k over k < j),
    // and z = D'^-1 y' is what the backward substitution needs. Only path columns have
    // a non-zero p: the rows of a column are its ancestors.
    //
    // On a long chain (consecutive path columns j..last with nested patterns), the
    // columns are taken in panels: a panel's scalars need only the panel's own triangle,
    // and the rows below the panel (the rest of the chain, then the rows R below it) are
    // then brought up to date in runs of rows shared among the threads, each row through
    // the panel's columns in order: the same operations on every entry as one column at a
    // time. The first run, the next panel's rows, goes to one thread, which then finds
    // the next panel's scalars while the others finish this panel: one barrier per panel,
    // and no thread waits for a triangle. (Also on one thread, for the four-column passes.)
    double alpha = -1.0;
    double s = 0.0;
    // Column k's scalars: p, beta, the new pivot and z_k. False when the pivot stops being
    // clearly positive: the matrix is singular up to rounding, and the factor is rebuilt
    // by the caller (after give_up).
    auto column_scalars = [&](int k, double& p, double& beta) {
        p = y[static_cast<size_t>(k)];
        y[static_cast<size_t>(k)] = 0.0;
        const double d = Lx[Lp[k]];
        const double dbar = d + alpha * p * p;
        if (!(dbar > pivot_drop_limit * d))
            return false;
        beta = p * alpha / dbar;
        alpha = alpha * d / dbar;
        Lx[Lp[k]] = dbar;
        const double yk = p * (1.0 - s);
        s += beta * yk;
        z[static_cast<size_t>(k)] = yk / dbar;
        return true;
    };
    // After a failure at path[at]: the workspaces back to zero.
    auto give_up = [&](std::size_t at) {
        for (std::size_t r = at; r < path.size(); ++r)
            y[static_cast<size_t>(path[r])] = 0.0;
        for (std::size_t r = 0; r < at; ++r)
            z[static_cast<size_t>(path[r])] = 0.0;
        status.set_failure("downdate failed", SolverStatus::downdate_singular);
        return false;
    };
    // Panel [lo, hi]'s scalars and its triangle, into buffer `buf`; -1, or the failing
    // column.
    auto panel_scalars = [&](int lo, int hi, int buf) {
        std::vector<double>& ps = chain_p[buf];
        std::vector<double>& bs = chain_beta[buf];
        std::vector<double*>& vs = chain_values[buf];
        ps.clear();
        bs.clear();
        vs.clear();
        for (int k = lo; k <= hi; ++k) {
            double p, beta;
            if (!column_scalars(k, p, beta))
                return k;
            if (p == 0.0)
                continue;
            ps.push_back(p);
            bs.push_back(beta);
            vs.push_back(Lx + Lp[k] + 1 + (hi - k));
            for (int i = k + 1; i <= hi; ++i) {
                double& yi = y[static_cast<size_t>(i)];
                yi -= p * Lx[Lp[k] + (i - k)];
                Lx[Lp[k] + (i - k)] += beta * yi;
            }
        }
        return -1;
    };
    const int* chain_last = backward_plan.chain_last.data();
    const int panel = downdate_panel;
    const int rows_per_thread = std::max(1, downdate_rows_per_thread);
    for (std::size_t q = 0; q < path.size(); ++q) {
        const int j = path[q];
        const int last = chain_last[j];
        const double width = double(last - j + 1);
        const double chain_entries = width * double(Lnz[last] - 1) + width * (width - 1) / 2;
        if (chain_entries >= shared_downdate_from) {
            const int team = chain_entries < threaded_downdate_from
                                 ? 1
                                 : std::max(1, std::min(threads, (Lnz[std::min(last, j + panel - 1)] - 1) / rows_per_thread));
            // A panel's failing column (or -1) beside its scalars: thread 0 writes the next
            // panel's while the others read this one's.
            int fail[2] = {panel_scalars(j, std::min(last, j + panel - 1), 0), -1};
            int failed = fail[0];
#pragma omp parallel num_threads(team) if (team > 1)
            {
                const int me = omp_get_thread_num();
                for (int lo = j, buf = 0; lo <= last && fail[buf] < 0; lo += panel, buf ^= 1) {
                    const int hi = std::min(last, lo + panel - 1);
                    const int below = Lnz[hi] - 1;
                    const int* R = Li + Lp[hi] + 1;
                    const int next = hi < last ? std::min(last, hi + panel) - hi : 0;  // next panel's columns
                    const int runs = std::max(1, std::min(team, below / rows_per_thread));
                    const int used = static_cast<int>(chain_p[buf].size());
                    const double* p = chain_p[buf].data();
                    const double* beta = chain_beta[buf].data();
                    double* const* values = chain_values[buf].data();
                    // The first run holds the next panel's rows and less of the rest, as
                    // its thread also does that panel's triangle.
                    int first = below;
                    if (runs > 1) {
                        const double w = std::max(1, used);
                        const double share = (double(below) * w - double(runs - 1) * double(next) * next / 2) / (w * runs);
                        first = std::min(below, std::max(next, static_cast<int>(share)));
                    }
                    if (me == 0) {
                        downdate_rows(R, 0, next, y.data(), values, p, beta, used);
                        fail[buf ^ 1] = next > 0 ? panel_scalars(hi + 1, hi + next, buf ^ 1) : -1;
                        if (fail[buf ^ 1] >= 0)
                            failed = fail[buf ^ 1];
                        downdate_rows(R, next, first, y.data(), values, p, beta, used);
                    } else if (me < runs) {
                        const long rest = below - first;
                        downdate_rows(R, first + static_cast<int>(rest * (me - 1) / (runs - 1)),
                                      first + static_cast<int>(rest * me / (runs - 1)), y.data(), values, p, beta,
                                      used);
                    }
#pragma omp barrier
                }
            }
            if (failed >= 0)
                return give_up(q + static_cast<std::size_t>(failed - j));
            q += static_cast<std::size_t>(last - j);
            continue;
        }
        double p, beta;
        if (!column_scalars(j, p, beta))
            return give_up(q);
        if (p == 0.0)
            continue;
        for (int k = Lp[j] + 1; k < Lp[j] + Lnz[j]; ++k) {
            double& yi = y[static_cast<size_t>(Li[k])];
            yi -= p * Lx[k];
            Lx[k] += beta * yi;
        }
    }

    const auto walked = std::chrono::steady_clock::now();
    backward_plan.solve(factor, z.data(), xp.data(), threads);
    for (int k : path)
        z[static_cast<size_t>(k)] = 0.0;
    const double* xs = xp.data();
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int k = 0; k < n; ++k)
        x[perm[k]] = xs[k];
    const auto end = std::chrono::steady_clock::now();
    downdate_seconds += std::chrono::duration<double>(walked - start).count();
    backward_seconds += std::chrono::duration<double>(end - walked).count();
    return true;
}

bool UpdatableLdl::solve_unit_difference(int a, int b, double* x)
{
    if (!factor || factor->is_super) {
        status.set_failure("solve without simplicial factor", SolverStatus::invalid);
        return false;
    }
    const int n = static_cast<int>(factor->n);
    const int* Lp = static_cast<const int*>(factor->p);
    const int* Li = static_cast<const int*>(factor->i);
    const int* Lnz = static_cast<const int*>(factor->nz);
    const double* Lx = static_cast<const double*>(factor->x);
    const int* perm = static_cast<const int*>(factor->Perm);

    const int pa = iperm[static_cast<size_t>(a)];
    const int pb = b >= 0 ? iperm[static_cast<size_t>(b)] : -1;
    collect_path(pa, pb);
    y[static_cast<size_t>(pa)] = 1.0;
    if (pb >= 0)
        y[static_cast<size_t>(pb)] = -1.0;

    // Forward substitution L y = P u: only columns on the paths can become non-zero,
    // and column k only reaches rows that are its ancestors, i.e. later path columns.
    for (int k : path) {
        const double yk = y[static_cast<size_t>(k)];
        if (yk == 0.0)
            continue;
        for (int p = Lp[k] + 1; p < Lp[k] + Lnz[k]; ++p)
            y[static_cast<size_t>(Li[p])] -= Lx[p] * yk;
    }
    z.resize(static_cast<size_t>(n), 0.0);
    for (int k : path) {
        z[static_cast<size_t>(k)] = y[static_cast<size_t>(k)] / Lx[Lp[k]];
        y[static_cast<size_t>(k)] = 0.0;
    }
    // Backward substitution L' x = D^-1 y, dense, in permuted order.
    if (cholmod_backward) {
        cholmod_dense Z{};
        Z.nrow = static_cast<size_t>(n);
        Z.ncol = 1;
        Z.nzmax = static_cast<size_t>(n);
        Z.d = static_cast<size_t>(n);
        Z.x = z.data();
        Z.xtype = CHOLMOD_REAL;
        Z.dtype = CHOLMOD_DOUBLE;
        // Its systems L and L' leave the permutation out, as ours.
        const int ok = cholmod_solve2(CHOLMOD_Lt, factor, &Z, nullptr, &backward, nullptr, &work_y, &work_e, &common.c);
        const int code = common.status_after(ok != 0);
        if (!ok || code < CHOLMOD_OK) {
            for (int k : path)
                z[static_cast<size_t>(k)] = 0.0;
            status.set_cholmod_failure("solve failed", code);
            return false;
        }
        const double* xs = static_cast<const double*>(backward->x);
        std::copy(xs, xs + n, xp.begin());
    } else {
        backward_plan.solve(factor, z.data(), xp.data(), threads);
    }
    for (int k : path)
        z[static_cast<size_t>(k)] = 0.0;
    for (int k = 0; k < n; ++k)
        x[perm[k]] = xp[static_cast<size_t>(k)];
    return true;
}
