// Time per broken fuse of both solution methods side by side on composites of several
// sizes; the analysis, factorisation and solve of the full method separately; and the
// floor of the incremental method, one forward-and-backward solve with its LDL' factor.
//
// The step's own threads are each benchmark's threads argument; the benchmarks that take
// one report wall-clock time, since the main thread's CPU time would flatter them.
// CHOLMOD's BLAS takes its thread count from the environment, printed in the context.
// Quote figures run with OPENBLAS_NUM_THREADS=1.
#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "latbreak/solver/breaking_loop.h"
#include "latbreak/solver/fresh_cholesky.h"
#include "latbreak/solver/full_method.h"
#include "latbreak/solver/incremental_method.h"
#include "latbreak/solver/reference_kernels.h"
#include "latbreak/solver/rfm.h"
#include "latbreak/solver/step_settings.h"
#include "latbreak/solver/updatable_ldl.h"
#include "bench/support/bandwidth.h"
#include "bench/support/networks.h"

using namespace latbreak;

namespace {

const Network& network(int steps)
{
    return default_network(steps);
}

// Loss messages of the runs below.
std::ostringstream quiet;

class IntactSystem {
public:
    Eigen::SparseMatrix<double> L, A;
    Eigen::VectorXd b;
    std::vector<int> index;
};

IntactSystem intact_system(const Network& net)
{
    FullMethod method(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist);
    IntactSystem s;
    method.assemble(s.L, s.A, s.b, s.index);
    return s;
}

void BM_FullStep(benchmark::State& state)
{
    const Network& net = network(static_cast<int>(state.range(0)));
    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    RFM rfm(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, quiet);
    FullMethod method(net.N, net.Nxy, Ne, net.edgelist);
    for (auto _ : state)
        breaking_loop(rfm, method, 1, Ne);  // one step: assemble, factorise, solve, break
    if (rfm.end.failed())
        state.SkipWithError(rfm.end.message.c_str());
    state.counters["unknowns"] = method.unknowns;
    state.SetLabel("per broken fuse");
}

// The bytes of a break's passes over the unknowns (the permutation's scatter, the bound
// check with the potentials' update) and over the links (currents and load ratios in one
// scan), from their loops.
double passes_bytes(double unknowns, unsigned links)
{
    return unknowns * (20.0 + 28.0) + double(links) * 33.0;
}

// Per broken fuse in the steady state: the factorisation happens before the timing, as
// it happens once per run. Each iteration is a batch of steps in one breaking loop, as a
// run makes them: a loop of one step would also time the loop's first-touch allocation
// of the edge currents (5 MB at steps 7, about a millisecond), which a run makes once.
// When the network stops conducting (steps 5 breaks it in about 1 800 fuses), the same
// network starts again untimed.
//
// Counters: the bytes a break loads or stores per part (the backward substitution's
// values, indices and vectors; the downdate's path traffic; the passes over the links and
// unknowns, from their loops), the backward's and the downdate's time and bandwidth, and
// each over the bandwidth of a read-only reduction (of_read) and of a triad (of_triad)
// with as many threads, measured right after on arrays far beyond the cache.
void incremental_steps(benchmark::State& state, bool fresh_solve)
{
    const Network& net = network(static_cast<int>(state.range(0)));
    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    using Kernels = StepSettings::Kernels;
    StepSettings settings;
    settings.threads = static_cast<unsigned>(state.range(1));
    settings.kernels = fresh_solve            ? Kernels::fresh_solve_reference
                       : state.range(2) == 1 ? Kernels::cholmod_reference
                                             : Kernels::ours;
    settings.huge_pages = state.range(2) != 2;
    std::unique_ptr<IncrementalMethod> method;
    std::unique_ptr<RFM> rfm;
    // Seconds and loads of the timed steps, summed over the networks run.
    double downdate_done = 0, backward_done = 0;
    KernelLoads downdate_loads_done;
    unsigned long refactorisations = 0;
    // Adds the current network's figures (sign +1) or takes away those before its timing (-1).
    auto count = [&](double sign) {
        const UpdatableLdl& ldl = method->solver();
        downdate_done += sign * ldl.downdate_seconds();
        backward_done += sign * ldl.backward_seconds();
        downdate_loads_done.values += sign * ldl.downdate_loads().values;
        downdate_loads_done.indices += sign * ldl.downdate_loads().indices;
        downdate_loads_done.vectors += sign * ldl.downdate_loads().vectors;
    };
    auto start_network = [&] {
        if (method) {
            count(1);
            refactorisations += method->refactorisations;
        }
        method.reset();
        rfm = std::make_unique<RFM>(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, quiet);
        method = std::make_unique<IncrementalMethod>(net.N, net.Nxy, Ne, net.edgelist, settings);
        breaking_loop(*rfm, *method, 1, Ne);
        count(-1);  // only the steps from here on are timed
    };
    start_network();
    constexpr unsigned batch = 8;
    double total = 0;
    double steps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        breaking_loop(*rfm, *method, batch, Ne);  // steps: downdate, update, currents, break
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double made = rfm->end.kind == RunEnd::niter_reached ? batch : double(rfm->end.step);
        state.SetIterationTime(seconds / std::max(1.0, made));
        total += seconds;
        steps += made;
        if (rfm->end.failed()) {
            state.SkipWithError(rfm->end.message.c_str());
            break;
        }
        if (rfm->end.kind != RunEnd::niter_reached)
            start_network();
    }
    count(1);
    refactorisations += method->refactorisations;
    const UpdatableLdl& ldl = method->solver();
    state.counters["refactorisations"] = static_cast<double>(refactorisations);
    state.counters["nnz(L)"] = ldl.factor_nonzeros();
    state.SetLabel("per broken fuse");
    if (settings.kernels != Kernels::ours || !(total > 0) || !(steps > 0))
        return;
    const int threads = ldl.threads();
    const KernelLoads backward = ldl.backward_plan().loads(ldl.stored(), threads);
    const double passes = passes_bytes(ldl.size(), Ne);
    const double downdate = (downdate_loads_done.values + downdate_loads_done.indices + downdate_loads_done.vectors) / steps;
    const double per_step = backward.total() + downdate + passes;
    // Each iteration's time is one step's.
    state.SetBytesProcessed(static_cast<int64_t>(per_step * double(state.iterations())));
    state.counters["MB_bw_values"] = backward.values / 1e6;
    state.counters["MB_bw_indices"] = backward.indices / 1e6;
    state.counters["MB_bw_vectors"] = backward.vectors / 1e6;
    state.counters["MB_dd_values"] = downdate_loads_done.values / steps / 1e6;
    state.counters["MB_dd_indices"] = downdate_loads_done.indices / steps / 1e6;
    state.counters["MB_dd_vectors"] = downdate_loads_done.vectors / steps / 1e6;
    state.counters["MB_passes"] = passes / 1e6;
    state.counters["downdate_share"] = downdate_done / total;
    state.counters["backward_share"] = backward_done / total;
    state.counters["ms_downdate"] = 1e3 * downdate_done / steps;
    state.counters["ms_backward"] = 1e3 * backward_done / steps;
    const Bandwidth bw = memory_bandwidth(threads, 8);
    state.counters["read_GBps"] = bw.read / 1e9;
    state.counters["triad_GBps"] = bw.triad / 1e9;
    const double rate = per_step * steps / total;
    const double backward_rate = backward.total() * steps / backward_done;
    const double downdate_rate = downdate * steps / downdate_done;
    state.counters["GBps"] = rate / 1e9;
    state.counters["bw_GBps"] = backward_rate / 1e9;
    state.counters["dd_GBps"] = downdate_rate / 1e9;
    state.counters["of_read"] = rate / bw.read;
    state.counters["of_triad"] = rate / bw.triad;
    state.counters["bw_of_read"] = backward_rate / bw.read;
    state.counters["dd_of_read"] = downdate_rate / bw.read;
}

