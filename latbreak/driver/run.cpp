#include "latbreak/driver/run.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <sstream>

#include "common/output_file.h"
#include "common/run_files.h"
#include "common/run_lock.h"
#include "common/run_record.h"
#include "latbreak/driver/build_info.h"
#include "latbreak/driver/notices.h"
#include "latbreak/driver/progress.h"
#include "latbreak/driver/results.h"
#include "latbreak/driver/resume.h"
#include "latbreak/driver/stop_signal.h"
#include "latbreak/lattice/network.h"
#include "latbreak/random.h"
#include "latbreak/solver/rfm.h"

unsigned long combined_seed(unsigned long seed, int rank)
{
    return seed * 1000UL + static_cast<unsigned long>(static_cast<long>(rank));
}

namespace {

using Clock = std::chrono::steady_clock;

// The record while the run lives: rewritten on every change of state and every few
// seconds while a network runs. A failed write is reported once and makes the exit
// status 1; the run goes on.
//
// The record grows by one entry per network and is rewritten whole, so a rank that runs
// thousands of small networks would rewrite megabytes per network. Changes of state are
// therefore written at most as often as keeps the rewriting below about 4 MB/s (for a
// record of a few kilobytes, at once); the start and the end always are.
class RecordKeeper {
public:
    RunRecord record;
    std::ostream& err;
    bool lost = false;
    Clock::time_point written;
    std::size_t last_size = 0;

    explicit RecordKeeper(std::ostream& err_) : err(err_) {}

    void write(bool always = false)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point now = Clock::now();
        const std::chrono::duration<double> interval(static_cast<double>(last_size) / 4e6);
        if (!always && written != Clock::time_point() && now - written < interval)
            return;
        written = now;
        published = record;
        write_published();
    }

    // On the signal thread: the last written state, its running networks "interrupted",
    // at once (the main thread may be inside an analysis, and KILL may follow soon).
    void signalled()
    {
        std::lock_guard<std::mutex> lock(mutex);
        write_published();
    }

private:
    // The signal thread reads only this copy, so the main thread's record needs no lock.
    std::mutex mutex;
    RunRecord published;

    void write_published()
    {
        RunRecord copy = published;
        if (stop_signal)
            for (NetworkEntry& e : copy.networks)
                if (e.status.status == NetworkStatus::running)
                    e.status.status = NetworkStatus::interrupted;
        std::string error;
        std::size_t size = 0;
        const bool ok = copy.write(error, size);
        last_size = size;
        if (!ok && !lost) {
            lost = true;
            err << "latbreak: run record " << record.path << " was not written: " << error << std::endl;
        }
    }
};

// What became of one network's run, for the exit status.
class NetworkOutcome {
public:
    bool files_whole = true;
    RunEnd end;
};

NetworkState end_state(const RunEnd& end)
{
    NetworkState s;
    switch (end.kind) {
    case RunEnd::lost_conduction:
        s.status = NetworkStatus::lost_conduction;
        s.iteration = static_cast<unsigned long>(end.step);
        break;
    case RunEnd::niter_reached: s.status = NetworkStatus::niter_reached; break;
    case RunEnd::out_of_memory: s.status = NetworkStatus::out_of_memory; break;
    case RunEnd::interrupted: s.status = NetworkStatus::interrupted; break;
    default:
        s.status = NetworkStatus::failed;
        s.text = end.message;
    }
    return s;
}

