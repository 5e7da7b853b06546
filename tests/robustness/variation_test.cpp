// The kernels under the ways a host can shape its OpenMP runtime: ctest runs
// this program once per environment (OMP_NUM_THREADS, OMP_THREAD_LIMIT,
// OMP_DYNAMIC, OMP_WAIT_POLICY), and it adds calls from inside a host's own
// parallel region and from many host threads at once. Every result must be
// bit-exact on every target, whatever team the runtime grants.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "host_threads.h"
#include "kernel_cases.h"
#include "quantization_kernels_parallel.h"
#include "simd_targets.h"
#include "test_knobs.h"

namespace qkp_test {
namespace {

// Fewer rows than 40 threads, exactly 40, uneven splits, and rows that end
// between vector widths.
constexpr Shape kShapes[] = {{1, 1}, {3, 17}, {40, 33}, {41, 64}, {97, 130}};

// Every kernel at every shape; the first mismatch, or empty.
std::string AllCallsMismatch(std::uint32_t seed) {
  for (const Kernel kernel : kAllKernels) {
    for (const Shape shape : kShapes) {
      std::string mismatch =
          CallMismatch(kernel, shape, seed, ScaleKind::kCorners);
      if (!mismatch.empty()) return mismatch;
    }
  }
  return {};
}

// Guards the setup: each ctest variation states the team its environment
// must produce, so a variable that never reaches the runtime fails here.
TEST(Environment, RuntimeGrantsTheTeamThisVariationExpects) {
  const int expected_default = EnvironmentInt("QKP_EXPECTED_DEFAULT_TEAM");
  const int expected_after_set = EnvironmentInt("QKP_EXPECTED_TEAM_AFTER_SET");
  if (expected_default < 0 && expected_after_set < 0) {
    GTEST_SKIP() << "this variation leaves the team to the runtime";
  }
  if (expected_default >= 0) {
    OnHostThread(TeamSetting::kRuntimeDefault,
                 [&] { EXPECT_EQ(GrantedTeamSize(), expected_default); });
  }
  if (expected_after_set >= 0) {
    OnHostThread(TeamSetting::kAfterSetNumThreads,
                 [&] { EXPECT_EQ(GrantedTeamSize(), expected_after_set); });
  }
}

TEST(Environment, EveryKernelIsExactOnEveryTargetWithAndWithoutTheTeamSetting) {
  for (const TeamSetting team :
       {TeamSetting::kRuntimeDefault, TeamSetting::kAfterSetNumThreads}) {
    OnHostThread(team, [team] {
      for (const std::int64_t target : RunnableTargets()) {
        ScopedTarget forced(target);
        EXPECT_EQ(AllCallsMismatch(17), "")
            << TargetName(target) << ", " << TeamSettingName(team);
      }
    });
  }
}

// True when this program's OpenMP regions run on LLVM's runtime, whose
// region entry point is then in the global scope.
//
// LLVM 14's runtime (Debian 12's) crashes in a new worker's start about
// once in fifty runs when a few hundred threads come and go: sixteen host
// threads each starting teams of up to 40, or four teams of 40 nested in a
// team of four. Bare parallel regions in a program that never loads this
// library crash alike. No runtime call reports the runtime's version, so
// the tests narrow these cases on any LLVM runtime.
bool RunsOnLlvmOpenMpRuntime() {
#if defined(_WIN32)
  return false;
#else
  return dlsym(RTLD_DEFAULT, "__kmpc_fork_call") != nullptr;
#endif
}

// A host that is itself running an OpenMP team of four calls from each of
// its threads, under the given limit on nested active teams.
void ExpectCallsFromEveryThreadOfAHostTeamAreExact(int max_active_levels) {
  constexpr int kHostThreads = 4;
  OnHostThread(TeamSetting::kAfterSetNumThreads, [&] {
    omp_set_max_active_levels(max_active_levels);
    for (const std::int64_t target : RunnableTargets()) {
      ScopedTarget forced(target);
      std::vector<std::string> mismatches(kHostThreads);
#pragma omp parallel num_threads(kHostThreads)
      {
        const int t = omp_get_thread_num();
        mismatches[t] = AllCallsMismatch(100 + t);
      }
      for (int t = 0; t < kHostThreads; ++t) {
        EXPECT_EQ(mismatches[t], "")
            << TargetName(target) << ", host team thread " << t
            << ", max active levels " << max_active_levels;
      }
    }
  });
}

// Nesting off: each call's team is the one calling thread.
TEST(HostParallelRegion, CallsFromEveryThreadOfTheHostTeamAreExact) {
  ExpectCallsFromEveryThreadOfAHostTeamAreExact(1);
}

// Nesting on: each call starts its own team inside the host's.
TEST(HostParallelRegion, CallsThatStartNestedTeamsAreExact) {
  if (RunsOnLlvmOpenMpRuntime()) {
    GTEST_SKIP() << "LLVM's OpenMP runtime crashes at random in nested "
                    "teams this wide, with or without this library";
  }
  ExpectCallsFromEveryThreadOfAHostTeamAreExact(2);
}

// Host threads that call at the same moment, half of them after
// set_num_threads, each with its own buffers: the common shapes, and one of
// its own called again and again so that calls overlap throughout. Four on
// LLVM's runtime, which holds at that count.
TEST(HostThreads, ManyCallingAtOnceAreExact) {
  const int host_threads = RunsOnLlvmOpenMpRuntime() ? 4 : 16;
  constexpr int kRepeats = 4;
  for (const std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    std::vector<std::string> mismatches(host_threads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < host_threads; ++t) {
      hosts.emplace_back([t, &mismatches] {
        if (t % 2 == 0) set_num_threads(t);
        std::string& mismatch = mismatches[t];
        mismatch = AllCallsMismatch(200 + t);
        const Shape own{61 + t, 129 + 2 * t};
        for (int repeat = 0; repeat < kRepeats && mismatch.empty(); ++repeat) {
          for (const Kernel kernel : kAllKernels) {
            if (mismatch.empty()) mismatch = CallMismatch(kernel, own, 300 + t);
          }
        }
      });
    }
    for (std::thread& host : hosts) host.join();
    for (int t = 0; t < host_threads; ++t) {
      EXPECT_EQ(mismatches[t], "")
          << TargetName(target) << ", host thread " << t;
    }
  }
}

}  // namespace
}  // namespace qkp_test
