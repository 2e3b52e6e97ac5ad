// The run of one rank: the per-rank seed, then its plan, record, heartbeat and the
// networks' turns, in that order.
#include "latbreak/driver/run.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "common/process_identity.h"
#include "common/run_files.h"
#include "common/run_lock.h"
#include "common/run_record.h"
#include "latbreak/driver/heartbeat.h"
#include "latbreak/driver/network_turn.h"
#include "latbreak/driver/notices.h"
#include "latbreak/driver/progress.h"
#include "latbreak/driver/record_keeper.h"
#include "latbreak/driver/results.h"
#include "latbreak/driver/run_plan.h"
#include "latbreak/driver/stop_signal.h"
#include "latbreak/random.h"

namespace latbreak {

using common::host_name;
using common::run_lock_name;
using common::run_record_name;
using common::RunLock;
using common::utc_now;

unsigned long combined_seed(unsigned long seed, int rank)
{
    return seed * 1000UL + static_cast<unsigned long>(static_cast<long>(rank));
}

int run_latbreak(const Options& o, const RunContext& context, std::ostream& out, std::ostream& err)
{
    const unsigned long seed = combined_seed(o.seed, context.rank);
    out << "seed = " << seed << std::endl;
    const std::string record_path = run_record_name(seed);
    if (!folder_takes_files(record_path, err)) {
        print_elapsed_time(context.start, static_cast<long>(std::clock()), out);
        return 1;
    }

    // The lock, then the plan: nothing is written, the record included, before both stand.
    RunLock lock;
    const std::string started = utc_now();
    const std::string owner =
        "pid " + std::to_string(static_cast<long>(getpid())) + " on " + host_name() + ", started " + started;
    const std::string lock_path = run_lock_name(seed);
    if (!lock_folder(lock, lock_path, owner, seed, err))
        return 1;
    RunPlan plan;
    if (!plan_run(o, context.resume, seed, record_path, lock, err, plan))
        return 1;
    if (!plan.resuming && !supersede_earlier_run(seed, record_path, err))
        return 1;

    RecordKeeper keeper(err);
    keeper.update([&](RecordKeeper::Held& held) {
        held.record.path = record_path;
        begin_record(held.record, plan, o, context, seed, started, lock);
        held.write(RecordKeeper::at_once);
    });
    set_stop_hook([&keeper](int) { keeper.signalled(); });
    // Signals are blocked in every thread since before the libraries loaded, so the
    // heartbeat's thread never takes one.
    Heartbeat heartbeat(keeper, lock, HeartbeatSettings{lock_path, owner, context.heartbeat_seconds}, err);

    // A shape that is not positive: each network ends before its first solve, saying why.
    const std::string& refused = context.refused;
    // The option is unsigned but counts as a signed int: 2^31 or more runs no network.
    const int networks = static_cast<int>(o.networks);
    Progress progress(networks, o.niter, o.steps, isatty(STDERR_FILENO) == 1);
    NetworkTurns turns{o, seed, refused, keeper, progress, out, err, Random(seed), RunOutcome()};
    for (int n = 0; n < networks && !stop_signal; ++n)
        if (turns.take(n, plan.network(n)) == Turn::stop)
            break;

    RunOutcome& outcome = turns.outcome;
    if (stop_signal)
        outcome.networks_ended = false;
    if (plan.resuming && !outcome.any_ran && outcome.networks_ended)
        err << "latbreak: resume: every network of seed " << seed << " is done; nothing left to do" << std::endl;
    outcome.files_whole &= writeElapsedTime(context.start, static_cast<long>(std::clock()), out, err);
    keeper.update([](RecordKeeper::Held& held) {
        held.record.ended = utc_now();
        held.write(RecordKeeper::at_once);
    });
    set_stop_hook({});
    standard_output_lost(out, err);
    return outcome.exit_status(keeper.lost());
}

}  // namespace latbreak