// Builds, solves and writes network n, keeping its entry of the run record up to date.
// std::bad_alloc from the lattices or our own vectors passes through; the solver's own
// exhausted memory comes back in `end`.
// `prefix`, when given, holds the breaks of an earlier run of this network whose files
// it goes on with; otherwise the network starts from its edge list.
NetworkOutcome run_network(const Options& o, int n, Network& net, const Prefix* prefix, Progress& progress,
                           RecordKeeper& keeper, std::ostream& out, const std::string& refused)
{
    NetworkOutcome outcome;
    NetworkEntry& entry = keeper.record.networks[static_cast<std::size_t>(n)];
    entry.nodes = net.N;
    entry.links = net.links();
    entry.status = NetworkState();
    if (prefix) {
        entry.broken = prefix->broken.size();
        entry.iv_lines = prefix->iv_lines;
        entry.last_voltage = prefix->last_voltage;
    }
    keeper.write();
    if (!prefix)
        outcome.files_whole &= export_sel(entry.edgelist_file.c_str(), net.edgelist, net.thresholds);

    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    RFM rfm(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, out);
    rfm.method = method_from_name(o.solver);
    rfm.stop = &stop_signal;
    rfm.threads = keeper.record.threads;
    if (prefix)
        rfm.broken_before = prefix->broken;
    if (net.edgelist.size() / 2 != Ne)
        out << "Error: edge number" << std::endl;

    // Records go to their files as they are made: a run killed mid-network keeps them.
    RecordFiles records(entry.iv_file, entry.broken_file, o.storeiv, prefix != nullptr);
    progress.start_network(n);
    const double cpu_before = entry.cpu_seconds;
    const double wall_before = entry.wall_seconds;
    const std::clock_t cpu_start = std::clock();
    const Clock::time_point wall_start = Clock::now();
    const std::size_t broken_before = entry.broken;
    auto account = [&] {
        const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
        entry.cpu_seconds = cpu_before + static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        entry.wall_seconds = wall_before + wall;
        entry.rate = wall > 0 ? static_cast<double>(entry.broken - broken_before) / wall : 0.0;
        entry.updated = utc_now();
    };
    rfm.on_record = [&](const Record& r) {
        records.add(r);
        entry.iv_lines += o.storeiv;
        entry.last_voltage = r.voltage;
        // The closing record comes just before the loss message: clear the line for it.
        if (r.kind == Record::closing) {
            progress.end_network();
        } else {
            entry.broken += r.kind == Record::breaking;
            progress.update(entry.broken, r.voltage);
        }
        if (Clock::now() - keeper.written >= std::chrono::seconds(5)) {
            account();
            keeper.write();
        }
    };
    if (refused.empty()) {
        rfm.run(o.niter);
    } else {
        // Ended before the first solve, as thresholds that are not numbers end it.
        if (!prefix)
            rfm.add_record(Record());
        rfm.end.kind = RunEnd::bad_input;
        rfm.end.message = refused;
    }
    progress.end_network();
    outcome.files_whole &= records.close();
    outcome.end = rfm.end;
    entry.refactorisations += rfm.refactorisations;
    entry.status = end_state(rfm.end);
    account();
    return outcome;
}

void report_end(std::ostream& err, int n, const RunEnd& end, unsigned niter)
{
    if (end.kind == RunEnd::bad_input)
        err << "latbreak: network " << n << ", step 0: " << end.message << "; run ended" << std::endl;
    else if (end.failed())
        err << "latbreak: network " << n << ", step " << end.step << ": " << end.message
            << "; run ended, records so far kept" << std::endl;
    else if (end.kind == RunEnd::niter_reached)
        err << unfinished_notice(n, niter) << std::flush;
    else if (end.kind == RunEnd::interrupted)
        err << "latbreak: network " << n << ": stopped by signal " << stop_signal << " before step " << end.step
            << "; records so far kept, this rank stops here" << std::endl;
}

bool fs_exists(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string working_directory()
{
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return ec ? std::string(".") : here.string();
}

}  // namespace

