// Memory on transparent huge pages for the factor's arrays and the step's vectors.
//
// Every step streams the whole factor and gathers from vectors of one entry per column
// (9 MB at steps 8), so 4 KB pages cost TLB misses; this machine's transparent huge pages
// are given only where asked for (madvise mode). Large blocks are therefore 2 MB aligned
// and advised before they are first touched.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace latbreak {

// Blocks of at least this many bytes go on huge pages (rounded up to whole 2 MB pages).
constexpr std::size_t huge_page_from = std::size_t(1) << 20;

// `bytes` aligned to 2 MB and advised for huge pages (nullptr when memory runs out);
// released with std::free.
void* huge_page_alloc(std::size_t bytes);

// Whether CHOLMOD's blocks of huge_page_from bytes and more (the factor's arrays among
// them) go on huge pages from now on; process-wide, off until asked. Blocks from either
// setting are released the same way, so it may change at any time.
void set_cholmod_huge_pages(bool on);

// A standard allocator that puts large vectors on huge pages when `huge` (malloc's
// blocks either way, so any two of them release each other's).
template <class T>
class HugePageAllocator {
public:
    using value_type = T;
    bool huge = true;
    explicit HugePageAllocator(bool huge_ = true) noexcept : huge(huge_) {}
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>& other) noexcept : huge(other.huge)
    {
    }
    T* allocate(std::size_t n)
    {
        const std::size_t bytes = n * sizeof(T);
        void* p = huge && bytes >= huge_page_from ? huge_page_alloc(bytes) : std::malloc(bytes ? bytes : 1);
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept
    {
        return false;
    }
};

using HugePageVector = std::vector<double, HugePageAllocator<double>>;

}  // namespace latbreak
