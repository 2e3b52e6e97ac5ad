// Which of a folder's IV files "iv_seed<S>_<n>" make a catalogue, and why the others do not:
// the one selection of curves there is. ivcat joins what it chooses and lists it
// (joined_list.h); the catalogue check runs it again to see whether the folders changed.
//
// Every IV file is one curve, in the order of S and then n, both numerically
// (iv_seed1000_10 after iv_seed1000_9), then of the folders as given. Only lines that
// ivtally takes as data lines count: at the first line that is not one (text, an empty
// line, a '#') the rest of that file is left out, and a last line without its '\n' (a run
// cut off while writing) is dropped, so a torn number never reaches the catalogue. A file
// left with no line at all is skipped.
//
// By default only finished curves are chosen, each network once, and all of one lattice:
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
// - not asked for: with seeds, a curve of a seed not listed (the study's own seeds);
// - the lattices (steps, type, weik, precr from the records) are counted, so that the
//   caller can refuse curves of different lattices.
// `all` chooses every curve as read, consulting no record (but the seeds). Subfolders
// (superseded/ above all) are never entered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/run_record.h"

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

// True when name is exactly "iv_seed", digits, "_", digits; the digit runs go to seed and
// network.
bool parse_iv_file_name(const std::string& name, std::string& seed, std::string& network);

// Catalogue order: seed, then network, compared as numbers of any length; then folder.
bool iv_file_before(const IVFile& a, const IVFile& b);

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

// Why a curve is not chosen, in the order of ivcat's report; none: chosen.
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

constexpr std::size_t reason_count = static_cast<std::size_t>(Reason::none);

// ivcat's words for a reason ("still running", "duplicate", ...).
const char* reason_label(Reason reason);

// One IV file as the selection judged it.
class JudgedCurve {
public:
    std::size_t file = 0;           // position among the files listed
    Reason reason = Reason::none;   // none: chosen
    std::shared_ptr<const common::RunRecord> record;  // its folder's record of its seed, when valid
    bool recorded = false;          // judged by that record's entry for its network
    bool read = false;              // its text was read (the figures below are known)
    std::size_t bytes = 0;          // of the file as read
    std::size_t lines = 0;          // its whole data lines
    std::uint64_t checksum = 0;     // FNV-1a 64 of the file as read
};

// Which curves are chosen, and why the others are not.
class CurveSelection {
public:
    std::vector<std::vector<std::string>> left_out;  // paths, per reason in the order of the report
    std::map<std::string, std::size_t> lattices;     // chosen curves per recorded lattice
    std::size_t without_record = 0;                  // chosen curves without a record
    std::vector<JudgedCurve> joined;                 // the chosen curves, in catalogue order
    std::vector<JudgedCurve> passed;                 // the others, in catalogue order
};

// How curves are chosen: all (every curve as read, no record consulted) and the combined
// seeds asked for (as digits, leading zeros allowed; empty: every seed).
class SelectionRules {
public:
    bool all = false;
    std::vector<std::string> seeds;
};

// The selection by the rules above. join, when given, gets each chosen curve's file, its
// text and what it holds, in catalogue order. Problems go to err.
void select_curves(const std::vector<std::string>& folders, const std::vector<IVFile>& files,
                   const SelectionRules& rules, std::ostream& err,
                   const std::function<void(const IVFile&, const std::string&, const IVContent&)>& join,
                   CurveSelection& selection);

// Reads the left-out curves that the selection did not need to read (their record decided),
// so that each has its size, line count and checksum; one that cannot be read stays unread.
void read_passed(const std::vector<IVFile>& files, CurveSelection& selection);

}  // namespace ivtally
