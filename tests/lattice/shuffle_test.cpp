// The two rewirings: hierarchical (odd-only permutations, thresholds kept) and
// non-hierarchical (random square layers with the hierarchical per-layer counts).
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/lattice_fixtures.h"

using namespace latbreak;

namespace {

// Names an in-plane link by its place rather than by its two nodes, so that a link before the
// shuffle can be compared with the same link after it.
struct InPlane {
    unsigned z, row, pos;  // layer, row (x-link) or column (y-link), position along it
    bool x_link;
};

// Expects two nearest neighbours of one layer, with node number z * Nxy + y * Nx + x. The position
// is that of the end from which one step forward, modulo Nx, reaches the other. With Nx = 4, nodes
// 16 and 19 have x = 0 and 3; 0 + 1 is not 3, so the wrapping link gets position 3. Nx also serves
// as the modulus for y because the layers are square.
InPlane classify(const Lattice& lat, unsigned a, unsigned b)
{
    const unsigned Nx = lat.Nx, Nxy = lat.Nxy;
    const unsigned xa = a % Nx, ya = (a % Nxy) / Nx, xb = b % Nx, yb = (b % Nxy) / Nx;
    if (ya == yb)
        return {a / Nxy, ya, (xa + 1) % Nx == xb ? xa : xb, true};
    return {a / Nxy, xa, (ya + 1) % Nx == yb ? ya : yb, false};
}

}  // namespace

TEST(OddOnlySequence, EvenOffsetsFixedOddOnesPermuted)
{
    Random rng(4);
    std::ostringstream quiet;
    Lattice lat(rng, 2, 'h', 4.0, 0, quiet);
    // Construction has already written its report, so only text after this length can come from
    // the shuffling calls.
    const std::size_t report = quiet.str().size();
    for (unsigned n : {0u, 1u, 2u, 4u, 7u, 8u, 64u}) {
        // Odd and even refer to the offset from the start, not to the value: from 5 with n = 4,
        // the values 5 and 7 stay and 6 and 8 may swap.
        for (unsigned a : {0u, 5u}) {
            std::vector<unsigned> seq = lat.shuffled_sequence_odd_only(a, a + n);
            ASSERT_EQ(seq.size(), n);
            for (unsigned i = 0; i < n; i += 2)
                EXPECT_EQ(seq[i], a + i);
            std::vector<unsigned> odd;
            for (unsigned i = 1; i < n; i += 2)
                odd.push_back(seq[i]);
            // Sorting removes the random order, so a lost, repeated or foreign value shows up as a
            // mismatch.
            std::sort(odd.begin(), odd.end());
            for (unsigned j = 0; j < odd.size(); ++j)
                EXPECT_EQ(odd[j], a + 2 * j + 1);
        }
    }
    EXPECT_EQ(quiet.str().substr(report), "");  // no "ERROR: shuffling"
}

TEST(OddOnlySequence, FourValuesTakeTwoDraws)
{
    Random rng(8);
    std::ostringstream quiet;
    Lattice lat(rng, 2, 'h', 4.0, 0, quiet);
    Random replay(8);
    // Building the lattice used up draws, so the state is copied; a fresh generator with the same
    // seed would lag behind. The two odd offsets then cost two draws, although one would settle
    // their order.
    replay.u = rng.u, replay.v = rng.v, replay.w = rng.w;
    const std::vector<unsigned> X = lat.shuffled_sequence_odd_only(0, 4);
    EXPECT_TRUE((X == std::vector<unsigned>{0, 1, 2, 3}) || (X == std::vector<unsigned>{0, 3, 2, 1}));
    skip(replay, 2);
    EXPECT_EQ(rng.next_u64(), replay.next_u64());
}

// The parameter is the step count s, which gives Nx = 2^s and Nz = s + 2.
class HierarchicalShuffle : public ::testing::TestWithParam<int> {};

