// A CHOLMOD factorisation made afresh for one system and then solved with: the full
// method's use. Default CHOLMOD settings (supernodal where CHOLMOD chooses it), on one
// thread, as the full method's steps run.
#pragma once

#include <Eigen/SparseCore>

#include "latbreak/solver/cholmod_support.h"

namespace latbreak {

class FreshCholesky {
public:
    SolverStatus status;

    FreshCholesky() = default;
    ~FreshCholesky();
    FreshCholesky(const FreshCholesky&) = delete;
    FreshCholesky& operator=(const FreshCholesky&) = delete;

    // Fill-reducing ordering and symbolic factorisation of `upper`.
    bool analyze(const Eigen::SparseMatrix<double>& upper);
    // Numerical factorisation of `upper` (the analysed pattern) over the analysis.
    bool factorize(const Eigen::SparseMatrix<double>& upper);
    // x = A^-1 b (x and b may not alias).
    bool solve(const double* b, double* x);

    double factor_nonzeros() const { return common.c.lnz; }

private:
    CholmodCommon common;
    cholmod_factor* factor = nullptr;
};

}  // namespace latbreak
