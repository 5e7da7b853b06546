// The five exports: the team size, and the kernels with the store path that
// this machine's last-level cache picks.
#include <omp.h>

#include <cstdint>

#include "kernel_entry_points.h"
#include "last_level_cache.h"
#include "quantization_kernels_parallel.h"

namespace {
constexpr std::int32_t kTeamSize = 40;
}  // namespace

extern "C" {

void set_num_threads(std::int32_t /*num_threads*/) {
  omp_set_num_threads(kTeamSize);
}

std::int32_t get_num_threads(void) { return kTeamSize; }

void compress_int4_weight(const std::int8_t* weight, std::int8_t* packed,
                          std::int32_t num_rows, std::int32_t bytes_per_row) {
  qkp::CompressInt4(weight, packed, num_rows, bytes_per_row,
                    qkp::LastLevelCacheBytes());
}

void extract_int8_weight_to_float(const std::int8_t* weight,
                                  const float* scales, float* out,
                                  std::int32_t num_rows,
                                  std::int32_t bytes_per_row) {
  qkp::ExtractInt8(weight, scales, out, num_rows, bytes_per_row,
                   qkp::LastLevelCacheBytes());
}

void extract_int4_weight_to_float(const std::int8_t* weight,
                                  const float* scales, float* out,
                                  std::int32_t num_rows,
                                  std::int32_t bytes_per_row) {
  qkp::ExtractInt4(weight, scales, out, num_rows, bytes_per_row,
                   qkp::LastLevelCacheBytes());
}

}  // extern "C"
