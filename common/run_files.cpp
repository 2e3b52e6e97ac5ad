// The run's file names and the move of an earlier run's files into superseded/.
#include "common/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace common {

const char* const elapsed_time_name = "elapsed_time.txt";
const char* const superseded_name = "superseded";

namespace {

const char* const record_prefix = "run_seed";
const char* const record_suffix = ".json";

class KindPrefix {
public:
    ResultKind kind;
    const char* prefix;
};

const KindPrefix kind_prefixes[] = {
    {ResultKind::edge_list, "edgelist_0_seed"},
    {ResultKind::iv, "iv_seed"},
    {ResultKind::broken_list, "brokenlist_sorted_seed"},
};

bool all_digits(const std::string& s, std::size_t from, std::size_t to)
{
    if (from >= to)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

const char* const compressed_suffix = ".gz";

}  // namespace

std::string run_record_name(const std::string& seed_digits) { return record_prefix + seed_digits + record_suffix; }
std::string run_record_name(unsigned long combined_seed) { return run_record_name(std::to_string(combined_seed)); }
std::string run_lock_name(const std::string& seed_digits) { return std::string(".") + record_prefix + seed_digits + ".lock"; }
std::string run_lock_name(unsigned long combined_seed) { return run_lock_name(std::to_string(combined_seed)); }

std::string result_file_name(ResultKind kind, unsigned long combined_seed, int network)
{
    for (const KindPrefix& k : kind_prefixes)
        if (k.kind == kind)
            return k.prefix + std::to_string(combined_seed) + "_" + std::to_string(network);
    return std::string();
}

std::string compressed_name(const std::string& name) { return name + compressed_suffix; }

bool parse_run_record_name(const std::string& name, std::string& seed)
{
    const std::size_t p = std::strlen(record_prefix), q = std::strlen(record_suffix);
    if (name.size() <= p + q || name.compare(0, p, record_prefix) != 0 ||
        name.compare(name.size() - q, q, record_suffix) != 0 || !all_digits(name, p, name.size() - q))
        return false;
    seed = name.substr(p, name.size() - q - p);
    return true;
}

bool parse_result_file_name(const std::string& name, ResultKind& kind, std::string& seed, std::string& network)
{
    for (const KindPrefix& k : kind_prefixes) {
        const std::size_t p = std::strlen(k.prefix);
        if (name.compare(0, p, k.prefix) != 0)
            continue;
        const std::size_t sep = name.find('_', p);
        if (sep == std::string::npos || !all_digits(name, p, sep) || !all_digits(name, sep + 1, name.size()))
            return false;
        kind = k.kind;
        seed = name.substr(p, sep - p);
        network = name.substr(sep + 1);
        return true;
    }
    return false;
}

namespace {

// Whether name is a result file of the seed whose digits are `wanted`, or the compressed
// form of its edge list.
bool file_of_seed(const std::string& name, const std::string& wanted)
{
    ResultKind kind;
    std::string seed, network;
    if (parse_result_file_name(name, kind, seed, network))
        return seed == wanted;
    const std::size_t q = std::strlen(compressed_suffix);
    return name.size() > q && name.compare(name.size() - q, q, compressed_suffix) == 0 &&
           parse_result_file_name(name.substr(0, name.size() - q), kind, seed, network) &&
           kind == ResultKind::edge_list && seed == wanted;
}

}  // namespace

std::vector<std::string> result_files_of_seed(const std::string& folder, unsigned long combined_seed)
{
    const std::string wanted = std::to_string(combined_seed);
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return names;
    for (dirent* e; (e = readdir(d));) {
        struct stat st;
        // Only files: a folder or link planted at such a name is none of the run's.
        if (file_of_seed(e->d_name, wanted) &&
            lstat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string superseded_subfolder(const std::string& start)
{
    std::string name = start;
    std::replace(name.begin(), name.end(), ':', '-');
    return name;
}

namespace {

// A folder below the working directory opened without following a link at its name, made
// first when missing. -1 with the reason in `error` ("... is a symbolic link").
int open_own_folder(int parent, const std::string& name, const std::string& shown, bool make, std::string& error)
{
    if (make && mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        error = shown + ": " + std::strerror(errno);
        return -1;
    }
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    const int e = errno;
    struct stat st {};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        error = shown + " is a symbolic link";
    else if (e == ENOTDIR)
        error = shown + " is not a folder";
    else
        error = shown + ": " + std::strerror(e);
    return -1;
}

// Whether the folder open at fd holds the record or a result file of seed S.
bool holds_files_of_seed(int fd, unsigned long combined_seed)
{
    struct stat st {};
    if (fstatat(fd, run_record_name(combined_seed).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    const int copy = dup(fd);
    DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0)
            close(copy);
        return true;  // not known: taken as occupied
    }
    const std::string wanted = std::to_string(combined_seed);
    bool found = false;
    for (dirent* e; !found && (e = readdir(d));)
        found = file_of_seed(e->d_name, wanted);
    closedir(d);
    return found;
}

}  // namespace

bool supersede_result_files(unsigned long combined_seed, const std::string& name, std::size_t& moved,
                            std::string& into, std::string& error)
{
    moved = 0;
    into.clear();
    std::vector<std::string> files = result_files_of_seed(".", combined_seed);
    struct stat st;
    const std::string record = run_record_name(combined_seed);
    if (lstat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        files.insert(files.begin(), record);
    if (files.empty())
        return true;
    // Every step goes through folders opened without following a link, so no file leaves
    // the working directory: a link at superseded/ or at a folder in it stops the move,
    // also one planted between the check and the move.
    const int aside = open_own_folder(AT_FDCWD, superseded_name, superseded_name, true, error);
    if (aside < 0)
        return false;
    // The ranks of one earlier run share its folder (their files differ by seed); a folder
    // that already holds files of this seed belongs to another run and is passed over.
    int target = -1;
    for (int k = 0; target < 0; ++k) {
        const std::string sub = name + (k ? "-" + std::to_string(k) : "");
        into = std::string(superseded_name) + "/" + sub;
        if (k > 1000) {
            error = into + ": " + std::strerror(EEXIST);
            break;
        }
        const bool made = mkdirat(aside, sub.c_str(), 0777) == 0;
        if (!made && errno != EEXIST) {
            error = into + ": " + std::strerror(errno);
            break;
        }
        const int fd = open_own_folder(aside, sub, into, false, error);
        if (fd < 0)
            break;
        if (!made && holds_files_of_seed(fd, combined_seed))
            close(fd);
        else
            target = fd;
    }
    close(aside);
    if (target < 0)
        return false;
    bool ok = true;
    for (const std::string& f : files) {
        // A name planted in the folder meanwhile (a link, say) is replaced, never followed.
        if (renameat(AT_FDCWD, f.c_str(), target, f.c_str()) != 0) {
            error = f + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        ++moved;
    }
    close(target);
    return ok;
}

}  // namespace common
