// The tests' table of the row kernels, made from src/kernel_list.h: each
// row names the export (none for a kernel the list leaves unexported), the
// kernel behind it that takes the cache size (kernel_entry_points.h) and
// the reference loop that the list's Name column names (reference.h).
#ifndef QKP_TESTS_SUPPORT_KERNEL_TABLE_H_
#define QKP_TESTS_SUPPORT_KERNEL_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel_entry_points.h"
#include "kernel_list.h"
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
  const char* export_name;  // the exported function, or `name`
  const char* short_name;   // the kernel in benchmark names
  // Bytes read from `weight` and written to `out` per stored byte, the
  // bytes_per_row of a call: packed bytes for the int4 kernels, int8
  // entries for the int8 one.
  std::int64_t weight_bytes_per_stored_byte;
  std::int64_t out_bytes_per_stored_byte;
  bool takes_scales;
  ScaledFunctions scaled;  // set when takes_scales
  ByteFunctions bytes;     // set otherwise
  // export_function is null when the list leaves the kernel unexported.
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

// A row of kernel_list.h as the tests call it: its reference loop is
// Reference<Name>; a linear layer's row is left to linear_test, and an
// unexported kernel has no export to call.
// clang-format off
#define QKP_TEST_EXPORT_quantization_kernels_parallel(function) &::function
#define QKP_TEST_EXPORT_unexported(function) nullptr
#define QKP_TEST_EXPORT_NAME_quantization_kernels_parallel(name, function) #function
#define QKP_TEST_EXPORT_NAME_unexported(name, function) #name
#define QKP_TEST_ROW_kWritesBytes(...) QKP_TEST_DESCRIPTOR(WritingBytes, __VA_ARGS__)
#define QKP_TEST_ROW_kTakesScales(...) QKP_TEST_DESCRIPTOR(TakingScales, __VA_ARGS__)
#define QKP_TEST_ROW_kLinear(...)
#define QKP_TEST_DESCRIPTOR(Describe, name, Name, library, export_name, entry, weight, out, bench) \
  Describe(#name, QKP_TEST_EXPORT_NAME_##library(name, export_name), #bench, weight, out, \
           {QKP_TEST_EXPORT_##library(export_name), &qkp::entry, &Reference##Name}),
#define QKP_TEST_ROW(name, Name, library, export_name, entry, call, weight, out, bench, ...) \
  QKP_TEST_ROW_##call(name, Name, library, export_name, entry, weight, out, bench)
// clang-format on

inline constexpr KernelDescriptor kKernelTable[] = {
    QKP_KERNEL_LIST(QKP_TEST_ROW)};

inline constexpr std::size_t kKernelCount = std::size(kKernelTable);

// A row of the table, named after the list's Name column
// (Kernel::kExtractInt8) for the tests that pick one by hand; loops over
// every kernel take kAllKernels.
// clang-format off
#define QKP_TEST_ENUM_kWritesBytes(Name) k##Name,
#define QKP_TEST_ENUM_kTakesScales(Name) k##Name,
#define QKP_TEST_ENUM_kLinear(Name)
#define QKP_TEST_ENUM(name, Name, library, export_name, entry, call, ...) QKP_TEST_ENUM_##call(Name)
// clang-format on
enum class Kernel : std::size_t { QKP_KERNEL_LIST(QKP_TEST_ENUM) };

constexpr const KernelDescriptor& DescriptorOf(Kernel kernel) {
  return kKernelTable[static_cast<std::size_t>(kernel)];
}

inline constexpr std::array<Kernel, kKernelCount> kAllKernels = [] {
  std::array<Kernel, kKernelCount> kernels{};
  for (std::size_t k = 0; k < kKernelCount; ++k) kernels[k] = Kernel{k};
  return kernels;
}();

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_KERNEL_TABLE_H_
