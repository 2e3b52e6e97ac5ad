#include "ivtally/ivcat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <new>
#include <ostream>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/regular_file.h"
#include "common/output_file.h"
#include "common/run_files.h"
#include "ivtally/iv_line.h"
#include "common/run_lock.h"
#include "common/run_record.h"
#include "ivtally/catalogue_check.h"

namespace ivtally {

using common::create_temporary_beside;
using common::file_identity;
using common::fnv1a64;
using common::fnv1a64_start;
using common::fnv1a64_text;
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
using common::write_replacing;

namespace fs = std::filesystem;

namespace {

// <0, 0, >0 as the decimal numbers a and b compare; no overflow, leading zeros allowed.
int compare_numbers(const std::string& a, const std::string& b)
{
    const std::size_t za = std::min(a.find_first_not_of('0'), a.size());
    const std::size_t zb = std::min(b.find_first_not_of('0'), b.size());
    const std::size_t la = a.size() - za;
    const std::size_t lb = b.size() - zb;
    if (la != lb)
        return la < lb ? -1 : 1;
    return a.compare(za, la, b, zb, lb);
}

// A folder name with a line break must not split the curve-start line.
std::string one_line(std::string s)
{
    for (char& c : s)
        if (c == '\n' || c == '\r')
            c = '?';
    return s;
}

}  // namespace

const char* const ivcat_usage =
    "usage: ivcat [--force] [--all] [--mixed] [--seeds S,...] [-o FILE] [DIR...] | --help | --version\n"
    "Joins the IV files iv_seed<S>_<n> of the folders DIR (default: the working directory)\n"
    "into the catalogue FILE (default: ivcat.txt), one curve per file, ordered by S and n.\n"
    "Only finished curves are joined, each network once, all of one lattice; what is left\n"
    "out is counted on standard error.\n"
    "  -o, --output FILE  the catalogue to write\n"
    "  --force            replace FILE if it exists\n"
    "  --all              join every curve, finished or not, duplicates too\n"
    "  --mixed            join curves of different lattices (steps, type, weik, precr)\n"
    "  --seeds S,...      join only curves of these combined seeds (S of iv_seed<S>_<n>)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n";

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
    return a.path < b.path;
}

bool parse_ivcat_arguments(const std::vector<std::string>& args, IvcatOptions& options,
                           std::string& error)
{
    bool only_folders = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (only_folders || a.empty() || a[0] != '-' || a == "-") {
            options.folders.push_back(a);
        } else if (a == "--") {
            only_folders = true;
        } else if (a == "--force" || a == "-f") {
            options.force = true;
        } else if (a == "--all") {
            options.all = true;
        } else if (a == "--mixed") {
            options.mixed = true;
        } else if (a == "-h" || a == "--help") {
            options.help = true;
        } else if (a == "--seeds") {
            const std::string list = i + 1 < args.size() ? args[i + 1] : std::string();
            std::vector<std::string> seeds;
            for (std::size_t from = 0; !list.empty() && from <= list.size();) {
                const std::size_t comma = std::min(list.find(',', from), list.size());
                seeds.push_back(list.substr(from, comma - from));
                from = comma + 1;
            }
            for (const std::string& seed : seeds)
                if (seed.empty() || seed.find_first_not_of("0123456789") != std::string::npos)
                    seeds.clear();
            if (seeds.empty()) {
                error = "--seeds needs combined seeds, digits separated by commas (1000,1001)";
                return false;
            }
            options.seeds.insert(options.seeds.end(), seeds.begin(), seeds.end());
            ++i;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                error = a + " needs a file name";
                return false;
            }
            options.output = args[++i];
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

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
        if ((line != nl && *line == '#') || !read_iv_pair(line, nl, voltage, current)) {
            c.damaged = true;
            c.problem = "line " + std::to_string(c.lines + 1) + " is not a data line; it and the rest of the file left out";
            break;
        }
        ++c.lines;
        c.ends_with_zero = voltage == 0 && current == 0;
        line = nl + 1;
    }
    c.bytes = static_cast<std::size_t>(line - text);
    return c;
}

bool closed_by_zero_record(const IVContent& content)
{
    return !content.damaged && content.lines >= 2 && content.ends_with_zero;
}

