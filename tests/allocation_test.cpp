// Kernel calls allocate nothing, on any SIMD target. malloc and friends are
// interposed here and counted while the kernels run; the OpenMP team is
// warmed up first, since the runtime allocates when it first builds a team.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel_cases.h"
#include "quantization_kernels_parallel.h"
#include "simd_targets.h"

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

void CallEveryKernel(Shape shape, const std::vector<std::int8_t>& weight,
                     const std::vector<float>& scales,
                     std::vector<float>& out) {
  for (const Kernel kernel : kAllKernels) {
    RunKernel(kernel, weight.data(), scales.data(), out.data(), shape.rows,
              shape.bytes_per_row);
  }
}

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

// Small and streamed (large) outputs take different store paths.
TEST(Allocation, KernelCallsAllocateNothing) {
  for (const Shape shape : {Shape{37, 129}, Shape{4096, 2048}}) {
    const std::size_t entries =
        static_cast<std::size_t>(shape.rows) * shape.bytes_per_row;
    // Room for the largest extents of the three kernels.
    const std::vector<std::int8_t> weight(2 * entries, 0x35);
    const std::vector<float> scales(static_cast<std::size_t>(shape.rows), 0.5f);
    std::vector<float> out(2 * entries);
    CallEveryKernel(shape, weight, scales, out);  // builds the team
    for (std::int64_t target : RunnableTargets()) {
      ScopedTarget forced(target);
      CallEveryKernel(shape, weight, scales, out);  // first dispatch
      allocations = 0;
      counting = true;
      CallEveryKernel(shape, weight, scales, out);
      counting = false;
      EXPECT_EQ(allocations.load(), 0)
          << TargetName(target) << ", " << ShapeName(shape);
    }
  }
}

}  // namespace
}  // namespace qkp_test
