#include "ivtally/out_iv.h"

bool OutIV::compareV(const OutData& a, const OutData& b) { return b.voltage > a.voltage; }

double OutIV::interpolate_y(double x, double x0, double x1, double y0, double y1)
{
    return ((y1 - y0) * (x - x0)) / (x1 - x0) + y0;
}

std::vector<OutData> OutIV::exctract_envelope(const std::vector<OutData>& points)
{
    std::vector<OutData> envelope;
    envelope.reserve(points.size() + 2);
    envelope.emplace_back(0, 0, 0);
    OutData best(0, 0, 0);
    OutData prev(0, 0, 0);
    bool dipped = false;
    for (const OutData& p : points) {
        if (compareV(best, p)) {
            // prev.voltage <= best.voltage < p.voltage here, so the division is safe.
            if (dipped)
                envelope.emplace_back(
                    interpolate_y(best.voltage, prev.voltage, p.voltage, prev.current, p.current),
                    best.voltage, prev.index);
            envelope.push_back(p);
            best = p;
            dipped = false;
        } else {
            dipped = true;
        }
        prev = p;
    }
    envelope.emplace_back(0, best.voltage, best.index);
    return envelope;
}
