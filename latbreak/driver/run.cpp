#include "latbreak/driver/run.h"

#include <pthread.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <sstream>

#include "common/output_file.h"
#include "common/process_identity.h"
#include "common/run_files.h"
#include "common/run_lock.h"
#include "common/run_record.h"
#include "latbreak/driver/build_info.h"
#include "latbreak/driver/command_line.h"
#include "latbreak/driver/notices.h"
#include "latbreak/driver/progress.h"
#include "latbreak/driver/results.h"
#include "latbreak/driver/resume.h"
#include "latbreak/driver/stop_signal.h"
#include "latbreak/lattice/network.h"
#include "latbreak/random.h"
#include "latbreak/solver/rfm.h"

namespace latbreak {

using common::BuildId;
using common::create_temporary_beside;
using common::fnv1a64_start;
using common::heartbeat_moves;
using common::host_name;
using common::NetworkEntry;
using common::NetworkState;
using common::NetworkStatus;
using common::read_run_record;
using common::result_file_name;
using common::ResultKind;
using common::run_lock_name;
using common::run_record_name;
using common::RunLock;
using common::RunRecord;
using common::supersede_result_files;
using common::superseded_name;
using common::superseded_subfolder;
using common::utc_now;

HeartbeatInterval heartbeat_interval(const char* text)
{
    HeartbeatInterval interval;
    if (!text || !*text)  // set but empty: as if not set
        return interval;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // Below 0.01 s the rewrites of the record would be most of the work; above an hour a
    // reader watching for a beat would wait two hours.
    if (*end == '\0' && errno == 0 && v >= 0.01 && v <= 3600)
        interval.seconds = v;
    else
        interval.notice = std::string("latbreak: LATBREAK_HEARTBEAT_SECONDS=") + text +
                          " is not a number of seconds from 0.01 to 3600; the heartbeat beats every 10 s\n";
    return interval;
}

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
//
// The heartbeat thread rewrites it too, so the record is touched under `guard` only: the
// main thread holds it except while a network's breaking loop or a lattice build runs,
// during which the record callback takes it for each record.
class RecordKeeper {
public:
    RunRecord record;
    std::ostream& err;
    bool lost = false;
    std::atomic<bool> usurped{false};  // another run holds the lock now: the record and files are its
    Clock::time_point written;
    std::size_t last_size = 0;
    std::recursive_mutex guard;

    explicit RecordKeeper(std::ostream& err_) : err(err_) {}

    // A change of state is written when due (above); the start, the end and a beat at once.
    enum When { when_due, at_once };

    void write(When when = when_due)
    {
        std::lock_guard<std::recursive_mutex> hold(guard);
        if (usurped)
            return;
        const Clock::time_point now = Clock::now();
        const std::chrono::duration<double> interval(static_cast<double>(last_size) / 4e6);
        if (when == when_due && written != Clock::time_point() && now - written < interval)
            return;
        written = now;
        std::lock_guard<std::mutex> file(mutex);
        published = record;
        write_published();
    }

    // On the signal thread: the last written state, its running networks "interrupted",
    // at once (the main thread may be inside an analysis, and KILL may follow soon). It
    // takes only `mutex`, never `guard`, which the main thread may hold for long.
    void signalled()
    {
        std::lock_guard<std::mutex> file(mutex);
        if (!usurped)
            write_published();
    }

private:
    // Every write of the file goes through `published` under `mutex` (taken after
    // `guard` where both are), and every write after a stop signal marks the running
    // networks interrupted, so no older "running" state can be renamed over it.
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
            err << "latbreak: run record " << published.path << " was not written: " << error << std::endl;
        }
    }
};

