// Strength (largest envelope current) and toughness (area under the envelope) of every
// curve of a catalogue, and their mean and standard deviation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "ivtally/iv_storage.h"
#include "ivtally/out_data.h"

namespace ivtally {

// What ivtally takes from one curve, and where on the curve it lies: the figures the
// analysis reads from ivcat's list instead of building the envelope again.
class CurveFigures {
public:
    double strength = 0;   // the largest current on the envelope
    double toughness = 0;  // the area under it
    OutData peak{0, 0, 0}; // the first envelope point of the strength ((0, 0, 0) for strength 0)
    std::vector<std::size_t> rises;  // indices of the points above every voltage before them
    std::vector<OutData> envelope;   // as exctract_envelope gives it
};

// The figures of the points (currents[i], voltages[i], i), i < n, widened to double (Value:
// float as the store holds them, or double). With keep false only the strength, toughness
// and peak are made, in memory that does not grow with n.
template <typename Value>
CurveFigures curve_figures(const Value* currents, const Value* voltages, std::size_t n, bool keep);

class ToughnessCounter {
public:
    // Keeps a reference to the store, which must outlive the counter; Nx is only kept.
    ToughnessCounter(IVstorage& store, unsigned nx);

    // Every curve of the store in order.
    void accumulate_strength();

    // The store's points first .. last - 1 as one curve; appends its toughness and strength.
    // A range reaching past the store is cut at its end.
    void accumulate_strength_from_range(unsigned long first, unsigned long last);

    // Two lines, "mean deviation" of the strengths and then of the toughnesses, in the
    // stream's default format (population deviation; no curve gives not-a-number values).
    // Returns false, after one line on `report` naming the file and the reason, when the
    // file cannot be created or fully written: the statistics are then lost.
    bool export_strength(const char* path, std::ostream& report);
    // The same, reporting on standard error.
    bool export_strength(const char* path);

    std::uint64_t curve_count;
    std::vector<double> strengths;
    std::vector<double> toughnesses;
    IVstorage& storage;
    unsigned Nx;
};

}  // namespace ivtally
