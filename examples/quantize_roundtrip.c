/*
 * Quantizes a random float matrix to int8 and to packed int4 with one
 * symmetric scale per row, expands both back with the library, and prints
 * the round-trip error and each kernel's time and throughput.
 *
 *   quantize_roundtrip [rows [columns]]      (default 4096 x 4096)
 *   quantize_roundtrip --help
 */
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <omp.h>

#include "quantization_kernels_parallel.h"

/* The monotonic clock is unaffected by changes to the wall clock, so the difference of two
   readings is a valid duration. */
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
  /* The shift keeps the top 24 bits of the product, which a float holds exactly. Dividing by 2^24
     gives [0, 1), then scaling gives [-1, 1): a value of 2^23 becomes 0.5 and then 0. */
  return (float)((*state * 2685821657736338717ull) >> 40) / 16777216.0f * 2.0f -
         1.0f;
}

/* Maps each row's largest magnitude to max_code, so the codes are symmetric and -128 or -8 does
   not occur. With max_abs 3.5 and max_code 7 the scale is 0.5, and an entry of -1.25 becomes -2.5,
   which lroundf rounds away from zero to -3. */
static void quantize_rows(const float* x, int rows, int cols, int max_code,
                          int8_t* codes, float* scales) {
  for (int i = 0; i < rows; i++) {
    const float* row = x + (size_t)i * cols;
    float max_abs = 0.0f;
    for (int j = 0; j < cols; j++) max_abs = fmaxf(max_abs, fabsf(row[j]));
    /* A row of zeros gets scale 1, which avoids dividing 0 by 0 below; its codes are all 0. */
    const float scale = max_abs > 0.0f ? max_abs / (float)max_code : 1.0f;
    scales[i] = scale;
    for (int j = 0; j < cols; j++) {
      long q = lroundf(row[j] / scale);
      /* The clamp keeps the code in the symmetric range even if rounding in the scale pushes the
         quotient past it. */
      if (q > max_code) q = max_code;
      if (q < -max_code) q = -max_code;
      codes[(size_t)i * cols + j] = (int8_t)q;
    }
  }
}

