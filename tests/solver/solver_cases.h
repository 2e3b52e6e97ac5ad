// Runs a test body once per solution method, on a solver object set up for a network.
#pragma once

#include <string>

#include "latbreak/solver/full_method.h"
#include "latbreak/solver/incremental_method.h"
#include "latbreak/solver/rfm.h"
#include "networks.h"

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
