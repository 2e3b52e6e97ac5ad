#include "ivtally/iv_storage.h"

#include <fstream>
#include <iostream>

#include "ivtally/iv_line.h"
#include "ivtally/line_reader.h"

IVstorage::IVstorage()
{
    currents.reserve(point_reservation);
    voltages.reserve(point_reservation);
    curve_starts.reserve(curve_reservation);
}

void IVstorage::import_iv_from_ivcat_to_storage(std::string path)
{
    std::uint64_t count = 0;
    LineReader in(path);
    if (!in.is_open())
        std::cerr << "file not found";
    const char* begin;
    const char* end;
    while (in.next(begin, end)) {
        if (begin != end && *begin == '#') {
            ++curve_count;
            curve_starts.push_back(count);
            continue;
        }
        double voltage;
        double current;
        if (!read_iv_pair(begin, end, voltage, current))
            break;
        currents.push_back(static_cast<float>(current));
        voltages.push_back(static_cast<float>(voltage));
        ++count;
    }
    curve_starts.push_back(count);
}

void import_iv_with_string_streams(IVstorage& storage, const std::string& path)
{
    std::uint64_t count = 0;
    std::ifstream in(path);
    if (!in.is_open())
        std::cerr << "file not found";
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
