// Full method: exact integer assembly and a fresh CHOLMOD factorisation per step.
#include "latbreak/solver/full_method.h"

#include <cstddef>

#include "latbreak/solver/blas_workspace.h"
#include "latbreak/solver/bus_reach.h"

namespace latbreak {

// Computes node potentials and currents from scratch on each solve. break_edge updates G and
// intact, assemble turns them into the interior system, and solve passes that to a FreshCholesky
// and derives V, Itot and Ie. Nodes run bottom bus, interior, top bus, with Nxy nodes in each bus,
// and the block offsets depend on that order. Bus potentials are set only here, and the caller's
// edgelist must outlive the object because it is held by reference.
FullMethod::FullMethod(unsigned N_, unsigned Nxy_, unsigned Ne_, const std::vector<unsigned>& edgelist_)
    : N(N_), Nxy(Nxy_), Ne(Ne_), edgelist(edgelist_), G(Ne_, Ne_), B(N_, Ne_), intact(Ne_, 1), V(N_, 0.0)
{
    G.reserve(Eigen::VectorXi::Constant(Ne, 1));
    for (unsigned e = 0; e < Ne; ++e)
        G.insert(e, e) = 1;
    G.makeCompressed();

    B.reserve(Eigen::VectorXi::Constant(Ne, 2));
    for (unsigned e = 0; e < Ne; ++e) {
        B.insert(edgelist[2 * std::size_t(e)], e) = -1;
        B.insert(edgelist[2 * std::size_t(e) + 1], e) = 1;
    }
    B.makeCompressed();

    for (unsigned n = N - Nxy; n < N; ++n)
        V[n] = 1.0;
}

void FullMethod::assemble(Eigen::SparseMatrix<double>& L, Eigen::SparseMatrix<double>& A, Eigen::VectorXd& b,
                          std::vector<int>& index)
{
    using IntMatrix = Eigen::SparseMatrix<std::int64_t>;
    const unsigned Nint = N - 2 * Nxy;

    // An intact edge (a, b) adds 1 to L at (a, a) and (b, b), and -1 at (a, b) and (b, a).
    GBt = G * B.transpose();
    IntMatrix Lint = B * GBt;
    // break_edge leaves a stored 0 in G, so the products can carry explicit zeros; integer values
    // let them be dropped without a tolerance.
    Lint.prune([](Eigen::Index, Eigen::Index, const std::int64_t& v) { return v != 0; });
    L = Lint.cast<double>();

    A = L.block(Nxy, Nxy, Nint, Nint).triangularView<Eigen::Upper>();
    Eigen::VectorXd Vtop = Eigen::VectorXd::Ones(Nxy);
    // Integer entries times 1: exact whatever the summation order.
    b = -(L.block(Nxy, N - Nxy, Nint, Nxy) * Vtop);

    // Interior nodes cut off from both buses are left out of the system.
    const std::vector<char> reached = bus_reach(N, Nxy, edgelist, Ne, intact);
    // Keeping a cut-off part would make the matrix singular. Numbers ascend with k, so the upper
    // triangle stays upper: four interior nodes with the second cut off give 0, -1, 1, 2.
    index.assign(Nint, -1);
    unknowns = 0;
    for (unsigned k = 0; k < Nint; ++k)
        if (reached[Nxy + k])
            index[k] = static_cast<int>(unknowns++);
    if (unknowns < Nint) {
        std::vector<Eigen::Triplet<double>> kept;
        kept.reserve(static_cast<std::size_t>(A.nonZeros()));
        for (int c = 0; c < A.outerSize(); ++c)
            for (Eigen::SparseMatrix<double>::InnerIterator it(A, c); it; ++it)
                if (index[it.row()] >= 0 && index[c] >= 0)
                    kept.emplace_back(index[it.row()], index[c], it.value());
        Eigen::SparseMatrix<double> Ak(unknowns, unknowns);
        Ak.setFromTriplets(kept.begin(), kept.end());
        A = Ak;
        Eigen::VectorXd bk(unknowns);
        for (unsigned k = 0; k < Nint; ++k)
            if (index[k] >= 0)
                bk[index[k]] = b[k];
        b = bk;
    }
    A.makeCompressed();
}

bool FullMethod::solve()
{
    const unsigned Nint = N - 2 * Nxy;
    Eigen::SparseMatrix<double> L;
    Eigen::SparseMatrix<double> A;
    Eigen::VectorXd b;
    std::vector<int> index;
    assemble(L, A, b, index);

    std::vector<double> x(unknowns, 0.0);
    if (unknowns > 0) {
        // CHOLMOD's supernodal factors call BLAS; its buffer must be held before it is needed.
        if (!reserve_blas_workspace()) {
            status.set_failure("no room for the BLAS buffer", SolverStatus::memory_exhausted);
            return false;
        }
        FreshCholesky solver;
        // The calls run in this order and stop at the first failure, which leaves V, Itot and Ie
        // as the previous solve set them.
        if (!solver.analyze(A) || !solver.factorize(A) || !solver.solve(b.data(), x.data())) {
            status = solver.status;
            return false;
        }
    }
    for (unsigned k = 0; k < Nint; ++k)
        V[Nxy + k] = index[k] >= 0 ? x[static_cast<std::size_t>(index[k])] : 0.0;

    // Net current leaving each top-bus node into the lattice: its column of L (L is
    // symmetric) against the interior and top-bus potentials; the bottom bus is at 0.
    Itot = 0.0;
    for (unsigned k = 0; k < Nxy; ++k) {
        const int col = static_cast<int>(N - Nxy + k);
        double current = 0.0;
        for (Eigen::SparseMatrix<double>::InnerIterator it(L, col); it; ++it)
            if (it.row() >= static_cast<Eigen::Index>(Nxy))
                current += it.value() * V[static_cast<std::size_t>(it.row())];
        Itot += current;
    }
    // Column j of GBt lists the edges at node j, so an intact edge collects -V[a] and +V[b] in
    // separate passes: potentials 0.4 and 1 give 0.6.
    Ie.assign(Ne, 0.0);
    for (int j = 0; j < GBt.outerSize(); ++j)
        for (Eigen::SparseMatrix<std::int64_t>::InnerIterator it(GBt, j); it; ++it)
            Ie[static_cast<std::size_t>(it.row())] += static_cast<double>(it.value()) * V[static_cast<std::size_t>(j)];
    return true;
}

// V, Itot and Ie stay unchanged until the next solve. Both records must change together: assembly
// multiplies by G, while bus_reach is given intact.
void FullMethod::break_edge(unsigned e)
{
    G.coeffRef(e, e) = 0;
    intact[e] = 0;
}

}  // namespace latbreak
