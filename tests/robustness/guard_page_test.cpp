// Every buffer of every kernel flush against an inaccessible page, at many
// shapes, alignments and team settings, on every runnable SIMD target: one
// byte read or written outside an extent faults, and every result is
// compared bit for bit with the reference loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "canary_buffer.h"
#include "flush_arena.h"
#include "guarded_buffer.h"
#include "host_threads.h"
#include "kernel_cases.h"
#include "quantization_kernels_parallel.h"
#include "simd_targets.h"
#include "streaming_threshold.h"
#include "test_knobs.h"

namespace qkp_test {
namespace {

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
  auto* weight =
      reinterpret_cast<std::int8_t*>(arenas.weight.Take(extents.weight_bytes));
  auto* scales =
      reinterpret_cast<float*>(arenas.scales.Take(extents.scale_bytes));
  std::uint8_t* out = arenas.out.Take(extents.out_bytes);
  const auto seed = static_cast<std::uint32_t>(rows * 1000 + bytes_per_row);
  FillRandomBytes(weight, extents.weight_bytes, seed);
  FillCornerScales(scales, extents.scale_bytes / sizeof(float), seed);
  FillRandomBytes(out, extents.out_bytes, ~seed);
  std::vector<std::uint8_t> expected(extents.out_bytes);
  RunReference(kernel, weight, scales, expected.data(), rows, bytes_per_row);
  RunKernel(kernel, weight, scales, out, rows, bytes_per_row);
  return DescribeMismatch(kernel, out, expected.data(), rows, bytes_per_row);
}

class FlushAgainstGuardPage
    : public testing::TestWithParam<std::tuple<Guard, TeamSetting>> {};

std::string FlushCaseName(
    const testing::TestParamInfo<std::tuple<Guard, TeamSetting>>& info) {
  return std::string(GuardName(std::get<0>(info.param))) + "_" +
         TeamSettingName(std::get<1>(info.param));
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
          for (std::int32_t bytes_per_row = 1; bytes_per_row <= kMaxBytesPerRow;
               ++bytes_per_row) {
            // Quick mode: the best target takes every shape, the others
            // share the shapes out between them.
            if (RobustQuickMode() && t != 0 &&
                static_cast<std::size_t>(rows + bytes_per_row) %
                        (targets.size() - 1) !=
                    t - 1) {
              continue;
            }
            const std::string mismatch =
                FlushCallMismatch(kernel, arenas, rows, bytes_per_row);
            if (!mismatch.empty()) {
              ADD_FAILURE()
                  << TargetName(target) << ", " << GuardName(guard) << ", "
                  << ShapeName({rows, bytes_per_row}) << ": " << mismatch;
              return;
            }
          }
        }
      }
    }
  });
}

// The streamed path at its smallest size, each buffer flush against its
// guard page: a streamed tail that reads or writes one byte too far faults.
// Each guard side takes every (target, kernel) pair, which its two team
// settings share out; quick mode leaves the best target all of its pairs
// and shares out the rest again.
TEST_P(FlushAgainstGuardPage, StreamedShapesAreExactAndStayInsideTheirExtents) {
  const Guard guard = std::get<0>(GetParam());
  const TeamSetting team = std::get<1>(GetParam());
  constexpr std::int32_t kBytesPerRow = 4099;
  CaseRecord record;
  for (const Kernel kernel : kAllKernels) {
    const Shape shape = StreamedShapeToRun(record, kernel, kBytesPerRow);
    if (shape.rows == 0) continue;
    const std::string name =
        std::string(KernelName(kernel)) + " " + ShapeName(shape);
    ASSERT_TRUE(Streams(kernel, shape)) << name;
    const Extents extents = ExtentsOf(kernel, shape.rows, shape.bytes_per_row);
    FlushArenas arenas(extents, guard);
    auto* weight = reinterpret_cast<std::int8_t*>(
        arenas.weight.Take(extents.weight_bytes));
    auto* scales =
        reinterpret_cast<float*>(arenas.scales.Take(extents.scale_bytes));
    std::uint8_t* out = arenas.out.Take(extents.out_bytes);
    FillRandomBytes(weight, extents.weight_bytes, 11);
    FillCornerScales(scales, extents.scale_bytes / sizeof(float), 5);
    OnHostThread(team, [&] {
      const std::vector<std::int64_t> targets = RunnableTargets();
      for (std::size_t t = 0; t < targets.size(); ++t) {
        const auto pair = t + static_cast<std::size_t>(kernel);
        if (pair % 2 != static_cast<std::size_t>(team)) continue;
        if (RobustQuickMode() && t != 0 && pair / 2 % 2 != 0) continue;
        ScopedTarget forced(targets[t]);
        std::memset(out, 0xA5, extents.out_bytes);
        RunKernel(kernel, weight, scales, out, shape.rows, shape.bytes_per_row);
        EXPECT_EQ(ReferenceMismatch(kernel, weight, scales, out, shape.rows,
                                    shape.bytes_per_row),
                  "")
            << TargetName(targets[t]) << ", " << GuardName(guard);
      }
    });
    record.Ran(name + " streamed, cache " + CacheName());
  }
  record.SkipTheTestIfNoCaseRan();
}

