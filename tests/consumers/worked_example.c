/*
 * A program built against an installed quantization_kernels_parallel: runs
 * the three kernels on small known matrices and exits non-zero unless every
 * result is exactly the expected one.
 */
#include <quantization_kernels_parallel.h>

#include <stdio.h>
#include <string.h>

static int report(const char* name, int matches) {
  printf("%s: %s\n", name, matches ? "ok" : "WRONG");
  return matches ? 0 : 1;
}

static int check_int8_expansion(void) {
  const int8_t weight[2][3] = {{0x00, 0x7F, -0x80}, {-0x01, 0x01, 0x10}};
  const float scales[2] = {0.5f, -2.0f};
  const float expected[2][3] = {{0.0f, 63.5f, -64.0f}, {2.0f, -2.0f, -32.0f}};
  float out[2][3];
  extract_int8_weight_to_float(&weight[0][0], scales, &out[0][0], 2, 3);
  return report("extract_int8_weight_to_float",
                memcmp(out, expected, sizeof out) == 0);
}

static int check_int4_packing(void) {
  const int8_t weight[2][4] = {{0x01, 0x0F, -0x07, 0x17},
                               {0x07, 0x08, -0x03, 0x00}};
  const uint8_t expected[2][2] = {{0x1F, 0x97}, {0x78, 0xD0}};
  int8_t packed[2][2];
  compress_int4_weight(&weight[0][0], &packed[0][0], 2, 2);
  return report("compress_int4_weight",
                memcmp(packed, expected, sizeof packed) == 0);
}

static int check_int4_expansion(void) {
  const int8_t weight[2][2] = {{0x7F, -0x80}, {-0x08, 0x1E}};
  const float scales[2] = {0.25f, -2.0f};
  const float expected[2][4] = {{1.75f, -0.25f, -2.0f, 0.0f},
                                {2.0f, 16.0f, -2.0f, 4.0f}};
  float out[2][4];
  extract_int4_weight_to_float(&weight[0][0], scales, &out[0][0], 2, 2);
  return report("extract_int4_weight_to_float",
                memcmp(out, expected, sizeof out) == 0);
}

int main(void) {
  set_num_threads(1);
  int failures = report("get_num_threads", get_num_threads() == 40);
  failures += check_int8_expansion();
  failures += check_int4_packing();
  failures += check_int4_expansion();
  return failures == 0 ? 0 : 1;
}