// A thread that, every interval, counts the record's heartbeat up and rewrites it (also
// during a long analysis or factorisation), and checks that the lock file is still the one
// this run holds: a deleted one is taken again, one another run holds now stops this run.
class Heartbeat {
public:
    // On a small stack of its own (an address-space limit counts a default 8 MB one); when
    // even that cannot start, the run goes on without a heartbeat and its record says so.
    Heartbeat(RecordKeeper& keeper_, RunLock& lock_, std::string lock_path_, std::string owner_)
        : keeper(keeper_), lock(lock_), lock_path(std::move(lock_path_)), owner(std::move(owner_))
    {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        started = pthread_create(
                      &thread, &attributes,
                      [](void* self) -> void* {
                          static_cast<Heartbeat*>(self)->beat();
                          return nullptr;
                      },
                      this) == 0;
        pthread_attr_destroy(&attributes);
        if (!started) {
            std::lock_guard<std::recursive_mutex> hold(keeper.guard);
            keeper.record.heartbeat_seconds = 0;
            keeper.err << "latbreak: no thread for the heartbeat; the run goes on without one" << std::endl;
            keeper.write(RecordKeeper::at_once);
        }
    }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;
    ~Heartbeat()
    {
        if (!started)
            return;
        {
            std::lock_guard<std::mutex> hold(mutex);
            done = true;
        }
        wake.notify_all();
        pthread_join(thread, nullptr);
    }

private:
    void beat()
    {
        const auto interval = std::chrono::duration<double>(keeper.record.heartbeat_seconds);
        std::unique_lock<std::mutex> hold(mutex);
        while (!wake.wait_for(hold, interval, [this] { return done; })) {
            // The beat's work holds the record's lock alone: the destructor takes `mutex`
            // while the main thread may hold the record's, and holding both here deadlocked.
            hold.unlock();
            if (!beat_once())
                return;
            hold.lock();
        }
    }

    // One beat: the lock checked, the record's counter moved. False when another run holds
    // the lock now and this rank stops.
    bool beat_once()
    {
        std::string holder;
        const RunLock::Check check = lock.check(lock_path, owner, holder);
        std::lock_guard<std::recursive_mutex> record(keeper.guard);
        if (check == RunLock::taken_by_other) {
            keeper.err << "latbreak: the lock file " << lock_path << " of this run (" << owner
                       << ") was replaced, and another run holds it now (" << holder
                       << "); this rank stops and writes no more" << std::endl;
            keeper.usurped = true;
            stop_signal = SIGTERM;
            return false;
        }
        if (check == RunLock::retaken) {
            keeper.err << "latbreak: the lock file " << lock_path << " was gone; taken again" << std::endl;
            keeper.record.lock_device = lock.device;
            keeper.record.lock_inode = lock.inode;
        }
        ++keeper.record.heartbeat;
        keeper.write(RecordKeeper::at_once);
        return true;
    }

    RecordKeeper& keeper;
    RunLock& lock;
    const std::string lock_path;
    const std::string owner;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool started = false;
    pthread_t thread{};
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
    std::unique_lock<std::recursive_mutex> own(keeper.guard);
    NetworkOutcome outcome;
    NetworkEntry& entry = keeper.record.networks[static_cast<std::size_t>(n)];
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
    keeper.write();
    if (!prefix)
        outcome.files_whole &= export_sel(entry.edgelist_file.c_str(), net.edgelist, net.thresholds, keeper.err);

    const unsigned Ne = static_cast<unsigned>(net.thresholds.size());
    StepSettings step;
    step.threads = keeper.record.threads;
    RFM rfm(net.N, net.Nxy, Ne, net.edgelist, net.thresholds, out, step);
    rfm.method = method_from_name(o.solver);
    rfm.stop = &stop_signal;
    if (prefix)
        rfm.broken_before = prefix->broken;
    if (net.edgelist.size() / 2 != Ne)
        out << "Error: edge number" << std::endl;

    // Records go to their files as they are made: a run killed mid-network keeps them.
    RecordFiles records(entry.iv_file, entry.broken_file, o.storeiv,
                        prefix ? RecordFiles::after_earlier : RecordFiles::created, keeper.err, entry.iv_checksum,
                        entry.broken_checksum);
    progress.start_network(n, entry.links, entry.broken);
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
        std::lock_guard<std::recursive_mutex> hold(keeper.guard);
        if (keeper.usurped)
            return;  // the files are another run's now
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
        if (Clock::now() - keeper.written >= std::chrono::seconds(5)) {
            account();
            keeper.write();
        }
    };
    if (refused.empty()) {
        own.unlock();
        rfm.run(o.niter);
        own.lock();
    } else {
        // Ended before the first solve, as thresholds that are not numbers end it.
        if (!prefix)
            rfm.add_record(Record());
        rfm.end.kind = RunEnd::bad_input;
        rfm.end.message = refused;
    }
    entry.threads_used = rfm.threads_used;
    progress.end_network();
    outcome.files_whole &= records.close();
    outcome.end = rfm.end;
    entry.refactorisations += rfm.refactorisations;
    entry.status = end_state(rfm.end);
    account();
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

