// A network's turn: built, skipped or run, its record entry kept, its end reported.
#include "latbreak/driver/network_turn.h"

#include <chrono>
#include <ctime>
#include <new>
#include <sstream>
#include <vector>

#include "common/run_files.h"
#include "common/run_record.h"
#include "latbreak/driver/notices.h"
#include "latbreak/driver/results.h"
#include "latbreak/driver/stop_signal.h"
#include "latbreak/lattice/network.h"
#include "latbreak/solver/rfm.h"

namespace latbreak {

using common::fnv1a64_start;
using common::NetworkEntry;
using common::NetworkState;
using common::NetworkStatus;
using common::result_file_name;
using common::ResultKind;
using common::utc_now;

namespace {

using Clock = std::chrono::steady_clock;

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
                           RecordKeeper& keeper, std::ostream& out, std::ostream& err, const std::string& refused)
{
    using Held = RecordKeeper::Held;
    const std::size_t k = static_cast<std::size_t>(n);
    NetworkOutcome outcome;
    NetworkEntry start;  // the entry as the network starts
    unsigned threads = 1;
    keeper.update([&](Held& held) {
        NetworkEntry& entry = held.record.networks[k];
        entry.nodes = net.N;
        entry.links = net.links();
        entry.status = NetworkState();
        entry.iv_checksum = entry.broken_checksum = fnv1a64_start;
        entry.threads_used = 1;
        if (prefix) {
            entry.broken = prefix->broken.size();
            entry.iv_lines = prefix->iv_lines;
            entry.last_voltage = prefix->last_voltage;
            entry.iv_checksum = prefix->iv_checksum;
            entry.broken_checksum = prefix->broken_checksum;
        } else {
            entry.broken = entry.iv_lines = 0;
        }
        held.write();
        start = entry;
        threads = held.record.threads;
    });
    if (!prefix)
        outcome.files_whole &= export_sel(start.edgelist_file.c_str(), net.edgelist, net.thresholds, err);

    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    StepSettings step;
    step.threads = threads;
    RFM rfm(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, out, step);
    rfm.method = method_from_name(o.solver);
    rfm.stop = &stop_signal;
    if (prefix)
        rfm.broken_before = prefix->broken;
    if (net.edgelist.size() / 2 != Ne)
        out << "Error: edge number" << std::endl;

    // Records go to their files as they are made: a run killed mid-network keeps them.
    RecordFiles records(start.iv_file, start.broken_file, o.storeiv,
                        prefix ? RecordFiles::after_earlier : RecordFiles::created, err, start.iv_checksum,
                        start.broken_checksum);
    progress.start_network(n, start.links, start.broken);
    const std::clock_t cpu_start = std::clock();
    const Clock::time_point wall_start = Clock::now();
    auto account = [&](NetworkEntry& entry) {
        const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
        entry.cpu_seconds = start.cpu_seconds + static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        entry.wall_seconds = start.wall_seconds + wall;
        entry.rate = wall > 0 ? static_cast<double>(entry.broken - start.broken) / wall : 0.0;
        entry.updated = utc_now();
    };
    rfm.on_record = [&](const Record& r) {
        keeper.update([&](Held& held) {
            if (held.usurped())
                return;  // the files are another run's now
            NetworkEntry& entry = held.record.networks[k];
            records.add(r);
            entry.iv_checksum = records.iv_checksum;
            entry.broken_checksum = records.broken_checksum;
            entry.iv_lines += o.storeiv;
            entry.last_voltage = r.voltage;
            // The closing record comes just before the loss message: clear the line for it.
            if (r.kind == Record::closing) {
                progress.end_network();
            } else {
                entry.broken += r.kind == Record::breaking;
                progress.update(entry.broken, r.voltage);
            }
            if (held.since_written() >= std::chrono::seconds(5)) {
                account(entry);
                held.write();
            }
        });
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
    keeper.update([&](Held& held) {
        NetworkEntry& entry = held.record.networks[k];
        entry.threads_used = rfm.threads_used;
        entry.refactorisations += rfm.refactorisations;
        entry.status = end_state(rfm.end);
        account(entry);
    });
    return outcome;
}

void report_end(std::ostream& err, int n, int networks, const RunEnd& end, unsigned niter)
{
    const std::string network = "latbreak: " + network_name(n, networks);
    if (end.kind == RunEnd::bad_input)
        err << network << ", step 0: " << end.message << "; run ended" << std::endl;
    else if (end.failed())
        err << network << ", step " << end.step << ": " << end.message
            << "; run ended, records so far kept" << std::endl;
    else if (end.kind == RunEnd::niter_reached)
        err << unfinished_notice(n, networks, niter) << std::flush;
    else if (end.kind == RunEnd::interrupted)
        err << network << ": stopped by signal " << stop_signal << " before step " << end.step
            << "; records so far kept, this rank stops here" << std::endl;
}

}  // namespace

// Every network is built, finished or not: the generator's sequence must be that of an
// uninterrupted run for the networks after it. Then its edge list is written again where a
// resume found it missing or cut short, and it is skipped, run anew, or run on from its prefix.
Turn NetworkTurns::take(int n, const NetworkVerdict& verdict)
{
    using Held = RecordKeeper::Held;
    const int networks = progress.networks;
    const std::size_t k = static_cast<std::size_t>(n);
    // The names follow from the seed and the index, never from what a record says.
    const std::string edgelist_file = result_file_name(ResultKind::edge_list, seed, n);
    keeper.update([&](Held& held) {
        std::vector<NetworkEntry>& entries = held.record.networks;
        if (k >= entries.size()) {
            NetworkEntry entry;
            entry.index = n;
            entry.updated = utc_now();
            entries.push_back(entry);
        }
        NetworkEntry& e = entries[k];
        e.edgelist_file = edgelist_file;
        e.iv_file = o.storeiv ? result_file_name(ResultKind::iv, seed, n) : "";
        e.broken_file = result_file_name(ResultKind::broken_list, seed, n);
    });

    bool out_of_memory = false;
    try {
        std::ostringstream skipped_console;
        Network net = build_network(o, rng, verdict.plan == NetworkPlan::skip ? skipped_console : out);
        if (verdict.plan != NetworkPlan::run_anew &&
            (verdict.edge_list == EdgeListState::missing || verdict.edge_list == EdgeListState::cut_short)) {
            err << "latbreak: " << network_name(n, networks) << ": " << edgelist_file
                << (verdict.edge_list == EdgeListState::missing ? " was missing" : " was cut short")
                << "; written again from the options" << std::endl;
            outcome.files_whole &= export_sel(edgelist_file.c_str(), net.edgelist, net.thresholds, err);
        }
        if (verdict.plan == NetworkPlan::skip)
            return Turn::next;
        const Prefix* prefix = nullptr;
        if (verdict.plan == NetworkPlan::go_on) {
            NetworkEntry entry;
            keeper.update([&](Held& held) { entry = held.record.networks[k]; });
            std::string error;
            if (!cut_to_prefix(entry, o.storeiv, verdict.prefix, error)) {
                err << "latbreak: resume refused: " << network_name(n, networks) << ": " << error << std::endl;
                outcome.networks_ended = false;
                return Turn::stop;
            }
            prefix = &verdict.prefix;
        }
        outcome.any_ran = true;
        const NetworkOutcome ran = run_network(o, n, net, prefix, progress, keeper, out, err, refused);
        outcome.files_whole &= ran.files_whole;
        outcome.networks_ended &= !ran.end.failed() && ran.end.kind != RunEnd::interrupted;
        if (!keeper.usurped())
            report_end(err, n, networks, ran.end, o.niter);
        out_of_memory = ran.end.kind == RunEnd::out_of_memory;
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
        keeper.update([k](Held& held) { held.record.networks[k].status.status = NetworkStatus::out_of_memory; });
    }
    keeper.write();
    standard_output_lost(out, err);
    if (!out_of_memory)
        return Turn::next;
    // Exhausted memory ends this rank's work, not the job's: the finished networks' files
    // are complete, this network's records so far are in its files, and other ranks run
    // on (the launcher waits for them in MPI_Finalize).
    progress.end_network();
    err << "latbreak: " << network_name(n, networks) << ": out of memory; this rank stops here" << std::endl;
    outcome.networks_ended = false;
    return Turn::stop;
}

}  // namespace latbreak
