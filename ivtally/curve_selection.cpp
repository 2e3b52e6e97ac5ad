/*
 * Lists the IV files of some folders in a fixed order and judges for each whether it goes into the
 * catalogue. list_iv_files comes first: select_curves and read_passed address its result by
 * position, and its folder numbers index the same folders list. select_curves loads the run
 * records and settles which runs still live, then weighs record, text and the curves joined
 * before. Chosen curves go to the join callback as they are found; the others keep a Reason.
 * read_passed can then fill in the figures of curves turned down unread.
 */
#include "ivtally/curve_selection.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/checksum.h"
#include "common/iv_line.h"
#include "common/regular_file.h"
#include "common/run_files.h"
#include "common/run_lock.h"

namespace ivtally {

using common::file_identity;
using common::fnv1a64;
using common::lacks;
using common::lattice_text;
using common::lock_is_held;
using common::NetworkEntry;
using common::NetworkStatus;
using common::parse_result_file_name;
using common::read_run_record;
using common::read_whole;
using common::ResultKind;
using common::run_lock_name;
using common::run_record_name;
using common::RunRecord;

namespace fs = std::filesystem;

namespace {


// <0, 0, >0 as the decimal numbers a and b compare; no overflow, leading zeros allowed.
int compare_numbers(const std::string& a, const std::string& b)
{
    // find_first_not_of gives npos for a number that is all zeros or empty; min turns that into
    // the size, so "000", "0" and "" all have zero significant digits and compare equal.
    const std::size_t za = std::min(a.find_first_not_of('0'), a.size());
    const std::size_t zb = std::min(b.find_first_not_of('0'), b.size());
    const std::size_t la = a.size() - za;
    const std::size_t lb = b.size() - zb;
    // Without leading zeros the longer number is the larger: "0010" has 2 significant digits and
    // "9" has 1, so 10 sorts after 9. Only at equal length does the character comparison below
    // agree with the numeric one.
    if (la != lb)
        return la < lb ? -1 : 1;
    return a.compare(za, la, b, zb, lb);
}


}  // namespace

// The shared name parser knows other kinds of result file too, so a well-formed name of another
// kind also gives false. Use seed and network only after true.
bool parse_iv_file_name(const std::string& name, std::string& seed, std::string& network)
{
    ResultKind kind;
    return parse_result_file_name(name, kind, seed, network) && kind == ResultKind::iv;
}

bool iv_file_before(const IVFile& a, const IVFile& b)
{
    if (const int c = compare_numbers(a.seed, b.seed))
        return c < 0;
    if (const int c = compare_numbers(a.network, b.network))
        return c < 0;
    if (a.folder != b.folder)
        return a.folder < b.folder;
    // Two names in one folder can be equal as numbers, such as seeds 7 and 007; the path then
    // decides, so that the sorted order does not depend on the order in which the directory was
    // read.
    return a.path < b.path;
}


// Walks line by line and stops at the first line it cannot take. For "0.5 1\n0 0\n0.7" it counts 2
// lines and 10 bytes, and sets both ends_with_zero and damaged, because "0.7" has no line end.
// Empty text gives 0 lines and is not damaged.
IVContent examine_iv_text(const char* text, std::size_t size)
{
    IVContent c;
    const char* const end = text + size;
    const char* line = text;
    double voltage = 1;
    double current = 1;
    while (line != end) {
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        if (!nl) {
            c.damaged = true;
            c.problem = "last line has no line end (run cut off?); dropped";
            break;
        }
        // The test line != nl keeps the look at the first character to lines that have one; an
        // empty line is left to read_iv_pair.
        if ((line != nl && *line == '#') || !common::read_iv_pair(line, nl, voltage, current)) {
            c.damaged = true;
            c.problem = "line " + std::to_string(c.lines + 1) + " is not a data line; it and the rest of the file left out";
            break;
        }
        ++c.lines;
        // Overwritten at each data line, so a zero pair in the middle of a curve is forgotten as
        // soon as another line follows.
        c.ends_with_zero = voltage == 0 && current == 0;
        line = nl + 1;
    }
    // On both breaks line still points at the start of the rejected line, so bytes ends just after
    // the last accepted '\n'.
    c.bytes = static_cast<std::size_t>(line - text);
    return c;
}

bool closed_by_zero_record(const IVContent& content)
{
    // The test for damage matters because ends_with_zero speaks only of the accepted lines: a file
    // with more text after "0 0" would otherwise pass as finished.
    return !content.damaged && content.lines >= 2 && content.ends_with_zero;
}

namespace {

// Indexed by the value of Reason, so the order must match the enum and a new reason needs its
// label at the same position. Reason::none has no entry here.
const char* const reason_labels[] = {
    "niter reached",
    "failed",
    "out of memory",
    "interrupted",
    "still running",
    "killed",
    "not finished",
    "no closing zero record",
    "seed not asked for",
    "no run record of its seed",
    "stale: not listed by the run record",
    "line count differs from the run record",
    "changed",
    "duplicate",
    "no complete data line",
    "unreadable",
};


// lost_conduction is dealt with by record_verdict before it calls this; here it would fall into
// other_status like any status without a case.
Reason status_reason(NetworkStatus status)
{
    switch (status) {
    case NetworkStatus::niter_reached: return Reason::niter_reached;
    case NetworkStatus::failed: return Reason::failed;
    case NetworkStatus::out_of_memory: return Reason::out_of_memory;
    case NetworkStatus::interrupted: return Reason::interrupted;
    case NetworkStatus::running: return Reason::running;
    default: return Reason::other_status;
    }
}

// Gives one spelling per number, so that it can serve as a key: "007" becomes "7", and "000" or ""
// becomes "0".
std::string without_leading_zeros(const std::string& digits)
{
    const std::size_t z = digits.find_first_not_of('0');
    return z == std::string::npos ? "0" : digits.substr(z);
}

// A folder's record of one seed, read once.
class FolderRecord {
public:
    bool named = false;    // something is at the record's name
    bool present = false;  // read and valid
    bool not_regular = false;  // a FIFO, folder, device at the record's name: its curves left out
    int alive = -1;        // whether its run lives (lock held or heartbeat); -1: not asked
    std::string lock;      // the path of its lock file
    // Shared with the JudgedCurves, which keep the record alive after select_curves has dropped
    // its FolderRecords.
    std::shared_ptr<RunRecord> record = std::make_shared<RunRecord>();
    std::string lattice;
    // Points into record->networks, so that vector must not be changed once this is filled.
    std::unordered_map<std::uint64_t, const NetworkEntry*> by_index;
};

// Inode numbers are unique only within one file system, hence the pair with the device.
class FileId {
public:
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

class FileIdHash {
public:
    std::size_t operator()(const FileId& id) const
    {
        // The product wraps around harmlessly in unsigned arithmetic; a collision costs time only,
        // since operator== decides.
        return std::hash<std::uint64_t>()(id.inode * 1000003u ^ id.device);
    }
};

// The record's word on one IV file: Reason::none with finished set when its network
// lost conduction, otherwise why the curve is left out. Staleness is judged by the
// record's listing and line counts only, never by file times (a file server's clock).
Reason record_verdict(const FolderRecord& r, const IVFile& file, const NetworkEntry*& finished)
{
    finished = nullptr;
    std::uint64_t index = 0;
    const char* first = file.network.data();
    const char* last = first + file.network.size();
    const auto parsed = std::from_chars(first, last, index);
    // The whole digit run must fit into 64 bits. A number too large for that is treated like one
    // the record does not list, and "007" finds index 7.
    const auto found = parsed.ec == std::errc() && parsed.ptr == last ? r.by_index.find(index) : r.by_index.end();
    if (found == r.by_index.end())
        return Reason::not_in_record;
    const NetworkStatus status = found->second->status.status;
    if (status == NetworkStatus::lost_conduction) {
        finished = found->second;
        return Reason::none;
    }
    const Reason reason = status_reason(status);
    if (reason != Reason::running)
        return reason;
    // Relies on the liveness pass of select_curves having set alive before; the initial -1 would
    // count as killed.
    return r.alive > 0 ? Reason::running : Reason::killed;
}

// The curves joined so far, by identity: with a record (seed, index, lattice); without one
// (S, n) and the copied lines' length and hash, which also finds it among recorded copies.
class DuplicateFilter {
public:
    // True, and the curve remembered, when it was not joined before. lattice is null for a
    // curve without a record.
    bool first_time(const IVFile& file, const char* lines, std::size_t bytes, const std::string* lattice)
    {
        const std::string sn = without_leading_zeros(file.seed) + "_" + without_leading_zeros(file.network);
        // Only the copied lines are hashed, so files that differ just in a dropped tail share this
        // key.
        const std::string content_key = sn + "/" + std::to_string(bytes) + "/" +
                                        std::to_string(std::hash<std::string_view>()(std::string_view(lines, bytes)));
        if (lattice) {
            const std::string network_key = sn + "/" + *lattice;
            // A recorded curve is compared by content with unrecorded ones only; a match with
            // another recorded curve is left to the network key, which includes the lattice.
            if (networks.count(network_key) || unrecorded_contents.count(content_key))
                return false;
            networks.insert(network_key);
            contents.insert(content_key);
            return true;
        }
        if (contents.count(content_key))
            return false;
        contents.insert(content_key);
        unrecorded_contents.insert(content_key);
        return true;
    }

