#include "latbreak/driver/resume.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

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
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("options") || !j.contains("networks")) {
        error = "not a run record";
        return false;
    }
    try {
        for (const auto& s : j.value("starts", nlohmann::json::array()))
            run.starts.push_back(s.get<std::string>());
        const nlohmann::json& o = j["options"];
        run.options.seed = o.at("seed").get<unsigned long>();
        run.options.steps = o.at("steps").get<unsigned>();
        run.options.type = o.at("type").get<std::string>().c_str()[0];
        run.options.weik = o.at("weik").is_number() ? o.at("weik").get<double>() : std::nan("");
        run.options.niter = o.at("niter").get<unsigned>();
        run.options.networks = o.at("networks").get<unsigned>();
        run.options.storeiv = o.at("storeiv").get<bool>();
        run.options.precr = o.at("precr").get<unsigned>();
        run.storeiv = run.options.storeiv;
        for (const nlohmann::json& n : j["networks"]) {
            NetworkEntry e;
            e.index = n.at("index").get<int>();
            e.nodes = n.at("nodes").get<unsigned long>();
            e.links = n.at("links").get<unsigned long>();
            e.status = n.at("status").get<std::string>();
            e.broken = n.at("broken").get<std::size_t>();
            e.iv_lines = n.at("iv_lines").get<std::size_t>();
            e.last_voltage = n.value("last_voltage", 0.0);
            e.cpu_seconds = n.value("cpu_seconds", 0.0);
            e.wall_seconds = n.value("wall_seconds", 0.0);
            e.rate = n.value("rate", 0.0);
            e.refactorisations = n.value("refactorisations", 0UL);
            e.updated = n.value("updated", std::string());
            e.edgelist_file = n.at("files").at("edgelist").get<std::string>();
            e.iv_file = n.at("files").at("iv").get<std::string>();
            e.broken_file = n.at("files").at("broken").get<std::string>();
            run.networks.push_back(e);
        }
    } catch (const nlohmann::json::exception& x) {
        error = std::string("not a run record (") + x.what() + ")";
        return false;
    }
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
    const std::string seed = std::to_string(combined_seed) + "_";
    DIR* d = opendir(".");
    if (!d)
        return false;
    bool found = false;
    for (dirent* e; !found && (e = readdir(d));) {
        const std::string name = e->d_name;
        for (const char* prefix : {"edgelist_0_seed", "iv_seed", "brokenlist_sorted_seed"})
            found = found || name.rfind(prefix + seed, 0) == 0;
    }
    closedir(d);
    return found;
}

NetworkPlan plan_network(const NetworkEntry& recorded, const Options& now)
{
    const bool whole = files_whole(recorded, now.storeiv);
    if (recorded.status.rfind("lost conduction", 0) == 0)
        return whole ? NetworkPlan::skip : NetworkPlan::go_on;
    if (recorded.status.rfind("failed", 0) == 0)
        return NetworkPlan::skip;  // the same network fails the same way again
    if (recorded.status == "niter reached" && recorded.broken >= now.niter && whole)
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