namespace {

// Why a curve is not in the catalogue; the order of the report.
enum class Reason {
    niter_reached,
    failed,
    out_of_memory,
    interrupted,
    running,
    killed,
    other_status,
    no_closing_record,
    seed_not_asked,
    no_record_of_seed,
    not_in_record,
    differs_from_record,
    changed,
    duplicate,
    no_data,
    unreadable,
    none,
};

const char* const reason_label[] = {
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

constexpr std::size_t reason_count = static_cast<std::size_t>(Reason::none);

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

std::string without_leading_zeros(const std::string& digits)
{
    const std::size_t z = digits.find_first_not_of('0');
    return z == std::string::npos ? "0" : digits.substr(z);
}

std::string plural(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A folder's record of one seed, read once.
class FolderRecord {
public:
    bool named = false;    // something is at the record's name
    bool present = false;  // read and valid
    bool not_regular = false;  // a FIFO, folder, device at the record's name: its curves left out
    int alive = -1;        // whether its run lives (lock held or heartbeat); -1: not asked
    std::string lock;      // the path of its lock file
    RunRecord record;
    std::string lattice;
    std::unordered_map<std::uint64_t, const NetworkEntry*> by_index;
};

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
        const std::string content_key = sn + "/" + std::to_string(bytes) + "/" +
                                        std::to_string(std::hash<std::string_view>()(std::string_view(lines, bytes)));
        if (lattice) {
            const std::string network_key = sn + "/" + *lattice;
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

// folder as seen from the folder `base`: relative when it can be, else absolute.
std::string relative_to(const std::string& folder, const fs::path& base)
{
    std::error_code ec;
    const fs::path a = fs::absolute(folder, ec).lexically_normal();
    const fs::path b = fs::absolute(base, ec).lexically_normal();
    const fs::path r = a.lexically_relative(b);
    return r.empty() ? a.string() : r.string();
}

}  // namespace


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
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            IVFile file;
            std::error_code entry_ec;
            file.name = it->path().filename().string();
            if (!parse_iv_file_name(file.name, file.seed, file.network) || !it->is_regular_file(entry_ec))
                continue;
            file.path = (fs::path(folders[f]) / file.name).lexically_normal().string();
            file.folder = f;
            struct stat st;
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

void select_curves(const std::vector<std::string>& folders, const std::vector<IVFile>& files, const SelectionRules& rules,
                   std::ostream& err, const std::function<void(const IVFile&, const std::string&, const IVContent&)>& join,
                   CurveSelection& selection)
{
    const bool all = rules.all;
    selection = CurveSelection();
    selection.left_out.assign(reason_count, {});
    std::unordered_set<std::string> asked;
    for (const std::string& s : rules.seeds)
        asked.insert(without_leading_zeros(s));
    std::map<std::string, FolderRecord> records;  // by folder and seed
    std::vector<int> with_records(folders.size(), -1);  // whether a folder holds any record; -1: not asked
    const auto record_of = [&](const IVFile& file) -> FolderRecord& {
        const std::string key = std::to_string(file.folder) + "/" + file.seed;
        auto found = records.find(key);
        if (found != records.end())
            return found->second;
        FolderRecord& r = records[key];
        const std::string path = (fs::path(folders[file.folder]) / run_record_name(file.seed)).lexically_normal().string();
        r.lock = (fs::path(folders[file.folder]) / run_lock_name(file.seed)).string();
        std::error_code e;
        const fs::file_type type = fs::status(path, e).type();
        if (fs::symlink_status(path, e).type() == fs::file_type::not_found)
            return r;
        r.named = true;
        if (type != fs::file_type::regular) {
            err << "ivcat: " << path << " is not a regular file; its curves are left out\n";
            r.not_regular = true;
            return r;
        }
        std::string why;
        if (!read_run_record(path, r.record, why)) {
            err << "ivcat: " << path << ": " << why << "; its curves are judged by their own lines\n";
        } else if (std::to_string(r.record.combined_seed) != without_leading_zeros(file.seed)) {
            err << "ivcat: " << path << " is the record of seed " << r.record.combined_seed
                << "; its curves are judged by their own lines\n";
        } else {
            r.present = true;
            r.lattice = lattice_text(r.record);
            for (const NetworkEntry& n : r.record.networks)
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
            if (!r.present || r.alive >= 0)
                continue;
            bool running = false;
            for (const NetworkEntry& n : r.record.networks)
                running |= n.status.status == NetworkStatus::running;
            r.alive = running && lock_is_held(r.lock) ? 1 : 0;
            if (running && !r.alive) {
                common::HeartbeatWatch w;
                w.record = &r.record;
                file_identity(r.lock, w.device, w.inode);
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
        if (!seed_asked(file)) {
            reason = Reason::seed_not_asked;
        } else if (!all) {
            FolderRecord& r = record_of(file);
            if (r.present) {
                folder_record = &r;
                reason = record_verdict(r, file, recorded);
            } else if (r.not_regular) {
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
        if (reason == Reason::none) {
            std::string why;
            if (!read_whole(file.path, text, why, common::text_line_limit)) {
                err << "ivcat: " << file.path << ": " << why << "; skipped\n";
                reason = Reason::unreadable;
            } else {
                content = examine_iv_text(text.data(), text.size());
                if (content.damaged)
                    err << "ivcat: " << file.path << ": " << content.problem << "\n";
                const bool wrong_length =
                    recorded && !lacks(recorded->missing, "iv_lines") && content.lines != recorded->iv_lines;
                if (content.lines == 0) {
                    err << "ivcat: " << file.path << ": no complete data line; skipped\n";
                    reason = Reason::no_data;
                } else if (wrong_length) {
                    reason = Reason::differs_from_record;
                } else if (recorded && !lacks(recorded->missing, "iv_fnv1a64") &&
                           fnv1a64(text.data(), text.size()) != recorded->iv_checksum) {
                    reason = Reason::changed;
                } else if (!all && !recorded && !closed_by_zero_record(content)) {
                    reason = Reason::no_closing_record;
                }
            }
        }
        if (reason == Reason::none && !all) {
            const std::string* lattice = recorded ? &folder_record->lattice : nullptr;
            if (!duplicates.first_time(file, text.data(), content.bytes, lattice))
                reason = Reason::duplicate;
            else if (lattice)
                ++selection.lattices[*lattice];
            else
                ++selection.without_record;
        }
        if (reason != Reason::none) {
            selection.left_out[static_cast<std::size_t>(reason)].push_back(file.path);
            continue;
        }
        JoinedCurve c;
        c.file = i;
        c.recorded = recorded != nullptr;
        c.bytes = text.size();
        c.lines = content.lines;
        selection.joined.push_back(c);
        if (join)
            join(file, text, content);
    }
}

int run_ivcat(const IvcatOptions& options, std::ostream& err)
{
    std::vector<std::string> folders = options.folders;
    if (folders.empty())
        folders.push_back(".");

    std::vector<IVFile> files;
    if (!list_iv_files(folders, files, err))
        return 1;

    std::error_code ec;
    const fs::path output = options.output;
    struct stat out_st;
    if (stat(options.output.c_str(), &out_st) == 0)
        for (const IVFile& f : files)
            if (f.device == static_cast<std::uint64_t>(out_st.st_dev) && f.inode == static_cast<std::uint64_t>(out_st.st_ino)) {
                err << "ivcat: " << options.output << " is one of the IV files it would read\n";
                return 1;
            }
    if (fs::is_directory(output, ec)) {
        err << "ivcat: " << options.output << " is a folder\n";
        return 1;
    }
    const auto occupied = [&output] {
        std::error_code e;
        return fs::symlink_status(output, e).type() != fs::file_type::not_found && !e;
    };
    if (!options.force && occupied()) {
        err << "ivcat: " << options.output << " exists; pass --force to replace it\n";
        return 1;
    }

    // A fresh temporary beside the output: never an existing file, never through a link.
    std::string partial;
    std::FILE* out = create_temporary_beside(options.output, partial);
    if (!out) {
        err << "ivcat: cannot create a temporary file beside " << options.output << ": " << std::strerror(errno)
            << "\n";
        return 1;
    }
    std::unique_ptr<char[]> out_buffer(new char[1 << 20]);
    std::setvbuf(out, out_buffer.get(), _IOFBF, 1 << 20);
    bool write_failed = false;
    int write_errno = 0;  // the first failed write's reason
    const auto note_failure = [&] {
        if (!write_failed)
            write_errno = errno;
        write_failed = true;
    };
    const auto discard = [&] {
        std::fclose(out);
        std::remove(partial.c_str());
    };

    std::uint64_t hash = fnv1a64_start;
    std::size_t written = 0;
    const auto put = [&](const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, out) != size)
            note_failure();
        hash = fnv1a64(data, size, hash);
        written += size;
    };
    CurveSelection selection;
    SelectionRules rules;
    rules.all = options.all;
    rules.seeds = options.seeds;
    // A file the records and limits let through may still not fit: then nothing is left behind.
    try {
        select_curves(folders, files, rules, err,
                      [&](const IVFile& file, const std::string& text, const IVContent& content) {
                          const std::string start = "# " + one_line(file.path) + "\n";
                          put(start.data(), start.size());
                          put(text.data(), content.bytes);
                      },
                      selection);
    } catch (const std::bad_alloc&) {
        err << "ivcat: out of memory while joining the curves; " << options.output << " not written\n";
        discard();
        return 1;
    }
    const std::vector<std::vector<std::string>>& left_out = selection.left_out;
    const std::map<std::string, std::size_t>& lattices = selection.lattices;
    const std::size_t curves = selection.joined.size();
    if (std::fflush(out) != 0)
        note_failure();

    std::size_t left = 0;
    std::string counts;
    nlohmann::json left_json = nlohmann::json::object();
    for (std::size_t r = 0; r < reason_count; ++r) {
        const std::vector<std::string>& names = left_out[r];
        if (names.empty())
            continue;
        left += names.size();
        left_json[reason_label[r]] = names.size();
        counts += (counts.empty() ? "" : ", ") + std::to_string(names.size()) + " " + reason_label[r];
        err << "ivcat: left out " << plural(names.size(), "curve", "curves") << " (" << reason_label[r] << "):";
        for (std::size_t i = 0; i < names.size() && i < 3; ++i)
            err << (i ? ", " : " ") << names[i];
        if (names.size() > 3)
            err << " and " << names.size() - 3 << " more";
        err << "\n";
    }
    const std::string from = " from " + plural(files.size(), "IV file", "IV files");
    const std::string summary_tail = left ? "; left out " + std::to_string(left) + ": " + counts : "";

    if (lattices.size() > 1 && !options.mixed) {
        err << "ivcat: the curves come from " << lattices.size() << " lattices:";
        for (const auto& [lattice, n] : lattices)
            err << " " << lattice << " (" << plural(n, "curve", "curves") << ");";
        err << " their strengths are not samples of one distribution. Join each lattice on its own, or pass "
               "--mixed; "
            << options.output << " not written\n";
        discard();
        return 1;
    }
    if (!lattices.empty() && selection.without_record > 0 && !options.mixed)
        err << "ivcat: " << plural(selection.without_record, "curve has", "curves have")
            << " no run record: their lattice is not checked\n";

    if (curves == 0) {
        err << "ivcat: no curve to join (" << plural(files.size(), "IV file", "IV files") << " found)"
            << summary_tail << "; " << options.output << " not written\n";
        discard();
        return 1;
    }
    if (std::fclose(out) != 0)
        note_failure();
    if (write_failed) {
        err << "ivcat: writing " << partial << " failed (" << std::strerror(write_errno ? write_errno : EIO) << "); "
            << options.output << " left as it was\n";
        std::remove(partial.c_str());
        return 1;
    }
    if (!options.force && occupied()) {
        err << "ivcat: " << options.output << " appeared meanwhile; pass --force to replace it\n";
        std::remove(partial.c_str());
        return 1;
    }

    // What was joined, for the readers' check of the catalogue against its folders; in
    // place before the catalogue, so a catalogue never stands beside an older list.
    const fs::path base = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    std::vector<std::string> relative;
    for (const std::string& f : folders)
        relative.push_back(relative_to(f, base));
    nlohmann::json list = {{"program", "ivcat"},
                           {"format", joined_list_format},
                           {"catalogue_bytes", written},
                           {"catalogue_fnv1a64", fnv1a64_text(hash)},
                           {"all", options.all},
                           {"mixed", options.mixed},
                           {"seeds", options.seeds.empty() ? nlohmann::json() : nlohmann::json(options.seeds)},
                           {"folders", relative},
                           {"curves", nlohmann::json::array()},
                           {"left_out", left_json}};
    for (const JoinedCurve& c : selection.joined) {
        const IVFile& f = files[c.file];
        list["curves"].push_back({{"folder", relative[f.folder]},
                                  {"file", f.name},
                                  {"record", c.recorded ? nlohmann::json(run_record_name(f.seed)) : nlohmann::json()},
                                  {"seed", f.seed},
                                  {"network", f.network},
                                  {"bytes", c.bytes},
                                  {"lines", c.lines}});
    }
    std::string list_error;
    const std::string list_name = joined_list_name(options.output);
    if (!write_replacing(list_name, list.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                         list_error)) {
        err << "ivcat: cannot write " << list_name << ": " << list_error << "; " << options.output
            << " left as it was\n";
        std::remove(partial.c_str());
        return 1;
    }
    fs::rename(partial, output, ec);
    if (ec) {
        err << "ivcat: cannot rename " << partial << " to " << options.output << ": " << ec.message() << "\n";
        std::remove(partial.c_str());
        return 1;
    }
    err << "ivcat: joined " << plural(curves, "curve", "curves") << from << " into " << options.output
        << summary_tail << "\n";
    return left_out[static_cast<std::size_t>(Reason::unreadable)].empty() ? 0 : 1;
}

}  // namespace ivtally
