// Kept analysis, simplicial LDL' factorisation, downdates and sparse right-hand sides.
#include "latbreak/solver/updatable_ldl.h"
#include "latbreak/solver/ordering_memory.h"
#include "latbreak/solver/stream_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <new>
#include <thread>

#include <omp.h>

namespace latbreak {

namespace {

// Rows t0..t1 below a panel through the G columns `values` (each pointing at its entry
// of the first row below the panel) with their scalars, in column order: y_i -= p L_i,
// then L_i += beta y_i, exactly as one column at a time does it. Row t is row(t). The
// columns are asked for ahead of the pass (stream_ahead.h).
template <int G, class Row>
inline void downdate_group(Row row, int t0, int t1, double* y, double* const* values, const double* p,
                           const double* beta)
{
    double* L[G];
    double pc[G], bc[G];
    for (int c = 0; c < G; ++c) {
        L[c] = values[c];
        pc[c] = p[c];
        bc[c] = beta[c];
    }
    for (int t = t0; t < t1; ++t) {
        ask_ahead<G, 1>(L, t);
        double yi = y[row(t)];
        for (int c = 0; c < G; ++c) {
            yi -= pc[c] * L[c][t];
            L[c][t] += bc[c] * yi;
        }
        y[row(t)] = yi;
    }
}

// The same through `columns` columns, eight per pass over the rows where it can: y_i
// stays in a register through a pass, the memory system sees eight streams, and the
// index and y_i are read once per pass.
template <class Row>
void downdate_rows(Row row, int t0, int t1, double* y, double* const* values, const double* p, const double* beta,
                   int columns)
{
    int c = 0;
    for (; c + 8 <= columns; c += 8)
        downdate_group<8>(row, t0, t1, y, values + c, p + c, beta + c);
    if (c + 4 <= columns) {
        downdate_group<4>(row, t0, t1, y, values + c, p + c, beta + c);
        c += 4;
    }
    for (; c < columns; ++c)
        downdate_group<1>(row, t0, t1, y, values + c, p + c, beta + c);
}

// The same for the rows below the panel ending at column hi of a chain ending at `last`
// with rows R below it: first the chain's own rows hi+1..last, then R. Every row is
// independent of the others, so the split changes nothing.
void downdate_span(int hi, int last, const int* R, int t0, int t1, double* y, double* const* values, const double* p,
                   const double* beta, int columns)
{
    const int inner = last - hi;
    if (t0 < std::min(t1, inner))
        downdate_rows([hi](int t) { return hi + 1 + t; }, t0, std::min(t1, inner), y, values, p, beta, columns);
    if (std::max(t0, inner) < t1)
        downdate_rows([R, inner](int t) { return R[t - inner]; }, std::max(t0, inner), t1, y, values, p, beta,
                      columns);
}

// Asks for the cache lines of values[0..count), to be written, ahead of their use.
inline void prefetch_for_write(const double* values, long count)
{
    if (count <= 0)
        return;
    for (long t = 0; t < count; t += 8)
        __builtin_prefetch(values + t, 1, 3);
    __builtin_prefetch(values + count - 1, 1, 3);
}

// The running scalars of a downdate's walk along its path (alpha and the sum s, which
// pass from column to column), and the bytes it counted; in a line of its own, as
// threads that wait read the lines around.
class alignas(64) WalkState {
public:
    double alpha = -1.0;
    double s = 0.0;
    KernelLoads loads;
};

// A waiting thread's pause between two looks at a counter another thread sets.
inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

UpdatableLdl::UpdatableLdl(const StepSettings& settings)
    : settings_(settings), backward_plan_(settings.backward_panel, settings.backward_shared_from)
{
    // Simplicial LDL' with the exact pattern (relaxed-supernode zeros dropped), the
    // form cholmod_updown modifies in place and our triangular solves read.
    common_.c.final_asis = 0;
    common_.c.final_super = 0;
    common_.c.final_ll = 0;
    common_.c.final_pack = 1;
    common_.c.final_monotonic = 1;
    common_.c.final_resymbol = 1;
}

UpdatableLdl::~UpdatableLdl()
{
    free_factors();
}

void UpdatableLdl::free_factors()
{
    if (factor_)
        cholmod_free_factor(&factor_, &common_.c);
    if (symbolic_)
        cholmod_free_factor(&symbolic_, &common_.c);
    stored_.drop_values();
    size_ = 0;
}

bool UpdatableLdl::analyze(const Eigen::SparseMatrix<double>& upper)
{
    free_factors();
    const CholmodThreads cholmod_threads(static_cast<int>(settings_.threads));
    // METIS ends the process when it runs out of memory: a shortage is found before it runs.
    if (!room_for_ordering(static_cast<std::size_t>(upper.rows()), static_cast<std::size_t>(upper.nonZeros()))) {
        status.set_cholmod_failure("analysis failed", CHOLMOD_OUT_OF_MEMORY);
        return false;
    }
    common_.c.supernodal = settings_.supernodal ? CHOLMOD_AUTO : CHOLMOD_SIMPLICIAL;
    cholmod_sparse A = cholmod_view_upper(upper);
    // Every step reads the whole factor, so the ordering is by default the one with the
    // least fill among AMD, METIS and CHOLMOD's nested dissection, measured (CHOLMOD's own
    // choice keeps AMD at steps 5, with 1.4 times METIS's fill).
    using Ordering = StepSettings::Ordering;
    const bool least_fill = settings_.ordering == Ordering::least_fill;
    if (least_fill) {
        common_.c.nmethods = 3;
        common_.c.method[0].ordering = CHOLMOD_AMD;
        common_.c.method[1].ordering = CHOLMOD_METIS;
        common_.c.method[2].ordering = CHOLMOD_NESDIS;
    } else {
        common_.c.nmethods = 1;
        common_.c.method[0].ordering = settings_.ordering == Ordering::amd     ? CHOLMOD_AMD
                                       : settings_.ordering == Ordering::metis ? CHOLMOD_METIS
                                                                               : CHOLMOD_NESDIS;
    }
    symbolic_ = cholmod_analyze(&A, &common_.c);
    if (symbolic_ && least_fill) {
        int best = common_.c.selected;
        for (int m = 0; m < 3; ++m)
            if (common_.c.method[m].lnz > 0 && common_.c.method[m].lnz < common_.c.method[best].lnz)
                best = m;
        if (best != common_.c.selected) {
            // CHOLMOD weighs flops too; take the least fill, analysed again alone.
            const int ordering = common_.c.method[best].ordering;
            cholmod_free_factor(&symbolic_, &common_.c);
            common_.c.nmethods = 1;
            common_.c.method[0].ordering = ordering;
            symbolic_ = cholmod_analyze(&A, &common_.c);
        }
    }
    if (!symbolic_) {
        status.set_cholmod_failure("analysis failed", common_.status_after(false));
        return false;
    }
    if (settings_.kernels == StepSettings::Kernels::ours) {
        try {
            stored_.analyse(upper, static_cast<const int*>(symbolic_->Perm));
        } catch (const std::bad_alloc&) {
            status.set_failure("analysis failed: out of memory", SolverStatus::memory_exhausted);
            return false;
        }
        plan_pending_ = true;  // built after the first factorisation, beyond its peak
    }
    return true;
}

bool UpdatableLdl::factorize(const Eigen::SparseMatrix<double>& upper)
{
    return factorize(upper, nullptr);
}

bool UpdatableLdl::factorize(Eigen::SparseMatrix<double>&& upper)
{
    return factorize(upper, &upper);
}

bool UpdatableLdl::factorize(const Eigen::SparseMatrix<double>& upper, Eigen::SparseMatrix<double>* release)
{
    if (!symbolic_) {
        status.set_failure("factorisation without analysis", SolverStatus::invalid);
        return false;
    }
    // One thread unless this factorisation succeeds on a factor large enough for more.
    threads_ = 1;
    cholmod_sparse A = cholmod_view_upper(upper);
    if (factor_)
        cholmod_free_factor(&factor_, &common_.c);
    stored_.drop_values();
    size_ = 0;
    set_cholmod_huge_pages(settings_.huge_pages);
    const CholmodThreads cholmod_threads(planned_threads());
    // Our kernels take a supernodal factor as it is and convert it themselves, in place:
    // CHOLMOD's conversion would hold a row index per entry beside it. They factorise the
    // analysis itself, whose values they then take, leaving it the symbolic factor it
    // was (a supernodal symbolic factor is the numerical one without its values); the
    // reference kernels factorise a copy, so that the analysis survives. The analysis's
    // workspace goes first: the factorisation takes what it needs of it at its peak.
    const bool ours = settings_.kernels == StepSettings::Kernels::ours;
    const bool in_place = ours && symbolic_->is_super;
    common_.c.final_asis = in_place ? 1 : 0;
    cholmod_free_work(&common_.c);
    cholmod_factor* target = in_place ? symbolic_ : (factor_ = cholmod_copy_factor(symbolic_, &common_.c));
    if (!target) {
        status.set_cholmod_failure("factorisation failed", common_.status_after(false));
        return false;
    }
    // The analysis back to a symbolic factor after a factorisation in place: its values
    // taken (or, after a failure, freed).
    auto keep_analysis = [&] {
        if (in_place) {
            if (symbolic_->x)
                symbolic_->x = cholmod_free(symbolic_->xsize, sizeof(double), symbolic_->x, &common_.c);
            symbolic_->xtype = CHOLMOD_PATTERN;
            symbolic_->minor = symbolic_->n;
        }
    };
    int ok;
    if (in_place && release) {
        // The lower triangle of the permuted matrix, which the factorisation makes of
        // the upper one (the same call), made here so that `upper` can go before the
        // peak; the factorisation then takes it as it is, as in the natural ordering.
        cholmod_sparse* permuted = cholmod_ptranspose(&A, 2, static_cast<int*>(symbolic_->Perm), nullptr, 0, &common_.c);
        if (!permuted) {
            status.set_cholmod_failure("factorisation failed", common_.status_after(false));
            return false;
        }
        Eigen::SparseMatrix<double>().swap(*release);
        const int ordering = symbolic_->ordering;
        symbolic_->ordering = CHOLMOD_NATURAL;
        ok = cholmod_factorize(permuted, target, &common_.c);
        symbolic_->ordering = ordering;
        cholmod_free_sparse(&permuted, &common_.c);
    } else {
        ok = cholmod_factorize(&A, target, &common_.c);
    }
    const int code = common_.status_after(ok != 0);
    if (code < CHOLMOD_OK) {
        keep_analysis();
        status.set_cholmod_failure("factorisation failed", code);
        return false;
    }
    if (code == CHOLMOD_NOT_POSDEF || target->minor < target->n) {
        keep_analysis();
        status.set_cholmod_failure("factorisation failed", CHOLMOD_NOT_POSDEF);
        return false;
    }
    if (!in_place && (factor_->is_super || factor_->is_ll)) {
        // The conversion from the supernodal form is skipped only when its allocation
        // fails (CHOLMOD then still reports success).
        status.set_failure("factor not converted to simplicial LDL' form", SolverStatus::memory_exhausted);
        return false;
    }

    const int n = static_cast<int>(target->n);
    const int* perm = static_cast<const int*>(target->Perm);
    iperm_.assign(static_cast<size_t>(n), 0);
    for (int k = 0; k < n; ++k)
        iperm_[static_cast<size_t>(perm[k])] = k;
    parent.resize(static_cast<size_t>(n));
    if (ours) {
        const bool taken = stored_.take_values(target);
        if (in_place)
            keep_analysis();
        else
            cholmod_free_factor(&factor_, &common_.c);
        if (!taken) {
            status.set_failure("factor not in the analysed pattern", SolverStatus::invalid);
            return false;
        }
        for (int k = 0; k < n; ++k)
            parent[static_cast<size_t>(k)] = stored_.parent(k);
        if (plan_pending_) {
            backward_plan_.build(stored_);
            plan_pending_ = false;
        }
    } else {
        // The elimination tree, read on every step's path walk: one array instead of three
        // scattered reads of the factor per column.
        const int* Lp = static_cast<const int*>(factor_->p);
        const int* Li = static_cast<const int*>(factor_->i);
        const int* Lnz = static_cast<const int*>(factor_->nz);
        for (int k = 0; k < n; ++k)
            parent[static_cast<size_t>(k)] = Lnz[k] > 1 ? Li[Lp[k] + 1] : -1;
    }
    // New blocks each time, so that the setting holds for them.
    for (HugePageVector* v : {&y, &z, &xp})
        HugePageVector(static_cast<size_t>(n), 0.0, HugePageAllocator<double>(settings_.huge_pages)).swap(*v);
    size_ = n;
    threads_ = planned_threads();
    status = SolverStatus();
    return true;
}

bool UpdatableLdl::solve(const double* b, double* x)
{
    if (stored_.has_values()) {
        stored_.solve(b, x);
        return true;
    }
    const CholmodThreads cholmod_threads(threads_);
    return cholmod_full_solve(common_, factor_, b, x, status);
}

void UpdatableLdl::collect_path(const std::vector<int>& parent, int a, int b, std::vector<int>& path,
                                std::vector<int>& other, std::vector<int>& merged)
{
    auto walk = [&](int k, std::vector<int>& out) {
        while (k >= 0) {
            out.push_back(k);
            k = parent[static_cast<size_t>(k)];
        }
    };
    path.clear();
    walk(a, path);
    if (b >= 0) {
        other.clear();
        walk(b, other);
        merged.clear();
        std::set_union(path.begin(), path.end(), other.begin(), other.end(), std::back_inserter(merged));
        path.swap(merged);
    }
}

bool UpdatableLdl::downdate_solve(int a, int b, double* x)
{
    if (!stored_.has_values()) {
        status.set_failure("downdate without our factor", SolverStatus::invalid);
        return false;
    }
    const int n = stored_.size();
    const int* Lp = stored_.start();
    const int* Lnz = stored_.count();
    double* Lx = stored_.values();
    const int* perm = stored_.perm().data();
    const auto start = std::chrono::steady_clock::now();
    const int pa = iperm_[static_cast<size_t>(a)];
    const int pb = b >= 0 ? iperm_[static_cast<size_t>(b)] : -1;
    collect_path(parent, pa, pb, path, path_other, path_merged);
    y[static_cast<size_t>(pa)] = 1.0;
    if (pb >= 0)
        y[static_cast<size_t>(pb)] = -1.0;

    // The rank-one downdate of L D L' by Gill, Golub, Murray and Saunders (method C1,
    // as Davis and Hager use it). At column j, p = y_j is the old factor's forward
    // solution L^-1 u there, and the new factor is L' = L (I + p beta' strictly below
    // the diagonal); so L' y' = u gives y'_j = p (1 - sum of beta_k y'_k over k < j),
    // and z = D'^-1 y' is what the backward substitution needs. Only path columns have
    // a non-zero p: the rows of a column are its ancestors.
    //
    // On a long chain (consecutive path columns j..last with nested patterns), the
    // columns are taken in panels: a panel's scalars need only the panel's own triangle,
    // and the rows below the panel (the rest of the chain, then the rows R below it) are
    // then brought up to date in runs of rows shared among the threads, each row through
    // the panel's columns in order: the same operations on every entry as one column at a
    // time. The first run, the next panel's rows, goes to one thread, which then finds
    // the next panel's scalars while the others finish this panel: one barrier per panel,
    // and no thread waits for a triangle. (Also on one thread, for the passes of eight columns.)
    //
    // The walk's running scalars (alpha and the sum s) pass from column to column along
    // the path, with the bytes counted; with threads each thread has its own copy, handed
    // on from group to group beside the group's progress.
    WalkState walk;
    // Column k's scalars: p, beta, the new pivot and z_k. False when the pivot stops being
    // clearly positive: the matrix is singular up to rounding, and the factor is rebuilt
    // by the caller (after give_up).
    auto column_scalars = [&](int k, double& p, double& beta, WalkState& w) {
        double& alpha = w.alpha;
        double& s = w.s;
        w.loads.values += 16.0;   // the pivot read and written
        w.loads.vectors += 24.0;  // y_k read and cleared, z_k stored
        p = y[static_cast<size_t>(k)];
        y[static_cast<size_t>(k)] = 0.0;
        const double d = Lx[Lp[k]];
        const double dbar = d + alpha * p * p;
        if (!(dbar > pivot_drop_limit * d))
            return false;
        beta = p * alpha / dbar;
        alpha = alpha * d / dbar;
        Lx[Lp[k]] = dbar;
        const double yk = p * (1.0 - s);
        s += beta * yk;
        z[static_cast<size_t>(k)] = yk / dbar;
        return true;
    };
    // The walk's bytes into the counts of all walks.
    auto count_walk = [&] {
        downdate_loads_.values += walk.loads.values;
        downdate_loads_.indices += walk.loads.indices;
        downdate_loads_.vectors += walk.loads.vectors;
    };
    // After a failure at path[at]: the workspaces back to zero.
    auto give_up = [&](std::size_t at) {
        count_walk();
        for (std::size_t r = at; r < path.size(); ++r)
            y[static_cast<size_t>(path[r])] = 0.0;
        for (std::size_t r = 0; r < at; ++r)
            z[static_cast<size_t>(path[r])] = 0.0;
        status.set_failure("downdate failed", SolverStatus::downdate_singular);
        return false;
    };
    // Panel [lo, hi]'s scalars and its triangle: the p, beta of its columns with p != 0
    // and where each one's rows below the panel start, into ps, bs, vs, their number into
    // `used`; -1, or the failing column.
    auto panel_scalars = [&](int lo, int hi, double* ps, double* bs, double** vs, int& used, WalkState& w) {
        used = 0;
        for (int k = lo; k <= hi; ++k) {
            double p, beta;
            if (!column_scalars(k, p, beta, w))
                return k;
            if (p == 0.0)
                continue;
            ps[used] = p;
            bs[used] = beta;
            vs[used] = Lx + Lp[k] + 1 + (hi - k);
            ++used;
            w.loads.values += 16.0 * (hi - k);
            w.loads.vectors += 16.0 * (hi - k);
            for (int i = k + 1; i <= hi; ++i) {
                double& yi = y[static_cast<size_t>(i)];
                yi -= p * Lx[Lp[k] + (i - k)];
                Lx[Lp[k] + (i - k)] += beta * yi;
            }
        }
        return -1;
    };
    // The bytes of a panel's rows below it: each row's used entries read and written, the
    // index and y once per pass (of eight, four or one columns).
    auto count_rows = [&](int used, int below) {
        const double passes = used / 8 + (used % 8) / 4 + used % 4;
        walk.loads.values += 16.0 * used * below;
        walk.loads.indices += 4.0 * passes * below;
        walk.loads.vectors += 16.0 * passes * below;
    };
    // Path column q alone: its scalars, then its rows below (the rest of its chain, a
    // short chain's columns coming one by one, then those below the chain).
    const int* chain_last = stored_.chain_last();
    auto walk_column = [&](std::size_t q, WalkState& w) {
        const int j = path[q];
        // The columns of a run lie far apart and are short for the hardware to follow:
        // the start of the one two steps on is asked for now.
        if (q + 2 < path.size()) {
            const int k = path[q + 2];
            prefetch_for_write(Lx + Lp[k], std::min(Lnz[k], 256));
            const int* Rk = stored_.rows_below(k);
            for (int t = 0, nR = std::min(stored_.rows_below_count(k), 256); t < nR; t += 16)
                __builtin_prefetch(Rk + t, 0, 3);
        }
        double p, beta;
        if (!column_scalars(j, p, beta, w))
            return false;
        if (p == 0.0)
            return true;
        w.loads.values += 16.0 * (Lnz[j] - 1);
        w.loads.indices += 4.0 * (Lnz[j] - 1);
        w.loads.vectors += 16.0 * (Lnz[j] - 1);
        double* Lj = Lx + Lp[j] + 1;
        const int inner = chain_last[j] - j;
        for (int t = 0; t < inner; ++t) {
            double& yi = y[static_cast<size_t>(j + 1 + t)];
            yi -= p * Lj[t];
            Lj[t] += beta * yi;
        }
        const int* R = stored_.rows_below(j);
        double* LR = Lj + inner;
        for (int t = 0, nR = stored_.rows_below_count(j); t < nR; ++t) {
            double& yi = y[static_cast<size_t>(R[t])];
            yi -= p * LR[t];
            LR[t] += beta * yi;
        }
        return true;
    };
    // Entries of the chain from path column j on: its triangle and the rows below it.
    auto chain_entries = [&](int j) {
        const int last = chain_last[j];
        const double width = double(last - j + 1);
        return width * double(Lnz[last] - 1) + width * (width - 1) / 2;
    };
    if (threads_ > 1) {
        // One parallel region for the whole path. The path is cut into segments: a chain
        // of at least shared_downdate_from entries, taken by the whole team as a
        // wavefront, or a run of columns that thread 0 walks one by one; a barrier ends
        // each.
        //
        // A chain is cut into groups of a few columns, dealt to the threads in turn. A
        // group's thread finds its scalars (its triangle), then streams down the rows
        // below it in blocks, every column of the group in one pass over a block, whole
        // columns from the top to the chain's end and beyond: successive groups overlap,
        // each one a block or more behind the one before. A block of a group is done only
        // after the group before has published the rows up to its end, and its first
        // rows, published alone, are the next group's own: so every row sees the path
        // columns in order, with the same operations on each entry as on one thread, and a
        // group's scalars come as soon as its own rows are up to date. The scalars pass
        // from group to group, so they set the chain's pace: a group's thread asks for its
        // next group's first lines early, and the scalars it hands on travel in the line
        // of its progress.
        walk_segments.clear();
        for (std::size_t q = 0; q < path.size();) {
            const int j = path[q];
            if (chain_entries(j) >= settings_.shared_downdate_from) {
                const std::size_t end = q + static_cast<std::size_t>(chain_last[j] - j) + 1;
                walk_segments.push_back({q, end, true});
                q = end;
            } else {
                if (walk_segments.empty() || walk_segments.back().shared)
                    walk_segments.push_back({q, q + 1, false});
                else
                    walk_segments.back().end = q + 1;
                ++q;
            }
        }
        const int group = std::max(1, settings_.threaded_downdate_group);
        const int block = std::max(1, settings_.threaded_downdate_block);
        const int long_block = std::max(1, settings_.threaded_downdate_long_block);
        for (std::vector<double>* v : {&chain_p[0], &chain_beta[0]})
            v->resize(path.size() + static_cast<std::size_t>(group));
        chain_values[0].resize(path.size() + static_cast<std::size_t>(group));
        panel_used.resize(path.size() + 1);
        // Per group (numbered over all chains), the rows it has done (the number of the
        // row after them); reset per walk.
        if (group_progress.size() < path.size() + 1)
            group_progress = std::vector<PaddedCounter>(path.size() + 1);
        for (std::size_t g = 0; g < path.size() + 1; ++g)
            group_progress[g].value.store(0, std::memory_order_relaxed);
        // The path position whose pivot failed, in a line of its own: every waiting
        // thread reads it, and the walk's scalars must not share its line.
        struct alignas(64) Failure {
            std::atomic<long> at{-1};
        } failure;
        std::atomic<long>& failed = failure.at;
        double* ps = chain_p[0].data();
        double* bs = chain_beta[0].data();
        double** vs = chain_values[0].data();
        int* used = panel_used.data();
        // Asks for the lines of the group of columns lo..hi that its scalars and the first
        // rows below it need: their triangle, the next group's rows and a block more.
        auto prefetch_head = [&](int lo, int hi) {
            for (int k = lo; k <= hi; ++k)
                prefetch_for_write(Lx + Lp[k], std::min<long>(Lnz[k], 1 + (hi - k) + group + block));
        };
        // Waits until `counter` reaches `value` or a pivot failed; false on a failure.
        // Before the first look that fails, `ahead` asks for the lines the thread will
        // work on next. Spinning, as the team's threads have their cores to themselves
        // in a threaded run, then yielding the core, for a run that shares its cores.
        auto wait_for = [&](const std::atomic<long>& counter, long value, auto&& ahead) {
            if (counter.load(std::memory_order_acquire) >= value)
                return true;
            ahead();
            for (int spins = 0; counter.load(std::memory_order_acquire) < value; ++spins) {
                if (failed.load(std::memory_order_relaxed) >= 0)
                    return false;
                if (spins < 4096)
                    spin_pause();
                else
                    std::this_thread::yield();
            }
            return true;
        };
#pragma omp parallel num_threads(threads_)
        {
            const int me = omp_get_thread_num();
            const int team = omp_get_num_threads();
            long base = 0;  // groups of the chains before this one
            // This thread's copy of the walk's scalars; `walk` holds them between segments.
            WalkState local;
            local.loads = KernelLoads();
            for (const WalkSegment& sg : walk_segments) {
                if (!sg.shared) {
                    if (me == 0) {
                        local.alpha = walk.alpha;
                        local.s = walk.s;
                        for (std::size_t q = sg.begin; q < sg.end; ++q)
                            if (!walk_column(q, local)) {
                                failed.store(static_cast<long>(q), std::memory_order_relaxed);
                                break;
                            }
                        walk.alpha = local.alpha;
                        walk.s = local.s;
                    }
#pragma omp barrier
                    if (failed.load(std::memory_order_relaxed) >= 0)
                        break;
                    continue;
                }
                const int j = path[sg.begin];
                const int last = chain_last[j];
                const int groups = (last - j) / group + 1;
                const int* R = stored_.rows_below(last);
                // Rows are numbered from j + 1 on: the chain's own, then R; blocks of them.
                const int total = (last - j) + stored_.rows_below_count(last);
                const int chain_block = total >= settings_.threaded_downdate_long_from ? long_block : block;
                for (int g = me; g < groups; g += team) {
                    const int lo = j + g * group;
                    const int hi = std::min(last, lo + group - 1);
                    const std::size_t at = sg.begin + std::size_t(lo - j);
                    PaddedCounter* previous = g > 0 ? &group_progress[std::size_t(base + g - 1)] : nullptr;
                    std::atomic<long>* before = previous ? &previous->value : nullptr;
                    PaddedCounter& slot = group_progress[std::size_t(base + g)];
                    std::atomic<long>& mine = slot.value;
                    // The group's own rows, numbered lo - j - 1 .. hi - j - 1, done by the
                    // group before. While it waits, the thread asks for its columns' first
                    // entries: the triangle, the first rows below it and a block more.
                    auto ahead = [&] { prefetch_head(lo, hi); };
                    if (before && !wait_for(*before, hi - j, ahead))
                        break;
                    local.alpha = previous ? previous->alpha : walk.alpha;
                    local.s = previous ? previous->s : walk.s;
                    const int f = panel_scalars(lo, hi, ps + at, bs + at, vs + at, used[base + g], local);
                    if (f >= 0) {
                        failed.store(static_cast<long>(sg.begin) + (f - j), std::memory_order_relaxed);
                        break;
                    }
                    // For the next group, published with the rows below.
                    slot.alpha = local.alpha;
                    slot.s = local.s;
                    if (hi == last) {
                        walk.alpha = local.alpha;
                        walk.s = local.s;
                    }
                    const int columns = used[base + g];
                    // This thread's next group starts as soon as its rows are done: its
                    // scalars are on the chain's critical path, so its data is asked for now.
                    if (g + team < groups)
                        prefetch_head(lo + team * group, std::min(last, lo + team * group + group - 1));
                    // Rows first.. below the group: first a block of them in runs of `group`
                    // rows, each published, so that the next group's scalars (its own rows
                    // are the first run) and its first rows below follow as early as they
                    // can, then blocks ending on multiples of `chain_block`, the ends at which
                    // the group before publishes too.
                    const int first = hi - j;
                    bool stopped = false;
                    for (int r0 = first; r0 < total;) {
                        const int r1 = std::min(total, r0 < first + chain_block ? r0 + group : (r0 / chain_block + 1) * chain_block);
                        auto rows_ahead = [&] {
                            for (int c = 0; c < columns; ++c)
                                prefetch_for_write(vs[at + std::size_t(c)] + (r0 - first), r1 - r0);
                        };
                        if (before && !wait_for(*before, r1, rows_ahead)) {
                            stopped = true;
                            break;
                        }
                        downdate_span(hi, last, R, r0 - first, r1 - first, y.data(), vs + at, ps + at, bs + at, columns);
                        mine.store(r1, std::memory_order_release);
                        r0 = r1;
                    }
                    if (stopped)
                        break;
                    mine.store(LONG_MAX, std::memory_order_release);
                }
#pragma omp barrier
                if (failed.load(std::memory_order_relaxed) >= 0)
                    break;
                base += groups;
            }
#pragma omp critical(downdate_loads)
            {
                walk.loads.values += local.loads.values;
                walk.loads.indices += local.loads.indices;
                walk.loads.vectors += local.loads.vectors;
            }
        }
        if (failed.load() >= 0)
            return give_up(static_cast<std::size_t>(failed.load()));
        long g = 0;
        for (const WalkSegment& sg : walk_segments) {
            if (!sg.shared)
                continue;
            const int j = path[sg.begin];
            const int last = chain_last[j];
            for (int lo = j; lo <= last; lo += group)
                count_rows(used[g++], Lnz[std::min(last, lo + group - 1)] - 1);
        }
    } else {
        const int panel = settings_.downdate_panel;
        for (std::vector<double>* v : {&chain_p[0], &chain_p[1], &chain_beta[0], &chain_beta[1]})
            v->resize(static_cast<std::size_t>(panel));
        for (std::vector<double*>* v : {&chain_values[0], &chain_values[1]})
            v->resize(static_cast<std::size_t>(panel));
        for (std::size_t q = 0; q < path.size(); ++q) {
            const int j = path[q];
            const int last = chain_last[j];
            if (chain_entries(j) < settings_.shared_downdate_from) {
                if (!walk_column(q, walk))
                    return give_up(q);
                continue;
            }
            // The chain in panels: the next panel's rows first, then its scalars, then
            // the rest of the rows below this one.
            int used[2];
            int failed = panel_scalars(j, std::min(last, j + panel - 1), chain_p[0].data(), chain_beta[0].data(),
                                       chain_values[0].data(), used[0], walk);
            for (int lo = j, buf = 0; lo <= last && failed < 0; lo += panel, buf ^= 1) {
                const int hi = std::min(last, lo + panel - 1);
                const int below = Lnz[hi] - 1;
                const int* R = stored_.rows_below(hi);
                const int next = hi < last ? std::min(last, hi + panel) - hi : 0;
                const double* p = chain_p[buf].data();
                const double* beta = chain_beta[buf].data();
                double* const* values = chain_values[buf].data();
                count_rows(used[buf], below);
                downdate_span(hi, last, R, 0, next, y.data(), values, p, beta, used[buf]);
                if (next > 0)
                    failed = panel_scalars(hi + 1, hi + next, chain_p[buf ^ 1].data(), chain_beta[buf ^ 1].data(),
                                           chain_values[buf ^ 1].data(), used[buf ^ 1], walk);
                downdate_span(hi, last, R, next, below, y.data(), values, p, beta, used[buf]);
            }
            if (failed >= 0)
                return give_up(q + static_cast<std::size_t>(failed - j));
            q += static_cast<std::size_t>(last - j);
        }
    }

    count_walk();
    const auto walked = std::chrono::steady_clock::now();
    backward_plan_.solve(stored_, z.data(), xp.data(), threads_);
    for (int k : path)
        z[static_cast<size_t>(k)] = 0.0;
    const double* xs = xp.data();
#pragma omp parallel for num_threads(threads_) schedule(static) if (threads_ > 1)
    for (int k = 0; k < n; ++k)
        x[perm[k]] = xs[k];
    const auto end = std::chrono::steady_clock::now();
    downdate_seconds_ += std::chrono::duration<double>(walked - start).count();
    backward_seconds_ += std::chrono::duration<double>(end - walked).count();
    return true;
}

}  // namespace latbreak