// A folder where no file can be made would lose every result: false (reported) when so.
bool folder_takes_files(const std::string& record_path, std::ostream& err)
{
    std::string probe;
    std::FILE* f = create_temporary_beside(record_path, probe);
    if (!f) {
        err << "latbreak: folder " << working_directory() << ": no file can be created there ("
            << std::strerror(errno) << "); this rank stops here" << std::endl;
        return false;
    }
    std::fclose(f);
    std::remove(probe.c_str());
    return true;
}

// Another live run with this seed in this folder would interleave its files with ours:
// false (reported) when one holds the lock, so that nothing is truncated. A lock that
// cannot be taken at all is reported and the run goes on without it.
bool lock_folder(RunLock& lock, const std::string& lock_path, const std::string& owner, unsigned long seed,
                 std::ostream& err)
{
    std::string holder;
    std::string lock_error;
    switch (lock.acquire(lock_path, owner, holder, lock_error)) {
    case RunLock::acquired: break;
    case RunLock::held:
        err << "latbreak: folder " << working_directory() << " is in use by another run with seed " << seed << " ("
            << holder << "); this rank writes nothing" << std::endl;
        return false;
    case RunLock::not_regular:
        err << "latbreak: the lock file " << lock_path << " is " << lock_error
            << ", not a regular file: a second run with seed " << seed
            << " could not be kept out; this rank writes nothing" << std::endl;
        return false;
    case RunLock::unsupported:
    case RunLock::failed:
        err << "latbreak: cannot lock " << lock_path << " (" << lock_error
            << "); going on without the guard against a second run with seed " << seed << " in this folder"
            << std::endl;
        break;
    }
    return true;
}

// What the run does with each network, decided before anything is written: a fresh start
// runs every network anew; a resume goes by the verdict on each recorded network, and runs
// those past the record anew.
class RunPlan {
public:
    bool resuming = false;
    PreviousRun previous;                  // the folder's record, when resuming
    std::vector<NetworkVerdict> recorded;  // one per network of `previous`

    const NetworkVerdict& network(int n) const
    {
        static const NetworkVerdict anew;
        const std::size_t k = static_cast<std::size_t>(n);
        return k < recorded.size() ? recorded[k] : anew;
    }
};

