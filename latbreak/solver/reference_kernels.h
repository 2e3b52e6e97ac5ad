// CHOLMOD's own kernels for an incremental step, the reference that the tests and the
// benchmarks set beside ours: cholmod_updown for the rank-one downdate, a forward
// substitution along the elimination-tree paths and cholmod_solve2 for the backward one.
// One thread; they round differently from ours.
#pragma once

#include <cholmod.h>

#include <vector>

#include "latbreak/solver/cholmod_support.h"
#include "latbreak/solver/huge_pages.h"
#include "latbreak/solver/updatable_ldl.h"

namespace latbreak {

class ReferenceKernels {
public:
    SolverStatus status;  // of the last failed call

    ReferenceKernels() = default;
    ~ReferenceKernels();
    ReferenceKernels(const ReferenceKernels&) = delete;
    ReferenceKernels& operator=(const ReferenceKernels&) = delete;

    // A <- A - u u' in ldl's factor, with u = e_a - e_b, or u = e_a when b < 0 (system
    // indices). Fails as ldl.downdate_solve does, when a pivot on the modified path stops
    // being clearly positive.
    bool downdate(UpdatableLdl& ldl, int a, int b);
    // x = A^-1 u for the same u, in system order: the forward substitution only along the
    // paths from u's entries to the root, the backward one dense.
    bool solve_unit_difference(const UpdatableLdl& ldl, int a, int b, double* x);
    // x = L'^-1 z over ldl's factor, both in permuted order (the systems L and L' of
    // cholmod_solve2 leave the permutation out, as ours do).
    bool backward(const UpdatableLdl& ldl, const double* z, double* x);

private:
    CholmodCommon common;
    cholmod_sparse* update = nullptr;  // the one column u, in permuted positions
    cholmod_dense* result = nullptr;   // cholmod_solve2's result and workspaces, kept
    cholmod_dense* work_y = nullptr;
    cholmod_dense* work_e = nullptr;
    std::vector<int> path;  // the downdate's columns, ascending, and scratch for them
    std::vector<int> path_other;
    std::vector<int> path_merged;
    std::vector<double> pivots_before;
    HugePageVector y;  // forward-substitution workspace, zero outside the path
    HugePageVector z;  // D^-1 y in permuted order, zero outside the path
    HugePageVector xp; // the backward substitution's result, permuted order
};

}  // namespace latbreak
