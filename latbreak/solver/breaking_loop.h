// The breaking loop shared by both solution methods.
//
// Method is FullMethod or IncrementalMethod; both offer solve(), Itot, V, status,
// edge_currents() and break_edge() with the same meaning.
#pragma once

#include <cmath>
#include <cstdint>
#include <iostream>
#include <new>
#include <vector>

#include "latbreak/solver/rfm.h"

// Load ratio |I| / t; an edge that carries nothing never breaks, whatever its threshold.
inline double load_ratio(double current, double threshold)
{
    const double a = std::fabs(current);
    return a == 0.0 ? 0.0 : a / threshold;
}

// Appends to rfm.iv and rfm.broken as RFM::run describes; `Ne` edges take part.
// The zero record is the caller's.
template <class M>
void breaking_loop(RFM& rfm, M& method, unsigned niter, unsigned Ne)
{
    std::vector<double> Ie;
    for (std::uint64_t i = 0;; ++i) {
        const bool solved = method.solve();
        if (!solved || std::isnan(method.Itot)) {
            rfm.failure = solved ? "total current is not a number" : method.status.message;
            std::cerr << "latbreak: network " << rfm.network << ", step " << i << ": " << rfm.failure
                      << "; run ended, records so far kept" << std::endl;
            // Exhausted memory inside the solver ends the work as exhausted memory anywhere.
            if (!solved && method.status.out_of_memory())
                throw std::bad_alloc();
            return;
        }
        if (std::fabs(method.Itot) < 1e-8) {
            rfm.iv.emplace_back(0.0, 0.0);
            if (rfm.on_record)
                rfm.on_record(rfm);
            std::cout << "Conductivity was lost at iter " << i << std::endl;
            return;
        }

        method.edge_currents(Ie);
        // Lowest index among equal maxima; a not-a-number ratio is never chosen.
        unsigned m = 0;
        double r = -1.0;
        for (unsigned e = 0; e < Ne; ++e) {
            const double q = load_ratio(Ie[e], rfm.thresholds[e]);
            if (q > r) {
                r = q;
                m = e;
            }
        }
        double S = 0.0;
        for (unsigned n = rfm.N - rfm.Nxy; n < rfm.N; ++n)
            S += method.V[n];
        const double voltage = S / (static_cast<double>(rfm.Nxy) * r);
        const double current = method.Itot / r;
        if (!(r > 0.0) || std::isnan(voltage) || std::isnan(current)) {
            rfm.failure = "no edge with a usable load ratio";
            std::cerr << "latbreak: network " << rfm.network << ", step " << i << ": " << rfm.failure
                      << "; run ended, records so far kept" << std::endl;
            return;
        }
        rfm.iv.emplace_back(voltage, current);
        method.break_edge(m);
        rfm.broken.push_back(m);
        if (rfm.on_record)
            rfm.on_record(rfm);
        if (i + 1 == niter)
            return;
    }
}
