// The chain factor's full solve, in the order of CHOLMOD's simplicial LDL' solve.
//
// CHOLMOD solves L y = P b column by column from the first, taking up to three columns
// of a chain at a time (from the chain's lowest, and only columns of at least four
// entries), then D L' x = y from the last column down (up to three at a time from the
// chain's highest, and none of the first four columns together), and x = P' x. Every
// product and sum below is one of those, in the same order, so the result is the same
// bit for bit; the rows come from the chain instead of an index per entry.
#include "latbreak/solver/chain_factor.h"

#include <vector>

namespace latbreak {

namespace {

// f(t, row) for the rows below column c's diagonal, t counting from 0: the chain's own
// rows, then the rows below it.
template <class F>
inline void for_rows(const ChainFactor& L, int c, F f)
{
    const int last = L.chain_last()[c];
    int t = 0;
    for (int row = c + 1; row <= last; ++row)
        f(t++, row);
    const int* R = L.rows_below(c);
    for (int u = 0, nR = L.rows_below_count(c); u < nR; ++u)
        f(t++, R[u]);
}

}  // namespace

void ChainFactor::solve(const double* b, double* x) const
{
    const int n = n_;
    const int* Lp = start_.data();
    const int* Lnz = count_.data();
    const double* Lx = values_;
    std::vector<double> Y(static_cast<std::size_t>(n));
    double* X = Y.data();
    for (int k = 0; k < n; ++k)
        X[k] = b[perm_[std::size_t(k)]];

    // L y = P b, unit diagonal.
    for (int j = 0; j < n;) {
        const int p = Lp[j];
        const int lnz = Lnz[j];
        const int last = chain_last_[std::size_t(j)];
        if (lnz < 4 || last < j + 1) {
            const double y = X[j];
            for_rows(*this, j, [&](int t, int i) { X[i] -= Lx[p + 1 + t] * y; });
            j += 1;
        } else if (last < j + 2) {
            const int q = Lp[j + 1];
            double y[2];
            y[0] = X[j];
            y[1] = X[j + 1] - Lx[p + 1] * y[0];
            X[j + 1] = y[1];
            for_rows(*this, j + 1, [&](int t, int i) { X[i] -= Lx[p + 2 + t] * y[0] + Lx[q + 1 + t] * y[1]; });
            j += 2;
        } else {
            const int q = Lp[j + 1];
            const int r = Lp[j + 2];
            double y[3];
            y[0] = X[j];
            y[1] = X[j + 1] - Lx[p + 1] * y[0];
            y[2] = X[j + 2] - Lx[p + 2] * y[0] - Lx[q + 1] * y[1];
            X[j + 1] = y[1];
            X[j + 2] = y[2];
            for_rows(*this, j + 2, [&](int t, int i) {
                X[i] -= Lx[p + 3 + t] * y[0] + Lx[q + 2 + t] * y[1] + Lx[r + 1 + t] * y[2];
            });
            j += 3;
        }
    }

    // D L' x = y.
    for (int j = n - 1; j >= 0;) {
        const int p = Lp[j];
        // Columns j - 1 and j - 2 belong to j's chain when their chain reaches j.
        const bool two = j >= 4 && chain_last_[std::size_t(j) - 1] >= j;
        const bool three = two && chain_last_[std::size_t(j) - 2] >= j;
        if (!two) {
            double y = X[j];
            y /= Lx[p];
            for_rows(*this, j, [&](int t, int i) { y -= Lx[p + 1 + t] * X[i]; });
            X[j] = y;
            j -= 1;
        } else if (!three) {
            const int q = Lp[j - 1];
            double y[2];
            const double t1 = Lx[q + 1];
            y[0] = X[j] / Lx[p];
            y[1] = X[j - 1] / Lx[q];
            for_rows(*this, j, [&](int t, int i) {
                y[0] -= Lx[p + 1 + t] * X[i];
                y[1] -= Lx[q + 2 + t] * X[i];
            });
            y[1] -= t1 * y[0];
            X[j] = y[0];
            X[j - 1] = y[1];
            j -= 2;
        } else {
            const int q = Lp[j - 1];
            const int r = Lp[j - 2];
            double y[3], t3[3];
            t3[0] = Lx[q + 1];
            t3[1] = Lx[r + 1];
            t3[2] = Lx[r + 2];
            y[0] = X[j] / Lx[p];
            y[1] = X[j - 1] / Lx[q];
            y[2] = X[j - 2] / Lx[r];
            for_rows(*this, j, [&](int t, int i) {
                y[0] -= Lx[p + 1 + t] * X[i];
                y[1] -= Lx[q + 2 + t] * X[i];
                y[2] -= Lx[r + 3 + t] * X[i];
            });
            y[1] -= t3[0] * y[0];
            y[2] -= t3[2] * y[0] + t3[1] * y[1];
            X[j - 2] = y[2];
            X[j - 1] = y[1];
            X[j] = y[0];
            j -= 3;
        }
    }
    for (int k = 0; k < n; ++k)
        x[perm_[std::size_t(k)]] = X[k];
}

}  // namespace latbreak
