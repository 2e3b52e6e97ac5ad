// RFM::run: checks the inputs, picks the solution method and runs the breaking loop.
#include "latbreak/solver/rfm.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "latbreak/solver/breaking_loop.h"
#include "latbreak/solver/full_method.h"
#include "latbreak/solver/incremental_method.h"

namespace latbreak {

Method method_from_name(const std::string& name)
{
    return name == "full" ? Method::full : Method::incremental;
}

void RFM::add_record(const Record& r)
{
    iv.emplace_back(r.voltage, r.current);
    if (r.kind == Record::breaking)
        broken.push_back(r.edge);
    if (on_record)
        on_record(r);
}

void RFM::run(unsigned niter)
{
    end = RunEnd();
    if (broken_before.empty())
        add_record(Record());
    for (unsigned e : broken_before)
        broken.push_back(e);
    if (niter <= broken_before.size()) {
        end.step = broken_before.size();
        return;
    }

    // Never read past either list: a short edge list is solved with the pairs it has.
    const unsigned edges = static_cast<unsigned>(
        std::min<std::size_t>({std::size_t(Ne), edgelist.size() / 2, thresholds.size()}));
    std::string bad;
    if (std::size_t(2) * Nxy > N)
        bad = "the two buses need " + std::to_string(2 * std::size_t(Nxy)) + " nodes, the lattice has " +
              std::to_string(N);
    for (std::size_t p = 0; bad.empty() && p < 2 * std::size_t(edges); ++p)
        if (edgelist[p] >= N)
            bad = "edge " + std::to_string(p / 2) + " names node " + std::to_string(edgelist[p]) +
                  " of a lattice of " + std::to_string(N);
    // A threshold that is not a number (or below 0) makes every load ratio meaningless;
    // such fuses would never break, or break at no load. This comes from a Weibull shape
    // that is 0 or not a number.
    for (std::size_t k = 0; bad.empty() && k < broken_before.size(); ++k)
        if (broken_before[k] >= edges)
            bad = "broken edge " + std::to_string(broken_before[k]) + " is not an edge of this network";
    for (unsigned e = 0; bad.empty() && e < edges; ++e)
        if (!(thresholds[e] >= 0.0))
            bad = "threshold of edge " + std::to_string(e) + " is " + std::to_string(thresholds[e]) +
                  ", not a non-negative number";
    if (!bad.empty()) {
        end.kind = RunEnd::bad_input;
        end.message = bad;
        return;
    }

    if (method == Method::full) {
        FullMethod full(N, Nxy, edges, edgelist);
        breaking_loop(*this, full, niter, edges);
    } else {
        IncrementalMethod incremental(N, Nxy, edges, edgelist, settings);
        breaking_loop(*this, incremental, niter, edges);
        refactorisations = incremental.refactorisations;
        threads_used = static_cast<unsigned>(std::max(1, incremental.step_threads()));
    }
}

}  // namespace latbreak
