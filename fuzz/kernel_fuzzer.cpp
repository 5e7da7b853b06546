// Differential fuzzing of one kernel: the input picks the shape, the team
// size, the guard side, the scales (as raw bits, so NaNs, infinities and
// subnormals come up) and the codes. Every runnable SIMD target runs on
// buffers flush against guard pages and must match the plain reference bit
// for bit, NaNs included: on one platform every path gives the same bits
// (only across CPU families may a NaN's sign and payload differ). Sizes of zero
// or less must touch nothing, through null pointers or pointers at a PROT_NONE
// page.
//
// One fuzzer for every row kernel of src/kernel_list.h, exported or not: the
// environment variable QKP_FUZZ_KERNEL names the row (extract_int8, ...);
// QKP_FUZZ_KERNEL=list prints the names, one a line, and exits.

#include <omp.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flush_arena.h"
#include "guarded_buffer.h"
#include "kernel_cases.h"
#include "simd_targets.h"

namespace qkp_fuzz {

using qkp_test::DescriptorOf;
using qkp_test::Extents;
using qkp_test::Guard;
using qkp_test::Kernel;

constexpr std::int32_t kMaxRows = 48;
constexpr std::int32_t kMaxBytesPerRow = 512;
constexpr std::size_t kHeaderBytes = 5;

struct Case {
  std::int32_t rows;
  std::int32_t bytes_per_row;
  int team_size;
  Guard guard;
  bool non_positive;
};

// Header: rows, bytes per row (two bytes), team size, flags.
Case DecodeHeader(const std::uint8_t* h) {
  Case c;
  c.rows = 1 + h[0] % kMaxRows;
  c.bytes_per_row = 1 + (h[1] | h[2] << 8) % kMaxBytesPerRow;
  // Mostly small teams, which keep executions fast on a busy machine; one
  // input in eight asks for 40.
  c.team_size = h[3] >= 0xE0 ? 40 : 1 + h[3] % 8;
  c.guard = (h[4] & 1) ? Guard::kBeforeStart : Guard::kAfterEnd;
  c.non_positive = (h[4] >> 1 & 7) == 7;  // one input in eight
  if (c.non_positive) {
    static constexpr std::int32_t kSmall[] = {0, -1, INT_MIN};
    static constexpr std::int32_t kOther[] = {0, -1, INT_MIN, 1, 41, INT_MAX};
    const std::int32_t small = kSmall[h[0] % 3];
    const std::int32_t other = kOther[h[1] % 6];
    c.rows = (h[2] & 1) ? small : other;
    c.bytes_per_row = (h[2] & 1) ? other : small;
  }
  return c;
}

// Copies `count` bytes of the payload, repeating it when it is short.
void FillFromPayload(void* to, std::size_t count, const std::uint8_t* payload,
                     std::size_t payload_size, std::size_t& cursor) {
  auto* bytes = static_cast<std::uint8_t*>(to);
  for (std::size_t k = 0; k < count; ++k) {
    bytes[k] = payload_size ? payload[cursor++ % payload_size] : 0;
  }
}

[[noreturn]] void ReportFinding(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::abort();
}

// Buffers for the largest case on each guard side, mapped once.
struct Arenas {
  explicit Arenas(Kernel kernel, Guard guard)
      : largest(qkp_test::ExtentsOf(kernel, kMaxRows, kMaxBytesPerRow)),
        weight(largest.weight_bytes, guard),
        scales(largest.scale_bytes, guard),
        out(largest.out_bytes, guard) {}
  Extents largest;
  qkp_test::FlushArena weight, scales, out;
};

void RunNonPositive(Kernel kernel, const Case& c) {
  static qkp_test::GuardedBuffer inaccessible(0, Guard::kAfterEnd);
  std::int8_t* const pointers[] = {nullptr, inaccessible.as<std::int8_t>()};
  for (const std::int64_t target : qkp_test::RunnableTargets()) {
    qkp_test::ScopedTarget forced(target);
    for (std::int8_t* p : pointers) {
      qkp_test::RunKernel(kernel, p, reinterpret_cast<const float*>(p), p,
                          c.rows, c.bytes_per_row);
    }
  }
}

int FuzzKernel(Kernel kernel, const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  const Case c = DecodeHeader(data);
  omp_set_num_threads(c.team_size);
  if (c.non_positive) {
    RunNonPositive(kernel, c);
    return 0;
  }
  static Arenas after_end(kernel, Guard::kAfterEnd);
  static Arenas before_start(kernel, Guard::kBeforeStart);
  Arenas& arenas = c.guard == Guard::kAfterEnd ? after_end : before_start;
  const Extents extents = qkp_test::ExtentsOf(kernel, c.rows, c.bytes_per_row);
  auto* weight =
      reinterpret_cast<std::int8_t*>(arenas.weight.Take(extents.weight_bytes));
  auto* scales =
      reinterpret_cast<float*>(arenas.scales.Take(extents.scale_bytes));
  std::uint8_t* out = arenas.out.Take(extents.out_bytes);

  const std::uint8_t* payload = data + kHeaderBytes;
  const std::size_t payload_size = size - kHeaderBytes;
  std::size_t cursor = 0;
  FillFromPayload(scales, extents.scale_bytes, payload, payload_size, cursor);
  FillFromPayload(weight, extents.weight_bytes, payload, payload_size, cursor);
  std::vector<std::uint8_t> expected(extents.out_bytes);
  qkp_test::RunReference(kernel, weight, scales, expected.data(), c.rows,
                         c.bytes_per_row);

  for (const std::int64_t target : qkp_test::RunnableTargets()) {
    qkp_test::ScopedTarget forced(target);
    std::memset(out, 0xA5, extents.out_bytes);
    qkp_test::RunKernel(kernel, weight, scales, out, c.rows, c.bytes_per_row);
    const std::string mismatch = qkp_test::DescribeMismatch(
        kernel, out, expected.data(), c.rows, c.bytes_per_row);
    if (!mismatch.empty()) {
      ReportFinding(qkp_test::TargetName(target) + ", " +
                    std::to_string(c.rows) + " x " +
                    std::to_string(c.bytes_per_row) + ", team " +
                    std::to_string(c.team_size) + ": " + mismatch);
    }
  }
  return 0;
}

}  // namespace qkp_fuzz

namespace qkp_fuzz {

// The row QKP_FUZZ_KERNEL names; lists the names and exits otherwise.
Kernel KernelToFuzz() {
  const char* const wanted = std::getenv("QKP_FUZZ_KERNEL");
  for (const Kernel kernel : qkp_test::kAllKernels) {
    if (wanted && std::strcmp(wanted, DescriptorOf(kernel).name) == 0) {
      return kernel;
    }
  }
  const bool listing = wanted && std::strcmp(wanted, "list") == 0;
  if (!listing) {
    std::fprintf(stderr, "set QKP_FUZZ_KERNEL to one of these:\n");
  }
  for (const Kernel kernel : qkp_test::kAllKernels) {
    std::fprintf(listing ? stdout : stderr, "%s\n", DescriptorOf(kernel).name);
  }
  std::exit(listing ? 0 : 2);
}

Kernel fuzzed_kernel;

}  // namespace qkp_fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  qkp_fuzz::fuzzed_kernel = qkp_fuzz::KernelToFuzz();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return qkp_fuzz::FuzzKernel(qkp_fuzz::fuzzed_kernel, data, size);
}
