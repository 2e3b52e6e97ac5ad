// CHOLMOD factor of the interior matrix: analysis, factorisation, solves and downdates.
#include "latbreak/solver/cholmod_solver.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

namespace {

const char* cholmod_status_text(int code)
{
    switch (code) {
    case CHOLMOD_OK: return "ok";
    case CHOLMOD_NOT_INSTALLED: return "method not installed";
    case CHOLMOD_OUT_OF_MEMORY: return "out of memory";
    case CHOLMOD_TOO_LARGE: return "integer overflow";
    case CHOLMOD_INVALID: return "invalid input";
    case CHOLMOD_GPU_PROBLEM: return "GPU problem";
    case CHOLMOD_NOT_POSDEF: return "matrix not positive definite";
    case CHOLMOD_DSMALL: return "tiny diagonal entry";
    case SolverStatus::not_positive_definite: return "downdated matrix not positive definite";
    case SolverStatus::ill_conditioned: return "solution out of bounds (matrix singular up to rounding)";
    default: return "unknown status";
    }
}

// A downdated pivot that falls below this fraction of its old value is rounding noise
// around an exact zero: the downdate cut a part of the network off from both buses.
// For unit conductances a genuine pivot is bounded below far above this (it is at least
// the smallest eigenvalue of the grounded Laplacian), so a false alarm costs only a
// refactorisation.
constexpr double pivot_drop_limit = 1e-12;

}  // namespace

CholmodSolver::CholmodSolver(bool updatable_) : updatable(updatable_)
{
    cholmod_start(&common);
    common.print = 0;  // the program's console output is its own; failures come back as status
    if (updatable) {
        // Simplicial LDL' with the exact pattern (relaxed-supernode zeros dropped), the
        // form cholmod_updown modifies in place and our triangular solves read.
        common.final_asis = 0;
        common.final_super = 0;
        common.final_ll = 0;
        common.final_pack = 1;
        common.final_monotonic = 1;
        common.final_resymbol = 1;
    }
}

CholmodSolver::~CholmodSolver()
{
    free_factors();
    if (update)
        cholmod_free_sparse(&update, &common);
    for (cholmod_dense** d : {&backward, &work_y, &work_e})
        if (*d)
            cholmod_free_dense(d, &common);
    cholmod_finish(&common);
}

void CholmodSolver::free_factors()
{
    if (factor)
        cholmod_free_factor(&factor, &common);
    if (symbolic)
        cholmod_free_factor(&symbolic, &common);
}

bool CholmodSolver::fail(const char* what, int code)
{
    status.ok = false;
    status.code = code;
    status.message = std::string(what) + ": CHOLMOD status " + std::to_string(code) + " (" +
                     cholmod_status_text(code) + ")";
    return false;
}

cholmod_sparse CholmodSolver::view_upper(const Eigen::SparseMatrix<double>& upper) const
{
    cholmod_sparse A{};
    A.nrow = static_cast<size_t>(upper.rows());
    A.ncol = static_cast<size_t>(upper.cols());
    A.nzmax = static_cast<size_t>(upper.nonZeros());
    A.p = const_cast<int*>(upper.outerIndexPtr());
    A.i = const_cast<int*>(upper.innerIndexPtr());
    A.x = const_cast<double*>(upper.valuePtr());
    A.stype = 1;
    A.itype = CHOLMOD_INT;
    A.xtype = CHOLMOD_REAL;
    A.dtype = CHOLMOD_DOUBLE;
    A.sorted = 1;
    A.packed = 1;
    return A;
}

bool CholmodSolver::analyze(const Eigen::SparseMatrix<double>& upper)
{
    free_factors();
    cholmod_sparse A = view_upper(upper);
    symbolic = cholmod_analyze(&A, &common);
    if (!symbolic)
        return fail("analysis failed", common.status);
    return true;
}

