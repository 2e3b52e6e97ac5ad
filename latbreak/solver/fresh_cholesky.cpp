// One-off CHOLMOD factorisation: analyse, factorise, solve.
#include "latbreak/solver/fresh_cholesky.h"

#include <algorithm>

#include "latbreak/solver/blas_workspace.h"

FreshCholesky::~FreshCholesky()
{
    if (factor)
        cholmod_free_factor(&factor, &common.c);
}

bool FreshCholesky::analyze(const Eigen::SparseMatrix<double>& upper)
{
    if (factor)
        cholmod_free_factor(&factor, &common.c);
    // Supernodal factors call BLAS; its buffer must be held before it is needed.
    if (!reserve_blas_workspace()) {
        status.set_failure("no room for the BLAS buffer", SolverStatus::memory_exhausted);
        return false;
    }
    cholmod_sparse A = cholmod_view_upper(upper);
    factor = cholmod_analyze(&A, &common.c);
    if (!factor) {
        status.set_cholmod_failure("analysis failed", common.status_after(false));
        return false;
    }
    return true;
}

bool FreshCholesky::factorize(const Eigen::SparseMatrix<double>& upper)
{
    if (!factor) {
        status.set_failure("factorisation without analysis", SolverStatus::invalid);
        return false;
    }
    cholmod_sparse A = cholmod_view_upper(upper);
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
    status = SolverStatus();
    return true;
}

bool FreshCholesky::solve(const double* b, double* x)
{
    if (!factor) {
        status.set_failure("solve without factor", SolverStatus::invalid);
        return false;
    }
    cholmod_dense B{};
    B.nrow = factor->n;
    B.ncol = 1;
    B.nzmax = factor->n;
    B.d = factor->n;
    B.x = const_cast<double*>(b);
    B.xtype = CHOLMOD_REAL;
    B.dtype = CHOLMOD_DOUBLE;
    cholmod_dense* X = cholmod_solve(CHOLMOD_A, factor, &B, &common.c);
    const int code = common.status_after(X != nullptr);
    if (!X || code < CHOLMOD_OK) {
        if (X)
            cholmod_free_dense(&X, &common.c);
        status.set_cholmod_failure("solve failed", code);
        return false;
    }
    const double* xs = static_cast<const double*>(X->x);
    std::copy(xs, xs + factor->n, x);
    cholmod_free_dense(&X, &common.c);
    return true;
}
