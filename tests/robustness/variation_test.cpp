// The kernels under the ways a host can shape its OpenMP runtime: ctest runs
// this program once per environment (OMP_NUM_THREADS, OMP_THREAD_LIMIT,
// OMP_DYNAMIC, OMP_WAIT_POLICY), and it adds calls from inside a host's own
// parallel region and from many host threads at once. Every result must be
// bit-exact on every target, whatever team the runtime grants.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kernel_cases.h"
#include "quantization_kernels_parallel.h"
#include "simd_targets.h"

namespace qkp_test {
namespace {

struct Shape {
  std::int32_t rows;
  std::int32_t bytes_per_row;
};

// Fewer rows than 40 threads, exactly 40, uneven splits, and rows that end
// between vector widths.
constexpr Shape kShapes[] = {{1, 1}, {3, 17}, {40, 33}, {41, 64}, {97, 130}};

// One call on fresh buffers against the reference; empty when exact.
std::string CallMismatch(Kernel kernel, Shape shape, std::uint32_t seed) {
  const Extents extents = ExtentsOf(kernel, shape.rows, shape.bytes_per_row);
  std::vector<std::int8_t> weight(extents.weight_bytes);
  std::vector<float> scales(extents.scale_bytes / sizeof(float));
  std::vector<std::uint8_t> out(extents.out_bytes);
  std::vector<std::uint8_t> expected(extents.out_bytes);
  FillBytes(weight.data(), weight.size(), seed);
  FillScales(scales.data(), scales.size(), seed);
  FillBytes(out.data(), out.size(), ~seed);
  RunReference(kernel, weight.data(), scales.data(), expected.data(),
               shape.rows, shape.bytes_per_row);
  RunKernel(kernel, weight.data(), scales.data(), out.data(), shape.rows,
            shape.bytes_per_row);
  const std::string mismatch = DescribeMismatch(
      kernel, out.data(), expected.data(), shape.rows, shape.bytes_per_row);
  if (mismatch.empty()) return mismatch;
  return std::to_string(shape.rows) + " x " +
         std::to_string(shape.bytes_per_row) + ": " + mismatch;
}

// Every kernel at every shape; the first mismatch, or empty.
std::string AllCallsMismatch(std::uint32_t seed) {
  for (const Kernel kernel : kAllKernels) {
    for (const Shape shape : kShapes) {
      std::string mismatch = CallMismatch(kernel, shape, seed);
      if (!mismatch.empty()) return mismatch;
    }
  }
  return {};
}

// Runs `body` on a new host thread, with or without set_num_threads first.
template <typename Body>
void OnHostThread(bool set_team, Body body) {
  std::thread host([&] {
    if (set_team) set_num_threads(0);
    body();
  });
  host.join();
}

// Integer from the environment, or -1 when unset.
int EnvironmentInt(const char* name) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : -1;
}

int GrantedTeamSize() {
  int team = 0;
#pragma omp parallel
  {
#pragma omp master
    team = omp_get_num_threads();
  }
  return team;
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
    OnHostThread(false, [&] { EXPECT_EQ(GrantedTeamSize(), expected_default); });
  }
  if (expected_after_set >= 0) {
    OnHostThread(true, [&] { EXPECT_EQ(GrantedTeamSize(), expected_after_set); });
  }
}

TEST(Environment, EveryKernelIsExactOnEveryTargetWithAndWithoutTheTeamSetting) {
  for (const bool set_team : {false, true}) {
    OnHostThread(set_team, [set_team] {
      for (const std::int64_t target : RunnableTargets()) {
        ScopedTarget forced(target);
        EXPECT_EQ(AllCallsMismatch(17), "")
            << TargetName(target) << (set_team ? ", after set_num_threads" : "");
      }
    });
  }
}

// A host that is itself running an OpenMP team calls from each of its
// threads, with nested parallelism off (the inner team is one thread) and on.
TEST(HostParallelRegion, CallsFromEveryThreadOfTheHostTeamAreExact) {
  constexpr int kHostThreads = 4;
  for (const int active_levels : {1, 2}) {
    OnHostThread(true, [&] {
      omp_set_max_active_levels(active_levels);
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
              << ", max active levels " << active_levels;
        }
      }
    });
  }
}

// Host threads that call at the same moment, half of them after
// set_num_threads, each with its own buffers.
TEST(HostThreads, SixteenCallingAtOnceAreExact) {
  constexpr int kHostThreads = 16;
  for (const std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    std::vector<std::string> mismatches(kHostThreads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
      hosts.emplace_back([t, &mismatches] {
        if (t % 2 == 0) set_num_threads(t);
        mismatches[t] = AllCallsMismatch(200 + t);
      });
    }
    for (std::thread& host : hosts) host.join();
    for (int t = 0; t < kHostThreads; ++t) {
      EXPECT_EQ(mismatches[t], "")
          << TargetName(target) << ", host thread " << t;
    }
  }
}

}  // namespace
}  // namespace qkp_test