static void print_error(const char* name, const float* x, const float* y,
                        size_t count) {
  /* Sums in double, since adding millions of small squares in float would lose precision. The
     count must not be zero, because the mean divides by it. */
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

/* The kernels take row counts and row widths as int32. */
#define MAX_ROWS 2147483647L
/* Even, and at most the int32 width of the int8 kernel's rows. */
#define MAX_COLUMNS 2147483646L

static void print_help(const char* program) {
  printf(
      "usage: %s [rows [columns]]      (default 4096 x 4096)\n"
      "\n"
      "Quantizes a random rows x columns float matrix to int8 and to int4\n"
      "with one scale per row, packs the int4 codes two to a byte, expands\n"
      "both back with the library and prints the round-trip error and each\n"
      "kernel's time and throughput.\n"
      "\n"
      "Shape rules:\n"
      "  rows     a whole number from 1 to %ld\n"
      "  columns  an even whole number from 2 to %ld: two int4 codes\n"
      "           share a packed byte, so a packed row has columns / 2\n"
      "           bytes\n"
      "  memory   the run needs 9.5 bytes per entry (two float copies, the\n"
      "           int8 codes and the packed codes) and 4 per row (the\n"
      "           scales); a shape that does not fit in the memory\n"
      "           available now is refused\n",
      program, MAX_ROWS, MAX_COLUMNS);
}

/* Parses a whole decimal number within [1, max]; returns 0 if it is one. */
static int parse_count(const char* text, long max, long* value) {
  char* end = NULL;
  /* strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would reject
     a good number. */
  errno = 0;
  const long parsed = strtol(text, &end, 10);
  /* The first test catches text without a number, the second trailing characters: "12x" stops at
     the x. */
  if (end == text || *end != '\0' || errno == ERANGE || parsed < 1 ||
      parsed > max) {
    return -1;
  }
  *value = parsed;
  return 0;
}

/* Bytes the system can give without swapping: MemAvailable, else all of
 * physical memory. */
static double available_bytes(void) {
  FILE* meminfo = fopen("/proc/meminfo", "r");
  if (meminfo) {
    char line[256];
    /* Stays -1 when no MemAvailable line is found, which selects the physical memory fallback. */
    long long kib = -1;
    while (fgets(line, sizeof line, meminfo)) {
      if (sscanf(line, "MemAvailable: %lld kB", &kib) == 1) break;
    }
    fclose(meminfo);
    /* The file's kB are units of 1024 bytes. */
    if (kib >= 0) return (double)kib * 1024.0;
  }
  return (double)sysconf(_SC_PHYS_PAGES) * (double)sysconf(_SC_PAGESIZE);
}

/* Returns the exit status for bad arguments, 2, so main can return the call directly; memory
   failures exit with 1. */
static int refuse(const char* program, const char* message, const char* text) {
  fprintf(stderr, "%s: %s: %s\n", program, message, text);
  fprintf(stderr, "run %s --help for the shape rules\n", program);
  return 2;
}

int main(int argc, char** argv) {
  if (argc > 1 &&
      (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    print_help(argv[0]);
    return 0;
  }
  if (argc > 3) return refuse(argv[0], "too many arguments", argv[3]);
  long rows_arg = 4096, cols_arg = 4096;
  if (argc > 1 && parse_count(argv[1], MAX_ROWS, &rows_arg) != 0) {
    return refuse(argv[0], "rows must be a whole number from 1 to 2147483647",
                  argv[1]);
  }
  if (argc > 2 && (parse_count(argv[2], MAX_COLUMNS, &cols_arg) != 0 ||
                   cols_arg % 2 != 0)) {
    return refuse(argv[0],
                  "columns must be an even whole number from 2 to 2147483646",
                  argv[2]);
  }
  const int rows = (int)rows_arg;
  const int cols = (int)cols_arg;
  /* Both factors are widened before multiplying, as 65536 x 65536 would already overflow an int. */
  const size_t n = (size_t)rows * (size_t)cols;
  /* Per entry this is 4 + 4 + 1 + 0.5 bytes; the default shape needs 16777216 * 9.5 + 4096 * 4 =
     159399936 bytes. */
  const double needed = (double)n * 9.5 + (double)rows * 4.0;
  const double available = available_bytes();
  /* Checked before allocating because malloc may succeed on an overcommitting system and the
     process then be killed when the pages are touched. */
  if (needed > available) {
    fprintf(stderr,
            "%s: a %d x %d matrix needs %.1f GiB (two float copies, int8 and "
            "packed codes), more than the %.1f GiB of memory available\n",
            argv[0], rows, cols, needed / 1073741824.0,
            available / 1073741824.0);
    return 1;
  }
  float* x = malloc(n * sizeof(float));
  float* y = malloc(n * sizeof(float));
  int8_t* codes = malloc(n);
  /* The column count is even, so n is even and the half is exact. */
  int8_t* packed = malloc(n / 2);
  float* scales = malloc((size_t)rows * sizeof(float));
  if (!x || !y || !codes || !packed || !scales) {
    fprintf(stderr, "out of memory for a %d x %d matrix\n", rows, cols);
    return 1;
  }
  /* The state must not be zero, since the xorshift steps would then yield zero forever. */
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t k = 0; k < n; k++) x[k] = next_uniform(&state);

  printf("matrix %d x %d, %d OpenMP threads\n", rows, cols,
         omp_get_max_threads());

  /* One untimed call of each kernel first: the first touch of a fresh
   * output buffer costs page faults, not kernel time. */
  quantize_rows(x, rows, cols, 127, codes, scales);
  extract_int8_weight_to_float(codes, scales, y, rows, cols);
  double t0 = seconds_now();
  extract_int8_weight_to_float(codes, scales, y, rows, cols);
  double t1 = seconds_now();
  print_error("int8", x, y, n);
  /* Counts bytes read and written: one code and one 4-byte float per entry, plus a 4-byte scale
     per row. */
  print_speed("extract_int8_weight_to_float", t1 - t0,
              (double)n * 5.0 + rows * 4.0);

  /* Overwrites the int8 codes and scales, so the int8 expansion and its report must be done by
     now. */
  quantize_rows(x, rows, cols, 7, codes, scales);
  /* The width passed is that of a packed row: 4096 columns give 2048 bytes, and the kernel reads
     twice that many codes per row. */
  compress_int4_weight(codes, packed, rows, cols / 2);
  t0 = seconds_now();
  compress_int4_weight(codes, packed, rows, cols / 2);
  t1 = seconds_now();
  /* Needs no untimed call to touch its output, because the int8 expansion has already written all
     n floats of y. */
  extract_int4_weight_to_float(packed, scales, y, rows, cols / 2);
  const double t2 = seconds_now();
  print_error("int4", x, y, n);
  /* One byte read and half a byte written per entry. */
  print_speed("compress_int4_weight", t1 - t0, (double)n * 1.5);
  /* Half a packed byte read and a 4-byte float written per entry, plus the scales. */
  print_speed("extract_int4_weight_to_float", t2 - t1,
              (double)n * 4.5 + rows * 4.0);

  free(x);
  free(y);
  free(codes);
  free(packed);
  free(scales);
  return 0;
}
