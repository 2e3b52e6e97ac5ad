// Sparse Cholesky factor of the interior conductance matrix, through CHOLMOD.
//
// The object owns its CHOLMOD workspace for its whole life and is not copyable. Every
// operation returns false on failure and leaves the reason in `status`; nothing throws
// (but std::bad_alloc from our own vectors). Matrices are handed over as the upper
// triangle, diagonal included, of a symmetric matrix.
//
// Two uses: the full method analyses and factorises afresh on every step (default
// CHOLMOD settings, supernodal where CHOLMOD chooses it); the incremental method keeps
// the analysis and asks for a simplicial LDL' factor, which `downdate` modifies in place
// and `solve_unit_difference` solves with, exploiting the sparse right-hand side.
#pragma once

#include <cholmod.h>

#include <Eigen/SparseCore>
#include <string>
#include <vector>

class SolverStatus {
public:
    bool ok = true;
    int code = 0;  // CHOLMOD's status, or one of our own codes below when CHOLMOD said OK
    std::string message;

    // CHOLMOD_OUT_OF_MEMORY, spelled here so that callers need not include cholmod.h.
    bool out_of_memory() const { return code == -2; }

    static constexpr int not_positive_definite = 1000;
    static constexpr int ill_conditioned = 1001;
};

class CholmodSolver {
public:
    cholmod_common common;
    cholmod_factor* symbolic = nullptr;  // the kept analysis (incremental use only)
    cholmod_factor* factor = nullptr;
    SolverStatus status;
    bool updatable;  // factor kept as simplicial LDL' so that it can be downdated

    explicit CholmodSolver(bool updatable = false);
    ~CholmodSolver();
    CholmodSolver(const CholmodSolver&) = delete;
    CholmodSolver& operator=(const CholmodSolver&) = delete;

    // Fill-reducing ordering and symbolic factorisation of `upper`.
    bool analyze(const Eigen::SparseMatrix<double>& upper);
    // Numerical factorisation with the kept analysis; `upper`'s pattern must be that of
    // the analysed matrix or a subset of it.
    bool factorize(const Eigen::SparseMatrix<double>& upper);
    // x = A^-1 b by a full forward and backward substitution (x and b may not alias).
    bool solve(const double* b, double* x);

    // Simplicial factor only. A <- A - u u' with u = e_a - e_b, or u = e_a when b < 0
    // (system indices). Fails when a pivot on the modified path stops being clearly
    // positive: the downdated matrix is then singular up to rounding.
    bool downdate(int a, int b);
    // x = A^-1 u for the same u, in system order. The forward substitution runs only
    // along the elimination-tree paths from u's entries to the root; the backward one
    // is dense.
    bool solve_unit_difference(int a, int b, double* x);

    int size() const { return factor ? static_cast<int>(factor->n) : 0; }
    double factor_nonzeros() const;

private:
    bool fail(const char* what, int code);
    void free_factors();
    cholmod_sparse view_upper(const Eigen::SparseMatrix<double>& upper) const;
    // Columns of the union of the etree paths from the permuted positions of a and b.
    void collect_path(int a, int b);

    cholmod_sparse* update = nullptr;  // one-column update vector for downdate
    std::vector<int> iperm;            // system index -> permuted position
    std::vector<int> path;  // ascending, as the etree orders ancestors after children
    std::vector<int> path_other;
    std::vector<int> path_merged;
    std::vector<double> pivots_before;
    std::vector<double> y;  // forward-substitution workspace, zero outside `path`
    std::vector<double> z;  // D^-1 y in permuted order, zero outside `path`
    // cholmod_solve2's result and workspaces, kept from one call to the next.
    cholmod_dense* backward = nullptr;
    cholmod_dense* work_y = nullptr;
    cholmod_dense* work_e = nullptr;
};
