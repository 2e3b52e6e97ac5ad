// The breaking loop shared by both solution methods.
//
// Method is FullMethod or IncrementalMethod; both offer solve(), Itot, V, status,
// current(e), break_edge() and step_threads() with the same meaning.
#pragma once

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "latbreak/solver/parallel_scan.h"
#include "latbreak/solver/rfm.h"

namespace latbreak {

// Currents at most this fraction of the step's largest |current| are rounding noise around
// an exact zero. Both methods find the potentials to about 1e-13 of the bus difference (a
// fresh factorisation: a residual near 1e-14; the incremental one refactorises before
// its residual passes 1e-12), while the largest current is at least about 1/Nz of it
// (1/18 at steps 8); 1e-9 leaves three orders of magnitude to either side. A genuine
// current that small could only win with a threshold below 1e-9 of the largest current,
// which only extreme shapes (weik near 0.05) draw, and those are the noise cases.
constexpr double current_noise_fraction = 1e-9;

// Appends to rfm.iv and rfm.broken as RFM::run describes and leaves in rfm.end how the
// loop stopped; `Ne` edges take part. The zero record is the caller's.
template <class M>
void breaking_loop(RFM& rfm, M& method, unsigned niter, unsigned Ne)
{
    for (unsigned e : rfm.broken_before)
        method.break_edge(e);
    for (std::uint64_t i = rfm.broken_before.size();; ++i) {
        if (rfm.stop && *rfm.stop) {
            rfm.end.kind = RunEnd::interrupted;
            rfm.end.step = i;
            return;
        }
        const bool solved = method.solve();
        if (!solved || std::isnan(method.Itot)) {
            rfm.end.step = i;
            // Exhausted memory inside the solver ends the work as exhausted memory anywhere.
            rfm.end.kind = !solved && method.status.out_of_memory() ? RunEnd::out_of_memory : RunEnd::solve_failed;
            rfm.end.message = solved ? "total current is not a number" : method.status.message;
            return;
        }
        if (std::fabs(method.Itot) < 1e-8) {
            Record closing;
            closing.kind = Record::closing;
            rfm.add_record(closing);
            rfm.out << "Conductivity was lost at iter " << i << std::endl;
            rfm.end.kind = RunEnd::lost_conduction;
            rfm.end.step = i;
            return;
        }

        // Broken edges carry exactly 0; a current or ratio that is not a number never counts;
        // the lowest index among equal maxima.
        unsigned m = 0;
        double r = -1.0;
        largest_load(
            Ne, method.step_threads(), [&](unsigned e) { return method.current(e); },
            [&](unsigned e) { return rfm.thresholds[e]; }, current_noise_fraction, m, r);
        double S = 0.0;
        for (unsigned n = rfm.N - rfm.Nxy; n < rfm.N; ++n)
            S += method.V[n];
        Record record;
        record.kind = Record::breaking;
        record.voltage = S / (static_cast<double>(rfm.Nxy) * r);
        record.current = method.Itot / r;
        record.edge = m;
        if (!(r > 0.0) || std::isnan(record.voltage) || std::isnan(record.current)) {
            rfm.end.kind = RunEnd::solve_failed;
            rfm.end.step = i;
            rfm.end.message = "no edge with a usable load ratio";
            return;
        }
        method.break_edge(m);
        rfm.add_record(record);
        if (i + 1 == niter) {
            rfm.end.kind = RunEnd::niter_reached;
            rfm.end.step = i + 1;
            return;
        }
    }
}

}  // namespace latbreak
