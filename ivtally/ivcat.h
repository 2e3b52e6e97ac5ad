// Joining the simulator's IV files "iv_seed<S>_<n>" into one catalogue that ivtally reads.
//
// Every IV file becomes one curve: a line "# <path>" and then the file's lines, in the
// order of S and then n, both numerically (iv_seed1000_10 after iv_seed1000_9), then of
// the folders as given. Only lines that ivtally takes as data lines are copied: at the
// first line that is not one (text, an empty line, a '#') the rest of that file is left
// out, and a last line without its '\n' (a run cut off while writing) is dropped, so a
// torn number never reaches the catalogue. A file left with no line at all is skipped.
// Each of these is reported on standard error. The catalogue is written to
// "<output>.partial" and renamed into place when complete.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

class IVFile {
public:
    std::string path;     // as named after the '#'
    std::string seed;     // the digits of S
    std::string network;  // the digits of n
    std::size_t folder;   // position of its folder among the folders given
};

class IvcatOptions {
public:
    bool force = false;  // replace an existing output
    bool help = false;
    std::string output = "ivcat.txt";
    std::vector<std::string> folders;  // none means the working directory
};

// True when name is exactly "iv_seed", digits, "_", digits; the digit runs go to seed and
// network.
bool parse_iv_file_name(const std::string& name, std::string& seed, std::string& network);

// Catalogue order: seed, then network, compared as numbers of any length; then folder.
bool iv_file_before(const IVFile& a, const IVFile& b);

// Reads `[--force] [-o FILE] [DIR...]`; false with a message for anything else.
bool parse_ivcat_arguments(const std::vector<std::string>& args, IvcatOptions& options,
                           std::string& error);

extern const char* const ivcat_usage;

// Copies the data lines of one IV file to out under its curve-start line; returns how many
// lines it copied (0: nothing written). Problems go to err.
std::size_t append_iv_file(const IVFile& file, std::ostream& out, std::ostream& err);

// The whole tool: lists, orders and joins the IV files, reports the number of curves on
// err. Returns the exit status: 0, or 1 when nothing was written (also when there was no
// curve to join: an empty catalogue would only give not-a-number statistics).
int run_ivcat(const IvcatOptions& options, std::ostream& err);