// Decides between a fresh start and a resume, and for a resume judges the earlier record
// and every recorded network's files. False (reported) when this rank must write nothing:
// no regular file at the record's name, a refused resume, or a live run beside a replaced
// lock file.
bool plan_run(const Options& o, bool resume, unsigned long seed, const std::string& record_path,
              const RunLock& lock, std::ostream& err, RunPlan& plan)
{
    // A FIFO, folder or device at the record's name is never read, moved or written over.
    struct stat st {};
    if (lstat(record_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        err << "latbreak: " << record_path << " is not a regular file; this rank writes nothing" << std::endl;
        return false;
    }
    if (resume) {
        std::string error;
        if (load_previous_run(record_path, seed, plan.previous, error)) {
            const std::vector<std::string> differences = option_differences(plan.previous, effective_options(o));
            if (!differences.empty()) {
                err << "latbreak: resume refused: the options differ from those of " << record_path << ":";
                for (const std::string& d : differences)
                    err << "\n  " << d;
                err << std::endl;
                return false;
            }
            plan.resuming = true;
        } else if (has_result_files(seed) || fs_exists(record_path)) {
            err << "latbreak: resume refused: " << record_path << " cannot be read (" << error
                << ") but the folder holds result files of seed " << seed << std::endl;
            return false;
        } else {
            err << "latbreak: resume: no run of seed " << seed << " in this folder; starting afresh" << std::endl;
        }
    }
    // A live run whose lock file was deleted still beats: neither a resume nor a fresh
    // start may write beside it.
    {
        RunRecord earlier;
        std::string unread;
        const RunRecord* judged = plan.resuming ? &plan.previous.record : nullptr;
        if (!judged && read_run_record(record_path, earlier, unread))
            judged = &earlier;
        if (judged && heartbeat_moves(*judged, lock.device, lock.inode)) {
            err << "latbreak: the run that writes " << record_path
                << " is alive (its heartbeat moves) though its lock file was replaced; this rank writes nothing"
                << std::endl;
            return false;
        }
    }
    if (!plan.resuming)
        return true;
    std::string reason;
    if (!judge_networks(effective_options(o), seed, plan.previous, plan.recorded, reason)) {
        err << "latbreak: resume refused: " << reason << std::endl;
        return false;
    }
    if (!plan.previous.checksummed)
        err << "latbreak: resume: " << record_path
            << " has no checksums (an earlier build wrote it); its files are judged by their line counts" << std::endl;
    const BuildId was{plan.previous.record.version, plan.previous.record.isa};
    const BuildId now{build_version(), build_isa()};
    if (!(was == now))
        err << "latbreak: resume: " << record_path << " was written by build " << was.version << " (" << was.isa
            << "); going on with build " << now.version << " (" << now.isa << ")" << std::endl;
    return true;
}

// A fresh start never destroys an earlier run: its files (with storeiv=0 its IV files too,
// so none stays beside the new run) go into superseded/, named for its first start. False
// (reported) when they cannot.
bool supersede_earlier_run(unsigned long seed, const std::string& record_path, std::ostream& err)
{
    RunRecord earlier;
    std::string unread;
    const bool dated = read_run_record(record_path, earlier, unread) && !earlier.starts.empty();
    std::size_t moved = 0;
    std::string into, error;
    if (!supersede_result_files(seed, superseded_subfolder(dated ? earlier.starts.front() : utc_now()), moved, into,
                                error)) {
        err << "latbreak: cannot move the files of an earlier run of seed " << seed << " into "
            << (into.empty() ? std::string(superseded_name) : into) << "/ (" << error << "); this rank writes nothing"
            << std::endl;
        return false;
    }
    if (moved > 0)
        err << "latbreak: moved the " << moved << (moved == 1 ? " file" : " files") << " of an earlier run of seed "
            << seed << " into " << into << "/ (pass resume=1 to go on with a run)" << std::endl;
    return true;
}

// The record as the run starts: this start added to a resumed run's starts and networks
// (an earlier build's record gains the checksums of its ended networks' files).
void begin_record(RunRecord& record, const RunPlan& plan, const Options& o, const RunContext& context,
                  unsigned long seed, const std::string& started, const RunLock& lock)
{
    record.version = build_version();
    record.isa = build_isa();
    record.host = host_name();
    record.pid = static_cast<long>(getpid());
    common::process_start_time(record.pid, record.process_start);
    record.rank = context.rank;
    record.ranks = context.ranks;
    record.combined_seed = seed;
    const RunRecord& previous = plan.previous.record;
    if (plan.resuming) {
        record.starts = previous.starts;
        record.builds = previous.builds;
        record.builds.resize(record.starts.size());
        // The last start's build is the one that wrote the record last.
        if (!record.builds.empty() && record.builds.back().version.empty())
            record.builds.back() = BuildId{previous.version, previous.isa};
    }
    record.starts.push_back(started);
    record.builds.push_back(BuildId{record.version, record.isa});
    record.arguments = context.arguments;
    record.options = effective_options(o);
    record.threads = context.threads;
    record.heartbeat_seconds = context.heartbeat_seconds;
    record.lock_device = lock.device;
    record.lock_inode = lock.inode;
    if (plan.resuming) {
        record.networks = plan.previous.networks;
        for (std::size_t k = 0; k < plan.recorded.size(); ++k)
            if (plan.recorded[k].plan == NetworkPlan::skip) {
                record.networks[k].iv_checksum = plan.recorded[k].iv_checksum;
                record.networks[k].broken_checksum = plan.recorded[k].broken_checksum;
            }
    }
}

// What the run came to; decides the closing notice and the exit status.
class RunOutcome {
public:
    bool files_whole = true;     // every result file was written whole
    bool networks_ended = true;  // none failed, was stopped, ran out of memory or could not go on
    bool any_ran = false;        // some network was run, not only skipped

    int exit_status(bool record_lost) const { return files_whole && networks_ended && !record_lost ? 0 : 1; }
};

// Whether the loop goes on after a network's turn.
enum class Turn { next, stop };

// The networks' turns, one after another, with what they share.
class NetworkTurns {
public:
    const Options& o;
    unsigned long seed;
    const std::string& refused;  // why every network ends before its first solve ("" if none does)
    RecordKeeper& keeper;
    std::unique_lock<std::recursive_mutex>& own;  // the main thread's hold on the record
    Progress& progress;
    std::ostream& out;
    std::ostream& err;
    Random rng;
    RunOutcome outcome;

    // Network n's turn. Every network is built, finished or not: the generator's sequence
    // must be that of an uninterrupted run for the networks after it. Then its edge list is
    // written again where a resume found it missing or cut short, and it is skipped, run
    // anew, or run on from its prefix. The record is held but while the lattice is built or
    // the network runs.
    Turn take(int n, const NetworkVerdict& verdict)
    {
        const int networks = progress.networks;
        RunRecord& record = keeper.record;
        if (static_cast<std::size_t>(n) >= record.networks.size()) {
            NetworkEntry entry;
            entry.index = n;
            entry.updated = utc_now();
            record.networks.push_back(entry);
        }
        // The names follow from the seed and the index, never from what a record says.
        {
            NetworkEntry& e = record.networks[static_cast<std::size_t>(n)];
            e.edgelist_file = result_file_name(ResultKind::edge_list, seed, n);
            e.iv_file = o.storeiv ? result_file_name(ResultKind::iv, seed, n) : "";
            e.broken_file = result_file_name(ResultKind::broken_list, seed, n);
        }

        bool out_of_memory = false;
        try {
            std::ostringstream skipped_console;
            own.unlock();
            Network net = build_network(o, rng, verdict.plan == NetworkPlan::skip ? skipped_console : out);
            own.lock();
            NetworkEntry& entry = record.networks[static_cast<std::size_t>(n)];
            if (verdict.plan != NetworkPlan::run_anew &&
                (verdict.edge_list == EdgeListState::missing || verdict.edge_list == EdgeListState::cut_short)) {
                err << "latbreak: " << network_name(n, networks) << ": " << entry.edgelist_file
                    << (verdict.edge_list == EdgeListState::missing ? " was missing" : " was cut short")
                    << "; written again from the options" << std::endl;
                outcome.files_whole &= export_sel(entry.edgelist_file.c_str(), net.edgelist, net.thresholds, err);
            }
            if (verdict.plan == NetworkPlan::skip)
                return Turn::next;
            const Prefix* prefix = nullptr;
            if (verdict.plan == NetworkPlan::go_on) {
                std::string error;
                if (!cut_to_prefix(entry, o.storeiv, verdict.prefix, error)) {
                    err << "latbreak: resume refused: " << network_name(n, networks) << ": " << error << std::endl;
                    outcome.networks_ended = false;
                    return Turn::stop;
                }
                prefix = &verdict.prefix;
            }
            outcome.any_ran = true;
            // run_network holds the record but while the breaking loop runs (the heartbeat's time).
            own.unlock();
            const NetworkOutcome ran = run_network(o, n, net, prefix, progress, keeper, out, refused);
            own.lock();
            outcome.files_whole &= ran.files_whole;
            outcome.networks_ended &= !ran.end.failed() && ran.end.kind != RunEnd::interrupted;
            if (!keeper.usurped)
                report_end(err, n, networks, ran.end, o.niter);
            out_of_memory = ran.end.kind == RunEnd::out_of_memory;
        } catch (const std::bad_alloc&) {
            if (!own.owns_lock())
                own.lock();
            out_of_memory = true;
            record.networks[static_cast<std::size_t>(n)].status.status = NetworkStatus::out_of_memory;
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
};

}  // namespace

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
    std::unique_lock<std::recursive_mutex> own(keeper.guard);
    RunRecord& record = keeper.record;
    record.path = record_path;
    begin_record(record, plan, o, context, seed, started, lock);
    keeper.write(RecordKeeper::at_once);
    set_stop_hook([&keeper](int) { keeper.signalled(); });
    // Signals are blocked in every thread since before the libraries loaded, so the
    // heartbeat's thread never takes one.
    Heartbeat heartbeat(keeper, lock, lock_path, owner);

    // A shape that is not positive: each network ends before its first solve, saying why.
    const std::string& refused = context.refused;
    // The option is unsigned but counts as a signed int: 2^31 or more runs no network.
    const int networks = static_cast<int>(o.networks);
    Progress progress(networks, o.niter, o.steps, isatty(STDERR_FILENO) == 1);
    NetworkTurns turns{o, seed, refused, keeper, own, progress, out, err, Random(seed), RunOutcome()};
    for (int n = 0; n < networks && !stop_signal; ++n)
        if (turns.take(n, plan.network(n)) == Turn::stop)
            break;

    RunOutcome& outcome = turns.outcome;
    if (stop_signal)
        outcome.networks_ended = false;
    if (plan.resuming && !outcome.any_ran && outcome.networks_ended)
        err << "latbreak: resume: every network of seed " << seed << " is done; nothing left to do" << std::endl;
    outcome.files_whole &= writeElapsedTime(context.start, static_cast<long>(std::clock()), out, err);
    record.ended = utc_now();
    keeper.write(RecordKeeper::at_once);
    set_stop_hook({});
    standard_output_lost(out, err);
    return outcome.exit_status(keeper.lost);
}

}  // namespace latbreak
