// FNV-1a 64: the running checksum of the files a run writes (run record) and of a catalogue
// (ivcat's list of joined curves). A byte at a time, a multiply and an xor per byte: a few
// nanoseconds for a line of the IV or broken-edge file; not a defence against a forger
// (who can rewrite the record too), only against edits and mix-ups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace common {

constexpr std::uint64_t fnv1a64_start = 0xcbf29ce484222325ULL;

// FNV-1a 64 of data, going on from h.
inline std::uint64_t fnv1a64(const char* data, std::size_t size, std::uint64_t h = fnv1a64_start)
{
    for (std::size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// As 16 lowercase hex digits.
inline std::string fnv1a64_text(std::uint64_t h)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// The inverse of fnv1a64_text; false unless text is 16 lowercase hex digits.
inline bool parse_fnv1a64_text(const std::string& text, std::uint64_t& h)
{
    if (text.size() != 16)
        return false;
    h = 0;
    for (char c : text) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return false;
        h = h << 4 | static_cast<std::uint64_t>(d);
    }
    return true;
}

}  // namespace common
