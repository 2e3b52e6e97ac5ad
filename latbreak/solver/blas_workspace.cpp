// Reserving OpenBLAS's buffer and libgomp's threads while their allocations can still fail.
#include "latbreak/solver/blas_workspace.h"

#include "latbreak/solver/ordering_memory.h"

#include <dlfcn.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace latbreak {

namespace {

// OpenBLAS's buffer on x86-64 (32 << 22 bytes) and the page it adds, with room to spare.
constexpr std::size_t blas_buffer_bytes = (std::size_t(32) << 22) + (std::size_t(1) << 20);
bool buffer_held = false;
int pool_held = 1;  // the main thread

// Stack that glibc gives a new thread: the soft stack limit, 32 MB when unlimited
// (libgomp uses the default unless OMP_STACKSIZE says otherwise; then more is reserved
// than needed only if that is smaller).
std::size_t thread_stack_bytes()
{
    rlimit limit{};
    std::size_t bytes = std::size_t(32) << 20;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        bytes = static_cast<std::size_t>(limit.rlim_cur);
    return bytes + (std::size_t(1) << 20);
}

}  // namespace

bool reserve_blas_workspace(int threads)
{
    const int pool = std::max(threads, 1);
    if (buffer_held && pool <= pool_held)
        return true;
    // Looked up at run time: the BLAS behind liblapack.so.3 is Debian's alternative,
    // not necessarily OpenBLAS.
    using set_threads_fn = void (*)(int);
    using potrf_fn = void (*)(const char*, const int*, double*, const int*, int*);
    auto set_threads = reinterpret_cast<set_threads_fn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    auto potrf = reinterpret_cast<potrf_fn>(dlsym(RTLD_DEFAULT, "dpotrf_"));

    const std::size_t buffer = !buffer_held && potrf ? blas_buffer_bytes : 0;
    const std::size_t stacks = pool > pool_held ? std::size_t(pool - pool_held) * thread_stack_bytes() : 0;
    if (!room_for_bytes(buffer + stacks))
        return false;
    if (pool > pool_held) {
        // libgomp keeps a region's threads for the next region of the same thread.
        // (An empty region would be compiled away.)
        std::vector<char> started(static_cast<std::size_t>(pool), 0);
#pragma omp parallel num_threads(pool)
        started[static_cast<std::size_t>(omp_get_thread_num())] = 1;
        pool_held = pool;
    }
    if (!buffer_held) {
        if (set_threads)
            set_threads(1);
        if (potrf) {
            double a[4] = {4.0, 1.0, 1.0, 3.0};
            const int n = 2;
            int info = 0;
            potrf("L", &n, a, &n, &info);
        }
        buffer_held = true;
    }
    return true;
}

}  // namespace latbreak