int run_latbreak(const Options& o, const RunContext& context, std::ostream& out, std::ostream& err)
{
    const unsigned long seed = combined_seed(o.seed, context.rank);
    out << "seed = " << seed << std::endl;

    // A folder where no file can be made would lose every result: stop at once.
    {
        std::string probe;
        std::FILE* f = create_temporary_beside(run_record_name(seed), probe);
        if (!f) {
            err << "latbreak: folder " << working_directory() << ": no file can be created there ("
                << std::strerror(errno) << "); this rank stops here" << std::endl;
            print_elapsed_time(context.start, static_cast<long>(std::clock()), out);
            return 1;
        }
        std::fclose(f);
        std::remove(probe.c_str());
    }

    // Another live run with this seed in this folder would interleave its files with
    // ours: stop before anything is truncated.
    RunLock lock;
    std::string holder;
    std::string lock_error;
    const std::string started = utc_now();
    const std::string owner =
        "pid " + std::to_string(static_cast<long>(getpid())) + " on " + host_name() + ", started " + started;
    switch (lock.acquire(run_lock_name(seed), owner, holder, lock_error)) {
    case RunLock::acquired: break;
    case RunLock::held:
        err << "latbreak: folder " << working_directory() << " is in use by another run with seed " << seed << " ("
            << holder << "); this rank writes nothing" << std::endl;
        return 1;
    case RunLock::unsupported:
    case RunLock::failed:
        err << "latbreak: cannot lock " << run_lock_name(seed) << " (" << lock_error
            << "); going on without the guard against a second run with seed " << seed << " in this folder"
            << std::endl;
        break;
    }

    // A resume reads the earlier record first: nothing is written before it is judged.
    PreviousRun previous;
    bool resuming = false;
    if (o.resume) {
        std::string error;
        if (load_previous_run(run_record_name(seed), previous, error)) {
            const std::vector<std::string> differences = option_differences(previous, effective_options(o));
            if (!differences.empty()) {
                err << "latbreak: resume refused: the options differ from those of " << run_record_name(seed) << ":";
                for (const std::string& d : differences)
                    err << "\n  " << d;
                err << std::endl;
                return 1;
            }
            resuming = true;
        } else if (has_result_files(seed)) {
            err << "latbreak: resume refused: " << run_record_name(seed) << " cannot be read (" << error
                << ") but the folder holds result files of seed " << seed << std::endl;
            return 1;
        } else {
            err << "latbreak: resume: no run of seed " << seed << " in this folder; starting afresh" << std::endl;
        }
    }

    // A fresh start never destroys an earlier run: its files (with storeiv=0 its IV files
    // too, so none stays beside the new run) go into superseded/, named for its first start.
    if (!resuming) {
        RunRecord earlier;
        std::string unread;
        const bool dated = read_run_record(run_record_name(seed), earlier, unread) && !earlier.starts.empty();
        std::size_t moved = 0;
        std::string into, error;
        if (!supersede_result_files(seed, superseded_subfolder(dated ? earlier.starts.front() : utc_now()), moved,
                                    into, error)) {
            err << "latbreak: cannot move the files of an earlier run of seed " << seed << " into "
                << (into.empty() ? std::string(superseded_name) : into) << "/ (" << error
                << "); this rank writes nothing" << std::endl;
            return 1;
        }
        if (moved > 0)
            err << "latbreak: moved the " << moved << (moved == 1 ? " file" : " files") << " of an earlier run of seed "
                << seed << " into " << into << "/ (pass resume=1 to go on with a run)" << std::endl;
    }

    RecordKeeper keeper(err);
    RunRecord& record = keeper.record;
    record.path = run_record_name(seed);
    record.version = build_version();
    record.isa = build_isa();
    record.host = host_name();
    record.rank = context.rank;
    record.ranks = context.ranks;
    record.combined_seed = seed;
    if (resuming)
        record.starts = previous.starts;
    record.starts.push_back(started);
    record.arguments = context.arguments;
    record.options = effective_options(o);
    record.threads = context.threads;
    if (resuming)
        record.networks = previous.networks;
    keeper.write(true);
    set_stop_hook([&keeper](int) { keeper.signalled(); });
    // A shape that is not positive draws thresholds of no distribution (or none that are
    // numbers): each network ends before its first solve, saying why.
    const std::string refused =
        o.weik > 0 ? "" : "weik=" + typed_option(context.arguments, "weik") + " is not a positive number";
    Random rng(seed);
    bool files_whole = true;
    bool solved = true;
    bool worked = false;

    // The option is unsigned but counts as a signed int: 2^31 or more runs no network.
    const int networks = static_cast<int>(o.networks);
    Progress progress(networks, isatty(STDERR_FILENO) == 1);
    for (int n = 0; n < networks && !stop_signal; ++n) {
        const bool recorded = static_cast<std::size_t>(n) < record.networks.size();
        if (!recorded) {
            NetworkEntry entry;
            entry.index = n;
            entry.edgelist_file = result_file_name(ResultKind::edge_list, seed, n);
            entry.iv_file = o.storeiv ? result_file_name(ResultKind::iv, seed, n) : "";
            entry.broken_file = result_file_name(ResultKind::broken_list, seed, n);
            entry.updated = utc_now();
            record.networks.push_back(entry);
        }
        NetworkEntry& entry = record.networks[static_cast<std::size_t>(n)];

        bool out_of_memory = false;
        try {
            // Every network is built again, finished or not: the generator's sequence must
            // be that of an uninterrupted run for the networks after it.
            std::ostringstream skipped_console;
            const NetworkPlan plan = recorded ? plan_network(entry, o) : NetworkPlan::run_anew;
            Network net = build_network(o, rng, plan == NetworkPlan::skip ? skipped_console : out);
            if (resuming && fs_exists(entry.edgelist_file) &&
                !edge_list_matches(entry.edgelist_file, net.edgelist, net.thresholds)) {
                err << "latbreak: resume refused: " << entry.edgelist_file
                    << " is not the edge list these options give; the folder holds another run" << std::endl;
                solved = false;
                break;
            }
            if (plan == NetworkPlan::skip)
                continue;
            Prefix prefix;
            bool go_on = plan == NetworkPlan::go_on && fs_exists(entry.broken_file) &&
                         (!o.storeiv || fs_exists(entry.iv_file));
            if (go_on) {
                std::string error;
                if (!restore_prefix(entry, o.storeiv, net.links(), prefix, error)) {
                    err << "latbreak: resume refused: network " << n << ": " << error << std::endl;
                    solved = false;
                    break;
                }
            }
            // Nothing broken yet: the network starts again from its edge list.
            if (go_on && prefix.broken.empty())
                go_on = false;
            worked = true;
            const NetworkOutcome outcome =
                run_network(o, n, net, go_on ? &prefix : nullptr, progress, keeper, out, refused);
            files_whole &= outcome.files_whole;
            solved &= !outcome.end.failed() && outcome.end.kind != RunEnd::interrupted;
            report_end(err, n, outcome.end, o.niter);
            out_of_memory = outcome.end.kind == RunEnd::out_of_memory;
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            entry.status.status = NetworkStatus::out_of_memory;
        }
        keeper.write();
        standard_output_lost(out, err);
        if (out_of_memory) {
            // Exhausted memory ends this rank's work, not the job's: the finished networks'
            // files are complete, this network's records so far are in its files, and other
            // ranks run on (the launcher waits for them in MPI_Finalize).
            progress.end_network();
            err << "latbreak: network " << n << ": out of memory; this rank stops here" << std::endl;
            solved = false;
            break;
        }
    }
    if (stop_signal)
        solved = false;
    if (resuming && !worked && solved)
        err << "latbreak: resume: every network of seed " << seed << " is done; nothing left to do" << std::endl;

    files_whole &= writeElapsedTime(context.start, static_cast<long>(std::clock()), out);
    record.ended = utc_now();
    keeper.write(true);
    set_stop_hook({});
    standard_output_lost(out, err);
    return files_whole && solved && !keeper.lost ? 0 : 1;
}
