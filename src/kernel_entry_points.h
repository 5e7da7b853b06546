// The kernels behind the exports, each taking the last-level cache size
// that picks its store path. The exports pass the machine's
// (LastLevelCacheBytes()); the tests and the benchmark, linked with the
// kernels' library, pass 1 to make every call stream and INT64_MAX to make
// none stream. Not exported from the module.
#ifndef QUANTIZATION_KERNELS_PARALLEL_KERNEL_ENTRY_POINTS_H_
#define QUANTIZATION_KERNELS_PARALLEL_KERNEL_ENTRY_POINTS_H_

#include <cstdint>

namespace qkp {

void CompressInt4(const std::int8_t* weight, std::int8_t* packed,
                  std::int32_t num_rows, std::int32_t bytes_per_row,
                  std::int64_t cache_bytes);

void ExtractInt8(const std::int8_t* weight, const float* scales, float* out,
                 std::int32_t num_rows, std::int32_t bytes_per_row,
                 std::int64_t cache_bytes);

void ExtractInt4(const std::int8_t* weight, const float* scales, float* out,
                 std::int32_t num_rows, std::int32_t bytes_per_row,
                 std::int64_t cache_bytes);

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_KERNEL_ENTRY_POINTS_H_
