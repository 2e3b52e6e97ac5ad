// The incremental method's factor: a kept analysis and a simplicial LDL' factor of the
// interior matrix that rank-one downdates modify in place.
//
// With our kernels the factor is a ChainFactor (its values in CHOLMOD's simplicial
// packed layout, its row indices once per chain), built from CHOLMOD's numerical factor
// at each factorisation, which is then freed. The reference kernels work on CHOLMOD's
// own simplicial factor (`p`, `i`, `nz`, `x`, `Perm` of factor()), kept for them alone:
// the same values bit for bit, with a row index per entry. Column k holds its diagonal
// D_kk first, then the rows of L below it in ascending order; the elimination-tree parent
// of column k is its first off-diagonal row.
#pragma once

#include <Eigen/SparseCore>
#include <atomic>
#include <vector>

#include "latbreak/solver/backward_plan.h"
#include "latbreak/solver/chain_factor.h"
#include "latbreak/solver/cholmod_support.h"
#include "latbreak/solver/huge_pages.h"
#include "latbreak/solver/step_settings.h"

namespace latbreak {

class UpdatableLdl {
public:
    // A downdated pivot that falls below this fraction of its old value is rounding noise
    // around an exact zero: the downdate cut a part of the network off from both buses.
    // For unit conductances a genuine pivot is bounded below far above this (it is at
    // least the smallest eigenvalue of the grounded Laplacian), so a false alarm costs
    // only a refactorisation.
    static constexpr double pivot_drop_limit = 1e-12;

    SolverStatus status;

    explicit UpdatableLdl(const StepSettings& settings = StepSettings());
    ~UpdatableLdl();
    UpdatableLdl(const UpdatableLdl&) = delete;
    UpdatableLdl& operator=(const UpdatableLdl&) = delete;

    // Fill-reducing ordering and symbolic factorisation of `upper`, kept.
    bool analyze(const Eigen::SparseMatrix<double>& upper);
    // Numerical factorisation of `upper` (the analysed pattern or a subset of it) into
    // a new simplicial LDL' factor; the analysis stays for later refactorisations.
    bool factorize(const Eigen::SparseMatrix<double>& upper);
    // The same, `upper` emptied before the factorisation's peak (with our kernels).
    bool factorize(Eigen::SparseMatrix<double>&& upper);
    // x = A^-1 b by a full forward and backward substitution (x and b may not alias).
    bool solve(const double* b, double* x);

    // A <- A - u u' and x = A^-1 u for the new A, with u = e_a - e_b, or u = e_a when
    // b < 0 (system indices, x in system order): our own rank-one downdate in one walk
    // of the elimination-tree path, with the new factor's forward substitution along the
    // way, then the dense backward substitution. Fails when a pivot on the modified path
    // stops being clearly positive: the downdated matrix is then singular up to rounding.
    bool downdate_solve(int a, int b, double* x);

    const StepSettings& settings() const { return settings_; }
    // Threads the steps of the analysed factor are to use: the settings' threads from
    // threaded_from_entries on, else 1.
    int planned_threads() const
    {
        return settings_.threads > 1 && factor_nonzeros() >= settings_.threaded_from_entries
                   ? static_cast<int>(settings_.threads)
                   : 1;
    }
    // Threads of this factor's steps: planned_threads() after a successful factorize(), else 1.
    int threads() const { return threads_; }
    int size() const { return size_; }
    double factor_nonzeros() const { return common_.c.lnz; }
    // CHOLMOD's simplicial factor; only with the reference kernels, after a successful
    // factorize().
    const cholmod_factor& factor() const { return *factor_; }
    // Our kernels' factor; only with them, after a successful factorize().
    const ChainFactor& stored() const { return stored_; }
    // System index -> permuted position (column of the factor).
    const std::vector<int>& iperm() const { return iperm_; }
    // Built at the first factorisation after each analysis.
    const BackwardPlan& backward_plan() const { return backward_plan_; }
    // Wall-clock seconds of downdate_solve's two parts, summed over all calls (for the
    // benchmarks' shares): the walk along the path, and the backward substitution with
    // the permutation.
    double downdate_seconds() const { return downdate_seconds_; }
    double backward_seconds() const { return backward_seconds_; }
    // Bytes the walks along the paths loaded or stored, summed over all calls: the path
    // columns' values (read and written), their row indices, and y's gathers and scatters.
    const KernelLoads& downdate_loads() const { return downdate_loads_; }

private:
    // The reference kernels downdate the factor in place, as downdate_solve does.
    friend class ReferenceKernels;

    void free_factors();
    bool factorize(const Eigen::SparseMatrix<double>& upper, Eigen::SparseMatrix<double>* release);
    // Columns of the union of the etree paths from the permuted positions a and b (b < 0:
    // a's alone) into `path`, ascending; `other` and `merged` are scratch.
    static void collect_path(const std::vector<int>& parent, int a, int b, std::vector<int>& path,
                             std::vector<int>& other, std::vector<int>& merged);

    const StepSettings settings_;
    CholmodCommon common_;
    cholmod_factor* symbolic_ = nullptr;  // the kept analysis
    cholmod_factor* factor_ = nullptr;    // the reference kernels' simplicial LDL' after factorize()
    ChainFactor stored_;                  // our kernels' factor
    int size_ = 0;
    std::vector<int> iperm_;
    int threads_ = 1;
    BackwardPlan backward_plan_;
    bool plan_pending_ = false;  // the plan of a new analysis is still to be built
    double downdate_seconds_ = 0;
    double backward_seconds_ = 0;
    KernelLoads downdate_loads_;
    std::vector<int> parent;  // elimination tree of the factor, -1 at a root
    std::vector<int> path;  // ascending, as the etree orders ancestors after children
    std::vector<int> path_other;
    std::vector<int> path_merged;
    HugePageVector y;   // forward-substitution workspace, zero outside `path`
    HugePageVector z;   // D^-1 y in permuted order, zero outside `path`
    HugePageVector xp;  // the backward substitution's result, permuted order
    // A long chain's panels: the scalars of their columns with p != 0, and where each
    // column's rows below its panel start. On one thread two buffers of a panel each (the
    // next panel's are found while this one's rows are updated); with threads the first
    // holds every group of a chain, `panel_used` their numbers of columns.
    std::vector<double> chain_p[2], chain_beta[2];
    std::vector<double*> chain_values[2];
    std::vector<int> panel_used;
    // The threaded walk's pieces of the path (positions [begin, end)): a chain shared by
    // the team, or columns one thread walks one by one.
    struct WalkSegment {
        std::size_t begin, end;
        bool shared;
    };
    std::vector<WalkSegment> walk_segments;
    // A group's count of rows done and the walk's scalars after its columns, alone in
    // their cache line (its thread writes them, the next group's reads them).
    struct alignas(64) PaddedCounter {
        std::atomic<long> value{0};
        double alpha = 0.0;
        double s = 0.0;
    };
    std::vector<PaddedCounter> group_progress;
};

}  // namespace latbreak
