#include "ivtally/toughness_counter.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "ivtally/out_iv.h"

namespace {

class MeanDeviation {
public:
    double mean;
    double deviation;
};

// Sums in list order; no entries give 0/0.
MeanDeviation mean_deviation(const std::vector<double>& values)
{
    double sum = 0;
    double squares = 0;
    for (double v : values) {
        sum += v;
        squares += v * v;
    }
    const double n = static_cast<double>(values.size());
    const double mean = sum / n;
    const double mean_of_squares = squares / n;
    return {mean, std::sqrt(mean_of_squares - mean * mean)};
}

}  // namespace

ToughnessCounter::ToughnessCounter(IVstorage& store, unsigned nx)
    : curve_count(store.curve_count), storage(store), Nx(nx)
{
}

void ToughnessCounter::accumulate_strength()
{
    for (std::uint64_t c = 0; c < curve_count && c + 1 < storage.curve_starts.size(); ++c)
        accumulate_strength_from_range(storage.curve_starts[c], storage.curve_starts[c + 1]);
}

void ToughnessCounter::accumulate_strength_from_range(unsigned long first, unsigned long last)
{
    const unsigned long size = std::min(storage.currents.size(), storage.voltages.size());
    last = std::min(last, size);
    std::vector<OutData> points;
    if (first < last)
        points.reserve(last - first);
    for (unsigned long i = first; i < last; ++i)
        points.emplace_back(storage.currents[i], storage.voltages[i], static_cast<double>(i - first));

    OutIV out(1);
    const std::vector<OutData> env = out.exctract_envelope(points);
    double toughness = 0;
    double strength = 0;
    OutData prev(0, 0, 0);
    for (std::size_t j = 1; j < env.size(); ++j) {
        const OutData& p = env[j];
        toughness = toughness + (0.5 * (p.current + prev.current)) * (p.voltage - prev.voltage);
        prev = p;
        if (p.current > strength)
            strength = p.current;
    }
    toughnesses.push_back(toughness);
    strengths.push_back(strength);
}

bool ToughnessCounter::export_strength(const char* path)
{
    const MeanDeviation t = mean_deviation(toughnesses);
    const MeanDeviation s = mean_deviation(strengths);
    errno = 0;
    std::ofstream out(path);
    if (out.is_open()) {
        out << s.mean << " " << s.deviation << "\n";
        out << t.mean << " " << t.deviation << "\n";
        out.close();
    }
    if (out.fail()) {
        const int error = errno;
        std::cerr << "ivtally: " << path << " was not written: " << (error ? std::strerror(error) : "write error")
                  << std::endl;
        return false;
    }
    return true;
}
