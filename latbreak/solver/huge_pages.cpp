// Huge-page allocation and CHOLMOD's allocator hooks.
#include "latbreak/solver/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <SuiteSparse_config.h>

namespace latbreak {

namespace {

constexpr std::size_t huge_page = std::size_t(2) << 20;

std::atomic<bool> cholmod_on{false};

// Blocks of 1 MB and more straight from mmap and back to the system when freed, from the
// program's start. glibc otherwise raises that size (up to 32 MB) each time such a block
// is freed, and the blocks freed below it stay in the heap: at steps 8 about 90 MB freed
// by the network's construction and the analysis stayed resident through the
// factorisation, which is the run's peak.
[[maybe_unused]] const bool fixed_mmap_threshold = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;

void* hook_malloc(std::size_t bytes)
{
    return cholmod_on.load(std::memory_order_relaxed) && bytes >= huge_page_from ? huge_page_alloc(bytes)
                                                                                : std::malloc(bytes);
}

void* hook_realloc(void* old, std::size_t bytes)
{
    // Shrinking (CHOLMOD packs the converted factor, then trims its arrays) stays in
    // place: a copy would hold both blocks at once (1.04 GB instead of 0.71 GB at steps 7).
    if (!old)
        return hook_malloc(bytes);
    const std::size_t kept = malloc_usable_size(old);
    if (!cholmod_on.load(std::memory_order_relaxed) || bytes < huge_page_from || bytes <= kept)
        return std::realloc(old, bytes);
    void* p = huge_page_alloc(bytes);
    if (!p)
        return nullptr;  // the old block stays, as realloc leaves it
    std::memcpy(p, old, kept);
    std::free(old);
    return p;
}

}  // namespace

void* huge_page_alloc(std::size_t bytes)
{
    const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* p = nullptr;
    if (posix_memalign(&p, huge_page, rounded) != 0)
        return nullptr;
    // Advice only: where the kernel has no huge page at hand the block stays on small ones.
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void set_cholmod_huge_pages(bool on)
{
    SuiteSparse_config.malloc_func = hook_malloc;
    // calloc stays: its large blocks come untouched from mmap, and CHOLMOD's are
    // workspaces that are often touched only in part.
    SuiteSparse_config.calloc_func = std::calloc;
    SuiteSparse_config.realloc_func = hook_realloc;
    SuiteSparse_config.free_func = std::free;
    cholmod_on.store(on, std::memory_order_relaxed);
}

}  // namespace latbreak
