// What CHOLMOD's supernodal kernels allocate behind our back, reserved before their
// first use while an allocation of that size can still fail cleanly.
//
// OpenBLAS maps a fixed buffer (128 MB here) on its first call from a thread and keeps
// it for the process's life; when that mmap fails it retries for ever, so under an
// address-space limit (ulimit -v) a factorisation would spin instead of failing.
// The step's OpenMP threads (and CHOLMOD's loops, which join them only when the rank plans
// at least their four: cholmod_support.h) must exist before they are needed, since
// libgomp ends the process when it cannot create a thread. Both are therefore taken once,
// after checking that the address space has room for them: the buffer through a tiny
// LAPACK call, the threads as libgomp's pool, which later regions reuse. A rank that
// plans one thread starts none. OpenBLAS is held to one thread of its own: its workers
// would each map a buffer the same way, and the program's threads are its own business.
//
// Both libraries keep what they take for the process's life, so what is held is recorded
// once for the process; the solution methods reserve before each analysis, the
// factorisation classes never do.
#pragma once

namespace latbreak {

// True once the buffer and a pool of at least `threads` OpenMP threads are held; false
// when the address space has no room for them: exhausted memory, with no BLAS call made
// and no thread started.
bool reserve_blas_workspace(int threads = 1);

}  // namespace latbreak
