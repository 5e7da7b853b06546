/* Both linear layers on one small layer whose every result is exact,
 * through the public header alone: built as strict C99 (header_c_test's
 * twin for quantization_kernels_linear), against an installed copy through
 * CMake and pkg-config, and as a plugin of a host that loaded the library
 * by path, which defines QKP_LINEAR_EXAMPLE_NO_MAIN and calls
 * run_linear_example(). Returns 0 when both agree. */
#include <stdint.h>
#include <stdio.h>

#include "quantization_kernels_linear.h"

int run_linear_example(void);

int run_linear_example(void) {
  enum { kOut = 2, kIn = 16 };
  float x[kIn];
  int8_t codes[kOut * kIn];
  int8_t packed[kOut * kIn / 2];
  const float scales[kOut] = {0.5f, 0.25f};
  const float bias[kOut] = {1.0f, -1.0f};
  /* Row 0: codes -8..7, sum -8, times 0.5, plus 1. Row 1: sixteen ones,
   * times 0.25, minus 1. */
  const float expected[kOut] = {-3.0f, 3.0f};
  float y[kOut];
  int j, n, failures = 0;
  for (j = 0; j < kIn; ++j) {
    x[j] = 1.0f;
    codes[j] = (int8_t)(j - 8);
    codes[kIn + j] = 1;
  }
  for (j = 0; j < kOut * kIn / 2; ++j) {
    packed[j] =
        (int8_t)((codes[2 * j] & 0x0F) << 4 | (codes[2 * j + 1] & 0x0F));
  }
  qkp_int8_linear(x, codes, scales, bias, y, 1, kOut, kIn, kIn);
  for (n = 0; n < kOut; ++n) failures += y[n] != expected[n];
  qkp_int4_linear(x, packed, scales, bias, y, 1, kOut, kIn, kIn);
  for (n = 0; n < kOut; ++n) failures += y[n] != expected[n];
  if (failures != 0) {
    printf("linear example: %d results differ\n", failures);
    return 1;
  }
  printf("linear example: y = %g %g\n", y[0], y[1]);
  return 0;
}

#ifndef QKP_LINEAR_EXAMPLE_NO_MAIN
int main(void) { return run_linear_example(); }
#endif
