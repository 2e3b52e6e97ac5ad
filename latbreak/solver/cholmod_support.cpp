// CHOLMOD's workspace owner, the mapping of its status codes to ours, the one full solve,
// and the threads CHOLMOD's own loops may take.
#include "latbreak/solver/cholmod_support.h"

#include <algorithm>

#include <omp.h>

namespace latbreak {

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
    default: return "unknown status";
    }
}

// The switch names every enumerator and has no default, so the return after it is reached only by
// a value outside the enumeration.
const char* error_text(SolverStatus::Error e)
{
    switch (e) {
    case SolverStatus::none: return "ok";
    case SolverStatus::memory_exhausted: return "out of memory";
    case SolverStatus::not_positive_definite: return "matrix not positive definite";
    case SolverStatus::downdate_singular: return "downdated matrix not positive definite";
    case SolverStatus::ill_conditioned: return "solution out of bounds (matrix singular up to rounding)";
    case SolverStatus::invalid: return "invalid input";
    case SolverStatus::failed: return "failed";
    }
    return "failed";
}

// Codes without a case of their own, such as CHOLMOD_TOO_LARGE, become `failed`; the exact code
// still survives in the `cholmod` field and the message that set_cholmod_failure fills.
SolverStatus::Error error_of(int code)
{
    switch (code) {
    case CHOLMOD_OUT_OF_MEMORY: return SolverStatus::memory_exhausted;
    case CHOLMOD_NOT_POSDEF: return SolverStatus::not_positive_definite;
    case CHOLMOD_INVALID: return SolverStatus::invalid;
    default: return SolverStatus::failed;
    }
}

}  // namespace

// A `what` of "solve failed" with code -2 gives "solve failed: CHOLMOD status -2 (out of memory)"
// and the error memory_exhausted.
void SolverStatus::set_cholmod_failure(const char* what, int code)
{
    ok = false;
    cholmod = code;
    error = error_of(code);
    message = std::string(what) + ": CHOLMOD status " + std::to_string(code) + " (" + cholmod_status_text(code) + ")";
}

void SolverStatus::set_failure(const char* what, Error e)
{
    ok = false;
    // Resets any code left by an earlier CHOLMOD failure, so that the field agrees with `error`.
    cholmod = CHOLMOD_OK;
    error = e;
    message = std::string(what) + ": " + error_text(e);
}

CholmodCommon::CholmodCommon()
{
    cholmod_start(&c);
    c.print = 0;  // the program's console output is its own; failures come back as status
}

CholmodCommon::~CholmodCommon()
{
    cholmod_finish(&c);
}

int CholmodCommon::status_after(bool result) const
{
    if (c.status == CHOLMOD_OUT_OF_MEMORY)
        return c.status;
    // A call can fail while the status is still OK or a positive warning; CHOLMOD_INVALID replaces
    // it so that a failed call always yields a negative code. A successful call keeps its warning,
    // which callers testing `< CHOLMOD_OK` let pass.
    if (!result && c.status >= CHOLMOD_OK)
        return CHOLMOD_INVALID;
    return c.status;
}

// The old level is saved before the body can change it. With planned = 1 the limit drops to 0;
// with planned = 4 it stays as it was.
CholmodThreads::CholmodThreads(int planned) : saved_levels_(omp_get_max_active_levels())
{
    if (planned < cholmod_loop_threads)
        omp_set_max_active_levels(0);
}

CholmodThreads::~CholmodThreads()
{
    // Restores unconditionally, which changes nothing if the constructor left the limit alone.
    // Nested objects unwind correctly because they are destroyed in reverse order.
    omp_set_max_active_levels(saved_levels_);
}

cholmod_sparse cholmod_view_upper(const Eigen::SparseMatrix<double>& upper)
{
    cholmod_sparse A{};
    A.nrow = static_cast<size_t>(upper.rows());
    A.ncol = static_cast<size_t>(upper.cols());
    A.nzmax = static_cast<size_t>(upper.nonZeros());
    // CHOLMOD's struct has no const pointers, hence the casts; the arrays remain Eigen's and must
    // not be freed through this view.
    A.p = const_cast<int*>(upper.outerIndexPtr());
    A.i = const_cast<int*>(upper.innerIndexPtr());
    A.x = const_cast<double*>(upper.valuePtr());
    // Positive stype means symmetric with only the upper triangle stored.
    A.stype = 1;
    A.itype = CHOLMOD_INT;
    A.xtype = CHOLMOD_REAL;
    A.dtype = CHOLMOD_DOUBLE;
    A.sorted = 1;
    // Packed means column j ends where p[j + 1] begins, so `nz` can stay null; this is why the
    // matrix must be compressed.
    A.packed = 1;
    return A;
}

bool cholmod_full_solve(CholmodCommon& common, cholmod_factor* factor, const double* b, double* x,
                        SolverStatus& status)
{
    if (!factor) {
        status.set_failure("solve without factor", SolverStatus::invalid);
        return false;
    }
    // A header on the stack around the caller's `b`, so there is nothing to free.
    cholmod_dense B{};
    B.nrow = factor->n;
    B.ncol = 1;
    B.nzmax = factor->n;
    B.d = factor->n;
    B.x = const_cast<double*>(b);
    B.xtype = CHOLMOD_REAL;
    B.dtype = CHOLMOD_DOUBLE;
    // CHOLMOD_A solves the whole system, permutation included, so the result is already in system
    // order.
    cholmod_dense* X = cholmod_solve(CHOLMOD_A, factor, &B, &common.c);
    const int code = common.status_after(X != nullptr);
    // A result may come back together with an error status, so it is released here as well.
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

}  // namespace latbreak
