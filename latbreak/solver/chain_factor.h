// The updatable LDL' factor in a storage of its own: the values of each column (D_jj,
// then the rows of L below it in ascending order, columns packed one after another in
// order, exactly as CHOLMOD's simplicial packed form holds them), and the row indices
// once per chain instead of once per entry.
//
// A chain is a run of columns j, j+1, ..., last in which each column's parent is the
// next and its pattern is the next one's plus itself (a fundamental supernode): column j
// of a chain holds the rows j+1..last and then the chain's rows R below last. At steps 8
// the indices of all chains take a few per cent of the 4 bytes per entry a simplicial
// factor spends on them.
//
// The pattern is the exact one of the analysed matrix (as CHOLMOD's resymbol finds it,
// relaxed-supernode zeros dropped) and holds for every later factorisation of a matrix
// with the same stored entries. The values are built at each factorisation from
// CHOLMOD's factor, in place: from a supernodal LL' factor with the arithmetic of
// CHOLMOD's conversion to simplicial LDL' (D_jj = l_jj^2, L_ij = l_ij / l_jj), or taken
// over from a simplicial LDL' one, so that they are bit for bit CHOLMOD's simplicial
// factor without the two ever being held at once.
#pragma once

#include <cholmod.h>

#include <Eigen/SparseCore>
#include <cstddef>
#include <vector>

namespace latbreak {

class ChainFactor {
public:
    ChainFactor() = default;
    ~ChainFactor();
    ChainFactor(const ChainFactor&) = delete;
    ChainFactor& operator=(const ChainFactor&) = delete;

    // The exact pattern of `upper` (upper triangle, diagonal included) permuted by `perm`
    // (permuted position k holds system index perm[k]); drops any values.
    void analyse(const Eigen::SparseMatrix<double>& upper, const int* perm);
    // The values of a numerical factor of the analysed pattern: `factor` is supernodal
    // LL' (converted in place, its value block then owned here) or simplicial LDL' with
    // exactly this pattern (its value block taken over). Either way `factor` is left
    // without values, to be freed by the caller. False if the factor does not have the
    // analysed pattern.
    bool take_values(cholmod_factor* factor);
    void drop_values();
    bool has_values() const { return values_ != nullptr; }

    // x = A^-1 b by a full forward and backward substitution, x and b in system order
    // (they may not alias), with the operations of CHOLMOD's simplicial solve in its
    // order: the same result bit for bit.
    void solve(const double* b, double* x) const;

    int size() const { return n_; }
    double entries() const { return double(start_.empty() ? 0 : start_.back()); }
    // Column j: its entries (diagonal first) start at values()[start(j)], count(j) of them.
    const int* start() const { return start_.data(); }
    const int* count() const { return count_.data(); }
    double* values() { return values_; }
    const double* values() const { return values_; }
    // Per column, the last column of its chain.
    const int* chain_last() const { return chain_last_.data(); }
    // Per column, the rows below its chain's last column, ascending, and their number.
    const int* rows_below(int j) const { return rows_.data() + rows_start_[std::size_t(chain_of_[std::size_t(j)])]; }
    int rows_below_count(int j) const
    {
        const std::size_t c = std::size_t(chain_of_[std::size_t(j)]);
        return static_cast<int>(rows_start_[c + 1] - rows_start_[c]);
    }
    // Elimination-tree parent of column j (-1 at a root).
    int parent(int j) const
    {
        if (chain_last_[std::size_t(j)] > j)
            return j + 1;
        return rows_below_count(j) > 0 ? rows_below(j)[0] : -1;
    }
    const std::vector<int>& perm() const { return perm_; }
    std::size_t index_bytes() const { return rows_.size() * sizeof(int); }

private:
    int n_ = 0;
    std::vector<int> perm_;
    std::vector<int> start_;       // n + 1 entries
    std::vector<int> count_;
    std::vector<int> chain_of_;    // column -> chain
    std::vector<int> chain_last_;  // column -> last column of its chain
    std::vector<std::size_t> rows_start_;  // chain -> its first entry of rows_ (chains + 1)
    std::vector<int> rows_;
    double* values_ = nullptr;     // start_[n] doubles, released with std::free
};

}  // namespace latbreak
