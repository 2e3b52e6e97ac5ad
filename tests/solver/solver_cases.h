// Runs a test body once per solution method, on a solver object set up for a network;
// the step's settings that make small lattices take every threaded branch; a network's
// interior matrix.
#pragma once

#include <string>
#include <vector>

#include "latbreak/solver/full_method.h"
#include "latbreak/solver/incremental_method.h"
#include "latbreak/solver/rfm.h"
#include "latbreak/solver/step_settings.h"
#include "networks.h"

namespace latbreak {

// The interior matrix of a network with every link intact (upper triangle), as both
// methods build it.
inline Eigen::SparseMatrix<double> interior_matrix(const Network& net)
{
    FullMethod full(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist);
    Eigen::SparseMatrix<double> L, A;
    Eigen::VectorXd b;
    std::vector<int> index;
    full.assemble(L, A, b, index);
    return A;
}

// Every threaded part at any size, in small pieces: every chain of the downdate shared,
// several panels each.
inline StepSettings every_branch(unsigned threads)
{
    StepSettings s;
    s.threads = threads;
    s.threaded_from_entries = 0;
    s.shared_downdate_from = 0;
    s.downdate_panel = 3;
    s.threaded_downdate_group = 2;
    s.threaded_downdate_block = 3;
    s.threaded_downdate_long_from = 40;  // the longer chains in longer blocks
    s.threaded_downdate_long_block = 5;
    return s;
}

inline std::string method_name(Method m)
{
    return m == Method::full ? "full" : "incremental";
}

// Calls body(solver) with a FullMethod or an IncrementalMethod for all edges of net.
template <class Body>
void with_method(Method m, const Network& net, Body&& body)
{
    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    if (m == Method::full) {
        FullMethod solver(net.N, net.Nxy, Ne, net.edgelist);
        body(solver);
    } else {
        IncrementalMethod solver(net.N, net.Nxy, Ne, net.edgelist);
        body(solver);
    }
}

}  // namespace latbreak
