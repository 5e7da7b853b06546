// Kernel calls allocate nothing, on any SIMD target. malloc and friends are
// interposed here and counted while the kernels run; the OpenMP team is
// warmed up first, since the runtime allocates when it first builds a team.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_cases.h"
#include "quantization_kernels_parallel.h"
#include "simd_targets.h"
#include "streaming_threshold.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void Count() {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  Count();
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  Count();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : 12;
}
}

namespace qkp_test {
namespace {

TEST(Allocation, CounterSeesAllocations) {
  allocations = 0;
  counting = true;
  void* volatile p = std::malloc(24);
  std::vector<int>* volatile v = new std::vector<int>(100);
  counting = false;
  delete v;
  std::free(p);
  EXPECT_GE(allocations.load(), 3);
}

// Allocations while `call` runs, on every target; the OpenMP team is built
// and each target dispatched once before counting.
template <typename Call>
void ExpectNoAllocation(Call call, const std::string& what) {
  call();  // builds the team
  for (std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    call();  // first dispatch
    allocations = 0;
    counting = true;
    call();
    counting = false;
    EXPECT_EQ(allocations.load(), 0) << TargetName(target) << ", " << what;
  }
}

// A small call, and calls on either side of the streaming-store threshold,
// which take the two store paths at their largest and smallest sizes.
TEST(Allocation, KernelCallsAllocateNothing) {
  constexpr std::int32_t kBytesPerRow = 2048;
  CaseRecord record;
  for (const Kernel kernel : kAllKernels) {
    const ThresholdShapes around =
        ShapesAroundTheThreshold(kernel, kBytesPerRow);
    ASSERT_GT(around.streamed.rows, 0)
        << WhyNothingStreams(kernel, kBytesPerRow);
    ASSERT_TRUE(Streams(kernel, around.streamed))
        << KernelName(kernel) << " " << ShapeName(around.streamed);
    ASSERT_FALSE(Streams(kernel, around.just_under))
        << KernelName(kernel) << " " << ShapeName(around.just_under);
    for (const Shape shape :
         {Shape{37, 129}, around.just_under, around.streamed}) {
      const std::string what = std::string(KernelName(kernel)) + " " +
                               ShapeName(shape) +
                               (Streams(kernel, shape) ? " streamed" : "");
      const std::string too_large = WhyItDoesNotFit(BuffersOf(kernel, shape));
      if (!too_large.empty()) {
        record.Skipped(what + " " + too_large);
        continue;
      }
      const Extents extents =
          ExtentsOf(kernel, shape.rows, shape.bytes_per_row);
      const std::vector<std::int8_t> weight(extents.weight_bytes, 0x35);
      const std::vector<float> scales(extents.scale_bytes / sizeof(float),
                                      0.5f);
      std::vector<std::uint8_t> out(extents.out_bytes);
      ExpectNoAllocation(
          [&] {
            RunKernel(kernel, weight.data(), scales.data(), out.data(),
                      shape.rows, shape.bytes_per_row);
          },
          what);
      record.Ran(what);
    }
  }
  record.SkipTheTestIfNoCaseRan();
}

// Each store path forced through the cache size the kernels are passed, so
// that the streamed calls stream on any machine, whatever its cache and the
// memory left.
TEST(Allocation, ForcedStorePathsAllocateNothing) {
  for (const Kernel kernel : kAllKernels) {
    for (const Shape shape : {Shape{37, 129}, Shape{256, 2048}}) {
      for (const bool streaming : {false, true}) {
        const std::int64_t cache =
            streaming ? kCacheThatStreams : kCacheThatNeverStreams;
        const std::string what = std::string(KernelName(kernel)) + " " +
                                 ShapeName(shape) +
                                 (streaming ? " streamed" : " regular");
        ASSERT_EQ(
            qkp::UseStreamingStores(shape.rows, shape.bytes_per_row,
                                    BytesMovedPerStoredByte(kernel), cache),
            streaming)
            << what;
        const Inputs inputs = RandomInputs(kernel, shape, 7);
        std::vector<std::uint8_t> out(
            ExtentsOf(kernel, shape.rows, shape.bytes_per_row).out_bytes);
        ExpectNoAllocation(
            [&] {
              RunKernelWithCache(kernel, inputs.weight.data(),
                                 inputs.scales.data(), out.data(), shape.rows,
                                 shape.bytes_per_row, cache);
            },
            what);
        EXPECT_EQ(OutputMismatch(kernel, shape, out,
                                 ReferenceOutput(kernel, inputs, shape)),
                  "");
      }
    }
  }
}

}  // namespace
}  // namespace qkp_test
