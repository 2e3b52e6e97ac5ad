#include "latbreak/driver/resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "common/run_files.h"

namespace {

// The whole lines of a file (a last line without its line end is dropped) and the byte
// offset after each.
bool whole_lines(const std::string& path, std::vector<std::string>& lines, std::vector<std::size_t>& ends,
                 std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::size_t offset = 0;
    while (std::getline(in, line)) {
        if (in.eof())
            break;  // no line end: torn
        offset += line.size() + 1;
        lines.push_back(line);
        ends.push_back(offset);
    }
    return true;
}

std::size_t count_lines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::size_t n = 0;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize k = 0; k < in.gcount(); ++k)
            n += buffer[k] == '\n';
        if (!in)
            break;
    }
    return n;
}

bool cut_file(const std::string& path, std::size_t size, std::string& error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

bool load_previous_run(const std::string& path, PreviousRun& run, std::string& error)
{
    RunRecord record;
    if (!read_run_record(path, record, error))
        return false;
    // What a resume compares and goes on with must all be there.
    std::string lacking;
    for (const char* name : {"options.seed", "options.steps", "options.type", "options.weik", "options.niter",
                             "options.networks", "options.storeiv", "options.precr"})
        if (lacking.empty() && lacks(record.missing, name))
            lacking = name;
    for (const NetworkEntry& e : record.networks)
        for (const char* name : {"nodes", "links", "broken", "iv_lines", "files.edgelist", "files.iv", "files.broken"})
            if (lacking.empty() && lacks(e.missing, name))
                lacking = "networks[" + std::to_string(e.index) + "]." + name;
    if (!lacking.empty()) {
        error = "not a run record (no " + lacking + ")";
        return false;
    }
    run.starts = record.starts;
    run.options = record.options;
    run.storeiv = record.options.storeiv;
    run.networks = record.networks;
    return true;
}

std::vector<std::string> option_differences(const PreviousRun& run, const Options& now)
{
    std::vector<std::string> out;
    const Options& was = run.options;
    auto differ = [&](const char* name, const auto& a, const auto& b) {
        std::ostringstream line;
        line << name << ": " << a << " in the record, " << b << " now";
        out.push_back(line.str());
    };
    if (was.seed != now.seed)
        differ("seed", was.seed, now.seed);
    if (was.steps != now.steps)
        differ("steps", was.steps, now.steps);
    if (was.type != now.type)
        differ("type", was.type, now.type);
    // Bit for bit: the thresholds depend on every bit of the shape.
    if (!(was.weik == now.weik) && !(std::isnan(was.weik) && std::isnan(now.weik)))
        differ("weik", was.weik, now.weik);
    if (was.precr != now.precr)
        differ("precr", was.precr, now.precr);
    if (was.storeiv != now.storeiv)
        differ("storeiv", was.storeiv, now.storeiv);
    if (now.niter < was.niter)
        differ("niter (may only grow)", was.niter, now.niter);
    if (now.networks < was.networks)
        differ("networks (may only grow)", was.networks, now.networks);
    return out;
}

bool has_result_files(unsigned long combined_seed)
{
    return !result_files_of_seed(".", combined_seed).empty();
}

NetworkPlan plan_network(const NetworkEntry& recorded, const Options& now)
{
    const bool whole = files_whole(recorded, now.storeiv);
    const NetworkStatus status = recorded.status.status;
    if (status == NetworkStatus::lost_conduction)
        return whole ? NetworkPlan::skip : NetworkPlan::go_on;
    if (status == NetworkStatus::failed)
        return NetworkPlan::skip;  // the same network fails the same way again
    if (status == NetworkStatus::niter_reached && recorded.broken >= now.niter && whole)
        return NetworkPlan::skip;
    return NetworkPlan::go_on;
}

bool files_whole(const NetworkEntry& entry, bool storeiv)
{
    struct stat st {};
    if (lstat(entry.broken_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (count_lines(entry.broken_file) != entry.broken)
        return false;
    if (storeiv)
        return lstat(entry.iv_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               count_lines(entry.iv_file) == entry.iv_lines;
    return true;
}

bool restore_prefix(const NetworkEntry& entry, bool storeiv, unsigned long links, Prefix& prefix, std::string& error)
{
    std::vector<std::string> broken_lines, iv_lines;
    std::vector<std::size_t> broken_ends, iv_ends;
    if (!whole_lines(entry.broken_file, broken_lines, broken_ends, error))
        return false;
    std::size_t k = broken_lines.size();
    if (storeiv) {
        if (!whole_lines(entry.iv_file, iv_lines, iv_ends, error))
            return false;
        if (iv_lines.empty()) {
            k = 0;  // not even the zero record: the network starts again
        } else {
            k = std::min(k, iv_lines.size() - 1);
        }
    }
    std::unordered_set<unsigned> seen;
    prefix.broken.clear();
    for (std::size_t j = 0; j < k; ++j) {
        char* end = nullptr;
        errno = 0;
        const unsigned long e = std::strtoul(broken_lines[j].c_str(), &end, 10);
        if (errno != 0 || end == broken_lines[j].c_str() || *end != '\0' || e >= links ||
            !seen.insert(static_cast<unsigned>(e)).second) {
            error = entry.broken_file + " line " + std::to_string(j + 1) + " (\"" + broken_lines[j] +
                    "\") is no edge broken once in this network";
            return false;
        }
        prefix.broken.push_back(static_cast<unsigned>(e));
    }
    if (!cut_file(entry.broken_file, k == 0 ? 0 : broken_ends[k - 1], error))
        return false;
    prefix.iv_lines = 0;
    if (storeiv && !iv_lines.empty()) {
        if (!cut_file(entry.iv_file, iv_ends[k], error))
            return false;
        prefix.iv_lines = k + 1;
        std::istringstream last(iv_lines[k]);
        last >> prefix.last_voltage;
    } else if (storeiv && !cut_file(entry.iv_file, 0, error)) {
        return false;
    }
    return true;
}
