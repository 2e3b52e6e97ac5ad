// The incremental method: one factorisation per run, updated as fuses break.
//
// Breaking the fuse between nodes i and j changes the interior matrix by a rank-one
// term, A' = A - u u' with u = e_i - e_j (u = e_i alone when j is a bus node), and the
// new potentials follow exactly from the old ones:
//
//     V' = V + (V_i - V_j) w,   A' w = u.
//
// So a step is a rank-one downdate of the simplicial LDL' factor with the forward
// substitution along the elimination-tree paths of u's one or two entries, one dense
// backward substitution and an axpy: cheaper than a single fresh forward-and-backward solve.
//
// Rounding accumulates in V and in the factor, so every `check_interval` steps the
// method checks current conservation at the interior nodes and refactorises from the
// kept analysis when it drifts past `tolerance`. A downdate that leaves the matrix singular up to rounding
// (part of the network cut off from both buses) triggers a fresh analysis with the
// cut-off nodes left out, as in the full method.
#pragma once

#include <memory>
#include <vector>

#include "latbreak/solver/reference_kernels.h"
#include "latbreak/solver/step_settings.h"
#include "latbreak/solver/updatable_ldl.h"

namespace latbreak {

class IncrementalMethod {
public:
    unsigned N;
    unsigned Nxy;
    unsigned Ne;
    const std::vector<unsigned>& edgelist;

    std::vector<char> intact;
    std::vector<double> V;  // node potentials: bottom bus 0, top bus 1, cut-off nodes 0
    double Itot = 0.0;      // current at unit voltage, summed over the top-bus nodes
    unsigned unknowns = 0;  // interior nodes in the system (the others are cut off)
    SolverStatus status;

    // Largest net current out of an interior node that a step may leave before the
    // factor is rebuilt. Edge currents at unit voltage are O(1/Nz); this keeps every
    // recorded load ratio many digits beyond what the record needs (see the README).
    static constexpr double tolerance = 1e-12;
    double residual = 0.0;               // that net current after the last solve
    unsigned long refactorisations = 0;  // numerical factorisations after the first
    // Steps between two Kirchhoff checks (the drift grows far slower than the limit;
    // the pivot guard of every downdate stays exact).
    static constexpr unsigned check_interval = 16;

    // edgelist must hold at least Ne pairs, every node below N, and N >= 2 Nxy.
    IncrementalMethod(unsigned N, unsigned Nxy, unsigned Ne, const std::vector<unsigned>& edgelist,
                      const StepSettings& settings = StepSettings());

    // Potentials and Itot for the edges intact now: the first call factorises, later
    // calls apply the breaks since the previous one. False (with status) on failure.
    bool solve();
    // V[b] - V[a] for an intact edge (a, b), 0 if broken.
    double current(unsigned e) const
    {
        const std::size_t k = e;
        return intact[k] ? V[edgelist[2 * k + 1]] - V[edgelist[2 * k]] : 0.0;
    }
    // current(e) of every edge.
    void edge_currents(std::vector<double>& Ie) const;
    void break_edge(unsigned e);
    // The threads of this factor's steps (1 below threaded_from_entries).
    int step_threads() const { return solver_.threads(); }
    // The kept analysis and the factor being downdated.
    const UpdatableLdl& solver() const { return solver_; }

private:
    bool refactorise(bool reanalyse);
    bool apply_break(unsigned e);
    void update_itot();
    double kirchhoff_residual();
    void build_incidence();

    UpdatableLdl solver_;
    // The reference kernels, when the settings ask for them.
    std::unique_ptr<ReferenceKernels> reference;
    bool started = false;
    unsigned steps_since_check = 0;
    // Edges at each node in ascending edge order, +e+1 where the node is the edge's lower
    // end and -(e+1) at its higher end: the Kirchhoff sums gathered node by node add in
    // the order a scatter over the edges would.
    std::vector<unsigned> incident_start;
    std::vector<int> incident;  // (a link count fits an int, as in CHOLMOD's indices)
    double limit = tolerance;      // residual that forces a refactorisation
    std::vector<int> index;        // node -> unknown, -1 for bus and cut-off nodes
    std::vector<unsigned> node_of; // unknown -> node
    std::vector<unsigned> pending; // edges broken since the last solve
    std::vector<unsigned> top_start, top_edges;  // edges of each top-bus node, in edge order
    HugePageVector w;  // the step's update, on huge pages with the factor
    std::vector<double> rhs, x;
};

}  // namespace latbreak
