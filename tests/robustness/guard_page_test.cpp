// Every buffer of every kernel flush against an inaccessible page, at many
// shapes, alignments and team settings, on every runnable SIMD target: one
// byte read or written outside an extent faults, and every result is
// compared bit for bit with the reference loops.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "canary_buffer.h"
#include "flush_arena.h"
#include "guarded_buffer.h"
#include "kernel_cases.h"
#include "quantization_kernels_parallel.h"
#include "simd_targets.h"
#include "streaming_stores.h"

namespace qkp_test {
namespace {

// Sanitizer builds run every shape and alignment class on the best target
// but share the slow sweeps out over the others; QKP_ROBUST_QUICK=1.
bool QuickMode() {
  const char* quick = std::getenv("QKP_ROBUST_QUICK");
  return quick != nullptr && quick[0] == '1';
}

enum class Team { kRuntimeDefault, kAfterSetNumThreads };

// Runs `body` on a new host thread, so that set_num_threads on it does not
// leak into other tests.
template <typename Body>
void OnHostThread(Team team, Body body) {
  std::thread host([&] {
    if (team == Team::kAfterSetNumThreads) set_num_threads(1);
    body();
  });
  host.join();
}

const char* GuardName(Guard guard) {
  return guard == Guard::kAfterEnd ? "guard after end" : "guard before start";
}

struct FlushArenas {
  FlushArenas(const Extents& largest, Guard guard)
      : weight(largest.weight_bytes, guard),
        scales(largest.scale_bytes, guard),
        out(largest.out_bytes, guard) {}
  FlushArena weight, scales, out;
};

// Runs one call with all three buffers flush against their guard pages.
std::string FlushCallMismatch(Kernel kernel, FlushArenas& arenas,
                              std::int32_t rows, std::int32_t bytes_per_row) {
  const Extents extents = ExtentsOf(kernel, rows, bytes_per_row);
  auto* weight = reinterpret_cast<std::int8_t*>(
      arenas.weight.Take(extents.weight_bytes));
  auto* scales =
      reinterpret_cast<float*>(arenas.scales.Take(extents.scale_bytes));
  std::uint8_t* out = arenas.out.Take(extents.out_bytes);
  const auto seed = static_cast<std::uint32_t>(rows * 1000 + bytes_per_row);
  FillBytes(weight, extents.weight_bytes, seed);
  FillScales(scales, extents.scale_bytes / sizeof(float), seed);
  FillBytes(out, extents.out_bytes, ~seed);
  std::vector<std::uint8_t> expected(extents.out_bytes);
  RunReference(kernel, weight, scales, expected.data(), rows, bytes_per_row);
  RunKernel(kernel, weight, scales, out, rows, bytes_per_row);
  return DescribeMismatch(kernel, out, expected.data(), rows, bytes_per_row);
}

class FlushAgainstGuardPage
    : public testing::TestWithParam<std::tuple<Guard, Team>> {};

std::string FlushCaseName(
    const testing::TestParamInfo<std::tuple<Guard, Team>>& info) {
  const Guard guard = std::get<0>(info.param);
  const Team team = std::get<1>(info.param);
  return std::string(guard == Guard::kAfterEnd ? "GuardAfterEnd"
                                               : "GuardBeforeStart") +
         (team == Team::kRuntimeDefault ? "_RuntimeDefaultTeam"
                                        : "_AfterSetNumThreads");
}

TEST_P(FlushAgainstGuardPage, EveryShapeIsExactAndStaysInsideItsExtents) {
  const auto [guard, team] = GetParam();
  static constexpr std::int32_t kRows[] = {1, 2, 3, 7, 40, 41};
  constexpr std::int32_t kMaxBytesPerRow = 130;
  OnHostThread(team, [guard = guard] {
    const std::vector<std::int64_t> targets = RunnableTargets();
    for (std::size_t t = 0; t < targets.size(); ++t) {
      ScopedTarget forced(targets[t]);
      const std::int64_t target = targets[t];
      for (const Kernel kernel : kAllKernels) {
        for (const std::int32_t rows : kRows) {
          FlushArenas arenas(ExtentsOf(kernel, rows, kMaxBytesPerRow), guard);
          for (std::int32_t bytes_per_row = 1;
               bytes_per_row <= kMaxBytesPerRow; ++bytes_per_row) {
            // Quick mode: the best target takes every shape, the others
            // share the shapes out between them.
            if (QuickMode() && t != 0 &&
                static_cast<std::size_t>(rows + bytes_per_row) %
                        (targets.size() - 1) != t - 1) {
              continue;
            }
            const std::string mismatch =
                FlushCallMismatch(kernel, arenas, rows, bytes_per_row);
            if (!mismatch.empty()) {
              ADD_FAILURE() << TargetName(target) << ", " << GuardName(guard)
                            << ", " << rows << " x " << bytes_per_row << ": "
                            << mismatch;
              return;
            }
          }
        }
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    GuardsAndTeams, FlushAgainstGuardPage,
    testing::Combine(testing::Values(Guard::kAfterEnd, Guard::kBeforeStart),
                     testing::Values(Team::kRuntimeDefault,
                                     Team::kAfterSetNumThreads)),
    FlushCaseName);

// Sizes of zero or less: no pointer is followed, whether it is null or
// points at a page that faults on any access. A fault fails the test.
TEST(NonPositiveSizes, TouchNoMemoryThroughAnyPointer) {
  constexpr std::int32_t kNonPositive[] = {0, -1, INT_MIN};
  constexpr std::int32_t kAnySize[] = {0, -1, INT_MIN, 1, 41, INT_MAX};
  GuardedBuffer inaccessible(0, Guard::kAfterEnd);  // a whole PROT_NONE page
  std::int8_t* const kPointers[] = {nullptr, inaccessible.as<std::int8_t>()};
  OnHostThread(Team::kAfterSetNumThreads, [&] {
    for (const std::int64_t target : RunnableTargets()) {
      ScopedTarget forced(target);
      for (const Kernel kernel : kAllKernels) {
        for (std::int8_t* pointer : kPointers) {
          for (const std::int32_t small : kNonPositive) {
            for (const std::int32_t other : kAnySize) {
              const auto* scales = reinterpret_cast<const float*>(pointer);
              RunKernel(kernel, pointer, scales, pointer, small, other);
              RunKernel(kernel, pointer, scales, pointer, other, small);
            }
          }
        }
      }
    }
  });
  SUCCEED() << "no call faulted";
}

// Runs one call with each buffer at its own misalignment and checks the
// result and the canaries around each buffer.
std::string MisalignedCallMismatch(Kernel kernel, std::int32_t rows,
                                   std::int32_t bytes_per_row,
                                   std::size_t weight_offset,
                                   std::size_t out_offset,
                                   const std::vector<std::uint8_t>& expected,
                                   CanaryBuffer& weight, CanaryBuffer& scales,
                                   CanaryBuffer& out) {
  out.Place(out_offset);
  RunKernel(kernel, reinterpret_cast<const std::int8_t*>(weight.data()),
            reinterpret_cast<const float*>(scales.data()), out.data(), rows,
            bytes_per_row);
  std::string mismatch =
      DescribeMismatch(kernel, out.data(), expected.data(), rows, bytes_per_row);
  if (mismatch.empty() && out.FirstTouchedCanary() >= 0) {
    mismatch = "wrote outside out, at region byte " +
               std::to_string(out.FirstTouchedCanary());
  }
  if (mismatch.empty() &&
      (weight.FirstTouchedCanary() >= 0 || scales.FirstTouchedCanary() >= 0)) {
    mismatch = "wrote beside an input";
  }
  if (!mismatch.empty()) {
    mismatch = "weight at line offset " + std::to_string(weight_offset) +
               ", out at line offset " + std::to_string(out_offset) + ": " +
               mismatch;
  }
  return mismatch;
}

struct Shape {
  std::int32_t rows;
  std::int32_t bytes_per_row;
};

// Every out start within a 64-byte line (in steps of its element size) with
// every weight start, at shapes whose rows straddle vector widths.
TEST(Misalignment, EveryOutAndWeightOffsetWithinALineIsExact) {
  constexpr Shape kShapes[] = {{3, 37}, {41, 130}};
  const std::size_t weight_step = QuickMode() ? 7 : 1;
  for (const std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    for (const Kernel kernel : kAllKernels) {
      const std::size_t out_step = kernel == Kernel::kCompressInt4 ? 1 : 4;
      for (const Shape shape : kShapes) {
        const Extents extents =
            ExtentsOf(kernel, shape.rows, shape.bytes_per_row);
        CanaryBuffer weight(extents.weight_bytes);
        CanaryBuffer scales(extents.scale_bytes);
        CanaryBuffer out(extents.out_bytes);
        for (std::size_t weight_offset = 0; weight_offset < 64;
             weight_offset += weight_step) {
          weight.Place(weight_offset);
          scales.Place(weight_offset * 4);
          FillBytes(weight.data(), weight.size(), shape.bytes_per_row);
          FillScales(reinterpret_cast<float*>(scales.data()),
                     extents.scale_bytes / sizeof(float), shape.rows);
          std::vector<std::uint8_t> expected(extents.out_bytes);
          RunReference(kernel,
                       reinterpret_cast<const std::int8_t*>(weight.data()),
                       reinterpret_cast<const float*>(scales.data()),
                       expected.data(), shape.rows, shape.bytes_per_row);
          for (std::size_t out_offset = 0; out_offset < 64;
               out_offset += out_step) {
            const std::string mismatch = MisalignedCallMismatch(
                kernel, shape.rows, shape.bytes_per_row, weight_offset,
                out_offset, expected, weight, scales, out);
            if (!mismatch.empty()) {
              ADD_FAILURE() << TargetName(target) << ", " << shape.rows
                            << " x " << shape.bytes_per_row << ", "
                            << mismatch;
              return;
            }
          }
        }
      }
    }
  }
}

// Outputs this large go out with aligned streaming stores after a
// scalar head. An odd row length moves each row's start to a different
// alignment, and the out offsets include ones that no head can align.
TEST(Misalignment, StreamingSizedOutputsAreExactAtMisalignedStarts) {
  struct LargeCase {
    Kernel kernel;
    Shape shape;  // over the streaming-store threshold
    std::size_t out_offsets[2];
  };
  constexpr LargeCase kCases[] = {
      {Kernel::kCompressInt4, {32769, 4099}, {1, 32}},
      {Kernel::kExpandInt8, {8193, 4099}, {4, 60}},
      {Kernel::kExpandInt4, {4097, 4099}, {4, 8}},
  };
  const std::vector<std::int64_t> targets = RunnableTargets();
  for (const LargeCase& c : kCases) {
    const Extents extents =
        ExtentsOf(c.kernel, c.shape.rows, c.shape.bytes_per_row);
    const std::size_t stored =
        static_cast<std::size_t>(c.shape.rows) * c.shape.bytes_per_row;
    if (!qkp::UseStreamingStores(
            c.shape.rows, c.shape.bytes_per_row,
            static_cast<std::int64_t>(
                (extents.weight_bytes + extents.out_bytes) / stored))) {
      GTEST_SKIP() << "with a last-level cache of "
                   << (qkp::LastLevelCacheBytes() >> 20)
                   << " MiB these shapes do not stream";
    }
    CanaryBuffer weight(extents.weight_bytes);
    CanaryBuffer scales(extents.scale_bytes);
    CanaryBuffer out(extents.out_bytes);
    weight.Place(1);
    scales.Place(4);
    FillBytes(weight.data(), weight.size(), 7);
    FillScales(reinterpret_cast<float*>(scales.data()),
               extents.scale_bytes / sizeof(float), 3);
    std::vector<std::uint8_t> expected(extents.out_bytes);
    RunReference(c.kernel, reinterpret_cast<const std::int8_t*>(weight.data()),
                 reinterpret_cast<const float*>(scales.data()),
                 expected.data(), c.shape.rows, c.shape.bytes_per_row);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      ScopedTarget forced(targets[t]);
      // Quick mode gives each target one of the two offsets.
      for (std::size_t o = QuickMode() ? t % 2 : 0; o < 2;
           o += QuickMode() ? 2 : 1) {
        const std::string mismatch = MisalignedCallMismatch(
            c.kernel, c.shape.rows, c.shape.bytes_per_row, 1,
            c.out_offsets[o], expected, weight, scales, out);
        EXPECT_EQ(mismatch, "") << TargetName(targets[t]);
      }
    }
  }
}

}  // namespace
}  // namespace qkp_test
