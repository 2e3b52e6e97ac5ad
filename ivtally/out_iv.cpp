/*
 * Collects in a list what EnvelopeBuilder emits, and defines the comparison and interpolation the
 * builder uses.
 */
#include "ivtally/out_iv.h"

namespace ivtally {

bool OutIV::compareV(const OutData& a, const OutData& b) { return b.voltage > a.voltage; }

double OutIV::interpolate_y(double x, double x0, double x1, double y0, double y1)
{
    return ((y1 - y0) * (x - x0)) / (x1 - x0) + y0;
}

std::vector<OutData> OutIV::exctract_envelope(const std::vector<OutData>& points)
{
    std::vector<OutData> envelope;
    // Never outgrown: besides the two end points, each crossing follows at least one input point
    // that was not taken.
    envelope.reserve(points.size() + 2);
    auto collect = [&envelope](const OutData& p) { envelope.push_back(p); };
    EnvelopeBuilder<decltype(collect)> builder(collect);
    for (const OutData& p : points)
        builder.add(p);
    builder.finish();
    return envelope;
}

}  // namespace ivtally
