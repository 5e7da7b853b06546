// A float fused multiply-add, rounded once, that needs neither an FMA
// instruction nor the C library: some C libraries' fmaf round twice
// (mingw-w64's does), which would break the linear layers' one result on
// every target. The scalar loops of the kernels and of the tests' reference
// both use it.
#ifndef QUANTIZATION_KERNELS_PARALLEL_FUSED_MULTIPLY_ADD_H_
#define QUANTIZATION_KERNELS_PARALLEL_FUSED_MULTIPLY_ADD_H_

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qkp {

// a * b + c rounded once to float, in the current rounding mode's default
// (to nearest, ties to even). The product of two floats is exact in double;
// the double sum is then rounded to odd (its exact error decides which
// neighbour), and a double's 53 bits are enough (24 + 2 would do) for that
// rounding followed by the one to float to equal one rounding of the exact
// value. NaNs and infinities come out of the double arithmetic as IEEE has
// them.
inline float FusedMultiplyAdd(float a, float b, float c) {
  const double product = static_cast<double>(a) * static_cast<double>(b);
  const double addend = c;
  const double sum = product + addend;
  if (!std::isfinite(sum)) return static_cast<float>(sum);
  const double addend_part = sum - product;
  const double error = (product - (sum - addend_part)) + (addend - addend_part);
  if (error == 0) return static_cast<float>(sum);
  std::uint64_t bits;
  std::memcpy(&bits, &sum, sizeof bits);
  if ((bits & 1) == 0) {
    // The exact value lies beyond sum in magnitude when error has sum's sign.
    bits = (error > 0) == (sum > 0) ? bits + 1 : bits - 1;
  }
  double rounded_to_odd;
  std::memcpy(&rounded_to_odd, &bits, sizeof bits);
  return static_cast<float>(rounded_to_odd);
}

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_FUSED_MULTIPLY_ADD_H_
