// One row per exported kernel, read by the tests, the benchmark and the
// fuzzer: adding a kernel means adding a row to kKernelTable. Each row
// names the export, the kernel behind it that takes the cache size
// (kernel_entry_points.h) and the reference loop (reference.h).
#ifndef QKP_TESTS_SUPPORT_KERNEL_TABLE_H_
#define QKP_TESTS_SUPPORT_KERNEL_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel_entry_points.h"
#include "quantization_kernels_parallel.h"
#include "reference.h"

namespace qkp_test {

// The functions of a kernel that takes a scale per row and writes floats.
struct ScaledFunctions {
  void (*export_function)(const std::int8_t*, const float*, float*,
                          std::int32_t, std::int32_t);
  void (*with_cache)(const std::int8_t*, const float*, float*, std::int32_t,
                     std::int32_t, std::int64_t);
  void (*reference)(const std::int8_t*, const float*, float*, std::int64_t,
                    std::int64_t);
};

// The functions of a kernel that takes no scales and writes bytes.
struct ByteFunctions {
  void (*export_function)(const std::int8_t*, std::int8_t*, std::int32_t,
                          std::int32_t);
  void (*with_cache)(const std::int8_t*, std::int8_t*, std::int32_t,
                     std::int32_t, std::int64_t);
  void (*reference)(const std::int8_t*, std::int8_t*, std::int64_t,
                    std::int64_t);
};

struct KernelDescriptor {
  const char* name;         // snake case: the fuzzer's kernel, its corpus
  const char* export_name;  // the exported function
  const char* short_name;   // the kernel in benchmark names
  // Bytes read from `weight` and written to `out` per stored byte, the
  // bytes_per_row of a call: packed bytes for the int4 kernels, int8
  // entries for the int8 one.
  std::int64_t weight_bytes_per_stored_byte;
  std::int64_t out_bytes_per_stored_byte;
  bool takes_scales;
  ScaledFunctions scaled;  // set when takes_scales
  ByteFunctions bytes;     // set otherwise
};

constexpr KernelDescriptor TakingScales(const char* name,
                                        const char* export_name,
                                        const char* short_name,
                                        std::int64_t weight_bytes,
                                        std::int64_t out_bytes,
                                        ScaledFunctions functions) {
  return {name,      export_name, short_name, weight_bytes,
          out_bytes, true,        functions,  {}};
}

constexpr KernelDescriptor WritingBytes(const char* name,
                                        const char* export_name,
                                        const char* short_name,
                                        std::int64_t weight_bytes,
                                        std::int64_t out_bytes,
                                        ByteFunctions functions) {
  return {name,      export_name, short_name, weight_bytes,
          out_bytes, false,       {},         functions};
}

inline constexpr KernelDescriptor kKernelTable[] = {
    WritingBytes(
        "compress_int4", "compress_int4_weight", "compress", 2, 1,
        {&compress_int4_weight, &qkp::CompressInt4, &ReferenceCompressInt4}),
    TakingScales("extract_int8", "extract_int8_weight_to_float", "int8", 1, 4,
                 {&extract_int8_weight_to_float, &qkp::ExtractInt8,
                  &ReferenceExtractInt8}),
    TakingScales("extract_int4", "extract_int4_weight_to_float", "int4", 1, 8,
                 {&extract_int4_weight_to_float, &qkp::ExtractInt4,
                  &ReferenceExtractInt4}),
};

inline constexpr std::size_t kKernelCount = std::size(kKernelTable);

// A row of the table. The rows that tests pick by hand have names here;
// loops over every kernel take kAllKernels.
enum class Kernel : std::size_t { kCompressInt4, kExtractInt8, kExtractInt4 };

constexpr const KernelDescriptor& DescriptorOf(Kernel kernel) {
  return kKernelTable[static_cast<std::size_t>(kernel)];
}

static_assert(std::string_view(DescriptorOf(Kernel::kCompressInt4).name) ==
              "compress_int4");
static_assert(std::string_view(DescriptorOf(Kernel::kExtractInt8).name) ==
              "extract_int8");
static_assert(std::string_view(DescriptorOf(Kernel::kExtractInt4).name) ==
              "extract_int4");

inline constexpr std::array<Kernel, kKernelCount> kAllKernels = [] {
  std::array<Kernel, kKernelCount> kernels{};
  for (std::size_t k = 0; k < kKernelCount; ++k) kernels[k] = Kernel{k};
  return kernels;
}();

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_KERNEL_TABLE_H_
