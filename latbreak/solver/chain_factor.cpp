// The chain factor's exact pattern and its values from CHOLMOD's factor.
#include "latbreak/solver/chain_factor.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <new>

namespace latbreak {

ChainFactor::~ChainFactor()
{
    drop_values();
}

// values_ is the block taken over from a CHOLMOD factor, so it goes back through free, which
// accepts null. Clearing the pointer lets this be called repeatedly.
void ChainFactor::drop_values()
{
    std::free(values_);
    values_ = nullptr;
}

// Works out each column's exact pattern in ascending order from its children's patterns, groups
// the columns into chains, and lays out the packed value positions in start_. perm[k] is the
// original index of the column at position k. Values held from before are dropped because their
// positions follow the old pattern.
void ChainFactor::analyse(const Eigen::SparseMatrix<double>& upper, const int* perm)
{
    drop_values();
    const int n = static_cast<int>(upper.cols());
    n_ = n;
    perm_.assign(perm, perm + n);
    std::vector<int> iperm(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        iperm[static_cast<std::size_t>(perm[k])] = k;

    // The permuted matrix's stored entries below the diagonal, by column, ascending.
    std::vector<int> a_start(static_cast<std::size_t>(n) + 1, 0);
    // The permutation can swap which index is larger, so an entry is filed under the smaller
    // permuted one. With iperm[2] = 7 and iperm[5] = 3, entry (2, 5) becomes row 7 of column 3.
    for (int c = 0; c < upper.outerSize(); ++c)
        for (Eigen::SparseMatrix<double>::InnerIterator it(upper, c); it; ++it)
            if (it.row() != c)
                ++a_start[static_cast<std::size_t>(std::min(iperm[std::size_t(it.row())], iperm[std::size_t(c)])) + 1];
    for (int k = 0; k < n; ++k)
        a_start[std::size_t(k) + 1] += a_start[std::size_t(k)];
    std::vector<int> a_rows(static_cast<std::size_t>(a_start[std::size_t(n)]));
    {
        std::vector<int> fill(a_start.begin(), a_start.end() - 1);
        for (int c = 0; c < upper.outerSize(); ++c)
            for (Eigen::SparseMatrix<double>::InnerIterator it(upper, c); it; ++it)
                if (it.row() != c) {
                    const int a = iperm[std::size_t(it.row())], b = iperm[std::size_t(c)];
                    a_rows[static_cast<std::size_t>(fill[std::size_t(std::min(a, b))]++)] = std::max(a, b);
                }
    }

    // Column k's pattern is k, the rows of A below it, and its children's patterns less
    // the children themselves. A column whose only contribution is the column below it
    // (a chain) shares that column's stored pattern from one entry further on, so only
    // the patterns that start a chain are ever stored, and each only until its chain's
    // parent is done.
    std::vector<std::vector<int>> stores;
    // refs[s] counts the columns still viewing store s; unused lists emptied slots for reuse.
    std::vector<int> refs, unused;
    // Column k's pattern is store view_store[k] from offset view_off[k] to its end, with k itself
    // as first entry.
    std::vector<int> view_store(static_cast<std::size_t>(n)), view_off(static_cast<std::size_t>(n));
    std::vector<int> parent(static_cast<std::size_t>(n), -1);
    std::vector<int> child_head(static_cast<std::size_t>(n), -1), child_next(static_cast<std::size_t>(n), -1);
    // mark[i] == k means row i was already considered for column k, so no clearing is needed
    // between columns.
    std::vector<int> mark(static_cast<std::size_t>(n), -1);
    std::vector<int> extras;
    count_.assign(static_cast<std::size_t>(n), 0);
    chain_of_.assign(static_cast<std::size_t>(n), 0);
    chain_last_.assign(static_cast<std::size_t>(n), 0);
    rows_.clear();
    rows_start_.assign(1, 0);
    auto view = [&](int k) { return stores[std::size_t(view_store[std::size_t(k)])].data() + view_off[std::size_t(k)]; };
    auto view_length = [&](int k) {
        return static_cast<int>(stores[std::size_t(view_store[std::size_t(k)])].size()) - view_off[std::size_t(k)];
    };
    // The swap gives the memory back, which clear() would not do.
    auto release = [&](int s) {
        if (--refs[std::size_t(s)] == 0) {
            std::vector<int>().swap(stores[std::size_t(s)]);
            unused.push_back(s);
        }
    };
    int chain_first = 0, chains = 0;
    // Must run while the last column's pattern is still stored, that is, before its parent
    // releases it. Only the rows below the whole chain are kept, once per chain; the rows inside
    // it are implied by the column numbers.
    auto emit_chain = [&](int last) {
        for (int j = chain_first; j <= last; ++j) {
            chain_of_[std::size_t(j)] = chains;
            chain_last_[std::size_t(j)] = last;
        }
        const int* P = view(last);
        rows_.insert(rows_.end(), P + 1, P + view_length(last));
        rows_start_.push_back(rows_.size());
        ++chains;
        chain_first = last + 1;
    };
    for (int k = 0; k < n; ++k) {
        // When k is the parent of k - 1, that column's pattern without its first entry is already
        // a sorted part of k's pattern, and only rows missing from it have to be gathered.
        const bool has_base = k > 0 && parent[std::size_t(k) - 1] == k;
        const int* base = has_base ? view(k - 1) + 1 : nullptr;  // base[0] == k
        const int base_length = has_base ? view_length(k - 1) - 1 : 0;
        extras.clear();
        mark[std::size_t(k)] = k;
        auto consider = [&](int i) {
            if (mark[std::size_t(i)] == k)
                return;
            mark[std::size_t(i)] = k;
            if (!(has_base && std::binary_search(base, base + base_length, i)))
                extras.push_back(i);
        };
        for (int p = a_start[std::size_t(k)]; p < a_start[std::size_t(k) + 1]; ++p)
            consider(a_rows[std::size_t(p)]);
        for (int c = child_head[std::size_t(k)]; c >= 0; c = child_next[std::size_t(c)]) {
            if (c == k - 1)
                continue;  // the base
            const int* P = view(c);
            for (int t = 1, len = view_length(c); t < len; ++t)
                consider(P[t]);
        }
        // With nothing to add, k views the same store one entry later: if column 4 has {4, 5, 9},
        // column 5 reads {5, 9} from it.
        if (has_base && extras.empty()) {
            view_store[std::size_t(k)] = view_store[std::size_t(k) - 1];
            view_off[std::size_t(k)] = view_off[std::size_t(k) - 1] + 1;
            ++refs[std::size_t(view_store[std::size_t(k)])];
        } else {
            // Every extra row is greater than k, so k stays first in the merged pattern, as view()
            // users expect.
            std::sort(extras.begin(), extras.end());
            std::vector<int> P;
            P.reserve(std::size_t(base_length) + extras.size() + 1);
            if (has_base) {
                std::merge(base, base + base_length, extras.begin(), extras.end(), std::back_inserter(P));
            } else {
                P.push_back(k);
                P.insert(P.end(), extras.begin(), extras.end());
            }
            int s;
            if (!unused.empty()) {
                s = unused.back();
                unused.pop_back();
                stores[std::size_t(s)].swap(P);
                refs[std::size_t(s)] = 1;
            } else {
                s = static_cast<int>(stores.size());
                stores.push_back(std::move(P));
                refs.push_back(1);
            }
            view_store[std::size_t(k)] = s;
            view_off[std::size_t(k)] = 0;
        }
        const int length = view_length(k);
        count_[std::size_t(k)] = length;
        // The parent is the smallest row below the diagonal; a column with none is a root.
        parent[std::size_t(k)] = length > 1 ? view(k)[1] : -1;
        // Column k - 1 ends its chain unless k is its parent with one entry fewer.
        if (k > 0 && !(parent[std::size_t(k) - 1] == k && count_[std::size_t(k) - 1] == length + 1))
            emit_chain(k - 1);
        // Releasing comes after k has taken its own reference and the chain ending at k - 1 was
        // emitted. A store shared with k therefore drops from two references to one and survives.
        for (int c = child_head[std::size_t(k)]; c >= 0; c = child_next[std::size_t(c)])
            release(view_store[std::size_t(c)]);
        if (parent[std::size_t(k)] >= 0) {
            child_next[std::size_t(k)] = child_head[std::size_t(parent[std::size_t(k)])];
            child_head[std::size_t(parent[std::size_t(k)])] = k;
        }
    }
    // No later column exists to close the last chain.
    if (n > 0)
        emit_chain(n - 1);
    rows_.shrink_to_fit();

    start_.assign(static_cast<std::size_t>(n) + 1, 0);
    // Summed in 64 bits so that the limit is tested before narrowing to int.
    long long total = 0;
    for (int k = 0; k < n; ++k) {
        total += count_[std::size_t(k)];
        if (total > INT_MAX)
            throw std::bad_alloc();  // beyond CHOLMOD's int indices too
        start_[std::size_t(k) + 1] = static_cast<int>(total);
    }
}

// Takes over the factor's value array, packed as LDL' in the layout of analyse(), which must have
// run for the same pattern. On false the factor keeps its array, but the supernodal pass may
// already have overwritten part of it.
bool ChainFactor::take_values(cholmod_factor* factor)
{
    drop_values();
    if (!factor || static_cast<int>(factor->n) != n_ || !factor->x || factor->xtype != CHOLMOD_REAL)
        return false;
    double* X = static_cast<double*>(factor->x);
    const std::size_t entries = static_cast<std::size_t>(start_[std::size_t(n_)]);
    if (factor->is_super) {
        // CHOLMOD's conversion to simplicial LDL' with its resymbol's pruning, in one pass
        // in place: every entry moves to a position at or before its own, in order.
        const int* Super = static_cast<const int*>(factor->super);
        const int* Lpi = static_cast<const int*>(factor->pi);
        const int* Lpx = static_cast<const int*>(factor->px);
        const int* Ls = static_cast<const int*>(factor->s);
        for (std::size_t s = 0; s < factor->nsuper; ++s) {
            const int psi = Lpi[s];
            const int nsrow = Lpi[s + 1] - psi;
            for (int j = Super[s], jj = 0; j < Super[s + 1]; ++j, ++jj) {
                const double* col = X + Lpx[s] + std::size_t(jj) * std::size_t(nsrow);
                // Read before anything is written, since the packed position may coincide with
                // this entry. The factor is LL' here: a diagonal 2 with 6 below it becomes D = 4
                // and L = 3.
                double ljj = col[jj];
                int p = start_[std::size_t(j)];
                if (ljj <= 0) {
                    X[p] = ljj;  // not positive definite: CHOLMOD does not divide
                    ljj = 1;
                } else {
                    X[p] = ljj * ljj;
                }
                ++p;
                // Stored and wanted rows both ascend, so ii only moves forward. Stored rows
                // outside the exact pattern are skipped: with {4, 5, 7, 9} stored and {4, 7, 9}
                // wanted, 5 is passed over. A wanted row that is absent makes the whole call fail.
                int ii = jj + 1;
                bool found = true;
                auto take = [&](int row) {
                    while (ii < nsrow && Ls[psi + ii] != row)
                        ++ii;
                    if (ii == nsrow) {
                        found = false;
                        return;
                    }
                    X[p++] = col[ii] / ljj;
                    ++ii;
                };
                for (int row = j + 1; found && row <= chain_last_[std::size_t(j)]; ++row)
                    take(row);
                const int* R = rows_below(j);
                for (int t = 0, nR = rows_below_count(j); found && t < nR; ++t)
                    take(R[t]);
                if (!found)
                    return false;
            }
        }
    } else {
        // A simplicial factor is not rearranged, so it must already be LDL' with its columns in
        // order, without gaps, and with exactly the expected rows.
        if (factor->is_ll || !factor->is_monotonic)
            return false;
        const int* Lp = static_cast<const int*>(factor->p);
        const int* Li = static_cast<const int*>(factor->i);
        const int* Lnz = static_cast<const int*>(factor->nz);
        for (int j = 0; j < n_; ++j) {
            if (Lp[j] != start_[std::size_t(j)] || Lnz[j] != count_[std::size_t(j)])
                return false;
            const int* R = rows_below(j);
            // The first inner rows are the rest of the chain, the others come from R. For j = 4 in
            // a chain ending at 6, t = 1 and 2 expect rows 5 and 6, and t = 3 expects R[0].
            const int inner = chain_last_[std::size_t(j)] - j;
            for (int t = 1; t < Lnz[j]; ++t)
                if (Li[Lp[j] + t] != (t <= inner ? j + t : R[t - 1 - inner]))
                    return false;
        }
    }
    factor->x = nullptr;  // ours now; CHOLMOD frees the rest of the factor
    // If the realloc below fails, the larger block remains valid and stays in use. The minimum of
    // one entry avoids a request for zero bytes, which could free the block.
    values_ = X;
    // Only the packed entries stay (a block shrinks where it is).
    if (void* shrunk = std::realloc(values_, std::max<std::size_t>(1, entries) * sizeof(double)))
        values_ = static_cast<double*>(shrunk);
    return true;
}

}  // namespace latbreak