    std::unordered_set<std::string> networks;             // of curves with a record
    std::unordered_set<std::string> contents;             // of every curve
    std::unordered_set<std::string> unrecorded_contents;  // of curves without a record
};

}  // namespace

const char* reason_label(Reason reason) { return reason_labels[static_cast<std::size_t>(reason)]; }

// When it returns false, files holds what was found so far, unsorted. With unreadable_folders
// given, files met before the error stay in the list and the marked folder tells the caller that
// it may be incomplete.
bool list_iv_files(const std::vector<std::string>& folders, std::vector<IVFile>& files, std::ostream& err,
                   std::vector<bool>* unreadable_folders)
{
    // A file met twice (a folder given twice, a link) is read once, by its identity on the
    // disk. Only the folders' own entries: never a subfolder (superseded/ above all).
    std::unordered_set<FileId, FileIdHash> inputs;
    files.clear();
    if (unreadable_folders)
        unreadable_folders->assign(folders.size(), false);
    for (std::size_t f = 0; f < folders.size(); ++f) {
        std::error_code ec;
        fs::directory_iterator it(folders[f], ec);
        // An error in increment also ends the loop, so ec must be looked at afterwards to tell a
        // failure from the end of the folder.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            IVFile file;
            std::error_code entry_ec;
            file.name = it->path().filename().string();
            // is_regular_file follows links, so a link to an IV file counts. Its own error code
            // keeps one bad entry from ending the loop over the folder.
            if (!parse_iv_file_name(file.name, file.seed, file.network) || !it->is_regular_file(entry_ec))
                continue;
            file.path = (fs::path(folders[f]) / file.name).lexically_normal().string();
            file.folder = f;
            struct stat st;
            // A file whose stat fails stays in the list with identity 0, 0 and takes no part in
            // the search for files met twice; reading it later decides.
            if (stat(file.path.c_str(), &st) == 0) {
                file.device = static_cast<std::uint64_t>(st.st_dev);
                file.inode = static_cast<std::uint64_t>(st.st_ino);
                if (!inputs.insert(FileId{file.device, file.inode}).second)
                    continue;
            }
            files.push_back(file);
        }
        if (ec) {
            if (!unreadable_folders) {
                err << "ivcat: cannot read folder " << folders[f] << ": " << ec.message() << "\n";
                return false;
            }
            (*unreadable_folders)[f] = true;
        }
    }
    // The order set here also decides which of several copies is joined, as select_curves goes
    // through the files from the front.
    std::sort(files.begin(), files.end(), iv_file_before);
    return true;
}

namespace {

// Whether the folder holds a run record of any seed (a regular file at such a name).
bool holds_a_record(const std::string& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string seed;
        std::error_code entry_ec;
        if (common::parse_run_record_name(it->path().filename().string(), seed) && it->is_regular_file(entry_ec))
            return true;
    }
    return false;
}

}  // namespace

