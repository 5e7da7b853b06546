/*
 * Quantizes a random float matrix to int8 and to packed int4 with one
 * symmetric scale per row, expands both back with the library, and prints
 * the round-trip error and each kernel's time and throughput.
 *
 *   quantize_roundtrip [rows [columns]]      (default 4096 x 4096)
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <omp.h>

#include "quantization_kernels_parallel.h"

static double seconds_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* xorshift64*: a fixed seed keeps every run comparable. */
static float next_uniform(uint64_t* state) {
  *state ^= *state >> 12;
  *state ^= *state << 25;
  *state ^= *state >> 27;
  return (float)((*state * 2685821657736338717ull) >> 40) / 16777216.0f * 2.0f - 1.0f;
}

static void quantize_rows(const float* x, int rows, int cols, int max_code,
                          int8_t* codes, float* scales) {
  for (int i = 0; i < rows; i++) {
    const float* row = x + (size_t)i * cols;
    float max_abs = 0.0f;
    for (int j = 0; j < cols; j++) max_abs = fmaxf(max_abs, fabsf(row[j]));
    const float scale = max_abs > 0.0f ? max_abs / (float)max_code : 1.0f;
    scales[i] = scale;
    for (int j = 0; j < cols; j++) {
      long q = lroundf(row[j] / scale);
      if (q > max_code) q = max_code;
      if (q < -max_code) q = -max_code;
      codes[(size_t)i * cols + j] = (int8_t)q;
    }
  }
}

static void print_error(const char* name, const float* x, const float* y,
                        size_t count) {
  double max_err = 0.0, sum_sq = 0.0;
  for (size_t k = 0; k < count; k++) {
    const double e = fabs((double)x[k] - (double)y[k]);
    if (e > max_err) max_err = e;
    sum_sq += e * e;
  }
  printf("%-6s round trip: max error %.6f, RMS error %.6f\n", name, max_err,
         sqrt(sum_sq / (double)count));
}

static void print_speed(const char* name, double seconds, double bytes) {
  printf("%-32s %9.3f ms %8.2f GB/s\n", name, seconds * 1e3,
         bytes / seconds / 1e9);
}

int main(int argc, char** argv) {
  const int rows = argc > 1 ? atoi(argv[1]) : 4096;
  const int cols = argc > 2 ? atoi(argv[2]) : 4096;
  if (rows <= 0 || cols <= 0 || cols % 2 != 0) {
    fprintf(stderr, "usage: %s [rows [even columns]]\n", argv[0]);
    return 2;
  }
  const size_t n = (size_t)rows * (size_t)cols;
  float* x = malloc(n * sizeof(float));
  float* y = malloc(n * sizeof(float));
  int8_t* codes = malloc(n);
  int8_t* packed = malloc(n / 2);
  float* scales = malloc((size_t)rows * sizeof(float));
  if (!x || !y || !codes || !packed || !scales) {
    fprintf(stderr, "out of memory for a %d x %d matrix\n", rows, cols);
    return 1;
  }
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t k = 0; k < n; k++) x[k] = next_uniform(&state);

  printf("matrix %d x %d, %d OpenMP threads\n", rows, cols, omp_get_max_threads());

  /* One untimed call of each kernel first: the first touch of a fresh
   * output buffer costs page faults, not kernel time. */
  quantize_rows(x, rows, cols, 127, codes, scales);
  extract_int8_weight_to_float(codes, scales, y, rows, cols);
  double t0 = seconds_now();
  extract_int8_weight_to_float(codes, scales, y, rows, cols);
  double t1 = seconds_now();
  print_error("int8", x, y, n);
  print_speed("extract_int8_weight_to_float", t1 - t0, (double)n * 5.0 + rows * 4.0);

  quantize_rows(x, rows, cols, 7, codes, scales);
  compress_int4_weight(codes, packed, rows, cols / 2);
  t0 = seconds_now();
  compress_int4_weight(codes, packed, rows, cols / 2);
  t1 = seconds_now();
  extract_int4_weight_to_float(packed, scales, y, rows, cols / 2);
  const double t2 = seconds_now();
  print_error("int4", x, y, n);
  print_speed("compress_int4_weight", t1 - t0, (double)n * 1.5);
  print_speed("extract_int4_weight_to_float", t2 - t1, (double)n * 4.5 + rows * 4.0);

  free(x);
  free(y);
  free(codes);
  free(packed);
  free(scales);
  return 0;
}