// The shuffled lattice and the deterministic one from the same seed share every draw up
// to the shuffle, so each link of one is found in the other by its threshold.
TEST_P(HierarchicalShuffle, MovesInPlaneLinksByOneOddOnlyPermutationPerDirection)
{
    const int s = GetParam();
    Random ra(500 + s), rb(500 + s);
    std::ostringstream quiet;
    Lattice det(ra, s, 'h', 4.0, 0, quiet);
    Lattice shu(rb, s, 's', 4.0, 0, quiet);
    ASSERT_EQ(shu.edges, det.edges);
    EXPECT_TRUE(links_mirrored(shu));

    std::map<double, std::pair<unsigned, unsigned>> before;
    for (const Link& l : links_of(det))
        before[std::get<2>(l)] = {std::get<0>(l), std::get<1>(l)};
    // Thresholds serve as the identity of links. Two equal ones would collapse into one map entry,
    // so the size is checked before any lookup.
    ASSERT_EQ(before.size(), det.edges);

    // The key holds neither layer nor row, so a single permutation per direction has to explain
    // all the moves.
    std::map<std::pair<bool, unsigned>, unsigned> perm;  // (direction, old position) -> new
    unsigned long count = 0;
    for (const Link& l : links_of(shu)) {
        ++count;
        auto it = before.find(std::get<2>(l));
        ASSERT_NE(it, before.end());
        const auto [a0, b0] = it->second;
        const unsigned a1 = std::get<0>(l), b1 = std::get<1>(l);
        // Nodes of one layer differ by less than Nxy, so this difference marks a vertical link
        // without doubt.
        if (b0 == a0 + det.Nxy) {
            EXPECT_EQ(std::make_pair(a1, b1), it->second) << "vertical link moved";
            continue;
        }
        const InPlane old_place = classify(det, a0, b0), new_place = classify(shu, a1, b1);
        EXPECT_EQ(old_place.z, new_place.z);
        EXPECT_EQ(old_place.row, new_place.row);
        EXPECT_EQ(old_place.x_link, new_place.x_link);
        if (old_place.pos % 2 == 0)
            EXPECT_EQ(new_place.pos, old_place.pos) << "even position moved";
        else
            EXPECT_EQ(new_place.pos % 2, 1u);
        // emplace keeps the first mapping seen for a position; later links with the same key are
        // compared with that one.
        auto [slot, fresh] = perm.emplace(std::make_pair(old_place.x_link, old_place.pos), new_place.pos);
        EXPECT_EQ(slot->second, new_place.pos) << "one position mapped two ways";
    }
    EXPECT_EQ(count, det.edges);

    // Draws: X and Y take Nx/2 each, the layer order Nz - 2; no threshold is drawn.
    skip(ra, det.Nx / 2 + det.Ny / 2 + det.Nz - 2);
    EXPECT_EQ(ra.next_u64(), rb.next_u64());
}

TEST_P(HierarchicalShuffle, FirstAndLastInteriorLayersKeepTheirLinkSets)
{
    const int s = GetParam();
    Random ra(600 + s), rb(600 + s);
    std::ostringstream quiet;
    Lattice det(ra, s, 'h', 4.0, 0, quiet);
    Lattice shu(rb, s, 's', 4.0, 0, quiet);
    auto layer_links = [](const Lattice& lat, unsigned z, bool with_threshold) {
        std::multiset<Link> out;
        for (const Link& l : links_of(lat))
            if (std::get<0>(l) / lat.Nxy == z && std::get<1>(l) / lat.Nxy == z)
                out.insert({std::get<0>(l), std::get<1>(l), with_threshold ? std::get<2>(l) : 0.0});
        return out;
    };
    EXPECT_EQ(layer_links(det, 1, true), layer_links(shu, 1, true));
    // The last interior layer holds all its 2 * Nx * Nx possible links, so a permutation maps the
    // set of pairs onto itself while thresholds move between them. Thresholds are therefore left
    // out here but compared for layer 1.
    EXPECT_EQ(layer_links(det, det.Nz - 2, false), layer_links(shu, shu.Nz - 2, false));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HierarchicalShuffle, ::testing::Values(2, 3, 4, 5));

TEST(NonHierarchicalShuffle, DrawsForTheDefaultSize)
{
    // 2880 hierarchical draws, 1280 vertical thresholds, then per layer the selection
    // draws (256, 128, 64, 0) and the thresholds (256, 384, 448, 512).
    Random ra(1000), rb(1000);
    std::ostringstream quiet;
    Lattice lat(ra, 4, 'n', 4.0, 0, quiet);
    EXPECT_EQ(lat.edges, 2880u);
    // Each interior layer has 2 * 16 * 16 = 512 candidate links, and its selection draws equal 512
    // less the links it keeps, such as 128 draws for 384 links. The sum is 6208.
    skip(rb, 2880 + 1280 + 256 + 256 + 128 + 384 + 64 + 448 + 512);
    EXPECT_EQ(ra.next_u64(), rb.next_u64());
}

TEST(NonHierarchicalShuffle, VerticalThresholdsAreDrawnAnew)
{
    Random ra(31), rb(31);
    std::ostringstream quiet;
    Lattice lat(ra, 3, 'n', 2.0, 0, quiet);
    // For s = 3 these are 288 in-plane and 256 vertical links. The new vertical thresholds come
    // next, in ascending order of the lower node.
    skip(rb, 544);  // the discarded hierarchical thresholds
    std::map<unsigned, double> vertical;
    for (const Link& l : links_of(lat))
        if (std::get<1>(l) == std::get<0>(l) + lat.Nxy)
            vertical[std::get<0>(l)] = std::get<2>(l);
    ASSERT_EQ(vertical.size(), lat.N - lat.Nxy);
    for (unsigned i = 0; i < lat.N - lat.Nxy; ++i)
        EXPECT_EQ(vertical[i], wei(rb.next_double(), 2.0)) << i;
}