// A whole run to `niter` breaks (2000) or loss, factorisation included, arguments
// (steps, threads); ms per broken fuse.
void BM_WholeRun(benchmark::State& state)
{
    const Network& net = network(static_cast<int>(state.range(0)));
    StepSettings settings;
    settings.threads = static_cast<unsigned>(state.range(1));
    RFM rfm(net.N, net.Nxy, static_cast<unsigned>(net.thresholds.size()), net.edgelist, net.thresholds, quiet,
            settings);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rfm.run(2000);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (rfm.end.failed())
        state.SkipWithError(rfm.end.message.c_str());
    state.counters["broken"] = static_cast<double>(rfm.broken.size());
    state.counters["ms_per_fuse"] = 1e3 * seconds / double(state.iterations()) / double(rfm.broken.size());
}

void BM_IncrementalStep(benchmark::State& state)
{
    incremental_steps(state, false);
}

void BM_IncrementalStepFreshSolve(benchmark::State& state)
{
    incremental_steps(state, true);
}

void BM_LdlSolve(benchmark::State& state)
{
    const IntactSystem s = intact_system(network(static_cast<int>(state.range(0))));
    UpdatableLdl ldl;
    if (!ldl.analyze(s.A) || !ldl.factorize(s.A))
        state.SkipWithError(ldl.status.message.c_str());
    std::vector<double> b(static_cast<std::size_t>(ldl.size()), 1.0), x(b.size());
    for (auto _ : state)
        if (!ldl.solve(b.data(), x.data()))
            state.SkipWithError(ldl.status.message.c_str());
    state.SetLabel("forward+backward, simplicial LDL'");
}

