// Joining the simulator's IV files "iv_seed<S>_<n>" into one catalogue that ivtally reads.
//
// Every IV file becomes one curve: a line "# <path>" and then the file's lines, in the
// order of S and then n, both numerically (iv_seed1000_10 after iv_seed1000_9), then of
// the folders as given. Only lines that ivtally takes as data lines are copied: at the
// first line that is not one (text, an empty line, a '#') the rest of that file is left
// out, and a last line without its '\n' (a run cut off while writing) is dropped, so a
// torn number never reaches the catalogue. A file left with no line at all is skipped.
// Each of these is reported on standard error. The catalogue is written to a new
// temporary file beside it and renamed into place when complete.
//
// By default only finished curves are joined, each network once, and all of one lattice:
// - finished: the folder's run record "run_seed<S>.json" says "lost conduction" for the
//   network; without a record, the file's last line is the closing zero record "0 0" and
//   is not its first line (a "0 0" inside a curve, from thresholds that are exactly 0,
//   does not end it);
// - stale: the record lists no network n, or the file holds another number of lines than
//   the record says (file times are never compared: a file server's clock may differ);
// - duplicate: a network met before, by (seed, index, lattice) with records, or by (S, n)
//   and identical content;
// - stray: in a folder that holds run records, a curve of a seed that none of them is of
//   (an IV file copied in under another seed's name); a folder without any record, made by
//   hand, is judged by the lines as above;
// - not asked for: with --seeds, a curve of a seed not listed (the study's own seeds);
// - lattices (steps, type, weik, precr from the records) that differ are refused unless
//   mixed is asked for.
// What is left out is counted per reason on standard error. `all` joins every curve as
// read, consulting no record (but --seeds). Subfolders (superseded/ above all) are never entered.
//
// Beside the catalogue `<out>` goes the list of what it joined, `<out>.joined.json`
// (catalogue_check.h), written before the catalogue is renamed into place.
#pragma once

#include "common/regular_file.h"  // read_whole

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace ivtally {

class IVFile {
public:
    std::string path;     // as named after the '#'
    std::string seed;     // the digits of S
    std::string network;  // the digits of n
    std::size_t folder = 0;  // position of its folder among the folders given
    std::string name;        // the file's own name
    std::uint64_t device = 0;  // its identity on the disk (0, 0: not known)
    std::uint64_t inode = 0;
};

class IvcatOptions {
public:
    bool force = false;  // replace an existing output
    bool help = false;
    bool all = false;    // join every curve, finished or not, duplicates too
    bool mixed = false;  // join curves of different lattices
    std::vector<std::string> seeds;  // --seeds: the combined seeds to join (digits); empty: every seed
    std::string output = "ivcat.txt";
    std::vector<std::string> folders;  // none means the working directory
};

// True when name is exactly "iv_seed", digits, "_", digits; the digit runs go to seed and
// network.
bool parse_iv_file_name(const std::string& name, std::string& seed, std::string& network);

// Catalogue order: seed, then network, compared as numbers of any length; then folder.
bool iv_file_before(const IVFile& a, const IVFile& b);

// Reads `[--force] [--all] [--mixed] [--seeds S,S,...] [-o FILE] [DIR...]`; false with a
// message for anything else.
bool parse_ivcat_arguments(const std::vector<std::string>& args, IvcatOptions& options,
                           std::string& error);

extern const char* const ivcat_usage;

// What the whole lines of one IV file's text hold.
class IVContent {
public:
    std::size_t lines = 0;       // whole data lines from the start
    std::size_t bytes = 0;       // their length with their '\n's: the part that is copied
    bool damaged = false;        // something after them was left out (message in problem)
    bool ends_with_zero = false; // the last whole data line reads as voltage 0 and current 0
    std::string problem;         // what was left out, for the report; empty when nothing
};

// Reads text by the catalogue rules above: whole data lines up to the first line that is not
// one or lacks its '\n'.
IVContent examine_iv_text(const char* text, std::size_t size);

// Whether a curve without a run record is finished: whole, and its last line the closing
// zero record, which is never the first line.
bool closed_by_zero_record(const IVContent& content);


// The IV files of the folders, in catalogue order, each file once. A folder that cannot be
// read is reported on err and gives false; when unreadable_folders is given, it is marked
// there instead (and nothing is said).
bool list_iv_files(const std::vector<std::string>& folders, std::vector<IVFile>& files, std::ostream& err,
                   std::vector<bool>* unreadable_folders = nullptr);

class JoinedCurve {
public:
    std::size_t file = 0;   // position among the files listed
    bool recorded = false;  // judged by its folder's run record
    std::size_t bytes = 0;  // of the file as read
    std::size_t lines = 0;  // its whole data lines
};

// Which curves are joined, and why the others are not.
class CurveSelection {
public:
    std::vector<std::vector<std::string>> left_out;  // paths, per reason in the order of the report
    std::map<std::string, std::size_t> lattices;     // joined curves per recorded lattice
    std::size_t without_record = 0;                  // joined curves without a record
    std::vector<JoinedCurve> joined;
};

// How curves are chosen: all (every curve as read, no record consulted) and the combined
// seeds asked for (as digits, leading zeros allowed; empty: every seed).
class SelectionRules {
public:
    bool all = false;
    std::vector<std::string> seeds;
};

// The selection by the rules above, the only one there is: ivcat
// writes what it chooses, the catalogue check counts it. join, when given, gets each chosen
// curve's file, its text and what it holds, in catalogue order. Problems go to err.
void select_curves(const std::vector<std::string>& folders, const std::vector<IVFile>& files,
                   const SelectionRules& rules, std::ostream& err,
                   const std::function<void(const IVFile&, const std::string&, const IVContent&)>& join,
                   CurveSelection& selection);

// The whole tool: lists, orders, sorts out and joins the IV files, reports on err. Returns
// the exit status: 0; 1 when nothing was written (also when there was no curve to join: an
// empty catalogue would only give not-a-number statistics), when lattices were mixed, or
// when an input could not be read (its curve is missing from the catalogue).
int run_ivcat(const IvcatOptions& options, std::ostream& err);

}  // namespace ivtally
