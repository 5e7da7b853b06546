// Hosts that fork before any kernel call, one per process, so that no
// earlier call can have set anything up:
//
//   fork_before_any_call_test CASE
//   host_region: the host runs a region of its own on the runtime the
//     module runs on (as torch does), with the default team, so that the
//     forking thread holds a pool; then it forks.
//   host_region_after_set_num_threads: the same after set_num_threads.
//   other_thread_in_region: another host thread's team of 4 stays inside
//     a region of the host's own across the fork, its threads waiting for
//     the forking thread to let them go; the forking thread has no pool.
//   other_thread_in_region_with_pool: the same, the forking thread having
//     run a region of its own first.
//
// The child runs every kernel on every target under an alarm and must be
// exact, on a team (forked_kernel_calls.h); then the parent's calls must be
// exact, and in the other-thread cases the other thread's region must end
// with every thread of its team. Exit 0 when all of it holds, 1 (naming
// what did not) otherwise, 77 for a case that cannot run here.
#include <dlfcn.h>
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "forked_kernel_calls.h"
#include "host_threads.h"
#include "quantization_kernels_parallel.h"

namespace {

using qkp_test::AllKernelsMismatch;
using qkp_test::ForkAndRunChild;
using qkp_test::GrantedTeamSize;

constexpr int kCannotRunHere = 77;
constexpr int kOtherTeam = 4;

// A child's outcome and the parent's calls after it, as one failure text.
std::string ChildThenParentMismatch() {
  const std::string child = ForkAndRunChild();
  if (!child.empty()) return child;
  const std::string parent = AllKernelsMismatch();
  return parent.empty() ? "" : "parent after the fork: " + parent;
}

std::string HostRegionThenFork(bool set_team) {
  if (set_team) set_num_threads(8);
  const int granted = GrantedTeamSize();
  if (granted < 2) {
    return "the host's region ran on " + std::to_string(granted) +
           " thread: no pool to fork with";
  }
  return ChildThenParentMismatch();
}

std::string ForkWhileAnotherThreadIsInARegion(bool forking_thread_pool) {
  if (forking_thread_pool && GrantedTeamSize() < 2) {
    return "the forking thread's region ran on one thread";
  }
  std::atomic<int> inside{0};
  std::atomic<bool> let_go{false};
  std::atomic<int> finished{0};
  std::thread other([&] {
#pragma omp parallel num_threads(kOtherTeam)
    {
      inside.fetch_add(1);
      while (!let_go.load()) std::this_thread::yield();
      finished.fetch_add(1);
    }
  });
  while (inside.load() < kOtherTeam) std::this_thread::yield();
  const std::string outcome = ChildThenParentMismatch();
  let_go.store(true);
  other.join();
  if (!outcome.empty()) return outcome;
  return finished.load() == kOtherTeam
             ? ""
             : "the other thread's region ended with " +
                   std::to_string(finished.load()) + " of " +
                   std::to_string(kOtherTeam) + " threads";
}

// LLVM 14's Archer (the tsan preset's OpenMP tool) crashes in the first
// region of a child forked while another thread was inside a region, when
// the forking thread had never run one: in its parallel-begin callback,
// with no kernel in the process (a 30-line OpenMP program does the same).
// The runtime loads its tool as it starts.
bool ArcherIsLoaded() {
  (void)omp_get_max_threads();
  void* const archer = dlopen("libarcher.so", RTLD_LAZY | RTLD_NOLOAD);
  if (archer != nullptr) dlclose(archer);
  return archer != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc == 2 ? argv[1] : "";
  std::string failure;
  if (name == "host_region") {
    failure = HostRegionThenFork(false);
  } else if (name == "host_region_after_set_num_threads") {
    failure = HostRegionThenFork(true);
  } else if (name == "other_thread_in_region") {
    if (ArcherIsLoaded()) {
      std::printf("skipped: Archer crashes in this child's first region\n");
      return kCannotRunHere;
    }
    failure = ForkWhileAnotherThreadIsInARegion(false);
  } else if (name == "other_thread_in_region_with_pool") {
    failure = ForkWhileAnotherThreadIsInARegion(true);
  } else {
    std::fprintf(stderr,
                 "usage: %s host_region | host_region_after_set_num_threads"
                 " | other_thread_in_region"
                 " | other_thread_in_region_with_pool\n",
                 argv[0]);
    return 2;
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), failure.c_str());
    return 1;
  }
  std::printf("%s: child and parent exact\n", name.c_str());
  return 0;
}
