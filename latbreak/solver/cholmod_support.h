// What the two CHOLMOD factorisations share: the owner of CHOLMOD's workspace, the
// status a failed operation leaves, and a view of an Eigen matrix as CHOLMOD's.
//
// Nothing here throws (but std::bad_alloc from our own vectors). Matrices are handed
// over as the upper triangle, diagonal included, of a symmetric matrix.
#pragma once

#include <cholmod.h>

#include <Eigen/SparseCore>
#include <string>

namespace latbreak {

// Outcome of the last solver operation. `error` is ours; `cholmod` is what CHOLMOD said
// (CHOLMOD_OK when the failure is one we found ourselves).
class SolverStatus {
public:
    enum Error {
        none,
        memory_exhausted,       // CHOLMOD, METIS or our own allocation ran out of memory
        not_positive_definite,  // a factorisation met a pivot that is not positive
        downdate_singular,      // a downdated pivot fell to rounding noise: part of the network cut off
        ill_conditioned,        // a solution exceeds the bound a non-singular matrix allows
        invalid,                // CHOLMOD refused the input or the factor is not in the expected form
        failed,                 // any other CHOLMOD failure
    };
    bool ok = true;
    Error error = none;
    int cholmod = CHOLMOD_OK;
    std::string message;

    bool out_of_memory() const { return error == memory_exhausted; }

    // Sets a failure from CHOLMOD's status `code` after the operation `what`.
    void set_cholmod_failure(const char* what, int code);
    // Sets a failure we found ourselves.
    void set_failure(const char* what, Error e);
};

// One CHOLMOD workspace, started on construction and finished on destruction. Every
// CHOLMOD object made with it must be freed with it, before it goes.
class CholmodCommon {
public:
    cholmod_common c;

    CholmodCommon();
    ~CholmodCommon();
    CholmodCommon(const CholmodCommon&) = delete;
    CholmodCommon& operator=(const CholmodCommon&) = delete;

    // CHOLMOD's status after a call that returned `result`, with an exhausted-memory
    // report kept even when the call itself returned success (CHOLMOD's conversions
    // can fail inside a call that succeeds otherwise).
    int status_after(bool result) const;
};

// The OpenMP threads CHOLMOD's own parallel loops (its supernodal factorisation) ask
// for, whatever the caller plans.
constexpr int cholmod_loop_threads = 4;

// While alive, CHOLMOD's parallel loops run on the calling thread alone unless the
// caller plans at least their four threads: a one-thread rank among many on a node
// would otherwise run three more threads, spinning, through every factorisation.
// OpenMP's thread limit cannot change once the program runs, so the loops are made
// inactive instead (no active parallel level); what they compute does not depend on it.
class CholmodThreads {
public:
    explicit CholmodThreads(int planned);
    ~CholmodThreads();
    CholmodThreads(const CholmodThreads&) = delete;
    CholmodThreads& operator=(const CholmodThreads&) = delete;

private:
    int saved_levels_;
};

// CHOLMOD's view of `upper` (no copy; `upper` must outlive it and stay compressed).
cholmod_sparse cholmod_view_upper(const Eigen::SparseMatrix<double>& upper);

// x = A^-1 b with `factor` (either kind) by a full forward and backward substitution;
// x and b may not alias. False with the reason in `status` on failure.
bool cholmod_full_solve(CholmodCommon& common, cholmod_factor* factor, const double* b, double* x,
                        SolverStatus& status);

}  // namespace latbreak
