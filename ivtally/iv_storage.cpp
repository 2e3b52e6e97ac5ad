/*
 * Loads an IV catalogue from text into two parallel value lists and a list of curve offsets. Both
 * member overloads end in one template, which walks the file through LineReader, so the float
 * store and lists of double follow the same rules. A second reader, built on standard streams,
 * fills the same store. A load appends to the lists but counts its points from zero, so the lists
 * must be empty beforehand.
 */
#include "ivtally/iv_storage.h"

#include <fstream>
#include <new>
#include <iostream>

#include "common/iv_line.h"
#include "ivtally/line_reader.h"

namespace ivtally {

using common::read_iv_pair;
using common::read_iv_pair_stream;

IVstorage::IVstorage()
{
    try {
        currents.reserve(point_reservation);
        voltages.reserve(point_reservation);
        curve_starts.reserve(curve_reservation);
    } catch (const std::bad_alloc&) {
        // Without the reservation a catalogue that fits still loads, growing as it is read.
        std::vector<float>().swap(currents);
        // Swapping with a fresh vector gives back the capacity of a reserve that succeeded;
        // clear() would keep it.
        std::vector<float>().swap(voltages);
        std::vector<std::uint64_t>().swap(curve_starts);
    }
}

namespace {

void report_unreadable(const std::string& path, std::ostream& report) { report << "file not found\n" << path << "\n"; }

}  // namespace

bool IVstorage::import_iv_from_ivcat_to_storage(std::string path)
{
    return import_iv_from_ivcat_to_storage(path, std::cerr);
}

template <typename Value>
bool import_catalogue(const std::string& path, std::uint64_t& curve_count, std::vector<Value>& currents,
                      std::vector<Value>& voltages, std::vector<std::uint64_t>& curve_starts, std::ostream& report)
{
    std::uint64_t count = 0;
    LineReader in(path);
    const char* begin;
    const char* end;
    while (in.next(begin, end)) {
        if (begin != end && *begin == '#') {
            ++curve_count;
            // The offset is the number of points before this curve: '#', three data lines, '#',
            // two data lines give 0 and 3, and the closing entry adds 5.
            curve_starts.push_back(count);
            continue;
        }
        double voltage;
        double current;
        if (!read_iv_pair(begin, end, voltage, current))
            break;
        currents.push_back(static_cast<Value>(current));
        voltages.push_back(static_cast<Value>(voltage));
        ++count;
    }
    // Pushed before the error check, so a failure part way still leaves curve_count + 1 entries.
    curve_starts.push_back(count);
    // A folder opens for reading but its first read fails: it is as unreadable as a missing file.
    if (!in.is_open() || std::ferror(in.file)) {
        report_unreadable(path, report);
        return false;
    }
    return true;
}

// The template's body is in this source file, so the double version called from other sources must
// be instantiated here.
template bool import_catalogue<double>(const std::string&, std::uint64_t&, std::vector<double>&, std::vector<double>&,
                                       std::vector<std::uint64_t>&, std::ostream&);

bool IVstorage::import_iv_from_ivcat_to_storage(const std::string& path, std::ostream& report)
{
    return import_catalogue<float>(path, curve_count, currents, voltages, curve_starts, report);
}

void import_iv_with_string_streams(IVstorage& storage, const std::string& path, std::ostream& report)
{
    std::uint64_t count = 0;
    std::ifstream in(path);
    if (!in.is_open())
        report_unreadable(path, report);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            ++storage.curve_count;
            storage.curve_starts.push_back(count);
            continue;
        }
        double voltage;
        double current;
        if (!read_iv_pair_stream(line, voltage, current))
            break;
        storage.currents.push_back(static_cast<float>(current));
        storage.voltages.push_back(static_cast<float>(voltage));
        ++count;
    }
    storage.curve_starts.push_back(count);
}

}  // namespace ivtally
