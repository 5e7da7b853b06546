/*
 * The worked example: the three kernels on small known matrices, the thread
 * count, and an exit status that is zero only when every result is exactly
 * the expected one. The tests build this one file for each way a host meets
 * the library: as a strict C99 program linked to the module, as a plugin
 * that finds the module's functions in a module loaded by path, on every
 * SIMD target inside the C++ tests, and against an installed copy through
 * CMake and pkg-config. Those builds that call it as a function define
 * QKP_WORKED_EXAMPLE_NO_MAIN and call run_worked_example().
 */
#include <quantization_kernels_parallel.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

int run_worked_example(void);

/* Prints the outcome, with the first differing byte in hex on a mismatch. */
static int report(const char* name, const void* actual, const void* expected,
                  size_t bytes) {
  const unsigned char* got = (const unsigned char*)actual;
  const unsigned char* want = (const unsigned char*)expected;
  size_t k;
  for (k = 0; k < bytes; k++) {
    if (got[k] != want[k]) {
      printf("%s: WRONG at byte %u: got 0x%02X, expected 0x%02X\n", name,
             (unsigned)k, got[k], want[k]);
      return 1;
    }
  }
  printf("%s: ok\n", name);
  return 0;
}

static int check_thread_count(void) {
  const int32_t expected = 40;
  int32_t count;
  set_num_threads(1);
  count = get_num_threads();
  return report("get_num_threads", &count, &expected, sizeof count);
}

static int check_int8_expansion(void) {
  const int8_t weight[2][3] = {{0x00, 0x7F, -0x80}, {-0x01, 0x01, 0x10}};
  const float scales[2] = {0.5f, -2.0f};
  const float expected[2][3] = {{0.0f, 63.5f, -64.0f}, {2.0f, -2.0f, -32.0f}};
  float out[2][3];
  extract_int8_weight_to_float(&weight[0][0], scales, &out[0][0], 2, 3);
  return report("extract_int8_weight_to_float", out, expected, sizeof out);
}

static int check_int4_packing(void) {
  const int8_t weight[2][4] = {{0x01, 0x0F, -0x07, 0x17},
                               {0x07, 0x08, -0x03, 0x00}};
  const uint8_t expected[2][2] = {{0x1F, 0x97}, {0x78, 0xD0}};
  int8_t packed[2][2];
  compress_int4_weight(&weight[0][0], &packed[0][0], 2, 2);
  return report("compress_int4_weight", packed, expected, sizeof packed);
}

static int check_int4_expansion(void) {
  const int8_t weight[2][2] = {{0x7F, -0x80}, {-0x08, 0x1E}};
  const float scales[2] = {0.25f, -2.0f};
  const float expected[2][4] = {{1.75f, -0.25f, -2.0f, 0.0f},
                                {2.0f, 16.0f, -2.0f, 4.0f}};
  float out[2][4];
  extract_int4_weight_to_float(&weight[0][0], scales, &out[0][0], 2, 2);
  return report("extract_int4_weight_to_float", out, expected, sizeof out);
}

/*
 * The number of checks that failed. The thread count comes last, so that
 * the kernels run with the host thread's own team setting (under an
 * emulator, OMP_NUM_THREADS=1) rather than 40 threads.
 */
int run_worked_example(void) {
  return check_int8_expansion() + check_int4_packing() +
         check_int4_expansion() + check_thread_count();
}

#ifndef QKP_WORKED_EXAMPLE_NO_MAIN
int main(void) { return run_worked_example() == 0 ? 0 : 1; }
#endif
