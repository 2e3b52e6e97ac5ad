#include "ivtally/toughness_counter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "common/output_file.h"
#include "ivtally/out_iv.h"

namespace ivtally {

using common::create_temporary_beside;
using common::open_output_nofollow;

namespace {

class MeanDeviation {
public:
    double mean;
    double deviation;
};

// The mean is the plain sum in list order over n; the population deviation comes from
// Welford's running sums of squared differences from the running mean, which never cancel:
// equal values give exactly 0, and 1 +- 1e-7 keeps its digits where sum of squares minus
// squared mean loses them all. No entries give 0/0.
MeanDeviation mean_deviation(const std::vector<double>& values)
{
    double sum = 0;
    double running_mean = 0;
    double squares = 0;  // sum of squared differences from the mean
    std::size_t k = 0;
    for (double v : values) {
        sum += v;
        ++k;
        const double delta = v - running_mean;
        running_mean += delta / static_cast<double>(k);
        squares += delta * (v - running_mean);
    }
    const double n = static_cast<double>(values.size());
    return {sum / n, std::sqrt(squares / n)};
}

// Integrates an envelope as its points arrive: trapezoids from the first point on, and the
// largest current after the first point; keeps the points when asked.
class EnvelopeIntegral {
public:
    void operator()(const OutData& p)
    {
        if (keep)
            figures.envelope.push_back(p);
        if (points++ > 0) {
            figures.toughness = figures.toughness + (0.5 * (p.current + prev.current)) * (p.voltage - prev.voltage);
            prev = p;
            if (p.current > figures.strength) {
                figures.strength = p.current;
                figures.peak = p;
            }
        }
    }

    bool keep = false;
    std::size_t points = 0;
    CurveFigures figures;
    OutData prev{0, 0, 0};
};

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

template <typename Value>
CurveFigures curve_figures(const Value* currents, const Value* voltages, std::size_t n, bool keep)
{
    // The points go straight from the store into the envelope and its integral, with the
    // same arithmetic as building the point list and the envelope first, but no copy of
    // either: a curve of millions of points needs no memory beyond the store.
    EnvelopeIntegral integral;
    integral.keep = keep;
    EnvelopeBuilder<EnvelopeIntegral> envelope(integral);
    for (std::size_t i = 0; i < n; ++i)
        if (envelope.add(OutData(currents[i], voltages[i], static_cast<double>(i))) && keep)
            integral.figures.rises.push_back(i);
    envelope.finish();
    return std::move(integral.figures);
}

template CurveFigures curve_figures<float>(const float*, const float*, std::size_t, bool);
template CurveFigures curve_figures<double>(const double*, const double*, std::size_t, bool);

void ToughnessCounter::accumulate_strength_from_range(unsigned long first, unsigned long last)
{
    const unsigned long size = std::min(storage.currents.size(), storage.voltages.size());
    last = std::min(last, size);
    const std::size_t from = first < last ? first : 0;
    const CurveFigures f = curve_figures(storage.currents.data() + from, storage.voltages.data() + from,
                                         first < last ? last - first : 0, false);
    toughnesses.push_back(f.toughness);
    strengths.push_back(f.strength);
}

bool ToughnessCounter::export_strength(const char* path) { return export_strength(path, std::cerr); }

bool ToughnessCounter::export_strength(const char* path, std::ostream& report)
{
    const MeanDeviation t = mean_deviation(toughnesses);
    const MeanDeviation s = mean_deviation(strengths);
    std::ostringstream text;
    text << s.mean << " " << s.deviation << "\n";
    text << t.mean << " " << t.deviation << "\n";
    const std::string bytes = text.str();

    // A symbolic link in place of the file is refused before anything is written. A
    // regular file (or none) is replaced through a temporary renamed into place, so a
    // full disk leaves the earlier result whole; anything else (a folder, a FIFO, a
    // device) is opened as it is, which fails without blocking or replacing it.
    struct stat st {};
    const bool present = lstat(path, &st) == 0;
    int error = 0;
    auto write_all = [&](std::FILE* out) {
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (!written || std::fflush(out) != 0)
            error = errno ? errno : EIO;
        if (std::fclose(out) != 0 && error == 0)
            error = errno ? errno : EIO;
    };
    errno = 0;
    if (present && S_ISLNK(st.st_mode)) {
        error = ELOOP;
    } else if (!present || S_ISREG(st.st_mode)) {
        std::string temporary;
        std::FILE* out = create_temporary_beside(path, temporary);
        if (!out) {
            error = errno ? errno : EIO;
        } else {
            write_all(out);
            if (error == 0 && std::rename(temporary.c_str(), path) != 0)
                error = errno ? errno : EIO;
            if (error != 0)
                std::remove(temporary.c_str());
        }
        if (error == 0)
            return true;
    } else {
        std::FILE* out = open_output_nofollow(path);
        if (!out)
            error = errno ? errno : EIO;
        else
            write_all(out);
        if (error == 0)
            return true;
    }
    report << "ivtally: " << path << " was not written: " << (error ? std::strerror(error) : "write error")
              << std::endl;
    return false;
}

}  // namespace ivtally
