// In-plane links of the interior layers: the thinned periodic square pattern of the
// reference lattice and the hierarchical block pattern of every other type.
#include "latbreak/lattice/lattice.h"

void Lattice::add_sq_xylinks(std::vector<Node>& list, unsigned count)
{
    const unsigned d = (Nz - 2) * Nxy * 2;
    std::vector<unsigned> A;
    std::vector<unsigned> B;
    A.reserve(d);
    B.reserve(d);
    for (unsigned z = 1; z <= Nz - 2; ++z)
        for (unsigned y = 0; y < Ny; ++y)
            for (unsigned x = 0; x < Nx; ++x) {
                const unsigned h = z * Nxy + y * Nx + x;
                A.push_back(h);
                B.push_back(h - (h % Nx) + ((h + 1) % Nx));
                A.push_back(h);
                B.push_back(h - (h % Nxy) + ((h + Nx) % Nxy));
            }

    // Drop d - count candidates: each draw removes one and moves the last one in play
    // into its slot, so nothing shifts and every step costs exactly one draw.
    if (d != count) {
        for (unsigned t = 0; t < d - count; ++t) {
            const unsigned m = d - t;
            const unsigned j = index_draw(rng, m);
            A[j] = A[m - 1];
            B[j] = B[m - 1];
        }
    }
    for (unsigned i = 0; i < count; ++i)
        create_edge(static_cast<int>(A[i]), static_cast<int>(B[i]), list);
}

void Lattice::add_hi_xylinks(std::vector<Node>& list)
{
    for (unsigned z = 1; z <= Nz - 2; ++z) {
        const unsigned b = 1u << z;  // block side; the last interior layer has b = Nx
        for (unsigned y = 0; y < Ny; ++y)
            for (unsigned q = 0; q < Nx / b; ++q)
                for (unsigned c = 0; c + 1 < b; ++c) {
                    const unsigned a = z * Nxy + y * Nx + q * b + c;
                    create_edge(static_cast<int>(a), static_cast<int>(a + 1), list);
                }
        for (unsigned x = 0; x < Nx; ++x)
            for (unsigned q = 0; q < Ny / b; ++q)
                for (unsigned r = q * b; r + 1 < q * b + b; ++r) {
                    const unsigned a = z * Nxy + r * Nx + x;
                    create_edge(static_cast<int>(a), static_cast<int>(a + Nx), list);
                }
    }

    // The last interior layer is one block; its wrap links make it a periodic square lattice.
    const unsigned c = (Nz - 2) * Nxy;
    for (unsigned x = 0; x < Nx; ++x)
        create_edge(static_cast<int>(c + x), static_cast<int>(c + (Ny - 1) * Nx + x), list);
    for (unsigned y = 0; y < Ny; ++y)
        create_edge(static_cast<int>(c + y * Nx), static_cast<int>(c + y * Nx + Nx - 1), list);
}
