// The whole IV catalogue in memory: two parallel float lists and the curves' offsets.
//
// Catalogue lines: a line starting with '#' starts a curve; any other line is a data line
// whose first two numbers, read as `>> double >> double` reads them, are the voltage and
// the current. The first line that is neither ends the reading without a message (an empty
// line, a blank before '#', text). Data before the first '#' is stored but in no curve.
//
// Invariants after reading: currents and voltages have the same length P, curve_starts has
// curve_count + 1 non-decreasing entries, the last one P; curve c is the points from
// curve_starts[c] up to curve_starts[c + 1] - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ivtally {

class IVstorage {
public:
    // Room for a catalogue of this size without reallocation (about 1.2 GB of address space
    // for the two value lists, touched only as they fill). Where that much address space is
    // not to be had (ulimit -v), the lists start empty and grow as they fill.
    static constexpr std::size_t point_reservation = 150000000;
    static constexpr std::size_t curve_reservation = 200000;

    IVstorage();

    // Reads the catalogue at path. Meant for an empty store: the offsets count the data
    // lines of this file. A file that cannot be read (missing, a folder, no permission, a
    // read error part way) writes "file not found", a line end, and the path on a line of
    // its own to `report`, keeps what was read before, and returns false.
    // Exhausted memory throws std::bad_alloc, the store then holding the points read so far.
    bool import_iv_from_ivcat_to_storage(const std::string& path, std::ostream& report);
    // The same, reporting on standard error.
    bool import_iv_from_ivcat_to_storage(std::string path);

    std::uint64_t curve_count = 0;
    std::vector<float> currents;
    std::vector<float> voltages;
    std::vector<std::uint64_t> curve_starts;
};

// The reading of import_iv_from_ivcat_to_storage into lists of Value (float: the store's;
// double: the values as written), for the figures of a catalogue in double precision.
template <typename Value>
bool import_catalogue(const std::string& path, std::uint64_t& curve_count, std::vector<Value>& currents,
                      std::vector<Value>& voltages, std::vector<std::uint64_t>& curve_starts, std::ostream& report);

// The same reading with std::getline and a fresh std::istringstream per line: the oracle
// the fast reader is compared with, and the baseline of the benchmark. It reports only a
// file that cannot be opened, in the same words, to `report`.
void import_iv_with_string_streams(IVstorage& storage, const std::string& path, std::ostream& report);

}  // namespace ivtally
