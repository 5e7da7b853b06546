// How the kernels' parallel regions live with the host's OpenMP runtime
// across fork(). Shared by every library of the project.
//
// The fork handling is registered when the library that links
// openmp_runtime.cpp is loaded (a static initialiser there), so that a host
// that forks before its first kernel call is covered too. The initialiser
// comes with the object file, which a library's link takes from the static
// library because the dispatch (row_parallel.h) calls RegionWouldHang.
#ifndef QUANTIZATION_KERNELS_PARALLEL_OPENMP_RUNTIME_H_
#define QUANTIZATION_KERNELS_PARALLEL_OPENMP_RUNTIME_H_

namespace qkp {

// True where a parallel region of this library's could wait forever for
// worker threads that do not exist: in a child forked behind the fork
// handlers' back, or forked while the runtime's pool could not be released.
// The caller then runs the whole call on its own thread.
bool RegionWouldHang();

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_OPENMP_RUNTIME_H_
