// Whether a catalogue still shows what its folders hold: ivcat lists what it joined in
// `<catalogue>.joined.json` (joined_list.h); a reader (ivtally) runs the selection
// (curve_selection.h) again over the listed folders and says in ONE line on standard error
// when they differ (CAT: the catalogue's name as given; LIST: CAT.joined.json):
//
//   no LIST:                "CAT: no list of joined curves; cannot check it against its folders"
//   LIST unreadable:        "CAT: its list of joined curves LIST cannot be read; cannot check it against its folders"
//   LIST of other bytes:    "CAT: its list of joined curves LIST is not of this catalogue; cannot check it against its folders"
//   a difference:           "CAT joined J curve[s]; <clauses joined by "; ">: run ivcat again", clauses in order,
//                           each only when its count is not 0:
//     C changed, G gone:    "C of them changed" / "G is gone" ("G are gone"), joined by " and ", then " since"
//     D no longer chosen:   "D of them no longer selected"
//     K chosen, not listed: "the folders now hold F finished one[s]", and when F <= J ", K of them not joined"
//   no difference:          nothing.
// A curve is listed folder + "/" + file; gone: no file there; changed: its size, its whole
// data line count or (lists of format 2) its checksum differs; F: the curves the selection
// chooses now (lattice refusal aside).
// The check never changes an output or the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace ivtally {

// The counts a comparison found.
class CatalogueDifference {
public:
    std::size_t joined = 0;       // J: curves the list names
    std::size_t changed = 0;      // C
    std::size_t gone = 0;         // G
    std::size_t unselected = 0;   // D: present and unchanged, but not chosen now
    std::size_t finished = 0;     // F: chosen now
    std::size_t not_joined = 0;   // K: chosen now, not listed
};

// The line for a difference ("" when there is none), without its '\n'.
std::string difference_line(const std::string& catalogue, const CatalogueDifference& d);

// Checks the catalogue (as named, relative to the working directory) against its folders
// and writes at most one line to err. Says nothing when the catalogue cannot be read.
void check_catalogue(const std::string& catalogue, std::ostream& err);

}  // namespace ivtally
