// The linear layers' definition as plain loops (linear_reference.cpp),
// written from include/quantization_kernels_linear.h and sharing no code
// with the library.
#ifndef QKP_TESTS_SUPPORT_LINEAR_REFERENCE_H_
#define QKP_TESTS_SUPPORT_LINEAR_REFERENCE_H_

#include <cstdint>

namespace qkp_test {

enum class CodeWidth { kInt8, kInt4 };

inline const char* CodeWidthName(CodeWidth width) {
  return width == CodeWidth::kInt8 ? "int8" : "int4";
}

// Stored bytes of one row of K codes.
inline std::int64_t RowBytes(CodeWidth width, std::int64_t in_features) {
  return width == CodeWidth::kInt8 ? in_features : in_features / 2;
}

// Code (n, j) of a row of stored bytes: the byte itself, or for int4 the
// high nibble of byte j / 2 at even j and its low nibble at odd j.
int CodeAt(CodeWidth width, const std::int8_t* row, std::int64_t j);

// y (B x N) as the header defines it: W = code * scale, sixteen partial
// sums of fmaf, the fixed pairwise reduction, then the bias.
void ReferenceLinear(CodeWidth width, const float* x, const std::int8_t* codes,
                     const float* scales, const float* bias, float* y,
                     std::int64_t batch, std::int64_t out_features,
                     std::int64_t in_features, std::int64_t group_size);

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_LINEAR_REFERENCE_H_
