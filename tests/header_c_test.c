/* The public header compiles as strict C99 and its functions link and run. */
#include "quantization_kernels_parallel.h"

#include <stdio.h>

int main(void) {
  const int8_t unpacked[4] = {1, 15, -7, 23};
  int8_t packed[2] = {0, 0};
  const float scales[1] = {1.0f};
  float out[4] = {0, 0, 0, 0};
  set_num_threads(0);
  compress_int4_weight(unpacked, packed, 1, 2);
  extract_int4_weight_to_float(packed, scales, out, 1, 2);
  extract_int8_weight_to_float(unpacked, scales, out, 1, 4);
  if (get_num_threads() != 40 || (uint8_t)packed[0] != 0x1F ||
      (uint8_t)packed[1] != 0x97 || out[3] != 23.0f) {
    fprintf(stderr, "unexpected result from C\n");
    return 1;
  }
  return 0;
}
