// One point of a current-voltage curve as the envelope code handles it.
#pragma once

namespace ivtally {

class OutData {
public:
    OutData(double c, double v, double i) : current(c), voltage(v), index(i) {}

    double current;
    double voltage;
    double index;  // position within its curve, from 0
};

}  // namespace ivtally
