// The list of what a catalogue joined, "<catalogue>.joined.json", which ivcat writes beside
// the catalogue (and `ivcat --selection` prints): the one machine-readable answer to which
// curves were chosen, for the catalogue check and for the Python analysis, which reads it
// with a JSON parser alone. One JSON object, format 2:
//
//   program "ivcat", format 2, figures (bool: whether each curve carries "figures"),
//   catalogue_bytes, catalogue_fnv1a64 (of the catalogue; null from --selection),
//   all, mixed (bools), seeds (digit strings, or null: every seed), folders (as given,
//   relative to the catalogue's folder when they can be),
//   lattices {lattice text: chosen curves}, left_out {reason: curves},
//   curves: the chosen ones in catalogue order, left_out_curves: the others in catalogue
//   order, each {folder (as folders names it), folder_index (its position there), path (as after the catalogue's '#'), file,
//   seed, network (digit strings), record (the run record's name, or null when it was not
//   judged by one), lattice ({steps, type, weik, precr} of its record, the fields it has;
//   null without a valid record), bytes, lines, fnv1a64 (of the file as read; null, with
//   bytes and lines, when it was not read)}; a left-out one also has reason (ivcat's words);
//   with figures, a chosen one has figures {strength, toughness, peak_voltage, peak_index
//   (the record of the strength's point: the fuses broken by then), closed (ends with the
//   closing zero record), rises (records above every voltage before them), envelope
//   ([voltage, current, record] as ivtally builds it)}, computed from the values in single
//   precision, as ivtally stores them. A number JSON cannot hold (beyond the float range)
//   is written as the string "inf", "-inf" or "nan".
//
// Format 1 (earlier builds) had no figures, lattices, left_out_curves, path, lattice or
// fnv1a64; the check reads both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "ivtally/curve_selection.h"
#include "ivtally/toughness_counter.h"

namespace ivtally {

constexpr int joined_list_format = 2;

// "<catalogue>.joined.json".
std::string joined_list_name(const std::string& catalogue);

// folder as seen from the folder base: relative when it can be, else absolute.
std::string relative_to(const std::string& folder, const std::string& base);

// What the list states besides the selection.
class JoinedListHeader {
public:
    bool catalogue = false;  // whether the two below are known
    std::size_t catalogue_bytes = 0;
    std::uint64_t catalogue_checksum = 0;
    bool all = false;
    bool mixed = false;
    std::vector<std::string> seeds;    // empty: every seed
    std::vector<std::string> folders;  // as the list names them
};

// The figures of one chosen curve.
class TextFigures {
public:
    CurveFigures curve;
    bool closed = false;  // closed_by_zero_record
};

// The figures of the points (currents[i], voltages[i], i), i < n, in single precision as
// ivtally stores them, or in double.
TextFigures figures_of_points(const double* currents, const double* voltages, std::size_t n, bool in_double);

// The figures of the whole data lines of an IV file's text, as ivtally computes them from a
// catalogue; content is what examine_iv_text found in it.
TextFigures figures_of_text(const char* text, const IVContent& content);

// The list's text (one JSON object and a '\n'). figures, when not empty, holds one entry per
// chosen curve.
std::string joined_list_text(const JoinedListHeader& header, const std::vector<IVFile>& files,
                             const CurveSelection& selection, const std::vector<TextFigures>& figures);

// `ivcat --figures-of CATALOGUE [--double] [--points]`: the figures of every curve of a
// catalogue read as ivtally reads it, one JSON object on out: {program "ivcat", format,
// figures_of (the path), double, curves [{lines, figures[, points: [voltage, current] as
// read]}] in catalogue order}. A catalogue that cannot be
// read is said on err ("file not found", as ivtally says it), giving false.
bool catalogue_figures(const std::string& path, bool in_double, bool points, std::ostream& out, std::ostream& err);

// One chosen curve as a list names it.
class ListedCurve {
public:
    std::string folder;  // as the list's folders name it
    std::string file;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    bool checksum_known = false;  // format 1 has none
    std::uint64_t checksum = 0;
};

// A list as read back (either format).
class JoinedList {
public:
    JoinedListHeader header;
    std::string catalogue_fnv1a64;  // as written
    std::vector<ListedCurve> curves;
};

// False when text is not a list of ivcat of a known format, or lacks what the check needs.
bool read_joined_list(const std::string& text, JoinedList& list);

}  // namespace ivtally
