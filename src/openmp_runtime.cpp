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
// The release is OpenMP 5.0's omp_pause_resource_all, looked up at run
// time: a link-time reference would ask libgomp.so.1 for version OMP_5.0
// (GCC 9 and later), and the library would not load beside an older one.
// Where the runtime has no such function, or it fails (the forking thread
// is inside a region), the pool stays, and a child forked then runs every
// call on the calling thread alone, as a child that the handlers never saw
// does (the module loaded into a link-map namespace of its own).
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

using PauseResourceAll = decltype(&omp_pause_resource_all);

// A handle (for dlclose) to the loaded file that holds `address`, whose
// Dl_info lands in `file`; null if there is none.
void* LoadedFileHolding(void* address, Dl_info& file) {
  if (dladdr(address, &file) == 0 || file.dli_fname == nullptr) return nullptr;
  return dlopen(file.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

// `name` as the file of `handle` defines it, the file starting at `base`;
// null where the lookup finds it in no file or in another one.
void* DefinedInFile(void* handle, const void* base, const char* name) {
  void* const symbol = dlsym(handle, name);
  Dl_info defining{};
  const bool in_file = symbol != nullptr && dladdr(symbol, &defining) != 0 &&
                       defining.dli_fbase == base;
  return in_file ? symbol : nullptr;
}

// What the fork handlers need to know about the runtime that this
// library's regions run on: the one its OpenMP calls are bound to. A host
// may hold two runtimes, and the other one's symbols say nothing, so what
// counts is the file that serves omp_get_num_threads. When that file is
// the main program (it owns the function's address when it is non-PIE and
// takes it, or holds libgomp.a), dladdr names it by argv[0], which may be
// empty or another library's name, and a handle to the main program finds
// any file's symbols: the runtime then counts as unknown.
struct ServingRuntime {
  // LLVM's runtime rebuilds its threads in a forked child by itself, and a
  // pause just before fork breaks that child: its entry point lies in the
  // serving file.
  bool is_llvm = false;
  // The serving file's omp_pause_resource_all; for an unknown runtime, the
  // one this library's own references find (RTLD_DEFAULT), as a link-time
  // reference would have bound. Null where there is none.
  PauseResourceAll pause_resource_all = nullptr;
};

ServingRuntime FindServingRuntime() {
  Dl_info serving{};
  void* const runtime =
      LoadedFileHolding(reinterpret_cast<void*>(&omp_get_num_threads), serving);
  void* const main_program = dlopen(nullptr, RTLD_LAZY);
  const bool known =
      runtime != nullptr && runtime != main_program &&
      DefinedInFile(runtime, serving.dli_fbase, "omp_get_num_threads");
  ServingRuntime found;
  void* pause = nullptr;
  if (known) {
    found.is_llvm =
        DefinedInFile(runtime, serving.dli_fbase, "__kmpc_fork_call");
    pause = DefinedInFile(runtime, serving.dli_fbase, "omp_pause_resource_all");
  } else {
    pause = dlsym(RTLD_DEFAULT, "omp_pause_resource_all");
  }
  found.pause_resource_all = reinterpret_cast<PauseResourceAll>(pause);
  if (main_program != nullptr) dlclose(main_program);
  if (runtime != nullptr) dlclose(runtime);
  return found;
}

PauseResourceAll pause_resource_all = nullptr;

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
  pool_stays_across_this_fork =
      pause_resource_all == nullptr || pause_resource_all(omp_pause_hard) != 0;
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
  const ServingRuntime runtime = FindServingRuntime();
  pause_resource_all = runtime.pause_resource_all;
  pthread_atfork(runtime.is_llvm ? nullptr : ReleaseOpenMpThreads, nullptr,
                 InChildAfterFork);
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
