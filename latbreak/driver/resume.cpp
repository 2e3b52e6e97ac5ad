/*
 * Decides whether a run can go on from the record and files an earlier one left, and from which
 * point. load_previous_run refuses a record that is incomplete, of another seed or naming other
 * files, and option_differences lists the option changes that matter. judge_networks rebuilds the
 * networks in order from one random stream, holds each against its edge-list file and gives it a
 * verdict: finished networks go through finished_files_problem, the others through find_prefix.
 * All of this only reads. cut_to_prefix is the step that changes files, and it needs the sizes
 * find_prefix measured.
 */
#include "latbreak/driver/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unordered_set>

#include "common/gzip_file.h"
#include "common/iv_line.h"
#include "common/regular_file.h"
#include "common/run_files.h"
#include "latbreak/driver/notices.h"
#include "latbreak/lattice/network.h"
#include "latbreak/random.h"

namespace latbreak {

using common::fnv1a64;
using common::fnv1a64_start;
using common::lacks;
using common::NetworkEntry;
using common::NetworkStatus;
using common::OptionKind;
using common::read_regular_file;
using common::read_run_record;
using common::ReadResult;
using common::result_file_name;
using common::result_files_of_seed;
using common::ResultKind;
using common::RunRecord;

namespace {

// The whole text of a regular file, never through a link and never blocking on a FIFO; a
// line longer than any result file holds (a planted giant) is refused unread.
bool read_regular(const std::string& path, std::string& text, std::string& error)
{
    int e = 0;
    std::size_t long_line = 0;
    const ReadResult r = read_regular_file(path, text, e, false, common::text_line_limit, &long_line);
    if (r == ReadResult::ok)
        return true;
    error = r == ReadResult::not_regular
                ? path + " is not a regular file"
                : r == ReadResult::cannot_open || r == ReadResult::read_error
                      ? path + ": " + std::strerror(e)
                      : path + ": " + common::read_problem(r, e, common::text_line_limit, long_line);
    return false;
}

// The byte offset after each whole line of text (a last line without its end is left out).
std::vector<std::size_t> line_ends(const std::string& text)
{
    // Entry k is the offset just after line k's newline: "ab\nc\nd" gives 3 and 5, and the
    // unfinished "d" has no entry.
    std::vector<std::size_t> ends;
    for (std::size_t at = 0;;) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;
        ends.push_back(nl + 1);
        at = nl + 1;
    }
    return ends;
}

// k may equal the number of lines, and the result is then the size of all of them: with ends 3 and
// 5, k = 2 gives 5. find_prefix uses this to measure its first k lines in bytes.
std::size_t line_start(const std::vector<std::size_t>& ends, std::size_t k) { return k == 0 ? 0 : ends[k - 1]; }

std::string line_text(const std::string& text, const std::vector<std::size_t>& ends, std::size_t k)
{
    const std::size_t from = line_start(ends, k);
    return text.substr(from, ends[k] - 1 - from);
}

bool cut_file(const std::string& path, std::size_t size, std::string& error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    // ftruncate would lengthen a shorter file with zero bytes, so size must not exceed the file's;
    // a size measured by find_prefix on the unchanged file keeps to that.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // The message is made before close, which could change errno.
        error = path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    return true;
}

// Two finite numbers and nothing else, as latbreak writes an IV line.
bool iv_line_ok(const std::string& line, double& voltage)
{
    double current = 0;
    return common::is_whole_iv_line(line.data(), line.data() + line.size(), voltage, current);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

bool load_previous_run(const std::string& path, unsigned long seed, PreviousRun& run, std::string& error)
{
    RunRecord& record = run.record;
    if (!read_run_record(path, record, error))
        return false;
    if (record.combined_seed != seed) {
        error = "it is the record of seed " + std::to_string(record.combined_seed);
        return false;
    }
    // What a resume compares and goes on with must all be there.
    std::string lacking;
    for_each_option(record.options, [&](const common::OptionInfo& option, const auto&) {
        const std::string name = std::string("options.") + option.name;
        // Options of the `method` kind may be absent, and option_differences does not compare them
        // either. Only the first lacking name is kept for the message.
        if (option.kind != OptionKind::method && lacking.empty() && lacks(record.missing, name.c_str()))
            lacking = name;
    });
    // All or nothing: a single network without one of its two checksums turns them off for the
    // whole run, and the later checks then rest on line counts and line contents.
    run.checksummed = true;
    for (const NetworkEntry& e : record.networks) {
        for (const char* name : {"nodes", "links", "broken", "iv_lines", "files.edgelist", "files.iv", "files.broken"})
            if (lacking.empty() && lacks(e.missing, name))
                lacking = "networks[" + std::to_string(e.index) + "]." + name;
        if (lacks(e.missing, "iv_fnv1a64") || lacks(e.missing, "broken_fnv1a64"))
            run.checksummed = false;
    }
    if (!lacking.empty()) {
        error = "not a run record (no " + lacking + ")";
        return false;
    }
    // The names are the readers'; the files written are always those of the seed and index.
    for (std::size_t k = 0; k < record.networks.size(); ++k) {
        const NetworkEntry& e = record.networks[k];
        // Place and index must agree, because judge_networks pairs entry k with the k-th network
        // it draws.
        if (e.index != static_cast<int>(k)) {
            error = "networks[" + std::to_string(k) + "] has index " + std::to_string(e.index);
            return false;
        }
        // Each recorded name stands beside the one built from the seed and the index. Later steps
        // read and cut files by the recorded name, so it must be this network's own. Without
        // storeiv the IV name must be empty.
        const std::pair<const char*, std::pair<const std::string*, std::string>> names[] = {
            {"edgelist", {&e.edgelist_file, result_file_name(ResultKind::edge_list, seed, e.index)}},
            {"iv", {&e.iv_file, record.options.storeiv ? result_file_name(ResultKind::iv, seed, e.index) : ""}},
            {"broken", {&e.broken_file, result_file_name(ResultKind::broken_list, seed, e.index)}},
        };
        for (const auto& [field, given_own] : names)
            if (*given_own.first != given_own.second) {
                error = "networks[" + std::to_string(k) + "].files." + field + " names " +
                        quoted(*given_own.first) + ", not this network's file " +
                        quoted(given_own.second);
                return false;
            }
    }
    // These three are filled only when every check has passed. After a refusal run.record, and
    // perhaps run.checksummed, has already changed, so the caller must not use `run`.
    run.options = record.options;
    run.storeiv = record.options.storeiv;
    run.networks = record.networks;
    return true;
}

namespace {

// For two doubles the overload below is chosen, since a plain function wins over a template that
// fits equally well.
template <class T>
bool same_value(const T& a, const T& b)
{
    return a == b;
}

// Bit for bit, and NaN as itself: the thresholds depend on every bit of the shape.
bool same_value(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace

std::vector<std::string> option_differences(const PreviousRun& run, const Options& now)
{
    std::vector<std::string> out;
    // The kinds are gone through one by one, so the lines come out grouped by kind and not in the
    // order of the options.
    for (const OptionKind kind : {OptionKind::draws, OptionKind::lattice, OptionKind::files, OptionKind::extent})
        common::for_each_option_member([&](const common::OptionInfo& option, auto member) {
            const auto& was = run.options.*member;
            const auto& is = now.*member;
            // An extent option is listed only when it shrinks: 10 in the record and 20 now passes,
            // 20 and then 10 does not. Options of the other kinds must be equal.
            if (option.kind != kind || (kind == OptionKind::extent ? !(is < was) : same_value(was, is)))
                return;
            std::ostringstream line;
            line << option.name << (kind == OptionKind::extent ? " (may only grow)" : "") << ": " << was
                 << " in the record, " << is << " now";
            out.push_back(line.str());
        });
    return out;
}

bool has_result_files(unsigned long combined_seed)
{
    return !result_files_of_seed(".", combined_seed).empty();
}

NetworkPlan plan_network(const NetworkEntry& recorded, const Options& now)
{
    const NetworkStatus status = recorded.status.status;
    if (status == NetworkStatus::lost_conduction || status == NetworkStatus::failed)
        return NetworkPlan::skip;  // a failed network fails the same way again
    // A higher limit opens the network again: stopped with 100 broken edges, it is skipped while
    // niter is 100 and goes on when niter is 150. Statuses not named here, such as running and
    // interrupted, go on as well.
    if (status == NetworkStatus::niter_reached && recorded.broken >= now.niter)
        return NetworkPlan::skip;
    return NetworkPlan::go_on;
}

std::string finished_files_problem(const PreviousRun& run, const NetworkEntry& entry, std::uint64_t& iv_checksum,
                                   std::uint64_t& broken_checksum)
{
    const bool storeiv = run.storeiv;
    const bool checksummed = run.checksummed;
    struct File {
        const std::string* name;
        std::size_t lines;
        std::uint64_t checksum;
        std::uint64_t* found;
    };
    // Both get the start value first, so without an IV file iv_checksum still holds the sum of an
    // empty text.
    iv_checksum = broken_checksum = fnv1a64_start;
    std::vector<File> files = {{&entry.broken_file, entry.broken, entry.broken_checksum, &broken_checksum}};
    if (storeiv)
        files.push_back({&entry.iv_file, entry.iv_lines, entry.iv_checksum, &iv_checksum});
    for (const File& f : files) {
        std::string text, error;
        if (!read_regular(*f.name, text, error))
            return *f.name + " changed since the run finished (" + error + ")";
        const std::vector<std::size_t> ends = line_ends(text);
        *f.found = fnv1a64(text.data(), text.size());
        // The file must hold exactly the counted lines and end with the last newline. With 3 lines
        // recorded, a fourth line fails, and so does a tail without its newline; with no lines,
        // only an empty file passes. The checksum is compared only when the whole record has them.
        const bool same = ends.size() == f.lines && (ends.empty() ? text.empty() : ends.back() == text.size()) &&
                          (!checksummed || *f.found == f.checksum);
        if (!same)
            return *f.name + " changed since the run finished";
    }
    return "";
}

bool find_prefix(const PreviousRun& run, const NetworkEntry& entry, unsigned long links, Prefix& prefix,
                 std::string& error)
{
    const bool storeiv = run.storeiv;
    const bool checksummed = run.checksummed;
    std::string broken_text, iv_text;
    if (!read_regular(entry.broken_file, broken_text, error))
        return false;
    std::vector<std::size_t> broken_ends = line_ends(broken_text), iv_ends;
    if (storeiv) {
        if (!read_regular(entry.iv_file, iv_text, error))
            return false;
        iv_ends = line_ends(iv_text);
    }
    // With checksums, only the lines the record counted, and only if they are the run's.
    if (checksummed) {
        // The files may be ahead of the record, since each line is flushed at once while the
        // record is written at intervals. With 5 lines counted and 7 in the file, the first 5 are
        // summed and `ends` is cut to 5, so the last two play no further part. Fewer lines than
        // counted is an error.
        const auto vouched = [&](const std::string& name, const std::string& text, std::vector<std::size_t>& ends,
                                 std::size_t lines, std::uint64_t checksum) {
            if (ends.size() < lines || fnv1a64(text.data(), line_start(ends, lines)) != checksum) {
                error = name + " differs from the run record in its first " + std::to_string(lines) +
                        (lines == 1 ? " line" : " lines");
                return false;
            }
            ends.resize(lines);
            return true;
        };
        if (!vouched(entry.broken_file, broken_text, broken_ends, entry.broken, entry.broken_checksum) ||
            (storeiv && !vouched(entry.iv_file, iv_text, iv_ends, entry.iv_lines, entry.iv_checksum)))
            return false;
    }
    std::size_t k = broken_ends.size();
    // The IV file has one line more than there are breaks, so n of its lines cover at most n - 1
    // broken edges: with 4 broken edges and 4 IV lines, k is 3. The test for an empty list also
    // keeps size() - 1 from wrapping round.
    if (storeiv)
        k = iv_ends.empty() ? 0 : std::min(k, iv_ends.size() - 1);  // no zero record: starts again
    std::unordered_set<unsigned> seen;
    prefix = Prefix();
    for (std::size_t j = 0; j < k; ++j) {
        const std::string line = line_text(broken_text, broken_ends, j);
        char* end = nullptr;
        errno = 0;
        const unsigned long e = std::strtoul(line.c_str(), &end, 10);
        // strtoul alone would take leading blanks or a sign, so the first character must be a
        // digit, and *end must be the end of the line. With 100 links, "99" passes and "100" does
        // not. The insert comes last and fails for an edge listed before.
        if (errno != 0 || line.empty() || line[0] < '0' || line[0] > '9' || *end != '\0' || e >= links ||
            !seen.insert(static_cast<unsigned>(e)).second) {
            error = entry.broken_file + " line " + std::to_string(j + 1) + " (\"" + line +
                    "\") is no edge broken once in this network";
            return false;
        }
        prefix.broken.push_back(static_cast<unsigned>(e));
    }
    prefix.broken_bytes = line_start(broken_ends, k);
    // Summed again over just these k lines, because k can be smaller than the count the record's
    // checksum covers.
    prefix.broken_checksum = fnv1a64(broken_text.data(), prefix.broken_bytes);
    if (storeiv && !iv_ends.empty()) {
        // k breaks go with k + 1 IV lines, hence the <=; k is at most the last IV line's number.
        // Each pass overwrites last_voltage, which ends as the voltage of line k.
        for (std::size_t j = 0; j <= k; ++j)
            if (!iv_line_ok(line_text(iv_text, iv_ends, j), prefix.last_voltage)) {
                error = entry.iv_file + " line " + std::to_string(j + 1) + " (\"" + line_text(iv_text, iv_ends, j) +
                        "\") is not two finite numbers";
                return false;
            }
        prefix.iv_lines = k + 1;
        prefix.iv_bytes = iv_ends[k];
        prefix.iv_checksum = fnv1a64(iv_text.data(), prefix.iv_bytes);
    }
    return true;
}

bool cut_to_prefix(const NetworkEntry& entry, bool storeiv, const Prefix& prefix, std::string& error)
{
    // If the first cut fails, the IV file is not touched; if the second fails, the broken-edge
    // file stays cut.
    return cut_file(entry.broken_file, prefix.broken_bytes, error) &&
           (!storeiv || cut_file(entry.iv_file, prefix.iv_bytes, error));
}

bool judge_networks(const Options& options, unsigned long seed, const PreviousRun& run,
                    std::vector<NetworkVerdict>& verdicts, std::string& reason)
{
    // One generator serves all networks, so what network k draws depends on those before it.
    // Finished networks are therefore rebuilt too, and the order must not change.
    Random rng(seed);
    std::ostringstream quiet;
    verdicts.assign(run.networks.size(), NetworkVerdict());
    for (std::size_t k = 0; k < run.networks.size(); ++k) {
        const NetworkEntry& entry = run.networks[k];
        NetworkVerdict& v = verdicts[k];
        const Network net = build_network(options, rng, quiet);
        // The text from building is thrown away each time, so it does not pile up over many
        // networks.
        quiet.str("");
        std::string edge_list = entry.edgelist_file, gzip_problem;
        // The edge list is checked before the plan is made, so a finished network is held to these
        // options as well.
        v.edge_list = edge_list_state(edge_list, net.edgelist, net.thresholds);
        if (v.edge_list == EdgeListState::missing) {
            // Compacted: the .gz stands for the plain file when it holds exactly its text.
            edge_list = common::compressed_name(entry.edgelist_file);
            v.edge_list = compressed_edge_list_state(edge_list, net.edgelist, net.thresholds, gzip_problem);
            // edge_list names the file that was judged, for the messages below. When neither file
            // is there it goes back to the plain name, and the state stays missing, which is no
            // reason to refuse.
            if (v.edge_list == EdgeListState::same)
                v.edge_list = EdgeListState::compressed;
            else if (v.edge_list == EdgeListState::missing)
                edge_list = entry.edgelist_file;
        }
        if (v.edge_list == EdgeListState::different) {
            reason = edge_list + " is not the edge list these options give; the folder holds another run";
            return false;
        }
        if (v.edge_list == EdgeListState::not_regular) {
            reason = edge_list + " is not a regular file";
            return false;
        }
        if (v.edge_list == EdgeListState::damaged) {
            reason = edge_list + ": " + gzip_problem + "; remove it and the edge list is written again from the options";
            return false;
        }
        v.plan = plan_network(entry, options);
        const std::string network = network_name(static_cast<int>(k), static_cast<int>(options.networks)) + ": ";
        if (v.plan == NetworkPlan::skip) {
            // The checksums found in the files are kept in the verdict even though the network is
            // skipped.
            const std::string problem = finished_files_problem(run, entry, v.iv_checksum, v.broken_checksum);
            if (!problem.empty()) {
                reason = network + problem;
                return false;
            }
            continue;
        }
        const auto present = [](const std::string& name) {
            struct stat st {};
            // lstat also finds a link that leads nowhere. Such a file counts as present and is
            // refused by find_prefix, instead of letting the network start anew over it.
            return !name.empty() && lstat(name.c_str(), &st) == 0;
        };
        // One missing file is enough to start anew, even if the other still has lines.
        if (!present(entry.broken_file) || (run.storeiv && !present(entry.iv_file))) {
            v.plan = NetworkPlan::run_anew;  // nothing of it kept: computed again
            continue;
        }
        std::string error;
        if (!find_prefix(run, entry, net.links(), v.prefix, error)) {
            reason = network + error;
            return false;
        }
        // Without a single usable break there is nothing to go on from, even when the files exist.
        if (v.prefix.broken.empty())
            v.plan = NetworkPlan::run_anew;
    }
    return true;
}

}  // namespace latbreak
