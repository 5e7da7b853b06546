// The one list of the kernels, and of the other exported functions: C++
// reads it through the macros below, and cmake/kernel_list.cmake reads the
// same rows, one a line, to write each library's version script,
// module-definition file and export-name list. The tests' table, the
// benchmark's arms, the fuzzer and the Python package's prototypes check
// against it or are made from it.
//
// A kernel row: KERNEL(name, Name, library, export, entry, call, weight,
// out, bench, dram_rows, dram_bytes_per_row)
//   name     snake case: the fuzzer's kernel and its corpus folder
//   Name     the tests' reference loop is qkp_test::Reference<Name>
//   library  the library that exports it (quantization_kernels_parallel,
//            quantization_kernels_linear), or unexported: a kernel that
//            only the tests, the benchmark and the fuzzer call
//   export   the exported C function (none when unexported)
//   entry    the function in namespace qkp behind it: a row kernel takes
//            the cache size that picks its store path
//            (kernel_entry_points.h), a linear one a LinearProblem
//            (linear_entry_points.h)
//   call     kWritesBytes (weight, out, rows, bytes_per_row),
//            kTakesScales (weight, scales, out, rows, bytes_per_row), or
//            kLinear (x, codes, scales, bias, y, batch, out_features,
//            in_features, group_size)
//   weight, out  bytes read from the weight and written to out per stored
//            byte (the bytes_per_row of a call): packed bytes for the int4
//            kernels, codes for the int8 one; 0 for the linear layers
//   bench, dram_rows, dram_bytes_per_row  the kernel in the benchmark's arm
//            names, and its shape far larger than the caches; 0 rows for
//            the linear layers, whose arms have shapes of their own
#ifndef QUANTIZATION_KERNELS_PARALLEL_KERNEL_LIST_H_
#define QUANTIZATION_KERNELS_PARALLEL_KERNEL_LIST_H_

#include <cstddef>
#include <cstdint>
#include <iterator>

// clang-format off
#define QKP_KERNEL_LIST(KERNEL) \
  KERNEL(compress_int4, CompressInt4, quantization_kernels_parallel, compress_int4_weight, CompressInt4, kWritesBytes, 2, 1, compress, 32768, 2048) \
  KERNEL(extract_int8, ExtractInt8, quantization_kernels_parallel, extract_int8_weight_to_float, ExtractInt8, kTakesScales, 1, 4, int8, 12288, 4096) \
  KERNEL(extract_int4, ExtractInt4, quantization_kernels_parallel, extract_int4_weight_to_float, ExtractInt4, kTakesScales, 1, 8, int4, 16384, 2048) \
  KERNEL(int8_linear, Int8Linear, quantization_kernels_linear, qkp_int8_linear, Int8Linear, kLinear, 0, 0, int8_linear, 0, 0) \
  KERNEL(int4_linear, Int4Linear, quantization_kernels_linear, qkp_int4_linear, Int4Linear, kLinear, 0, 0, int4_linear, 0, 0)

// The exports that are not kernels: FUNCTION(library, export, call), where
// call is kSetsTeam (int32 in, nothing out) or kGetsTeam (int32 out).
#define QKP_OTHER_EXPORTS(FUNCTION) \
  FUNCTION(quantization_kernels_parallel, set_num_threads, kSetsTeam) \
  FUNCTION(quantization_kernels_parallel, get_num_threads, kGetsTeam)
// clang-format on

namespace qkp {

enum class KernelCall { kWritesBytes, kTakesScales, kLinear };

struct KernelRow {
  const char* name;
  const char* library;
  const char* export_name;
  KernelCall call;
  std::int64_t weight_bytes_per_stored_byte;
  std::int64_t out_bytes_per_stored_byte;
  const char* bench_name;
  std::int32_t dram_rows;
  std::int32_t dram_bytes_per_row;
};

#define QKP_KERNEL_ROW(name, Name, library, export_name, entry, call, weight, \
                       out, bench, dram_rows, dram_bytes_per_row)             \
  KernelRow{#name, #library, #export_name, KernelCall::call,  weight,         \
            out,   #bench,   dram_rows,    dram_bytes_per_row},
inline constexpr KernelRow kKernelList[] = {QKP_KERNEL_LIST(QKP_KERNEL_ROW)};
#undef QKP_KERNEL_ROW

struct OtherExport {
  const char* library;
  const char* export_name;
};

#define QKP_OTHER_EXPORT_ROW(library, export_name, call) \
  OtherExport{#library, #export_name},
inline constexpr OtherExport kOtherExports[] = {
    QKP_OTHER_EXPORTS(QKP_OTHER_EXPORT_ROW)};
#undef QKP_OTHER_EXPORT_ROW

inline constexpr std::size_t kKernelListSize = std::size(kKernelList);

// Weight and output bytes per stored byte of each kernel, which the
// streaming-store rule counts (the scales are left out):
// k<Name>BytesMovedPerStoredByte.
#define QKP_BYTES_MOVED(name, Name, library, export_name, entry, call, weight, \
                        out, ...)                                              \
  inline constexpr std::int64_t k##Name##BytesMovedPerStoredByte = weight + out;
QKP_KERNEL_LIST(QKP_BYTES_MOVED)
#undef QKP_BYTES_MOVED

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_KERNEL_LIST_H_
