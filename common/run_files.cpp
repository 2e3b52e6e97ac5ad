// The run's file names and the move of an earlier run's files into superseded/.
#include "common/run_files.h"

#include <dirent.h>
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

std::vector<std::string> result_files_of_seed(const std::string& folder, unsigned long combined_seed)
{
    const std::string wanted = std::to_string(combined_seed);
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return names;
    for (dirent* e; (e = readdir(d));) {
        ResultKind kind;
        std::string seed, network;
        struct stat st;
        // Only files: a folder or link planted at such a name is none of the run's.
        if (parse_result_file_name(e->d_name, kind, seed, network) && seed == wanted &&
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
    if (mkdir(superseded_name, 0777) != 0 && errno != EEXIST) {
        error = std::string(superseded_name) + ": " + std::strerror(errno);
        return false;
    }
    // The ranks of one earlier run share its folder (their files differ by seed); a folder
    // that already holds files of this seed belongs to another run and is passed over.
    for (int k = 0;; ++k) {
        into = std::string(superseded_name) + "/" + name + (k ? "-" + std::to_string(k) : "");
        if (mkdir(into.c_str(), 0777) == 0)
            break;
        const int made = errno;
        if (made == EEXIST && lstat(into.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            result_files_of_seed(into, combined_seed).empty() && lstat((into + "/" + record).c_str(), &st) != 0)
            break;
        if (made != EEXIST || k == 1000) {
            error = into + ": " + std::strerror(made);
            return false;
        }
    }
    for (const std::string& f : files) {
        const std::string target = into + "/" + f;
        if (std::rename(f.c_str(), target.c_str()) != 0) {
            error = f + ": " + std::strerror(errno);
            return false;
        }
        ++moved;
    }
    return true;
}

}  // namespace common
