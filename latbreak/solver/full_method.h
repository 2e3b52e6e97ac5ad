// The full method: the conduction problem assembled and factorised afresh on every step.
//
// G (edge conductances) and B (incidence) are sparse 64-bit integer matrices; each step
// forms L = B (G B') exactly in integers with exact zeros pruned, takes the interior
// block's upper triangle and the top-bus coupling as the system, and analyses,
// factorises and solves it with a fresh CHOLMOD solver. Nothing survives a step but G
// and the step's potentials and currents.
// Kept as the reference that the incremental method is checked against.
#pragma once

#include <Eigen/SparseCore>
#include <cstdint>
#include <vector>

#include "latbreak/solver/fresh_cholesky.h"

namespace latbreak {

class FullMethod {
public:
    unsigned N;
    unsigned Nxy;
    unsigned Ne;
    const std::vector<unsigned>& edgelist;

    Eigen::SparseMatrix<std::int64_t> G;    // Ne x Ne diagonal, 1 intact, 0 broken
    Eigen::SparseMatrix<std::int64_t> B;    // N x Ne incidence, -1 at the lower node, +1 at the higher
    Eigen::SparseMatrix<std::int64_t> GBt;  // G B' of the last step (edge currents are read from it)
    std::vector<char> intact;
    std::vector<double> V;  // node potentials: bottom bus 0, top bus 1, cut-off nodes 0
    std::vector<double> Ie; // edge currents of the last solve
    double Itot = 0.0;      // current at unit voltage, summed over the top-bus nodes
    unsigned unknowns = 0;  // interior nodes in the last system (the others are cut off)
    SolverStatus status;

    // edgelist must hold at least Ne pairs, every node below N, and N >= 2 Nxy.
    FullMethod(unsigned N, unsigned Nxy, unsigned Ne, const std::vector<unsigned>& edgelist);

    // The system of the edges intact now: L, the interior matrix A (upper triangle,
    // cut-off nodes left out), b, and for each interior node its unknown or -1.
    void assemble(Eigen::SparseMatrix<double>& L, Eigen::SparseMatrix<double>& A, Eigen::VectorXd& b,
                  std::vector<int>& index);
    // Potentials and Itot for the edges intact now. False (with status) on a failed
    // factorisation or solve.
    bool solve();
    // Edge currents of the last solve, (G B') V: V[b] - V[a] for an intact edge (a, b), 0 if
    // broken; current(e) is one of them.
    double current(unsigned e) const { return Ie[e]; }
    void edge_currents(std::vector<double>& currents) const { currents = Ie; }
    void break_edge(unsigned e);
    // One thread: the reference method.
    int step_threads() const { return 1; }
};

}  // namespace latbreak
