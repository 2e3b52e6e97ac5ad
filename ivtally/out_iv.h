// The voltage envelope of a curve: its points that exceed every voltage before them,
// joined across the stretches where the voltage falls back.
#pragma once

#include <vector>

#include "ivtally/out_data.h"

namespace ivtally {

class OutIV {
public:
    // The value is not used; the envelope operations hold no state.
    explicit OutIV(int) {}

    // True exactly when b's voltage is above a's (false when either is not-a-number).
    static bool compareV(const OutData& a, const OutData& b);

    // The line through (x0, y0) and (x1, y1) at x, as ((y1 - y0) * (x - x0)) / (x1 - x0) + y0.
    static double interpolate_y(double x, double x0, double x1, double y0, double y1);

    // Starts with (0, 0, 0); for every point that beats the best voltage so far, first the
    // crossing of the best voltage on the segment from the previous point (when the curve
    // had fallen back), then the point; ends with (0, best voltage, best index).
    std::vector<OutData> exctract_envelope(const std::vector<OutData>& points);
};

// The envelope made point by point, each envelope point handed to sink(const OutData&) as
// soon as it is known, so a curve's envelope can be used without holding it or the curve.
// exctract_envelope is this with a sink that collects the points.
template <typename Sink>
class EnvelopeBuilder {
public:
    explicit EnvelopeBuilder(Sink& s) : sink(s) { sink(OutData(0, 0, 0)); }

    // True when p is taken onto the envelope (a rise: above every voltage before it).
    bool add(const OutData& p)
    {
        if (OutIV::compareV(best, p)) {
            // prev.voltage <= best.voltage < p.voltage here, so the division is safe.
            if (dipped)
                sink(OutData(OutIV::interpolate_y(best.voltage, prev.voltage, p.voltage, prev.current, p.current),
                             best.voltage, prev.index));
            sink(p);
            best = p;
            dipped = false;
            prev = p;
            return true;
        }
        dipped = true;
        prev = p;
        return false;
    }

    // The closing point; call once, after the last add.
    void finish() { sink(OutData(0, best.voltage, best.index)); }

    Sink& sink;
    OutData best{0, 0, 0};  // the last point taken
    OutData prev{0, 0, 0};  // the previous input point
    bool dipped = false;    // whether the curve fell back since best
};

}  // namespace ivtally
