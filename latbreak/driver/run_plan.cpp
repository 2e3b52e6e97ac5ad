// The run's plan: the folder's checks and lock, the resume's verdicts, the move into superseded/.
#include "latbreak/driver/run_plan.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/output_file.h"
#include "common/process_identity.h"
#include "common/run_files.h"
#include "latbreak/driver/build_info.h"
#include "latbreak/driver/command_line.h"

namespace latbreak {

using common::BuildId;
using common::create_temporary_beside;
using common::heartbeat_moves;
using common::host_name;
using common::read_run_record;
using common::RunLock;
using common::RunRecord;
using common::supersede_result_files;
using common::superseded_name;
using common::superseded_subfolder;
using common::utc_now;

namespace {

// Looks at the entry itself rather than what a symbolic link points to, so a dangling link at the
// name counts as present. An empty path counts as absent.
bool fs_exists(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Serves the messages only; when the current folder cannot be determined they say "." instead of
// failing.
std::string working_directory()
{
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return ec ? std::string(".") : here.string();
}

}  // namespace

// Finds out by really creating a file beside the record, through the same helper that makes
// temporary files, so whatever would stop a later write there shows before any network is
// computed.
bool folder_takes_files(const std::string& record_path, std::ostream& err)
{
    std::string probe;
    std::FILE* f = create_temporary_beside(record_path, probe);
    if (!f) {
        err << "latbreak: folder " << working_directory() << ": no file can be created there ("
            << std::strerror(errno) << "); this rank stops here" << std::endl;
        return false;
    }
    // The probe has served once it could be opened; closing and removing it leaves the folder as
    // it was.
    std::fclose(f);
    std::remove(probe.c_str());
    return true;
}

// Only two outcomes stop the rank: a lock held by another run, and a lock name that is not a
// regular file. In the first case holder tells who has it.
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
    // A lock that cannot be had says nothing about a second run, so this is a warning and the
    // function still returns true.
    case RunLock::unsupported:
    case RunLock::failed:
        err << "latbreak: cannot lock " << lock_path << " (" << lock_error
            << "); going on without the guard against a second run with seed " << seed << " in this folder"
            << std::endl;
        break;
    }
    return true;
}

// A negative n becomes a huge index and also gets the default verdict, whose plan is run_anew.
// With 3 recorded networks, n = 2 gets its own verdict and n = 3 the shared default; on a fresh
// start recorded is empty, so each network runs anew.
const NetworkVerdict& RunPlan::network(int n) const
{
    static const NetworkVerdict anew;
    const std::size_t k = static_cast<std::size_t>(n);
    return k < recorded.size() ? recorded[k] : anew;
}

// The checks go from cheap to costly: the kind of file, the recorded options, a live writer, and
// last the files of the recorded networks. plan.resuming is set on the way and decides which of
// the later steps apply.
bool plan_run(const Options& o, bool resume, unsigned long seed, const std::string& record_path,
              const RunLock& lock, std::ostream& err, RunPlan& plan)
{
    // A FIFO, folder or device at the record's name is never read, moved or written over.
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused too. When nothing has the name,
    // lstat fails and the run goes on.
    if (lstat(record_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        err << "latbreak: " << record_path << " is not a regular file; this rank writes nothing" << std::endl;
        return false;
    }
    if (resume) {
        std::string error;
        if (load_previous_run(record_path, seed, plan.previous, error)) {
            // The record holds options after effective_options, so the present ones must pass
            // through it as well; otherwise a steps value that gets clamped would differ from its
            // own record.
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
            // Starting afresh here would move those results into superseded/ although the user
            // asked to go on with them, so the rank refuses instead.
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
        // A resume has the record in memory already; a fresh start reads it here. If it cannot be
        // read there is no heartbeat to judge and the check is passed over.
        const RunRecord* judged = plan.resuming ? &plan.previous.record : nullptr;
        if (!judged && read_run_record(record_path, earlier, unread))
            judged = &earlier;
        // The device and inode given are those of the lock this rank holds; begin_record stores
        // the same pair for the run that writes a record.
        if (judged && heartbeat_moves(*judged, lock.device, lock.inode)) {
            err << "latbreak: the run that writes " << record_path
                << " is alive (its heartbeat moves) though its lock file was replaced; this rank writes nothing"
                << std::endl;
            return false;
        }
    }
    // A fresh start needs no verdicts: plan.recorded stays empty, which RunPlan::network answers
    // with run_anew.
    if (!plan.resuming)
        return true;
    std::string reason;
    if (!judge_networks(effective_options(o), seed, plan.previous, plan.recorded, reason)) {
        err << "latbreak: resume refused: " << reason << std::endl;
        return false;
    }
    // From here on the resume is accepted; the missing checksums and a different build are only
    // reported.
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

bool supersede_earlier_run(unsigned long seed, const std::string& record_path, std::ostream& err)
{
    RunRecord earlier;
    std::string unread;
    // The read must come first, since it fills earlier. A record that is unreadable or lists no
    // start leaves the subfolder to be named for the present time.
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
    // In a folder without earlier files nothing moves, and nothing is said.
    if (moved > 0)
        err << "latbreak: moved the " << moved << (moved == 1 ? " file" : " files") << " of an earlier run of seed "
            << seed << " into " << into << "/ (pass resume=1 to go on with a run)" << std::endl;
    return true;
}

void begin_record(RunRecord& record, const RunPlan& plan, const Options& o, const RunContext& context,
                  unsigned long seed, const std::string& started, const RunLock& lock)
{
    record.version = build_version();
    record.isa = build_isa();
    record.host = host_name();
    record.pid = static_cast<long>(getpid());
    // A pid can be given to another process later; together with the start time it identifies this
    // one.
    common::process_start_time(record.pid, record.process_start);
    record.rank = context.rank;
    record.ranks = context.ranks;
    record.combined_seed = seed;
    const RunRecord& previous = plan.previous.record;
    if (plan.resuming) {
        record.starts = previous.starts;
        record.builds = previous.builds;
        // Keeps builds[k] beside starts[k]. A record with 2 starts and no builds gets 2 blank
        // entries, the last then filled from the previous version and isa; after this start is
        // added both lists have 3.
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
        // recorded[k] belongs to networks[k], as there is one verdict per recorded network. Only
        // skip verdicts carry checksums of whole files as read; copying from the others would
        // overwrite recorded values with ones that do not describe the files.
        for (std::size_t k = 0; k < plan.recorded.size(); ++k)
            if (plan.recorded[k].plan == NetworkPlan::skip) {
                record.networks[k].iv_checksum = plan.recorded[k].iv_checksum;
                record.networks[k].broken_checksum = plan.recorded[k].broken_checksum;
            }
    }
}

}  // namespace latbreak
