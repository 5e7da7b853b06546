// Fork handling for the OpenMP runtime that this library's regions run on.
//
// fork(): from the moment the library is loaded, libgomp's thread pool is
// released before each fork, so parent and child each start a fresh one;
// LLVM's libomp rebuilds its own in the child and is left alone. Which
// runtime it is, the library asks the shared library that its OpenMP calls
// resolve to; when they resolve into the host program itself (libgomp.a
// linked in, or a non-PIE program taking their address), the pool is
// released as for libgomp, which is why LLVM's runtime linked into a host
// that way is not supported across fork.
//
// Where the release fails (the forking thread is inside a region), the
// pool stays, and a child forked then runs every call on the calling
// thread alone, as a child that the handlers never saw does (the module
// loaded into a link-map namespace of its own).
#include "openmp_runtime.h"

#include <omp.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#endif

namespace qkp {

#if !defined(_WIN32)
namespace {

// A handle (for dlclose) to the loaded file that holds `address`, whose
// Dl_info lands in `file`; null if there is none.
void* LoadedFileHolding(void* address, Dl_info& file) {
  if (dladdr(address, &file) == 0 || file.dli_fname == nullptr) return nullptr;
  return dlopen(file.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

// LLVM's runtime rebuilds its threads in a forked child by itself, and a
// pause just before fork breaks that child. What counts is the runtime this
// library's regions run on, the one its OpenMP calls are bound to: a host
// may hold both runtimes, and the other one's symbols say nothing. So
// LLVM's entry point must lie in the very file that serves
// omp_get_num_threads. When that file is the main program (it owns the
// function's address when it is non-PIE and takes it, or holds libgomp.a),
// dladdr names it by argv[0], which may be empty or another library's name,
// and a handle to the main program finds any file's symbols: the runtime
// then counts as unknown, and the pool is released.
bool OpenMpRuntimeHandlesFork() {
  Dl_info serving{};
  void* const runtime =
      LoadedFileHolding(reinterpret_cast<void*>(&omp_get_num_threads), serving);
  if (runtime == nullptr) return false;
  void* const main_program = dlopen(nullptr, RTLD_LAZY);
  void* const fork_call =
      runtime == main_program ? nullptr : dlsym(runtime, "__kmpc_fork_call");
  Dl_info defining{};
  const bool is_llvm_runtime = fork_call != nullptr &&
                               dladdr(fork_call, &defining) != 0 &&
                               defining.dli_fbase == serving.dli_fbase;
  if (main_program != nullptr) dlclose(main_program);
  dlclose(runtime);
  return is_llvm_runtime;
}

// Whether the pool of the thread now forking stayed: set by the prepare
// handler and read by the child's, both on the forking thread.
thread_local bool pool_stays_across_this_fork = false;

// Set in a child forked while the pool could not be released, and then
// for the rest of its life (and in its children): its runtime still counts
// the parent's workers, which do not exist there.
std::atomic<bool> pool_kept_across_fork{false};

// libgomp keeps its worker pool across fork(), and in the child those
// workers no longer exist, so the child's first parallel region would wait
// for them forever. Releasing the forking thread's pool before each fork
// lets parent and child each start a fresh one. libgomp refuses (nonzero)
// on a thread inside a region.
void ReleaseOpenMpThreads() {
  pool_stays_across_this_fork = omp_pause_resource_all(omp_pause_hard) != 0;
}

// The process that last ran one of this library's regions, or 0 when none
// has run since the last fork these handlers saw. A fork they do not see
// (the library loaded into a link-map namespace of its own, whose copy of
// libc the host's fork() never tells) leaves a child whose runtime still
// counts the parent's workers, which no longer exist.
std::atomic<pid_t> region_process{0};

void InChildAfterFork() {
  region_process.store(0);
  if (pool_stays_across_this_fork) pool_kept_across_fork.store(true);
}

// Whether this library lies in the main link-map namespace, whose libc is
// the one the host's fork() runs, so that the handlers see every fork.
// Unknown counts as not.
bool InMainNamespace() {
#if defined(__GLIBC__)
  Dl_info self{};
  void* const module =
      LoadedFileHolding(reinterpret_cast<void*>(&InMainNamespace), self);
  if (module == nullptr) return false;
  Lmid_t namespace_id = -1;
  const bool known = dlinfo(module, RTLD_DI_LMID, &namespace_id) == 0;
  dlclose(module);
  return known && namespace_id == LM_ID_BASE;
#else
  return false;
#endif
}

struct ForkHandling {
  bool sees_every_fork = false;
};

// Registers ReleaseOpenMpThreads to run before each fork (only for a
// runtime that does not handle fork itself) and, for every runtime, the
// child's note of what its runtime saw.
ForkHandling RegisterForkHandling() {
  pthread_atfork(OpenMpRuntimeHandlesFork() ? nullptr : ReleaseOpenMpThreads,
                 nullptr, InChildAfterFork);
  return {InMainNamespace()};
}

const ForkHandling& RegisteredForkHandling() {
  static const ForkHandling handling = RegisterForkHandling();
  return handling;
}

// Registered when the library is loaded: a host may fork before its first
// kernel call, with a pool of its own regions on the runtime (or torch's).
[[maybe_unused]] const bool registered_at_load =
    (RegisteredForkHandling(), true);

}  // namespace

// Only a library outside the main namespace can miss a fork, and only there
// does each call pay for getpid(), a system call.
bool RegionWouldHang() {
  if (pool_kept_across_fork.load(std::memory_order_relaxed)) return true;
  if (RegisteredForkHandling().sees_every_fork) return false;
  const pid_t self = getpid();
  pid_t last = 0;
  return !region_process.compare_exchange_strong(last, self) && last != self;
}
#else
// Windows has no fork.
bool RegionWouldHang() { return false; }
#endif

}  // namespace qkp
