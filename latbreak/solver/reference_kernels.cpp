// CHOLMOD's downdate and backward substitution around our path-limited forward one.
#include "latbreak/solver/reference_kernels.h"

#include <algorithm>
#include <cstddef>

namespace latbreak {

// The three dense blocks and the update column belong to this object and are released through the
// same CHOLMOD common that allocated them; the destructor body runs before the members are
// destroyed, so `common` is still alive here.
ReferenceKernels::~ReferenceKernels()
{
    if (update)
        cholmod_free_sparse(&update, &common.c);
    for (cholmod_dense** d : {&result, &work_y, &work_e})
        if (*d)
            cholmod_free_dense(d, &common.c);
}

// Builds u as a one-column sparse matrix, notes the pivots on its path, lets cholmod_updown change
// the factor in place and then compares the pivots. A failure found after that call does not
// restore the factor, which stays modified.
bool ReferenceKernels::downdate(UpdatableLdl& ldl, int a, int b)
{
    cholmod_factor* factor = ldl.factor_;
    if (!factor || factor->is_super) {
        status.set_failure("downdate without simplicial factor", SolverStatus::invalid);
        return false;
    }
    const int pa = ldl.iperm()[static_cast<std::size_t>(a)];
    const int pb = b >= 0 ? ldl.iperm()[static_cast<std::size_t>(b)] : -1;
    // The free also nulls the pointer, so a factor of another order falls into the allocation
    // below; otherwise the column is reused from call to call.
    if (update && update->nrow != factor->n)
        cholmod_free_sparse(&update, &common.c);
    if (!update) {
        // One column with space for two entries, declared sorted and packed: the row indices must
        // ascend and Cp[1] must give the count.
        update = cholmod_allocate_sparse(factor->n, 1, 2, 1, 1, 0, CHOLMOD_REAL, &common.c);
        if (!update) {
            status.set_cholmod_failure("allocation failed", common.status_after(false));
            return false;
        }
    }
    int* Cp = static_cast<int*>(update->p);
    int* Ci = static_cast<int*>(update->i);
    double* Cx = static_cast<double*>(update->x);
    Cp[0] = 0;
    if (pb < 0) {
        Ci[0] = pa;
        Cx[0] = 1.0;
        Cp[1] = 1;
    } else {
        // Sorting the rows must not swap the signs: with pa = 5 and pb = 3 the column holds -1 at
        // row 3 and +1 at row 5, still +1 for a and -1 for b.
        Ci[0] = std::min(pa, pb);
        Cx[0] = pa < pb ? 1.0 : -1.0;
        Ci[1] = std::max(pa, pb);
        Cx[1] = -Cx[0];
        Cp[1] = 2;
    }

    // The pattern does not change in a downdate, so the path read before it stays valid.
    UpdatableLdl::collect_path(ldl.parent, pa, pb, path, path_other, path_merged);
    const int* Lp = static_cast<const int*>(factor->p);
    const double* Lx = static_cast<const double*>(factor->x);
    // In a simplicial LDL' column the first entry is the pivot from D, so Lx[Lp[k]] reads it.
    pivots_before.resize(path.size());
    for (std::size_t q = 0; q < path.size(); ++q)
        pivots_before[q] = Lx[Lp[path[q]]];

    const CholmodThreads cholmod_threads(1);
    // The 0 asks for a downdate. cholmod_updown does not apply the fill-reducing permutation,
    // hence the permuted rows above.
    const int ok = cholmod_updown(0, update, factor, &common.c);
    const int code = common.status_after(ok != 0);
    // CHOLMOD's errors are negative and its warnings positive; a warning goes on to the pivot test
    // below.
    if (code < CHOLMOD_OK) {
        status.set_cholmod_failure("downdate failed", code);
        return false;
    }
    if (factor->is_super || factor->is_ll) {
        status.set_failure("downdate left no LDL' factor", SolverStatus::invalid);
        return false;
    }
    // cholmod_updown may have moved the columns.
    Lp = static_cast<const int*>(factor->p);
    Lx = static_cast<const double*>(factor->x);
    for (std::size_t q = 0; q < path.size(); ++q) {
        // Each pivot is measured against its own old value, and the negated comparison also
        // rejects a pivot that is not a number.
        if (!(Lx[Lp[path[q]]] > UpdatableLdl::pivot_drop_limit * pivots_before[q])) {
            status.set_failure("downdate failed", SolverStatus::downdate_singular);
            return false;
        }
    }
    return true;
}

// Permutes u, solves with L and D along the path, then with L' over all columns, and permutes
// back. y and z must be all zero on entry and are zeroed again on the path before returning; x is
// written only on success.
bool ReferenceKernels::solve_unit_difference(const UpdatableLdl& ldl, int a, int b, double* x)
{
    if (ldl.size() == 0 || ldl.factor().is_super) {
        status.set_failure("solve without simplicial factor", SolverStatus::invalid);
        return false;
    }
    const cholmod_factor& factor = ldl.factor();
    const std::size_t n = factor.n;
    const int* Lp = static_cast<const int*>(factor.p);
    const int* Li = static_cast<const int*>(factor.i);
    const int* Lnz = static_cast<const int*>(factor.nz);
    const double* Lx = static_cast<const double*>(factor.x);
    const int* perm = static_cast<const int*>(factor.Perm);
    if (y.size() != n) {
        const HugePageAllocator<double> pages(ldl.settings().huge_pages);
        HugePageVector(n, 0.0, pages).swap(y);
        HugePageVector(n, 0.0, pages).swap(z);
        HugePageVector(n, 0.0, pages).swap(xp);
    }

    const int pa = ldl.iperm()[static_cast<std::size_t>(a)];
    const int pb = b >= 0 ? ldl.iperm()[static_cast<std::size_t>(b)] : -1;
    UpdatableLdl::collect_path(ldl.parent, pa, pb, path, path_other, path_merged);
    y[static_cast<std::size_t>(pa)] = 1.0;
    if (pb >= 0)
        y[static_cast<std::size_t>(pb)] = -1.0;
    // Forward substitution L y = P u: only columns on the paths can become non-zero,
    // and column k only reaches rows that are its ancestors, i.e. later path columns.
    for (int k : path) {
        const double yk = y[static_cast<std::size_t>(k)];
        if (yk == 0.0)
            continue;
        // Starts after the pivot and ends by Lnz, not at the next column's start, since columns
        // may have spare room or no longer lie in order after an update.
        for (int p = Lp[k] + 1; p < Lp[k] + Lnz[k]; ++p)
            y[static_cast<std::size_t>(Li[p])] -= Lx[p] * yk;
    }
    for (int k : path) {
        z[static_cast<std::size_t>(k)] = y[static_cast<std::size_t>(k)] / Lx[Lp[k]];
        y[static_cast<std::size_t>(k)] = 0.0;
    }
    const bool solved = backward(ldl, z.data(), xp.data());
    for (int k : path)
        z[static_cast<std::size_t>(k)] = 0.0;
    // Tested only after z is cleared, so a failed solve leaves the workspace ready for the next
    // call.
    if (!solved)
        return false;
    // perm[k] is the system index at permuted position k: with perm[0] = 7, xp[0] goes to x[7].
    for (std::size_t k = 0; k < n; ++k)
        x[perm[k]] = xp[k];
    return true;
}

bool ReferenceKernels::backward(const UpdatableLdl& ldl, const double* z_in, double* x)
{
    const cholmod_factor& factor = ldl.factor();
    // A header on the stack around the caller's array: nothing is copied and it must not be freed
    // through CHOLMOD.
    cholmod_dense Z{};
    Z.nrow = factor.n;
    Z.ncol = 1;
    Z.nzmax = factor.n;
    Z.d = factor.n;
    // CHOLMOD's interface is not const-correct: the system L' reads the factor and z only.
    Z.x = const_cast<double*>(z_in);
    Z.xtype = CHOLMOD_REAL;
    Z.dtype = CHOLMOD_DOUBLE;
    const CholmodThreads cholmod_threads(1);
    // CHOLMOD_Lt solves with L' alone, so the division by D must already be done. Passing the
    // result and workspaces by address lets CHOLMOD allocate them once and reuse them.
    const int ok = cholmod_solve2(CHOLMOD_Lt, const_cast<cholmod_factor*>(&factor), &Z, nullptr, &result, nullptr,
                                  &work_y, &work_e, &common.c);
    const int code = common.status_after(ok != 0);
    if (!ok || code < CHOLMOD_OK) {
        status.set_cholmod_failure("solve failed", code);
        return false;
    }
    const double* xs = static_cast<const double*>(result->x);
    // Copied out because `result` stays with this object and the next solve overwrites it.
    std::copy(xs, xs + factor.n, x);
    return true;
}

}  // namespace latbreak
