// The dense backward substitution L' x = z over the simplicial factor, in parallel over
// independent subtrees of the elimination tree, with the long columns of the top
// separators split across threads.
//
// x_k depends only on the x of k's ancestors, so once the columns above a subtree are
// done its columns need nothing from any other subtree. Columns are grouped into chains
// (j, j+1, ..., j1) in which each column's parent is the next and its pattern is the
// next's plus that column: the rows R below the chain are shared. A chain's columns are
// cut into panels of `panel` columns from the top; for column j of the panel ending at h,
//
//     x_j = (z_j - s_rest(j)) - s_own(j),
//     s_rest(j) = sum over the rows (h, j1] and then R, in ascending order,
//     s_own(j)  = sum over the rows (j, h], in ascending order,
//
// each of L_ij x_i with one accumulator. s_rest reads one contiguous stretch of column j
// and needs only x above the panel, so a panel's s_rest are found in parallel before
// its triangle. Every x_j is that one expression, evaluated in that one order whatever
// the thread count and whatever the schedule: the result is bit-identical for any number
// of threads. The chains whose subtree holds a large share of the work (the top
// separators) are shared among a team of threads, each panel's s_rest split among its
// members; where the top separators branch, the team splits into one team per branch,
// in proportion to the branches' top work, and the branches proceed side by side (one
// panel's triangle, serial, overlaps another branch's s_rest instead of idling the
// threads). A subtree below the top is a task as soon as its parent chain is done (the
// larger first), taken by the threads whose team work is over, and every large subtree
// inside a task becomes a task of its own once its parent chain is done. A one-column leaf
// chain and the one-column chain below it are summed side by side (each sum still in its
// own order).
#pragma once

#include <cstddef>
#include <vector>

#include "latbreak/solver/chain_factor.h"

namespace latbreak {

// Bytes a kernel loads or stores, as its loops address them (for the benchmarks): the
// factor's values and row indices, which stream from memory, and the vectors it reads
// and writes (gathers from x or y, mostly in the cache).
class KernelLoads {
public:
    double values = 0;
    double indices = 0;
    double vectors = 0;

    double total() const { return values + indices + vectors; }
};

class BackwardPlan {
public:
    // Columns of a chain's panel: a shared chain leaves its panels' triangles to one
    // thread. Part of the evaluation order: changing it changes the rounding (not the
    // thread-count independence).
    const int panel;
    // A top chain with fewer entries (triangle and rows below) is not worth sharing:
    // runs of such chains are done by one thread, one synchronisation per run.
    const double shared_from;

    BackwardPlan(int panel_, double shared_from_) : panel(panel_), shared_from(shared_from_) {}

    // The chains and the partition of `factor` (postordered, parent after child);
    // rebuild after every analysis.
    void build(const ChainFactor& factor);
    // x = L'^-1 z in permuted order, with up to `threads` threads (1: no parallel region).
    void solve(const ChainFactor& factor, const double* z, double* x, int threads);

    // Bytes one solve() with `threads` threads loads or stores, as its loops address them
    // (the grouping of columns into eights depends on the thread count).
    KernelLoads loads(const ChainFactor& factor, int threads) const;

    std::size_t columns = 0;
    double entries = 0;  // off-diagonal entries of L (each read once per solve)
    // Shares of `entries` that one thread reads alone: the triangles of the top chains
    // and the runs of small top chains; and the longest sequence of work in a subtree
    // task (its chains one after another, its large subtrees being tasks of their own).
    double serial_share = 0;
    double largest_task_share = 0;

private:
    class Chain {
    public:
        int first;           // lowest column
        int last;            // highest column; its rows below the diagonal are R
        double subtree_work; // entries of L in the chain's subtree
    };
    std::vector<Chain> chains;     // ascending columns
    std::vector<int> top;          // chains done in order, shared among threads (descending)
    std::vector<char> top_shared;  // per top chain: its dot products shared (else one thread)
    std::vector<int> task_roots;   // the subtrees below the top, most work first
    // Per top chain: its parent's place in `top` (-1: none) and its own work (triangle
    // and rows below). The tasks that become ready once top[k] is done (CSR over k + 1,
    // slot 0 for the subtrees under no top chain), most work first.
    std::vector<int> top_parent;
    std::vector<double> top_work;
    std::vector<int> ready_start, ready;
    // Per chain: the lowest chain of its subtree, and its children (CSR, most work first).
    std::vector<int> subtree_first;
    std::vector<int> child_start, children;
    // A child's subtree with at least this work becomes a task of its own when its parent
    // is done (rather than following on the same thread).
    double spawn_from = 0;
    // The team of each top chain for `teams_for` threads: its first thread (the leader,
    // which finishes the triangles) and its size.
    int teams_for = 0;
    std::vector<int> team_first, team_size;
    std::vector<double> rest;      // per leader, s_rest of its team's panel

    // Teams of the top chains for `threads` threads, into first and size.
    void assign_teams(int threads, std::vector<int>& first, std::vector<int>& size) const;
    // The tasks ready once top chain k is done (k = -1: those under no top chain).
    void spawn_ready(const ChainFactor& factor, int k, const double* z, double* x) const;

    // Per chain: it is one column and a leaf of the tree, so it and the chain just below it
    // (not in its subtree) are independent (empty without a plan).
    std::vector<char> lone_leaf;

    void chain_solve(const ChainFactor& factor, const Chain& c, const double* z, double* x) const;
    // Chains hi, hi - 1, ..., lo in turn, a one-column leaf and a one-column chain below it
    // side by side.
    void chains_solve(const ChainFactor& factor, int hi, int lo, const double* z, double* x) const;
    // Chain r and then its subtree: large children as new tasks, the others here.
    void subtree_solve(const ChainFactor& factor, int r, const double* z, double* x) const;
};

}  // namespace latbreak
