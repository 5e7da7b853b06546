// A host that forks: the OpenMP runtime's worker pool does not survive
// into the child, so a child whose first parallel region waited for those
// workers would hang. Each child here runs every kernel on every target
// under an alarm (forked_kernel_calls.h), and the parent goes on calling
// with its team setting intact. The hosts fork after a kernel call, and
// from inside a region of their own; those that fork before any kernel
// call are fork_before_any_call_test.cpp, one process each.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <string>

#include "forked_kernel_calls.h"
#include "host_threads.h"
#include "quantization_kernels_parallel.h"

namespace qkp_test {
namespace {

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

// True when this program's OpenMP regions run on LLVM's runtime (as
// variation_test.cpp asks it).
bool RunsOnLlvmOpenMpRuntime() {
  return dlsym(RTLD_DEFAULT, "__kmpc_fork_call") != nullptr;
}

// ThreadSanitizer does not support a fork while other threads run: the
// child may hang in its own bookkeeping.
constexpr bool UnderThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// A fork from inside a region of the host's own, by its thread 0 while the
// others wait at the region's end: libgomp cannot release a pool from
// inside a region, so the child's calls run on its one thread, and the
// parent's region ends as usual. LLVM's libomp rebuilds its runtime in the
// child whatever the parent was doing.
TEST(ForkFromInsideARegion, ChildRunsEveryKernelExact) {
  if (UnderThreadSanitizer() && RunsOnLlvmOpenMpRuntime()) {
    GTEST_SKIP() << "under ThreadSanitizer, a child forked while the team's "
                    "other threads run hangs now and then (1 run in 30)";
  }
  const ChildCalls expected =
      RunsOnLlvmOpenMpRuntime() ? ChildCalls::kOnATeam : ChildCalls::kAlone;
  std::string outcome = "the region did not fork";
  int team = 0;
#pragma omp parallel num_threads(4)
  {
    if (omp_get_thread_num() == 0) {
      team = omp_get_num_threads();
      outcome = ForkAndRunChild(expected);
    }
  }
  ASSERT_GE(team, 2);
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(AllKernelsMismatch(), "") << "parent after the fork";
}

}  // namespace
}  // namespace qkp_test