void BM_Analyse(benchmark::State& state)
{
    const IntactSystem s = intact_system(network(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        FreshCholesky solver;
        if (!solver.analyze(s.A))
            state.SkipWithError(solver.status.message.c_str());
    }
}

void BM_Factorise(benchmark::State& state)
{
    const IntactSystem s = intact_system(network(static_cast<int>(state.range(0))));
    double lnz = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FreshCholesky solver;
        solver.analyze(s.A);
        state.ResumeTiming();
        if (!solver.factorize(s.A))
            state.SkipWithError(solver.status.message.c_str());
        lnz = solver.factor_nonzeros();
    }
    state.counters["nnz(L)"] = lnz;
}

void BM_Solve(benchmark::State& state)
{
    const IntactSystem s = intact_system(network(static_cast<int>(state.range(0))));
    FreshCholesky solver;
    solver.analyze(s.A);
    solver.factorize(s.A);
    std::vector<double> x(static_cast<std::size_t>(s.b.size()));
    for (auto _ : state)
        if (!solver.solve(s.b.data(), x.data()))
            state.SkipWithError(solver.status.message.c_str());
}

// The dense backward substitution alone over the intact network's factor, arguments
// (steps, threads; 0 threads: CHOLMOD's kernel, the reference). bytes_per_second counts
// the bytes our kernel loads and stores (with one thread's grouping for CHOLMOD's);
// of_read sets it beside a read-only reduction with as many threads.
void BM_Backward(benchmark::State& state)
{
    const IntactSystem s = intact_system(network(static_cast<int>(state.range(0))));
    const int threads = static_cast<int>(state.range(1));
    // CHOLMOD's kernel reads CHOLMOD's factor, kept only for the reference kernels: made
    // only for that run (at steps 8 a second factor doubles the setup and the memory).
    StepSettings settings;
    settings.kernels = StepSettings::Kernels::cholmod_reference;
    UpdatableLdl ldl(settings), ours;
    if (threads == 0 && !(ldl.analyze(s.A) && ldl.factorize(s.A))) {
        state.SkipWithError(ldl.status.message.c_str());
        return;
    }
    if (!ours.analyze(s.A) || !ours.factorize(s.A)) {
        state.SkipWithError(ours.status.message.c_str());
        return;
    }
    // A plan with the factor's settings to run (the factor's own is read-only).
    BackwardPlan plan(ours.settings().backward_panel, ours.settings().backward_shared_from);
    plan.build(ours.stored());
    ReferenceKernels cholmod;
    std::vector<double> z(plan.columns, 1e-3), x(plan.columns);
    for (auto _ : state) {
        if (threads == 0)
            cholmod.backward(ldl, z.data(), x.data());
        else
            plan.solve(ours.stored(), z.data(), x.data(), threads);
        benchmark::DoNotOptimize(x.data());
    }
    const KernelLoads loads = plan.loads(ours.stored(), std::max(1, threads));
    state.SetBytesProcessed(static_cast<int64_t>(loads.total()) * state.iterations());
    state.counters["MB_values"] = loads.values / 1e6;
    state.counters["MB_indices"] = loads.indices / 1e6;
    state.counters["MB_vectors"] = loads.vectors / 1e6;
    state.counters["nnz(L)"] = plan.entries;
    state.counters["serial_share"] = plan.serial_share;
    state.counters["largest_task"] = plan.largest_task_share;
    state.counters["read_GBps"] = memory_bandwidth(std::max(1, threads), 8).read / 1e9;
}

