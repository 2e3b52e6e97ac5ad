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
#include <memory>
#include <ostream>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "common/output_file.h"
#include "ivtally/iv_line.h"
#include "ivtally/run_record.h"

namespace fs = std::filesystem;

namespace {

bool all_digits(const std::string& s, std::size_t from, std::size_t to)
{
    if (from >= to)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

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
    "usage: ivcat [--force] [--all] [--mixed] [-o FILE] [DIR...] | --help | --version\n"
    "Joins the IV files iv_seed<S>_<n> of the folders DIR (default: the working directory)\n"
    "into the catalogue FILE (default: ivcat.txt), one curve per file, ordered by S and n.\n"
    "Only finished curves are joined, each network once, all of one lattice; what is left\n"
    "out is counted on standard error.\n"
    "  -o, --output FILE  the catalogue to write\n"
    "  --force            replace FILE if it exists\n"
    "  --all              join every curve, finished or not, duplicates too\n"
    "  --mixed            join curves of different lattices (steps, type, weik, precr)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n";

bool parse_iv_file_name(const std::string& name, std::string& seed, std::string& network)
{
    const std::string prefix = "iv_seed";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::size_t sep = name.find('_', prefix.size());
    if (sep == std::string::npos || !all_digits(name, prefix.size(), sep) ||
        !all_digits(name, sep + 1, name.size()))
        return false;
    seed = name.substr(prefix.size(), sep - prefix.size());
    network = name.substr(sep + 1);
    return true;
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
    not_in_record,
    older_than_run,
    differs_from_record,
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
    "stale: not listed by the run record",
    "stale: older than the run's first start",
    "line count differs from the run record",
    "duplicate",
    "no complete data line",
    "unreadable",
};

constexpr std::size_t reason_count = static_cast<std::size_t>(Reason::none);

Reason status_reason(const std::string& status)
{
    if (status.rfind("niter reached", 0) == 0)
        return Reason::niter_reached;
    if (status.rfind("failed", 0) == 0)
        return Reason::failed;
    if (status.rfind("out of memory", 0) == 0)
        return Reason::out_of_memory;
    if (status.rfind("interrupted", 0) == 0)
        return Reason::interrupted;
    if (status.rfind("running", 0) == 0)
        return Reason::running;
    return Reason::other_status;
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
    bool present = false;  // read and valid
    int alive = -1;        // whether its run holds the lock; -1: not asked yet
    RunRecord record;
};

// Reads the whole file into text; false with the reason in error.
bool read_whole(const std::string& path, std::string& text, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    text.clear();
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        text.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            error = std::string("read error: ") + std::strerror(errno);
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

class FileId {
public:
    dev_t device;
    ino_t inode;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

class FileIdHash {
public:
    std::size_t operator()(const FileId& id) const
    {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) * 1000003u ^
                                          static_cast<std::uint64_t>(id.device));
    }
};

// The record's word on one IV file: Reason::none with finished set when its network
// lost conduction, otherwise why the curve is left out.
Reason record_verdict(FolderRecord& r, const IVFile& file, const std::string& folder,
                      const RecordedNetwork*& finished)
{
    finished = nullptr;
    std::uint64_t index = 0;
    const char* first = file.network.data();
    const char* last = first + file.network.size();
    const auto parsed = std::from_chars(first, last, index);
    const auto found = parsed.ec == std::errc() && parsed.ptr == last ? r.record.networks.find(index)
                                                                      : r.record.networks.end();
    if (found == r.record.networks.end())
        return Reason::not_in_record;
    if (r.record.started > 0 && file.modified < r.record.started)
        return Reason::older_than_run;
    if (finished_status(found->second.status)) {
        finished = &found->second;
        return Reason::none;
    }
    const Reason reason = status_reason(found->second.status);
    if (reason != Reason::running)
        return reason;
    if (r.alive < 0)
        r.alive = run_holds_lock(folder, file.seed) ? 1 : 0;
    return r.alive ? Reason::running : Reason::killed;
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

}  // namespace

int run_ivcat(const IvcatOptions& options, std::ostream& err)
{
    std::vector<std::string> folders = options.folders;
    if (folders.empty())
        folders.push_back(".");

    // Listing: a file met twice (a folder given twice, a link) is read once, by its identity
    // on the disk, found in a hash set.
    std::vector<IVFile> files;
    std::unordered_set<FileId, FileIdHash> inputs;
    for (std::size_t f = 0; f < folders.size(); ++f) {
        std::error_code ec;
        fs::directory_iterator it(folders[f], ec);
        if (ec) {
            err << "ivcat: cannot read folder " << folders[f] << ": " << ec.message() << "\n";
            return 1;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            IVFile file;
            std::error_code entry_ec;
            if (!parse_iv_file_name(it->path().filename().string(), file.seed, file.network) ||
                !it->is_regular_file(entry_ec))
                continue;
            file.path = (fs::path(folders[f]) / it->path().filename()).lexically_normal().string();
            file.folder = f;
            struct stat st;
            if (stat(file.path.c_str(), &st) == 0) {
                if (!inputs.insert(FileId{st.st_dev, st.st_ino}).second)
                    continue;
                file.modified = static_cast<long long>(st.st_mtime);
            }
            files.push_back(file);
        }
        if (ec) {
            err << "ivcat: cannot read folder " << folders[f] << ": " << ec.message() << "\n";
            return 1;
        }
    }
    std::sort(files.begin(), files.end(), iv_file_before);

    std::error_code ec;
    const fs::path output = options.output;
    struct stat out_st;
    if (stat(options.output.c_str(), &out_st) == 0 && inputs.count(FileId{out_st.st_dev, out_st.st_ino})) {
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
    const auto discard = [&] {
        std::fclose(out);
        std::remove(partial.c_str());
    };

    std::map<std::string, FolderRecord> records;  // by folder and seed
    const auto record_of = [&](const IVFile& file) -> FolderRecord& {
        const std::string key = std::to_string(file.folder) + "/" + file.seed;
        auto found = records.find(key);
        if (found != records.end())
            return found->second;
        FolderRecord& r = records[key];
        const std::string path =
            (fs::path(folders[file.folder]) / ("run_seed" + file.seed + ".json")).lexically_normal().string();
        std::error_code e;
        if (fs::symlink_status(path, e).type() == fs::file_type::not_found)
            return r;
        std::string why;
        if (!read_run_record(path, r.record, why)) {
            err << "ivcat: " << path << ": " << why << "; its curves are judged by their own lines\n";
        } else if (without_leading_zeros(r.record.combined_seed) != without_leading_zeros(file.seed)) {
            err << "ivcat: " << path << " is the record of seed " << r.record.combined_seed
                << "; its curves are judged by their own lines\n";
        } else {
            r.present = true;
        }
        return r;
    };

    std::vector<std::vector<std::string>> left_out(reason_count);
    DuplicateFilter duplicates;
    std::map<std::string, std::size_t> lattices;    // joined curves per recorded lattice
    std::size_t without_record = 0;
    std::size_t curves = 0;
    std::string text;
    for (const IVFile& file : files) {
        Reason reason = Reason::none;
        const RecordedNetwork* recorded = nullptr;
        FolderRecord* folder_record = nullptr;
        if (!options.all) {
            FolderRecord& r = record_of(file);
            if (r.present) {
                folder_record = &r;
                reason = record_verdict(r, file, folders[file.folder], recorded);
            }
        }
        IVContent content;
        if (reason == Reason::none) {
            std::string why;
            if (!read_whole(file.path, text, why)) {
                err << "ivcat: " << file.path << ": " << why << "; skipped\n";
                reason = Reason::unreadable;
            } else {
                content = examine_iv_text(text.data(), text.size());
                if (content.damaged)
                    err << "ivcat: " << file.path << ": " << content.problem << "\n";
                const bool wrong_length = recorded && recorded->iv_lines >= 0 &&
                                          content.lines != static_cast<std::size_t>(recorded->iv_lines);
                if (content.lines == 0) {
                    err << "ivcat: " << file.path << ": no complete data line; skipped\n";
                    reason = Reason::no_data;
                } else if (wrong_length) {
                    reason = Reason::differs_from_record;
                } else if (!options.all && !recorded && !closed_by_zero_record(content)) {
                    reason = Reason::no_closing_record;
                }
            }
        }
        if (reason == Reason::none && !options.all) {
            const std::string* lattice = recorded ? &folder_record->record.lattice : nullptr;
            if (!duplicates.first_time(file, text.data(), content.bytes, lattice))
                reason = Reason::duplicate;
            else if (lattice)
                ++lattices[*lattice];
            else
                ++without_record;
        }
        if (reason != Reason::none) {
            left_out[static_cast<std::size_t>(reason)].push_back(file.path);
            continue;
        }
        const std::string start = "# " + one_line(file.path) + "\n";
        if (std::fwrite(start.data(), 1, start.size(), out) != start.size() ||
            std::fwrite(text.data(), 1, content.bytes, out) != content.bytes)
            write_failed = true;
        ++curves;
    }
    if (std::fflush(out) != 0)
        write_failed = true;

    std::size_t left = 0;
    std::string counts;
    for (std::size_t r = 0; r < reason_count; ++r) {
        const std::vector<std::string>& names = left_out[r];
        if (names.empty())
            continue;
        left += names.size();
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
    if (!lattices.empty() && without_record > 0 && !options.mixed)
        err << "ivcat: " << plural(without_record, "curve has", "curves have")
            << " no run record: their lattice is not checked\n";

    if (curves == 0) {
        err << "ivcat: no curve to join (" << plural(files.size(), "IV file", "IV files") << " found)"
            << summary_tail << "; " << options.output << " not written\n";
        discard();
        return 1;
    }
    if (std::fclose(out) != 0 || write_failed) {
        err << "ivcat: writing " << partial << " failed; " << options.output << " left as it was\n";
        std::remove(partial.c_str());
        return 1;
    }
    if (!options.force && occupied()) {
        err << "ivcat: " << options.output << " appeared meanwhile; pass --force to replace it\n";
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
