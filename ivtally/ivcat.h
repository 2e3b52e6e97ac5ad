// Joining the simulator's IV files "iv_seed<S>_<n>" into one catalogue that ivtally reads.
//
// Every chosen IV file becomes one curve: a line "# <path>" and then the file's whole data
// lines, in the selection's order. Which curves are chosen, which of their lines count, and
// why the others are not chosen is curve_selection.h's; ivcat refuses curves of different
// lattices unless mixed is asked for. What is left out is counted per reason on standard
// error. The catalogue is written to a new temporary file beside it and renamed into place
// when complete.
//
// Beside the catalogue `<out>` goes the list of what it joined, `<out>.joined.json`
// (joined_list.h), written before the catalogue is renamed into place; --figures adds to it
// what ivtally takes from each curve. --selection writes no catalogue and prints that list
// on standard output instead. Two queries for the Python analysis, which reads their JSON:
// --figures-of prints the figures of any catalogue's curves (joined_list.h), --check says
// what ivtally says of a catalogue's folders (catalogue_check.h).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ivtally/curve_selection.h"

namespace ivtally {

class IvcatOptions {
public:
    bool force = false;  // replace an existing output
    bool help = false;
    bool all = false;    // join every curve, finished or not, duplicates too
    bool mixed = false;  // join curves of different lattices
    bool figures = false;    // each curve's figures in the list
    bool selection = false;  // print the list, write no catalogue
    std::string figures_of;  // --figures-of: print the figures of this catalogue's curves
    bool in_double = false;  // --double: those figures from the values in double precision
    bool points = false;     // --points: and the curves' points
    std::string check;       // --check: say whether this catalogue still shows its folders
    std::vector<std::string> seeds;  // --seeds: the combined seeds to join (digits); empty: every seed
    std::string output = "ivcat.txt";
    std::vector<std::string> folders;  // none means the working directory
};

// Reads `[--force] [--all] [--mixed] [--figures] [--selection] [--seeds S,S,...] [-o FILE]
// [DIR...]`, `--figures-of CATALOGUE [--double] [--points]` or `--check CATALOGUE`; false with a
// message for anything else.
bool parse_ivcat_arguments(const std::vector<std::string>& args, IvcatOptions& options,
                           std::string& error);

extern const char* const ivcat_usage;

// The whole tool: lists, orders, sorts out and joins the IV files, reports on err. Returns
// the exit status: 0; 1 when nothing was written (also when there was no curve to join: an
// empty catalogue would only give not-a-number statistics), when lattices were mixed, or
// when an input could not be read (its curve is missing from the catalogue). With
// selection the list goes to out and 1 means only that a folder or an input could not be read.
int run_ivcat(const IvcatOptions& options, std::ostream& out, std::ostream& err);
// The same, with standard output as out.
int run_ivcat(const IvcatOptions& options, std::ostream& err);

}  // namespace ivtally