INSTANTIATE_TEST_SUITE_P(
    GuardsAndTeams, FlushAgainstGuardPage,
    testing::Combine(testing::Values(Guard::kAfterEnd, Guard::kBeforeStart),
                     testing::Values(TeamSetting::kRuntimeDefault,
                                     TeamSetting::kAfterSetNumThreads)),
    FlushCaseName);

class NonPositiveSizes : public testing::TestWithParam<TeamSetting> {};

// Sizes of zero or less: no pointer is followed, whether it is null or
// points at a page that faults on any access. A fault fails the test.
TEST_P(NonPositiveSizes, TouchNoMemoryThroughAnyPointer) {
  constexpr std::int32_t kNonPositive[] = {0, -1, INT_MIN};
  constexpr std::int32_t kAnySize[] = {0, -1, INT_MIN, 1, 5, 41, INT_MAX};
  GuardedBuffer inaccessible(0, Guard::kAfterEnd);  // a whole PROT_NONE page
  std::int8_t* const kPointers[] = {nullptr, inaccessible.as<std::int8_t>()};
  OnHostThread(GetParam(), [&] {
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

INSTANTIATE_TEST_SUITE_P(Teams, NonPositiveSizes,
                         testing::Values(TeamSetting::kRuntimeDefault,
                                         TeamSetting::kAfterSetNumThreads),
                         [](const testing::TestParamInfo<TeamSetting>& info) {
                           return std::string(TeamSettingName(info.param));
                         });

// Runs one call with each buffer at its own misalignment and checks the
// result (with `mismatch_of`, given the output) and the canaries around
// each buffer.
template <typename MismatchOf>
std::string MisalignedCallMismatch(Kernel kernel, Shape shape,
                                   std::size_t weight_offset,
                                   std::size_t out_offset,
                                   MismatchOf mismatch_of, CanaryBuffer& weight,
                                   CanaryBuffer& scales, CanaryBuffer& out) {
  out.Place(out_offset);
  RunKernel(kernel, reinterpret_cast<const std::int8_t*>(weight.data()),
            reinterpret_cast<const float*>(scales.data()), out.data(),
            shape.rows, shape.bytes_per_row);
  std::string mismatch = mismatch_of(out.data());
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

struct OffsetPair {
  std::size_t weight;
  std::size_t out;
};

// The (weight, out) start offsets within a 64-byte line to try, sorted by
// weight offset. The full grid pairs every weight offset with every out
// offset (in steps of the out element's size); a sample pairs each weight
// offset with one random out offset and each out offset with one random
// weight offset, so that every offset value runs on every run and the
// pairs differ from seed to seed.
std::vector<OffsetPair> OffsetPairs(std::size_t out_step, bool full,
                                    std::mt19937& rng) {
  constexpr std::size_t kLine = CanaryBuffer::kLine;
  const std::size_t out_count = kLine / out_step;
  std::vector<OffsetPair> pairs;
  for (std::size_t w = 0; w < kLine; ++w) {
    if (full) {
      for (std::size_t o = 0; o < kLine; o += out_step) pairs.push_back({w, o});
    } else {
      pairs.push_back({w, rng() % out_count * out_step});
    }
  }
  if (!full) {
    for (std::size_t o = 0; o < kLine; o += out_step) {
      pairs.push_back({rng() % kLine, o});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](OffsetPair a, OffsetPair b) {
    return a.weight < b.weight;
  });
  return pairs;
}

// Out starts within a 64-byte line (in steps of the element size) with
// weight starts, at shapes whose rows straddle vector widths: a seeded
// sample of the pairs on each run, all of them under QKP_FULL_SWEEP=1.
TEST(Misalignment, OutAndWeightOffsetsWithinALineAreExact) {
  constexpr Shape kShapes[] = {{3, 37}, {41, 130}};
  const bool full = FullSweep();
  std::mt19937 rng(TestSeed());
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  std::printf("%s\n", full ? "every (weight, out) offset pair"
                           : "a sample of (weight, out) offset pairs; "
                             "QKP_FULL_SWEEP=1 runs them all");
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
        std::vector<std::uint8_t> expected(extents.out_bytes);
        std::size_t placed_weight = CanaryBuffer::kLine;  // none yet
        for (const OffsetPair pair : OffsetPairs(out_step, full, rng)) {
          if (pair.weight != placed_weight) {
            placed_weight = pair.weight;
            weight.Place(pair.weight);
            scales.Place(pair.weight * 4);
            FillRandomBytes(weight.data(), weight.size(), shape.bytes_per_row);
            FillCornerScales(reinterpret_cast<float*>(scales.data()),
                             extents.scale_bytes / sizeof(float), shape.rows);
            RunReference(kernel,
                         reinterpret_cast<const std::int8_t*>(weight.data()),
                         reinterpret_cast<const float*>(scales.data()),
                         expected.data(), shape.rows, shape.bytes_per_row);
          }
          const std::string mismatch = MisalignedCallMismatch(
              kernel, shape, pair.weight, pair.out,
              [&](const void* actual) {
                return DescribeMismatch(kernel, actual, expected.data(),
                                        shape.rows, shape.bytes_per_row);
              },
              weight, scales, out);
          if (!mismatch.empty()) {
            ADD_FAILURE() << TargetName(target) << ", " << ShapeName(shape)
                          << ", " << mismatch;
            return;
          }
        }
      }
    }
  }
}

// Outputs at the streaming-store threshold go out with aligned streaming
// stores after a scalar head. An odd row length moves each row's start to a
// different alignment, and the out offsets include ones that no head can
// align; the weight starts one byte past a line.
TEST(Misalignment, StreamedOutputsAreExactAtMisalignedStarts) {
  struct StreamedCase {
    Kernel kernel;
    std::int32_t bytes_per_row;
    std::size_t out_offsets[2];
  };
  constexpr StreamedCase kCases[] = {
      {Kernel::kCompressInt4, 4099, {1, 32}},
      {Kernel::kExtractInt8, 4099, {4, 60}},
      {Kernel::kExtractInt4, 4099, {4, 8}},
  };
  const std::vector<std::int64_t> targets = RunnableTargets();
  CaseRecord record;
  for (const StreamedCase& c : kCases) {
    const Shape shape =
        StreamedShapeToRun(record, c.kernel, c.bytes_per_row, 3 * 2 * 4096);
    if (shape.rows == 0) continue;
    const std::string name =
        std::string(KernelName(c.kernel)) + " " + ShapeName(shape);
    ASSERT_TRUE(Streams(c.kernel, shape)) << name;
    const Extents extents =
        ExtentsOf(c.kernel, shape.rows, shape.bytes_per_row);
    CanaryBuffer weight(extents.weight_bytes);
    CanaryBuffer scales(extents.scale_bytes);
    CanaryBuffer out(extents.out_bytes);
    weight.Place(1);
    scales.Place(4);
    FillRandomBytes(weight.data(), weight.size(), 7);
    FillCornerScales(reinterpret_cast<float*>(scales.data()),
                     extents.scale_bytes / sizeof(float), 3);
    // The reference output once, where it fits beside the buffers; else
    // the reference a block of rows at a time for each comparison.
    const auto* weight_codes =
        reinterpret_cast<const std::int8_t*>(weight.data());
    const auto* scale_floats = reinterpret_cast<const float*>(scales.data());
    std::vector<std::uint8_t> expected;
    if (WhyItDoesNotFit(BuffersOf(c.kernel, shape) + extents.out_bytes)
            .empty()) {
      expected.resize(extents.out_bytes);
      RunReference(c.kernel, weight_codes, scale_floats, expected.data(),
                   shape.rows, shape.bytes_per_row);
    }
    const auto mismatch_of = [&](const void* actual) {
      return expected.empty()
                 ? ReferenceMismatch(c.kernel, weight_codes, scale_floats,
                                     actual, shape.rows, shape.bytes_per_row)
                 : DescribeMismatch(c.kernel, actual, expected.data(),
                                    shape.rows, shape.bytes_per_row);
    };
    for (std::size_t t = 0; t < targets.size(); ++t) {
      ScopedTarget forced(targets[t]);
      // Quick mode gives each target one of the two offsets.
      for (std::size_t o = RobustQuickMode() ? t % 2 : 0; o < 2;
           o += RobustQuickMode() ? 2 : 1) {
        EXPECT_EQ(MisalignedCallMismatch(c.kernel, shape, 1, c.out_offsets[o],
                                         mismatch_of, weight, scales, out),
                  "")
            << TargetName(targets[t]);
      }
    }
    record.Ran(name + " streamed, cache " + CacheName());
  }
  record.SkipTheTestIfNoCaseRan();
}

}  // namespace
}  // namespace qkp_test
