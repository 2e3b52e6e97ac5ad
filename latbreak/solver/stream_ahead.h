// Asking for the lines a group of column streams reaches next.
//
// The backward substitution's and the downdate's passes run up to eight columns down their
// rows at once: more streams per core than the hardware's prefetcher keeps far enough
// ahead of. Each column's line `stream_ahead` entries on is asked for once every eight
// entries (a line's worth). That far on may lie in the next columns or past the factor's
// end: the address is only computed, and a prefetch never faults.
#pragma once

#include <cstdint>

namespace latbreak {

// Entries ahead: eight lines. 128 or 32 were no faster in the backward substitution.
constexpr int stream_ahead = 64;

// For the G streams columns[q] + t; Write = 1 for lines about to be written.
template <int G, int Write, class T>
inline void ask_ahead(T* const* columns, int t)
{
    if ((t & 7) != 0)
        return;
    for (int q = 0; q < G; ++q) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(columns[q] + t) + stream_ahead * sizeof(T);
        __builtin_prefetch(reinterpret_cast<const void*>(at), Write, 3);
    }
}

}  // namespace latbreak
