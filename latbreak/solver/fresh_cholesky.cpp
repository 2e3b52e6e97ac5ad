// One-off CHOLMOD factorisation: analyse, factorise, solve.
#include "latbreak/solver/fresh_cholesky.h"

namespace latbreak {

FreshCholesky::~FreshCholesky()
{
    if (factor)
        cholmod_free_factor(&factor, &common.c);
}

bool FreshCholesky::analyze(const Eigen::SparseMatrix<double>& upper)
{
    if (factor)
        cholmod_free_factor(&factor, &common.c);
    const CholmodThreads cholmod_threads(1);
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
    const CholmodThreads cholmod_threads(1);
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
    const CholmodThreads cholmod_threads(1);
    return cholmod_full_solve(common, factor, b, x, status);
}

}  // namespace latbreak
