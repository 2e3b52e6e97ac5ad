// Incremental method: kept analysis, rank-one downdates and sparse right-hand sides.
#include "latbreak/solver/incremental_method.h"

#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "latbreak/solver/blas_workspace.h"
#include "latbreak/solver/bus_reach.h"

namespace latbreak {

IncrementalMethod::IncrementalMethod(unsigned N_, unsigned Nxy_, unsigned Ne_, const std::vector<unsigned>& edgelist_,
                                     const StepSettings& settings)
    : N(N_), Nxy(Nxy_), Ne(Ne_), edgelist(edgelist_), intact(Ne_, 1), V(N_, 0.0), solver_(settings)
{
    if (settings.kernels != StepSettings::Kernels::ours)
        reference = std::make_unique<ReferenceKernels>();
    for (unsigned n = N - Nxy; n < N; ++n)
        V[n] = 1.0;
    // Edges at each top-bus node, so that Itot sums node by node as the top-bus currents do.
    top_start.assign(std::size_t(Nxy) + 1, 0);
    for (unsigned e = 0; e < Ne; ++e) {
        const unsigned b = edgelist[2 * std::size_t(e) + 1];
        if (b >= N - Nxy)
            ++top_start[b - (N - Nxy) + 1];
    }
    for (unsigned k = 0; k < Nxy; ++k)
        top_start[k + 1] += top_start[k];
    top_edges.resize(top_start[Nxy]);
    std::vector<unsigned> fill(top_start.begin(), top_start.end() - 1);
    for (unsigned e = 0; e < Ne; ++e) {
        const unsigned b = edgelist[2 * std::size_t(e) + 1];
        if (b >= N - Nxy)
            top_edges[fill[b - (N - Nxy)]++] = e;
    }
}

void IncrementalMethod::build_incidence()
{
    incident_start.assign(std::size_t(N) + 1, 0);
    for (std::size_t p = 0; p < 2 * std::size_t(Ne); ++p)
        ++incident_start[edgelist[p] + 1];
    for (unsigned n = 0; n < N; ++n)
        incident_start[n + 1] += incident_start[n];
    incident.resize(incident_start[N]);
    std::vector<unsigned> next(incident_start.begin(), incident_start.end() - 1);
    for (unsigned e = 0; e < Ne; ++e) {
        incident[next[edgelist[2 * std::size_t(e)]]++] = static_cast<int>(e) + 1;
        incident[next[edgelist[2 * std::size_t(e) + 1]]++] = -(static_cast<int>(e) + 1);
    }
}

void IncrementalMethod::break_edge(unsigned e)
{
    intact[e] = 0;
    pending.push_back(e);
}

void IncrementalMethod::edge_currents(std::vector<double>& Ie) const
{
    Ie.resize(Ne);
    const long edges = static_cast<long>(Ne);
    double* I = Ie.data();
#pragma omp parallel for num_threads(step_threads()) schedule(static) if (step_threads() > 1)
    for (long e = 0; e < edges; ++e)
        I[e] = current(static_cast<unsigned>(e));
}

void IncrementalMethod::update_itot()
{
    Itot = 0.0;
    for (unsigned k = 0; k < Nxy; ++k) {
        double current = 0.0;
        for (unsigned p = top_start[k]; p < top_start[k + 1]; ++p) {
            const unsigned e = top_edges[p];
            if (intact[e])
                current += V[edgelist[2 * std::size_t(e) + 1]] - V[edgelist[2 * std::size_t(e)]];
        }
        Itot += current;
    }
}

double IncrementalMethod::kirchhoff_residual()
{
    // Made at the first check, after the first factorisation, whose peak is the run's.
    if (incident_start.empty())
        build_incidence();
    // Net current out of each unknown's node; the maximum is exact in any order.
    const long unknowns_count = static_cast<long>(node_of.size());
    double worst = 0.0;
#pragma omp parallel for num_threads(step_threads()) schedule(static) reduction(max : worst) if (step_threads() > 1)
    for (long k = 0; k < unknowns_count; ++k) {
        const unsigned n = node_of[static_cast<std::size_t>(k)];
        double sum = 0.0;
        for (unsigned p = incident_start[n]; p < incident_start[n + 1]; ++p) {
            const int s = incident[p];
            const std::size_t e = static_cast<std::size_t>(s > 0 ? s - 1 : -s - 1);
            if (!intact[e])
                continue;
            const double I = V[edgelist[2 * e + 1]] - V[edgelist[2 * e]];
            if (s > 0)
                sum += I;
            else
                sum -= I;
        }
        worst = std::fmax(worst, std::fabs(sum));
    }
    return worst;
}

bool IncrementalMethod::refactorise(bool reanalyse)
{
    const unsigned Nint = N - 2 * Nxy;
    if (reanalyse) {
        // Nodes that no intact path joins to a bus stay out of the system.
        const std::vector<char> reached = bus_reach(N, Nxy, edgelist, Ne, intact);
        index.assign(N, -1);
        node_of.clear();
        for (unsigned n = Nxy; n < Nxy + Nint; ++n) {
            if (reached[n]) {
                index[n] = static_cast<int>(node_of.size());
                node_of.push_back(n);
            }
        }
        unknowns = static_cast<unsigned>(node_of.size());
        for (unsigned n = Nxy; n < Nxy + Nint; ++n)
            if (index[n] < 0)
                V[n] = 0.0;
    }

    // Interior Laplacian of the unknowns. Broken edges between two unknowns keep a zero
    // entry, so the pattern stays that of the analysed matrix.
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(3 * std::size_t(Ne));
    for (unsigned e = 0; e < Ne; ++e) {
        const unsigned a = edgelist[2 * std::size_t(e)];
        const unsigned b = edgelist[2 * std::size_t(e) + 1];
        const int ia = index[a];
        const int ib = index[b];
        const double g = intact[e] ? 1.0 : 0.0;
        if (ia >= 0 && ib >= 0) {
            entries.emplace_back(ia, ia, g);
            entries.emplace_back(ib, ib, g);
            entries.emplace_back(std::min(ia, ib), std::max(ia, ib), -g);
        } else if (ia >= 0 || ib >= 0) {
            const int i = ia >= 0 ? ia : ib;
            entries.emplace_back(i, i, g);
        }
    }
    Eigen::SparseMatrix<double> A(unknowns, unknowns);
    A.setFromTriplets(entries.begin(), entries.end());
    A.makeCompressed();
    // The triplets (48 bytes a link) are gone before the factorisation's peak.
    std::vector<Eigen::Triplet<double>>().swap(entries);

    // The solution's vector is made after the factorisation, whose peak is the run's.
    std::vector<double>().swap(x);
    if (unknowns > 0) {
        if (reanalyse) {
            // Supernodal factors call BLAS; its buffer must be held before it is needed.
            if (solver_.settings().supernodal && !reserve_blas_workspace()) {
                status.set_failure("no room for the BLAS buffer", SolverStatus::memory_exhausted);
                return false;
            }
            if (!solver_.analyze(A)) {
                status = solver_.status;
                return false;
            }
            // The step's threads, started now while their stacks can still fail cleanly.
            const int threads = solver_.planned_threads();
            if (threads > 1 && !reserve_blas_workspace(threads)) {
                status.set_failure("no room for the step's threads", SolverStatus::memory_exhausted);
                return false;
            }
        }
        if (started)
            ++refactorisations;
        started = true;
        // A is not needed after the factorisation, and goes before its peak.
        const bool factorised = solver_.factorize(std::move(A));
        if (factorised) {
            x.assign(unknowns, 0.0);
            // The right-hand side, made after the peak too: the top bus's intact links.
            rhs.assign(unknowns, 0.0);
            for (unsigned e = 0; e < Ne; ++e) {
                const int ia = index[edgelist[2 * std::size_t(e)]];
                const int ib = index[edgelist[2 * std::size_t(e) + 1]];
                if ((ia >= 0) != (ib >= 0) && intact[e]) {
                    const int i = ia >= 0 ? ia : ib;
                    if ((ia >= 0 ? edgelist[2 * std::size_t(e) + 1] : edgelist[2 * std::size_t(e)]) >= N - Nxy)
                        rhs[static_cast<std::size_t>(i)] += 1.0;
                }
            }
        }
        if (!factorised || !solver_.solve(rhs.data(), x.data())) {
            if (!reanalyse)
                return refactorise(true);
            status = solver_.status;
            return false;
        }
    }
    started = true;
    for (unsigned k = 0; k < unknowns; ++k)
        V[node_of[k]] = x[k];
    pending.clear();
    update_itot();
    residual = kirchhoff_residual();
    steps_since_check = 0;
    // A fresh factorisation is as good as the full method gets; never demand more of
    // the updates than a few times that.
    limit = std::fmax(tolerance, 4.0 * residual);
    return true;
}

bool IncrementalMethod::apply_break(unsigned e)
{
    const unsigned a = edgelist[2 * std::size_t(e)];
    const unsigned b = edgelist[2 * std::size_t(e) + 1];
    int p = index[a];
    int q = index[b];
    if (p < 0 && q < 0)
        return true;  // bus to bus, or inside a cut-off part: the system does not see it
    // u = e_a - e_b over the unknowns; with a outside the system u = -e_b, whose
    // solution is -w, so the coefficient changes sign instead.
    double c = V[a] - V[b];
    if (p < 0) {
        p = q;
        q = -1;
        c = -c;
    }
    if (q < 0 && (a >= N - Nxy || b >= N - Nxy))
        rhs[static_cast<std::size_t>(p)] -= 1.0;  // the broken fuse fed this node from the top bus
    using Kernels = StepSettings::Kernels;
    const Kernels kernels = solver_.settings().kernels;
    if (kernels == Kernels::fresh_solve_reference) {
        if (!reference->downdate(solver_, p, q) || !solver_.solve(rhs.data(), x.data()))
            return false;
        for (unsigned k = 0; k < unknowns; ++k)
            V[node_of[k]] = x[k];
        return true;
    }
    if (w.size() != unknowns)
        HugePageVector(unknowns, 0.0, HugePageAllocator<double>(solver_.settings().huge_pages)).swap(w);
    if (kernels == Kernels::cholmod_reference
            ? !(reference->downdate(solver_, p, q) && reference->solve_unit_difference(solver_, p, q, w.data()))
            : !solver_.downdate_solve(p, q, w.data()))
        return false;
    // |w| is a difference of potentials of unit currents into a grounded network of
    // unit conductances, each at most the path length to a bus: beyond the number of
    // unknowns it can only come from a matrix that is singular up to rounding.
    // The check and the update share one pass over w: after a failed check the caller
    // refactorises, which sets every unknown's potential afresh.
    const double bound = 2.0 * unknowns + 2.0;
    const long count = static_cast<long>(unknowns);
    bool bounded = true;
#pragma omp parallel for num_threads(step_threads()) schedule(static) reduction(&& : bounded) if (step_threads() > 1)
    for (long k = 0; k < count; ++k) {
        const double wk = w[static_cast<std::size_t>(k)];
        bounded = bounded && std::fabs(wk) <= bound;
        V[node_of[static_cast<std::size_t>(k)]] += c * wk;
    }
    if (!bounded) {
        solver_.status.set_failure("update out of bounds", SolverStatus::ill_conditioned);
        return false;
    }
    return true;
}

bool IncrementalMethod::solve()
{
    if (!started)
        return refactorise(true);
    for (unsigned e : pending) {
        if (!apply_break(e)) {
            // The factor cannot be trusted any more: start again from the intact edges.
            pending.clear();
            return refactorise(true);
        }
    }
    pending.clear();
    update_itot();
    if (++steps_since_check < check_interval)
        return true;
    steps_since_check = 0;
    residual = kirchhoff_residual();
    if (!(residual <= limit))
        return refactorise(false);
    return true;
}

}  // namespace latbreak