bool CholmodSolver::factorize(const Eigen::SparseMatrix<double>& upper)
{
    if (!symbolic && !factor)
        return fail("factorisation without analysis", CHOLMOD_INVALID);
    cholmod_sparse A = view_upper(upper);
    if (updatable) {
        // Factorise a copy so that the analysis survives for later refactorisations.
        if (factor)
            cholmod_free_factor(&factor, &common);
        factor = cholmod_copy_factor(symbolic, &common);
        if (!factor)
            return fail("factorisation failed", common.status);
    } else if (!factor) {
        factor = symbolic;
        symbolic = nullptr;
    }
    const int ok = cholmod_factorize(&A, factor, &common);
    if (!ok || common.status < CHOLMOD_OK)
        return fail("factorisation failed", common.status);
    if (common.status == CHOLMOD_NOT_POSDEF || factor->minor < factor->n)
        return fail("factorisation failed", CHOLMOD_NOT_POSDEF);

    if (updatable) {
        if (factor->is_super || factor->is_ll)
            return fail("factor not in simplicial LDL' form", CHOLMOD_INVALID);
        const int n = static_cast<int>(factor->n);
        const int* perm = static_cast<const int*>(factor->Perm);
        iperm.assign(static_cast<size_t>(n), 0);
        for (int k = 0; k < n; ++k)
            iperm[static_cast<size_t>(perm[k])] = k;
        y.assign(static_cast<size_t>(n), 0.0);
        z.assign(static_cast<size_t>(n), 0.0);
        if (!update) {
            update = cholmod_allocate_sparse(factor->n, 1, 2, 1, 1, 0, CHOLMOD_REAL, &common);
            if (!update)
                return fail("allocation failed", common.status);
        } else if (update->nrow != factor->n) {
            cholmod_free_sparse(&update, &common);
            update = cholmod_allocate_sparse(factor->n, 1, 2, 1, 1, 0, CHOLMOD_REAL, &common);
            if (!update)
                return fail("allocation failed", common.status);
        }
    }
    status = SolverStatus();
    return true;
}

bool CholmodSolver::solve(const double* b, double* x)
{
    if (!factor)
        return fail("solve without factor", CHOLMOD_INVALID);
    cholmod_dense B{};
    B.nrow = factor->n;
    B.ncol = 1;
    B.nzmax = factor->n;
    B.d = factor->n;
    B.x = const_cast<double*>(b);
    B.xtype = CHOLMOD_REAL;
    B.dtype = CHOLMOD_DOUBLE;
    cholmod_dense* X = cholmod_solve(CHOLMOD_A, factor, &B, &common);
    if (!X || common.status < CHOLMOD_OK) {
        if (X)
            cholmod_free_dense(&X, &common);
        return fail("solve failed", common.status);
    }
    const double* xs = static_cast<const double*>(X->x);
    std::copy(xs, xs + factor->n, x);
    cholmod_free_dense(&X, &common);
    return true;
}

double CholmodSolver::factor_nonzeros() const
{
    return common.lnz;
}

void CholmodSolver::collect_path(int a, int b)
{
    const int* Lp = static_cast<const int*>(factor->p);
    const int* Li = static_cast<const int*>(factor->i);
    const int* Lnz = static_cast<const int*>(factor->nz);
    // The parent of column k in the elimination tree is its first off-diagonal row.
    auto walk = [&](int k, std::vector<int>& out) {
        while (k >= 0) {
            out.push_back(k);
            k = Lnz[k] > 1 ? Li[Lp[k] + 1] : -1;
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

bool CholmodSolver::downdate(int a, int b)
{
    if (!factor || factor->is_super)
        return fail("downdate without simplicial factor", CHOLMOD_INVALID);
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

    if (!cholmod_updown(0, update, factor, &common) || common.status < CHOLMOD_OK)
        return fail("downdate failed", common.status);
    if (factor->is_super || factor->is_ll)
        return fail("downdate left no LDL' factor", CHOLMOD_INVALID);

    const int* Lp = static_cast<const int*>(factor->p);
    const double* Lx = static_cast<const double*>(factor->x);
    for (size_t q = 0; q < path.size(); ++q) {
        const double d = Lx[Lp[path[q]]];
        if (!(d > pivot_drop_limit * pivots_before[q]))
            return fail("downdate failed", SolverStatus::not_positive_definite);
    }
    return true;
}

bool CholmodSolver::solve_unit_difference(int a, int b, double* x)
{
    if (!factor || factor->is_super)
        return fail("solve without simplicial factor", CHOLMOD_INVALID);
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
    // Backward substitution L' x = D^-1 y, dense, by CHOLMOD's own kernel: it takes
    // chains of columns with nested patterns together, fewer index reads than a column
    // at a time. Its systems L and L' leave the permutation out, so x is still permuted.
    cholmod_dense Z{};
    Z.nrow = static_cast<size_t>(n);
    Z.ncol = 1;
    Z.nzmax = static_cast<size_t>(n);
    Z.d = static_cast<size_t>(n);
    Z.x = z.data();
    Z.xtype = CHOLMOD_REAL;
    Z.dtype = CHOLMOD_DOUBLE;
    const int ok = cholmod_solve2(CHOLMOD_Lt, factor, &Z, nullptr, &backward, nullptr, &work_y, &work_e, &common);
    for (int k : path)
        z[static_cast<size_t>(k)] = 0.0;
    if (!ok || common.status < CHOLMOD_OK)
        return fail("solve failed", common.status);
    const double* xs = static_cast<const double*>(backward->x);
    for (int k = 0; k < n; ++k)
        x[perm[k]] = xs[k];
    return true;
}