// One thread's read-only reduction over a private array as large as what a break of the
// argument's steps reads once (the factor's values and indices, the passes over the links
// and unknowns; the vectors it gathers from stay in the core's caches), ms per pass. Run
// as R processes at once, one a rank through the launcher (bench/solver/ensemble.sh),
// beside one alone: what the node's shared cache and memory alone take from R ranks.
void BM_PrivateRead(benchmark::State& state)
{
    const Network& net = network(static_cast<int>(state.range(0)));
    double bytes = 0;
    {
        const IntactSystem s = intact_system(net);
        UpdatableLdl ldl;  // one thread
        if (!ldl.analyze(s.A) || !ldl.factorize(s.A)) {
            state.SkipWithError(ldl.status.message.c_str());
            return;
        }
        const KernelLoads loads = ldl.backward_plan().loads(ldl.stored(), 1);
        bytes = loads.values + loads.indices + passes_bytes(ldl.size(), static_cast<unsigned>(net.thresholds.size()));
    }
    const std::vector<double> a(static_cast<std::size_t>(bytes / sizeof(double)) / 4 * 4, 1.0);
    for (auto _ : state) {
        // Four sums, so that the pass waits on the memory and not on the additions.
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (std::size_t k = 0; k < a.size(); k += 4) {
            s0 += a[k];
            s1 += a[k + 1];
            s2 += a[k + 2];
            s3 += a[k + 3];
        }
        double sum = s0 + s1 + s2 + s3;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(a.size() * sizeof(double)) * state.iterations());
    state.counters["MB"] = double(a.size() * sizeof(double)) / 1e6;
}

// The memory's bandwidth alone, arguments (threads): a read-only reduction and a triad
// over arrays of at least 8 times the last-level cache, the best of the passes.
void BM_Bandwidth(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Bandwidth best;
    for (auto _ : state) {
        const Bandwidth b = memory_bandwidth(threads, 1);
        best.read = std::max(best.read, b.read);
        best.triad = std::max(best.triad, b.triad);
    }
    state.counters["read_GBps"] = best.read / 1e9;
    state.counters["triad_GBps"] = best.triad / 1e9;
}

// The incremental method's factorisation from its kept analysis, supernodal (BLAS) and
// converted, or simplicial: arguments (steps, supernodal).
void BM_UpdatableFactorise(benchmark::State& state)
{
    const IntactSystem s = intact_system(network(static_cast<int>(state.range(0))));
    StepSettings settings;
    settings.supernodal = state.range(1) != 0;
    UpdatableLdl ldl(settings);
    if (!ldl.analyze(s.A))
        state.SkipWithError(ldl.status.message.c_str());
    for (auto _ : state)
        if (!ldl.factorize(s.A))
            state.SkipWithError(ldl.status.message.c_str());
    state.counters["nnz(L)"] = ldl.factor_nonzeros();
    state.SetLabel(settings.supernodal ? "supernodal, converted" : "simplicial");
}

