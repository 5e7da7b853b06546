// A host that has called a kernel and then forks: the OpenMP runtime's
// worker pool does not survive into the child, so a child whose first
// parallel region waited for those workers would hang. Each child here runs
// every kernel on every target under an alarm, and the parent goes on
// calling with its team setting intact.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "child_process.h"
#include "host_threads.h"
#include "kernel_cases.h"
#include "quantization_kernels_parallel.h"
#include "simd_targets.h"

namespace qkp_test {
namespace {

constexpr std::int32_t kRows = 41;
constexpr std::int32_t kBytesPerRow = 64;

// Every kernel on every target; the first mismatch, or empty.
std::string AllKernelsMismatch() {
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

enum ChildExit { kChildExact = 0, kChildMismatch = 1 };

[[noreturn]] void RunChild() {
  alarm(kChildAlarmSeconds);
  const std::string mismatch = AllKernelsMismatch();
  if (!mismatch.empty()) {
    std::fprintf(stderr, "child: %s\n", mismatch.c_str());
    _exit(kChildMismatch);
  }
  _exit(kChildExact);
}

std::string ForkAndRunChild() {
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) RunChild();
  return ChildOutcome(child);
}

class ForkAfterAKernelCall : public testing::TestWithParam<TeamSetting> {};

// Several forks in a row, with the parent calling before and between them.
// The parent is the main thread, whose team the runtime built first.
TEST_P(ForkAfterAKernelCall, ChildRunsEveryKernelAndParentKeepsItsTeam) {
  const bool set_team = GetParam() == TeamSetting::kAfterSetNumThreads;
  if (set_team) set_num_threads(8);
  const int max_threads = omp_get_max_threads();
  if (set_team) ASSERT_EQ(max_threads, 40);
  ASSERT_EQ(AllKernelsMismatch(), "") << "before any fork";
  for (int fork_number = 1; fork_number <= 3; ++fork_number) {
    EXPECT_EQ(ForkAndRunChild(), "") << "fork " << fork_number;
    EXPECT_EQ(omp_get_max_threads(), max_threads) << "fork " << fork_number;
    EXPECT_EQ(AllKernelsMismatch(), "") << "parent after fork " << fork_number;
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTeamSetting, ForkAfterAKernelCall,
                         testing::Values(TeamSetting::kRuntimeDefault,
                                         TeamSetting::kAfterSetNumThreads),
                         [](const testing::TestParamInfo<TeamSetting>& info) {
                           return std::string(TeamSettingName(info.param));
                         });

}  // namespace
}  // namespace qkp_test
