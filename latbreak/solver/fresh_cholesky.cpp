// One-off CHOLMOD factorisation: analyse, factorise, solve.
#include "latbreak/solver/fresh_cholesky.h"

#include "latbreak/solver/ordering_memory.h"

namespace latbreak {

// Holds one CHOLMOD factor through three calls that must come in order: analyze creates it
// symbolically, factorize fills in its numbers, and solve uses it. They share the factor and the
// CHOLMOD common, and analyze and factorize record a failure in status before returning false.
FreshCholesky::~FreshCholesky()
{
    if (factor)
        cholmod_free_factor(&factor, &common.c);
}

bool FreshCholesky::analyze(const Eigen::SparseMatrix<double>& upper)
{
    // A repeated analysis frees the previous factor first; cholmod_free_factor also nulls the
    // pointer, so if the room check fails, factorize finds no stale analysis.
    if (factor)
        cholmod_free_factor(&factor, &common.c);
    const CholmodThreads cholmod_threads(1);
    // METIS ends the process when it runs out of memory: a shortage is found before it runs.
    if (!room_for_ordering(static_cast<std::size_t>(upper.rows()), static_cast<std::size_t>(upper.nonZeros()))) {
        status.set_cholmod_failure("analysis failed", CHOLMOD_OUT_OF_MEMORY);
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
    const CholmodThreads cholmod_threads(1);
    cholmod_sparse A = cholmod_view_upper(upper);
    const int ok = cholmod_factorize(&A, factor, &common.c);
    const int code = common.status_after(ok != 0);
    if (code < CHOLMOD_OK) {
        status.set_cholmod_failure("factorisation failed", code);
        return false;
    }
    // CHOLMOD reports a matrix that is not positive definite as a positive warning code, which
    // passes the error test above; minor below n marks the column where factorisation broke down.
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