BENCHMARK(BM_FullStep)->DenseRange(4, 7)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_IncrementalStepFreshSolve)
    ->ArgsProduct({{5, 6, 7}, {1}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseManualTime();
BENCHMARK(BM_LdlSolve)->DenseRange(4, 7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Analyse)->Arg(4)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Factorise)->Arg(4)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solve)->Arg(4)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrivateRead)->DenseRange(4, 7)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UpdatableFactorise)->ArgsProduct({{6, 7}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "unset");
    };
    benchmark::AddCustomContext("program threads", "as each benchmark's threads argument");
    benchmark::AddCustomContext("OPENBLAS_NUM_THREADS", env("OPENBLAS_NUM_THREADS"));
    benchmark::AddCustomContext("OMP_NUM_THREADS", env("OMP_NUM_THREADS"));
    // CHOLMOD's supernodal factorisation asks OpenMP for a fixed number of threads;
    // only OMP_THREAD_LIMIT caps it.
    benchmark::AddCustomContext("OMP_THREAD_LIMIT", env("OMP_THREAD_LIMIT"));
    // steps 8 needs about 5 GB and minutes per benchmark, the whole runs minutes too:
    // only with --large.
    bool large = false;
    for (int k = 1; k < argc; ++k) {
        if (std::string(argv[k]) == "--large") {
            large = true;
            for (int j = k; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    // Thread counts 1, 4, 8 and 14, or the machine's count where it has fewer CPUs.
    const long most = std::min(14, omp_get_num_procs());
    std::vector<int64_t> counts;
    for (long t : {1L, 4L, 8L, most})
        if (t <= most && (counts.empty() || t > counts.back()))
            counts.push_back(t);
    // Arguments (steps, threads, kernels: 0 ours, 1 CHOLMOD's downdate and backward
    // kernel, one thread, the reference; 2 ours with the factor and vectors on small
    // pages). bytes_per_second: the bytes a break loads and stores (incremental_steps
    // has the parts), over the step's time.
    benchmark::RegisterBenchmark("BM_IncrementalStep", BM_IncrementalStep)
        ->ArgsProduct({{5, 6, 7}, {1}, {1}})
        ->ArgsProduct({{5, 6, 7}, counts, {0}})
        ->ArgsProduct({{7}, {1, 8, most}, {2}})
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0)
        ->UseManualTime();
    benchmark::RegisterBenchmark("BM_Backward", BM_Backward)
        ->ArgsProduct({{5, 6, 7}, {0}})
        ->ArgsProduct({{5, 6, 7}, counts})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Bandwidth", BM_Bandwidth)->ArgsProduct({counts})->Unit(benchmark::kMillisecond)->UseRealTime();
    if (large) {
        benchmark::RegisterBenchmark("BM_IncrementalStep", BM_IncrementalStep)
            ->ArgsProduct({{8}, {1}, {1}})
            ->ArgsProduct({{8}, counts, {0}})
            ->ArgsProduct({{8}, {8, most}, {2}})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(4)
            ->UseManualTime();
        benchmark::RegisterBenchmark("BM_Backward", BM_Backward)
            ->ArgsProduct({{8}, {0}})
            ->ArgsProduct({{8}, counts})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_WholeRun", BM_WholeRun)
            ->ArgsProduct({{7}, counts})
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseRealTime();
        // The simplicial factorisation at steps 8 takes about 6 minutes alone.
        benchmark::RegisterBenchmark("BM_UpdatableFactorise", BM_UpdatableFactorise)
            ->ArgsProduct({{8}, {1}})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
