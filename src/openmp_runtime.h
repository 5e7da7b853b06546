// How the kernels' parallel regions live with the host's OpenMP runtime
// across fork(). Shared by every library of the project.
#ifndef QUANTIZATION_KERNELS_PARALLEL_OPENMP_RUNTIME_H_
#define QUANTIZATION_KERNELS_PARALLEL_OPENMP_RUNTIME_H_

namespace qkp {

// Registers, once per process, the fork handling that lets a child start a
// fresh OpenMP team. Cheap after the first call.
void RegisterForkHandlerOnce();

// True in a child forked behind the fork handlers' back, where a parallel
// region would wait forever for the parent's workers: the caller then runs
// the whole call on its own thread.
bool RuntimeMissedAFork();

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_OPENMP_RUNTIME_H_
