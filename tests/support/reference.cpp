#include "reference.h"

namespace qkp_test {

void ReferenceCompressInt4(const std::int8_t* weight, std::int8_t* packed,
                           std::int64_t rows, std::int64_t bytes_per_row) {
  for (std::int64_t k = 0; k < rows * bytes_per_row; ++k) {
    const auto even = static_cast<std::uint8_t>(weight[2 * k]) & 0x0F;
    const auto odd = static_cast<std::uint8_t>(weight[2 * k + 1]) & 0x0F;
    packed[k] = static_cast<std::int8_t>(even * 16 + odd);
  }
}

void ReferenceExtractInt8(const std::int8_t* weight, const float* scales,
                          float* out, std::int64_t rows,
                          std::int64_t bytes_per_row) {
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < bytes_per_row; ++j) {
      const std::int64_t k = i * bytes_per_row + j;
      out[k] = static_cast<float>(weight[k]) * scales[i];
    }
  }
}

void ReferenceExtractInt4(const std::int8_t* weight, const float* scales,
                          float* out, std::int64_t rows,
                          std::int64_t bytes_per_row) {
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < bytes_per_row; ++j) {
      const std::int64_t k = i * bytes_per_row + j;
      const auto byte = static_cast<std::uint8_t>(weight[k]);
      out[2 * k] = static_cast<float>(HighCode(byte)) * scales[i];
      out[2 * k + 1] = static_cast<float>(LowCode(byte)) * scales[i];
    }
  }
}

}  // namespace qkp_test
