// Huge-page allocation and CHOLMOD's allocator hooks.
#include "latbreak/solver/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <SuiteSparse_config.h>

namespace {

constexpr std::size_t huge_page = std::size_t(2) << 20;

std::atomic<bool> cholmod_on{false};

void* hook_malloc(std::size_t bytes)
{
    return cholmod_on.load(std::memory_order_relaxed) && bytes >= huge_page_from ? huge_page_alloc(bytes)
                                                                                : std::malloc(bytes);
}

void* hook_calloc(std::size_t count, std::size_t size)
{
    if (!cholmod_on.load(std::memory_order_relaxed) || size == 0 || count < huge_page_from / size)
        return std::calloc(count, size);
    void* p = huge_page_alloc(count * size);
    if (p)
        std::memset(p, 0, count * size);
    return p;
}

void* hook_realloc(void* old, std::size_t bytes)
{
    if (!cholmod_on.load(std::memory_order_relaxed) || bytes < huge_page_from || !old)
        return old ? std::realloc(old, bytes) : hook_malloc(bytes);
    void* p = huge_page_alloc(bytes);
    if (!p)
        return nullptr;  // the old block stays, as realloc leaves it
    const std::size_t kept = malloc_usable_size(old);
    std::memcpy(p, old, kept < bytes ? kept : bytes);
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
    SuiteSparse_config.calloc_func = hook_calloc;
    SuiteSparse_config.realloc_func = hook_realloc;
    SuiteSparse_config.free_func = std::free;
    cholmod_on.store(on, std::memory_order_relaxed);
}
