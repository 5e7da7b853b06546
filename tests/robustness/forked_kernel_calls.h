// A forked child that runs every kernel on every target under an alarm,
// for the fork tests: fork_test.cpp and fork_before_any_call_test.cpp.
#ifndef QKP_TESTS_ROBUSTNESS_FORKED_KERNEL_CALLS_H_
#define QKP_TESTS_ROBUSTNESS_FORKED_KERNEL_CALLS_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "child_process.h"
#include "kernel_cases.h"
#include "openmp_runtime.h"
#include "simd_targets.h"

namespace qkp_test {

// Every kernel on every target; the first mismatch, or empty.
inline std::string AllKernelsMismatch() {
  constexpr std::int32_t kRows = 41;
  constexpr std::int32_t kBytesPerRow = 64;
  for (const std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    for (const Kernel kernel : kAllKernels) {
      std::string mismatch =
          CallMismatch(kernel, {kRows, kBytesPerRow}, 5, ScaleKind::kCorners);
      if (!mismatch.empty()) return TargetName(target) + ": " + mismatch;
    }
  }
  return {};
}

// Where a child's kernel calls must run: on a team, since the fork
// handling released the forking thread's pool (or the runtime rebuilds
// it), or on the calling thread alone, since the pool stayed.
enum class ChildCalls { kOnATeam, kAlone };

enum ChildExit { kChildExact = 0, kChildMismatch = 1, kChildRanAlone = 2 };

// The child's calls must be exact, and run where `calls` says. The kernels
// that take a cache size are this program's own copy, whose fork handling
// is registered as the module's is, and whose choice the child asks.
[[noreturn]] inline void RunChild(ChildCalls calls) {
  alarm(kChildAlarmSeconds);
  const std::string mismatch = AllKernelsMismatch();
  if (!mismatch.empty()) {
    std::fprintf(stderr, "child: %s\n", mismatch.c_str());
    _exit(kChildMismatch);
  }
  const bool alone = qkp::RegionWouldHang();
  if (alone != (calls == ChildCalls::kAlone)) {
    std::fprintf(stderr, "child: the calls ran %s\n",
                 alone ? "without a region" : "with a region");
    _exit(kChildRanAlone);
  }
  _exit(kChildExact);
}

// Forks a child that runs every kernel; empty when it was exact.
inline std::string ForkAndRunChild(ChildCalls calls = ChildCalls::kOnATeam) {
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) RunChild(calls);
  return ChildOutcome(child);
}

}  // namespace qkp_test

#endif  // QKP_TESTS_ROBUSTNESS_FORKED_KERNEL_CALLS_H_