// folders and files must be those of one list_iv_files call. A previous content of selection is
// discarded.
void select_curves(const std::vector<std::string>& folders, const std::vector<IVFile>& files, const SelectionRules& rules,
                   std::ostream& err, const std::function<void(const IVFile&, const std::string&, const IVContent&)>& join,
                   CurveSelection& selection)
{
    const bool all = rules.all;
    selection = CurveSelection();
    // One list per reason, empty ones included, so that a reason can be used directly as index.
    selection.left_out.assign(reason_count, {});
    std::unordered_set<std::string> asked;
    for (const std::string& s : rules.seeds)
        asked.insert(without_leading_zeros(s));
    // A std::map leaves its elements in place when others are added; the references from record_of
    // and the pointers in watched depend on that.
    std::map<std::string, FolderRecord> records;  // by folder and seed
    std::vector<int> with_records(folders.size(), -1);  // whether a folder holds any record; -1: not asked
    const auto record_of = [&](const IVFile& file) -> FolderRecord& {
        // Uses the digits as spelled, since the record's file name is built from them: seeds 7 and
        // 007 have separate records.
        const std::string key = std::to_string(file.folder) + "/" + file.seed;
        auto found = records.find(key);
        if (found != records.end())
            return found->second;
        // The entry is made before anything can fail, so a missing or bad record is remembered too
        // and its message appears once, not once per curve.
        FolderRecord& r = records[key];
        const std::string path = (fs::path(folders[file.folder]) / run_record_name(file.seed)).lexically_normal().string();
        r.lock = (fs::path(folders[file.folder]) / run_lock_name(file.seed)).string();
        std::error_code e;
        const fs::file_type type = fs::status(path, e).type();
        // Looks at the name itself without following a link. A dangling link therefore counts as
        // something present and ends up as not regular, rather than as no record.
        if (fs::symlink_status(path, e).type() == fs::file_type::not_found)
            return r;
        r.named = true;
        if (type != fs::file_type::regular) {
            err << "ivcat: " << path << " is not a regular file; its curves are left out\n";
            r.not_regular = true;
            return r;
        }
        std::string why;
        if (!read_run_record(path, *r.record, why)) {
            err << "ivcat: " << path << ": " << why << "; its curves are judged by their own lines\n";
        } else if (std::to_string(r.record->combined_seed) != without_leading_zeros(file.seed)) {
            err << "ivcat: " << path << " is the record of seed " << r.record->combined_seed
                << "; its curves are judged by their own lines\n";
        } else {
            r.present = true;
            r.lattice = lattice_text(*r.record);
            for (const NetworkEntry& n : r.record->networks)
                if (n.index >= 0)
                    r.by_index[static_cast<std::uint64_t>(n.index)] = &n;
        }
        return r;
    };
    const auto seed_asked = [&](const IVFile& file) {
        return asked.empty() || asked.count(without_leading_zeros(file.seed)) > 0;
    };

    // Every record first, and the liveness of every run that may still write: the lock
    // probed, and the heartbeats of those whose lock file is not theirs watched all at once.
    if (!all) {
        std::vector<common::HeartbeatWatch> watch;
        std::vector<FolderRecord*> watched;
        for (const IVFile& file : files) {
            if (!seed_asked(file))
                continue;
            FolderRecord& r = record_of(file);
            // alive is set at a record's first curve, so its lock is probed once however many
            // curves follow.
            if (!r.present || r.alive >= 0)
                continue;
            bool running = false;
            for (const NetworkEntry& n : r.record->networks)
                running |= n.status.status == NetworkStatus::running;
            // A record without a running network needs no probe: record_verdict reads alive only
            // for networks marked running. A 0 here is provisional for the records watched below.
            r.alive = running && lock_is_held(r.lock) ? 1 : 0;
            if (running && !r.alive) {
                common::HeartbeatWatch w;
                w.record = r.record.get();
                file_identity(r.lock, w.device, w.inode);
                // watch and watched grow together, because the answers are matched to records by
                // position. w.record is a bare pointer; the FolderRecord keeps the record alive.
                watch.push_back(w);
                watched.push_back(&r);
            }
        }
        const std::vector<bool> beating = common::heartbeats_move(watch);
        for (std::size_t k = 0; k < watched.size(); ++k)
            watched[k]->alive = beating[k] ? 1 : 0;
    }

    DuplicateFilter duplicates;
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const IVFile& file = files[i];
        Reason reason = Reason::none;
        const NetworkEntry* recorded = nullptr;
        FolderRecord* folder_record = nullptr;
        // Comes before the test of all, as the seeds asked for also limit a selection that
        // consults no record.
        if (!seed_asked(file)) {
            reason = Reason::seed_not_asked;
        } else if (!all) {
            FolderRecord& r = record_of(file);
            if (r.present) {
                folder_record = &r;
                reason = record_verdict(r, file, recorded);
            } else if (r.not_regular) {
                // Something that is not a regular file leaves the run's word unknown, so the
                // curves are held back. A regular record that could not be used sets no reason
                // here, and the curve is judged by its lines.
                reason = Reason::unreadable;
            } else if (!r.named) {
                // No record of this seed at all: among other seeds' records it is a stray
                // (a copy under another seed's name); in a folder made by hand, judged by its lines.
                int& holds = with_records[file.folder];
                if (holds < 0)
                    holds = holds_a_record(folders[file.folder]) ? 1 : 0;
                if (holds)
                    reason = Reason::no_record_of_seed;
            }
        }
        IVContent content;
        bool read = false;
        // A curve already turned down is not read here, which saves reading many files;
        // read_passed can do it later.
        if (reason == Reason::none) {
            std::string why;
            if (!read_whole(file.path, text, why, common::text_line_limit)) {
                err << "ivcat: " << file.path << ": " << why << "; skipped\n";
                reason = Reason::unreadable;
            } else {
                read = true;
                content = examine_iv_text(text.data(), text.size());
                // Damage alone turns no curve down here. With all, the whole lines before it are
                // still joined; without a record, closed_by_zero_record refuses the file.
                if (content.damaged)
                    err << "ivcat: " << file.path << ": " << content.problem << "\n";
                // A figure the record does not hold is not compared; otherwise its default value
                // would be taken for a real count.
                const bool wrong_length =
                    recorded && !lacks(recorded->missing, "iv_lines") && content.lines != recorded->iv_lines;
                if (content.lines == 0) {
                    err << "ivcat: " << file.path << ": no complete data line; skipped\n";
                    reason = Reason::no_data;
                } else if (wrong_length) {
                    // The count is tested before the checksum, so the reason says which differs:
                    // 119 lines against a recorded 120 gives differs_from_record, 120 lines with
                    // one altered digit gives changed.
                    reason = Reason::differs_from_record;
                } else if (recorded && !lacks(recorded->missing, "iv_fnv1a64") &&
                           fnv1a64(text.data(), text.size()) != recorded->iv_checksum) {
                    reason = Reason::changed;
                } else if (!all && !recorded && !closed_by_zero_record(content)) {
                    reason = Reason::no_closing_record;
                }
            }
        }
        // Asked last, so that only a curve good in all other respects is remembered; a damaged
        // copy cannot keep out a whole one that follows. With all, nothing is filtered and the
        // lattice counts stay empty.
        if (reason == Reason::none && !all) {
            const std::string* lattice = recorded ? &folder_record->lattice : nullptr;
            if (!duplicates.first_time(file, text.data(), content.bytes, lattice))
                reason = Reason::duplicate;
            else if (lattice)
                ++selection.lattices[*lattice];
            else
                ++selection.without_record;
        }
        JudgedCurve c;
        c.file = i;
        c.reason = reason;
        // True only when the record calls the network finished. A curve the record turned down has
        // false here, yet still carries the record.
        c.recorded = recorded != nullptr;
        if (folder_record)
            c.record = folder_record->record;
        c.read = read;
        // text is one buffer reused for all files and may hold another curve's content when this
        // one was not read, so the figures are taken only after a successful read.
        if (read) {
            c.bytes = text.size();
            c.lines = content.lines;
            // Covers the whole file, including a tail that was left out of the lines.
            c.checksum = fnv1a64(text.data(), text.size());
        }
        if (reason != Reason::none) {
            selection.left_out[static_cast<std::size_t>(reason)].push_back(file.path);
            selection.passed.push_back(c);
            continue;
        }
        selection.joined.push_back(c);
        // The text is valid only during the call; its first content.bytes bytes are the part to
        // copy.
        if (join)
            join(file, text, content);
    }
}


// Needs the same files list as select_curves, since c.file is a position in it. Reasons stay as
// judged, and the joined curves need no visit because they were all read.
void read_passed(const std::vector<IVFile>& files, CurveSelection& selection)
{
    std::string text, why;
    for (JudgedCurve& c : selection.passed) {
        if (c.read || !read_whole(files[c.file].path, text, why, common::text_line_limit))
            continue;
        c.read = true;
        c.bytes = text.size();
        c.lines = examine_iv_text(text.data(), text.size()).lines;
        c.checksum = fnv1a64(text.data(), text.size());
    }
}

}  // namespace ivtally
