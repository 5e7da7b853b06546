// The two exports of quantization_kernels_linear.
#include <cstdint>

#include "linear_entry_points.h"
#include "quantization_kernels_linear.h"

extern "C" {

void qkp_int8_linear(const float* x, const std::int8_t* codes,
                     const float* scales, const float* bias, float* y,
                     std::int32_t batch, std::int32_t out_features,
                     std::int32_t in_features, std::int32_t group_size) {
  qkp::Int8Linear({x, codes, scales, bias, y, batch, out_features, in_features,
                   group_size});
}

void qkp_int4_linear(const float* x, const std::int8_t* packed,
                     const float* scales, const float* bias, float* y,
                     std::int32_t batch, std::int32_t out_features,
                     std::int32_t in_features, std::int32_t group_size) {
  qkp::Int4Linear({x, packed, scales, bias, y, batch, out_features, in_features,
                   group_size});
}

}  // extern "C"
