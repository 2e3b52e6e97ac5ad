// The check of a catalogue against the folders it was joined from.
#include "ivtally/catalogue_check.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <new>
#include <set>
#include <sstream>
#include <vector>

#include "ivtally/ivcat.h"

namespace ivtally {

using common::fnv1a64;
using common::fnv1a64_text;
using common::read_whole;

namespace fs = std::filesystem;

std::string joined_list_name(const std::string& catalogue) { return catalogue + ".joined.json"; }

namespace {

std::string count(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

class ListedCurve {
public:
    std::string folder;
    std::string file;
    std::size_t bytes = 0;
    std::size_t lines = 0;
};

}  // namespace

std::string difference_line(const std::string& catalogue, const CatalogueDifference& d)
{
    std::vector<std::string> clauses;
    if (d.changed || d.gone) {
        std::string c;
        if (d.changed)
            c = std::to_string(d.changed) + " of them changed";
        if (d.gone)
            c += (c.empty() ? "" : " and ") + std::to_string(d.gone) + (d.gone == 1 ? " is gone" : " are gone");
        clauses.push_back(c + " since");
    }
    if (d.unselected)
        clauses.push_back(std::to_string(d.unselected) + " of them no longer selected");
    if (d.not_joined) {
        std::string c = "the folders now hold " + count(d.finished, "finished one", "finished ones");
        if (d.finished <= d.joined)
            c += ", " + std::to_string(d.not_joined) + " of them not joined";
        clauses.push_back(c);
    }
    if (clauses.empty())
        return "";
    std::string line = catalogue + " joined " + count(d.joined, "curve", "curves") + ";";
    for (std::size_t i = 0; i < clauses.size(); ++i)
        line += (i ? "; " : " ") + clauses[i];
    return line + ": run ivcat again";
}

void check_catalogue(const std::string& catalogue, std::ostream& err)
{
    std::string text, why;
    if (!read_whole(catalogue, text, why))
        return;  // the reader itself says so
    const std::string list_name = joined_list_name(catalogue);
    const std::string cannot = "; cannot check it against its folders\n";
    std::string list_text;
    struct stat st;
    if (lstat(list_name.c_str(), &st) != 0) {
        err << catalogue << ": no list of joined curves" << cannot;
        return;
    }
    nlohmann::json list;
    try {
        if (read_whole(list_name, list_text, why, common::json_line_limit))
            list = nlohmann::json::parse(list_text, nullptr, false);
    } catch (const std::bad_alloc&) {
        list = nlohmann::json();  // beyond this process's memory: cannot be read
    }
    SelectionRules rules;
    bool mixed = false;
    std::vector<std::string> folders;
    std::vector<ListedCurve> listed;
    try {
        if (!list.is_object() || list.at("program") != "ivcat" || list.at("format") != joined_list_format)
            throw std::invalid_argument("not ivcat's list");
        if (list.at("catalogue_bytes").get<std::size_t>() != text.size() ||
            list.at("catalogue_fnv1a64").get<std::string>() != fnv1a64_text(fnv1a64(text.data(), text.size()))) {
            err << catalogue << ": its list of joined curves " << list_name << " is not of this catalogue" << cannot;
            return;
        }
        rules.all = list.at("all").get<bool>();
        // Lists of earlier builds have no seeds: every seed was joined.
        if (const auto seeds = list.find("seeds"); seeds != list.end() && !seeds->is_null())
            rules.seeds = seeds->get<std::vector<std::string>>();
        mixed = list.at("mixed").get<bool>();
        (void)mixed;  // the lattice refusal does not change which curves are chosen
        folders = list.at("folders").get<std::vector<std::string>>();
        for (const nlohmann::json& c : list.at("curves"))
            listed.push_back({c.at("folder").get<std::string>(), c.at("file").get<std::string>(),
                              c.at("bytes").get<std::size_t>(), c.at("lines").get<std::size_t>()});
    } catch (const std::exception&) {
        err << catalogue << ": its list of joined curves " << list_name << " cannot be read" << cannot;
        return;
    }

    const fs::path base = fs::path(catalogue).parent_path();
    std::vector<std::string> resolved;
    for (const std::string& f : folders)
        resolved.push_back((base / f).lexically_normal().string());
    std::vector<IVFile> files;
    std::vector<bool> unreadable;
    std::ostringstream quiet;
    list_iv_files(resolved, files, quiet, &unreadable);
    CurveSelection now;
    select_curves(resolved, files, rules, quiet, nullptr, now);
    std::set<std::string> chosen;
    for (const JoinedCurve& c : now.joined)
        chosen.insert(folders[files[c.file].folder] + "/" + files[c.file].name);

    CatalogueDifference d;
    d.joined = listed.size();
    d.finished = chosen.size();
    std::set<std::string> names;
    for (const ListedCurve& c : listed) {
        const std::string key = c.folder + "/" + c.file;
        names.insert(key);
        const std::string path = (base / c.folder / c.file).lexically_normal().string();
        std::string now_text;
        if (lstat(path.c_str(), &st) != 0) {
            ++d.gone;
        } else if (!read_whole(path, now_text, why, common::text_line_limit) || now_text.size() != c.bytes ||
                   examine_iv_text(now_text.data(), now_text.size()).lines != c.lines) {
            ++d.changed;
        } else if (!chosen.count(key)) {
            ++d.unselected;
        }
    }
    for (const std::string& key : chosen)
        d.not_joined += !names.count(key);
    const std::string line = difference_line(catalogue, d);
    if (!line.empty())
        err << line << "\n";
}

}  // namespace ivtally
