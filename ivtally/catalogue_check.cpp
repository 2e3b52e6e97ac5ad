// The check of a catalogue against the folders it was joined from.
#include "ivtally/catalogue_check.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <new>
#include <set>
#include <sstream>
#include <vector>

#include "common/checksum.h"
#include "common/regular_file.h"
#include "ivtally/curve_selection.h"
#include "ivtally/joined_list.h"

namespace ivtally {

using common::fnv1a64;
using common::fnv1a64_text;
using common::read_whole;

namespace fs = std::filesystem;

namespace {

// Gives "1 curve" for 1 and the plural for any other number, 0 included.
std::string count(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Each kind of difference adds a clause, and no clause gives an empty string, which the caller
// takes as nothing to report. With 12 joined, 2 changed and 1 gone, "cat" yields "cat joined 12
// curves; 2 of them changed and 1 is gone since: run ivcat again".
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
        // With 7 finished against 5 joined the totals already show that some are not joined. With
        // 5 against 5 they would look equal, so the number is spelled out.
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

// Works in two stages: first it makes sure the list can be read and belongs to this very
// catalogue, then it repeats the selection on the folders as they are now and compares. The result
// goes to `err` only, and a catalogue that agrees prints nothing.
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
    JoinedList list;
    bool readable = false;
    try {
        // The list is parsed only if it was read whole. Running out of memory in either step
        // counts as unreadable.
        readable = read_whole(list_name, list_text, why, common::json_line_limit) && read_joined_list(list_text, list);
    } catch (const std::bad_alloc&) {
        readable = false;  // beyond this process's memory: cannot be read
    }
    if (!readable) {
        err << catalogue << ": its list of joined curves " << list_name << " cannot be read" << cannot;
        return;
    }
    // The sizes are compared before the checksum, so a catalogue of another length is turned down
    // without hashing it.
    if (!list.header.catalogue || list.header.catalogue_bytes != text.size() ||
        list.catalogue_fnv1a64 != fnv1a64_text(fnv1a64(text.data(), text.size()))) {
        err << catalogue << ": its list of joined curves " << list_name << " is not of this catalogue" << cannot;
        return;
    }
    SelectionRules rules;
    rules.all = list.header.all;
    rules.seeds = list.header.seeds;
    // mixed is not asked: the lattice refusal does not change which curves are chosen.
    const std::vector<std::string>& folders = list.header.folders;
    const std::vector<ListedCurve>& listed = list.curves;

    // Listed folders are taken relative to the catalogue's directory, not the working directory:
    // for "out/cat", "../runs" resolves to "runs". An absolute folder stays as it is.
    const fs::path base = fs::path(catalogue).parent_path();
    std::vector<std::string> resolved;
    for (const std::string& f : folders)
        resolved.push_back((base / f).lexically_normal().string());
    std::vector<IVFile> files;
    std::vector<bool> unreadable;
    // Swallows what the listing and the selection print, so that the user sees only the one line
    // of differences.
    std::ostringstream quiet;
    list_iv_files(resolved, files, quiet, &unreadable);
    CurveSelection now;
    select_curves(resolved, files, rules, quiet, nullptr, now);
    std::set<std::string> chosen;
    // Keys use the folder as the list spells it, not the resolved path, because the listed curves
    // are looked up by that spelling below. `resolved` keeps the order of `folders`, so one index
    // serves both.
    for (const JudgedCurve& c : now.joined)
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
        // The tests run from gone to changed to unselected and stop at the first that holds, so a
        // curve is counted under one heading at most.
        if (lstat(path.c_str(), &st) != 0) {
            ++d.gone;
        } else if (!read_whole(path, now_text, why, common::text_line_limit) || now_text.size() != c.bytes ||
                   (c.checksum_known && fnv1a64(now_text.data(), now_text.size()) != c.checksum) ||
                   examine_iv_text(now_text.data(), now_text.size()).lines != c.lines) {
            // Reached when the file cannot be read or its size, checksum or number of data lines
            // differs from the list. Without a known checksum only size and lines decide.
            ++d.changed;
        } else if (!chosen.count(key)) {
            ++d.unselected;
        }
    }
    // `names` also holds curves that changed or are gone, so only a chosen curve that the list
    // never named adds 1 here.
    for (const std::string& key : chosen)
        d.not_joined += !names.count(key);
    const std::string line = difference_line(catalogue, d);
    if (!line.empty())
        err << line << "\n";
}

}  // namespace ivtally
