// The incremental method's factor: a kept analysis and a simplicial LDL' factor of the
// interior matrix that rank-one downdates modify in place.
//
// The factor's arrays are CHOLMOD's (`factor->p`, `i`, `nz`, `x`, `Perm`), in the
// simplicial, packed, monotonic form with the exact pattern (relaxed-supernode zeros
// dropped): column k holds its diagonal D_kk first, then the rows of L below it in
// ascending order. The elimination-tree parent of column k is its first off-diagonal
// row. Our own kernels read and write these arrays directly.
#pragma once

#include <Eigen/SparseCore>
#include <vector>

#include "latbreak/solver/backward_plan.h"
#include "latbreak/solver/cholmod_solver.h"
#include "latbreak/solver/huge_pages.h"

class UpdatableLdl {
public:
    CholmodCommon common;
    cholmod_factor* symbolic = nullptr;  // the kept analysis
    cholmod_factor* factor = nullptr;    // simplicial LDL' after factorize()
    SolverStatus status;
    std::vector<int> iperm;  // system index -> permuted position (column of the factor)
    // Factorise through CHOLMOD's supernodal kernels (BLAS) and convert, rather than
    // with its simplicial ones.
    // (measured 5x, 11x and 17x faster at steps 6, 7 and 8).
    bool supernodal = true;
    // Threads of the downdate and the backward substitution; the result is the same for
    // any count.
    int threads = 1;
    BackwardPlan backward_plan;  // rebuilt with every factorisation
    // Entries of a chain of path columns (its triangle and the rows below it) from which
    // downdate_solve takes it in panels, their rows below four columns per pass and
    // shared among the threads (0: every chain, whatever its size, as the tests ask).
    double shared_downdate_from = 65536;
    // Columns of such a panel: one thread finds their scalars before the rows below them
    // are brought up to date (scheduling only: the operations on every entry are the
    // same).
    int downdate_panel = 128;
    // Rows below a panel per thread that shares them, in chains of at least
    // `threaded_downdate_from` entries (smaller ones stay on one thread: at steps 6,
    // sharing all chains with 128 rows per thread took 2.6 and 5.2 ms per step with 4 and
    // 8 threads against 2.4 and 3.7 ms on one downdate thread; at steps 8 with 8 threads,
    // 45 ms against 65).
    int downdate_rows_per_thread = 128;
    double threaded_downdate_from = 5e5;
    // solve_unit_difference's backward substitution by CHOLMOD's kernel (cholmod_solve2)
    // instead of ours: with downdate(), the one-thread reference step that the
    // benchmark compares with (it rounds differently).
    bool cholmod_backward = false;
    // The factor's arrays and the step's vectors on transparent huge pages (set before
    // factorize).
    bool huge_pages = true;

    UpdatableLdl();
    ~UpdatableLdl();
    UpdatableLdl(const UpdatableLdl&) = delete;
    UpdatableLdl& operator=(const UpdatableLdl&) = delete;

    // Fill-reducing ordering and symbolic factorisation of `upper`, kept.
    bool analyze(const Eigen::SparseMatrix<double>& upper);
    // Numerical factorisation of `upper` (the analysed pattern or a subset of it) into
    // a new simplicial LDL' factor; the analysis stays for later refactorisations.
    bool factorize(const Eigen::SparseMatrix<double>& upper);
    // x = A^-1 b by a full forward and backward substitution (x and b may not alias).
    bool solve(const double* b, double* x);

    // A <- A - u u' with u = e_a - e_b, or u = e_a when b < 0 (system indices), by
    // cholmod_updown (kept as the reference of downdate_solve). Fails
    // when a pivot on the modified path stops being clearly positive: the downdated
    // matrix is then singular up to rounding.
    bool downdate(int a, int b);
    // The two above in one walk of the path (our own rank-one downdate, with the new
    // factor's forward substitution along the way), then the backward substitution:
    // A <- A - u u' and x = A^-1 u for the new A. Fails as downdate() does.
    bool downdate_solve(int a, int b, double* x);
    // x = A^-1 u for the same u, in system order. The forward substitution runs only
    // along the elimination-tree paths from u's entries to the root; the backward one
    // is dense.
    bool solve_unit_difference(int a, int b, double* x);

    double ordering_fill = 0;  // nnz(L) of the chosen ordering
    // Wall-clock seconds of downdate_solve's two parts, summed over all calls (for the
    // benchmarks' shares): the walk along the path, and the backward substitution with
    // the permutation.
    double downdate_seconds = 0;
    double backward_seconds = 0;

    int size() const { return factor ? static_cast<int>(factor->n) : 0; }
    double factor_nonzeros() const { return common.c.lnz; }

private:
    void free_factors();
    // Columns of the union of the etree paths from the permuted positions a and b.
    void collect_path(int a, int b);

    cholmod_sparse* update = nullptr;  // one-column update vector for downdate
    std::vector<int> parent;  // elimination tree of the factor, -1 at a root
    std::vector<int> path;  // ascending, as the etree orders ancestors after children
    std::vector<int> path_other;
    std::vector<int> path_merged;
    std::vector<double> pivots_before;
    HugePageVector y;   // forward-substitution workspace, zero outside `path`
    HugePageVector z;   // D^-1 y in permuted order, zero outside `path`
    HugePageVector xp;  // the backward substitution's result, permuted order
    // A long chain's panel: the scalars of its columns with p != 0, and where each
    // column's rows below the panel start.
    // Two buffers: the next panel's are found while this one's rows are updated.
    std::vector<double> chain_p[2], chain_beta[2];
    std::vector<double*> chain_values[2];
    // cholmod_solve2's result and workspaces, kept from one call to the next.
    cholmod_dense* backward = nullptr;
    cholmod_dense* work_y = nullptr;
    cholmod_dense* work_e = nullptr;
};
