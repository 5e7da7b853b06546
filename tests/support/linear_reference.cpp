#include "linear_reference.h"

#include <cstdint>

#include "fused_multiply_add.h"
#include "reference.h"

namespace qkp_test {

int CodeAt(CodeWidth width, const std::int8_t* row, std::int64_t j) {
  if (width == CodeWidth::kInt8) return row[j];
  const auto byte = static_cast<std::uint8_t>(row[j / 2]);
  return j % 2 == 0 ? HighCode(byte) : LowCode(byte);
}

void ReferenceLinear(CodeWidth width, const float* x, const std::int8_t* codes,
                     const float* scales, const float* bias, float* y,
                     std::int64_t batch, std::int64_t out_features,
                     std::int64_t in_features, std::int64_t group_size) {
  const std::int64_t groups = in_features > 0 ? in_features / group_size : 0;
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t n = 0; n < out_features; ++n) {
      const std::int8_t* row = codes + n * RowBytes(width, in_features);
      float p[16];
      for (float& partial : p) partial = 0.0f;
      for (std::int64_t j = 0; j < in_features; ++j) {
        const float w = static_cast<float>(CodeAt(width, row, j)) *
                        scales[n * groups + j / group_size];
        p[j % 16] = qkp::FusedMultiplyAdd(x[b * in_features + j], w, p[j % 16]);
      }
      float q[8], r[4], s[2];
      for (int l = 0; l < 8; ++l) q[l] = p[l] + p[l + 8];
      for (int l = 0; l < 4; ++l) r[l] = q[l] + q[l + 4];
      for (int l = 0; l < 2; ++l) s[l] = r[l] + r[l + 2];
      const float t = s[0] + s[1];
      y[b * out_features + n] = bias != nullptr ? t + bias[n] : t;
    }
  }
}

}  // namespace qkp_test
