/*
 * quantization_kernels_linear: weight-only linear layers on quantized
 * weights, y = x W^T + bias, with W made of int8 or packed int4 codes and
 * float scales, never written to memory as floats.
 *
 * Shapes (B = batch, N = out_features, K = in_features, g = group_size,
 * G = K / g), every matrix row-major with no padding between rows:
 *
 *   x:      read,    B x K floats.
 *   codes:  read,    N x K signed bytes (qkp_int8_linear), or
 *   packed: read,    N x K/2 bytes (qkp_int4_linear): byte j of row n holds
 *                    column 2j in its high nibble and 2j + 1 in its low
 *                    nibble, signed two's complement codes -8..7, the
 *                    layout of compress_int4_weight in
 *                    quantization_kernels_parallel.h.
 *   scales: read,    N x G floats; entry (n, j / g) scales column j of row
 *                    n. Per-row scales are g = K (G = 1).
 *   bias:   read,    N floats, or NULL for none.
 *   y:      written, B x N floats, never read, never accumulated into.
 *
 * Each result is computed as follows, giving the same bits on every SIMD
 * target the library dispatches to, for every team size and every batch
 * size (the batch rows are independent):
 *
 *   1. W[n][j] = (float)code(n, j) * scales[n * G + j / g], one IEEE single
 *      multiply: the float that extract_int8_weight_to_float or
 *      extract_int4_weight_to_float gives for that code and scale.
 *   2. Sixteen partial sums p[0..15], each starting at +0.0; for
 *      j = 0, 1, ..., K - 1 in that order:
 *        p[j % 16] = fmaf(x[b][j], W[n][j], p[j % 16])
 *      a fused multiply-add, rounded once.
 *   3. A fixed pairwise reduction, each + one IEEE single add:
 *        q[l] = p[l] + p[l + 8]  (l = 0..7)
 *        r[l] = q[l] + q[l + 4]  (l = 0..3)
 *        s[l] = r[l] + r[l + 2]  (l = 0..1)
 *        t    = s[0] + s[1]
 *   4. y[b][n] = t + bias[n] (one IEEE single add), or t when bias is NULL.
 *
 * Default rounding, no change of floating-point mode. NaN and infinity
 * follow IEEE arithmetic: a result is NaN where that evaluation gives NaN,
 * on every target, but which NaN (sign and payload) may differ between
 * targets when several NaNs meet, since IEEE leaves that choice open.
 *
 * Error bound. With u = 2^-24, m = ceil(K / 16) and
 * gamma(k) = k u / (1 - k u), barring overflow and underflow:
 *
 *   |y[b][n] - (sum_j x[b][j] W[n][j] + bias[n])|
 *       <= gamma(m + 5) * (sum_j |x[b][j] W[n][j]| + |bias[n]|)
 *
 * against the exact sum of the same float x and W. Why: each product
 * enters one partial sum and meets at most m roundings there (one per fma
 * into that sum, the first included), then 4 in the reduction and 1 at the
 * bias; the bias meets 1. Each rounding is a factor (1 + d), |d| <= u, and
 * a product of k such factors lies within gamma(k) of 1.
 *
 * Cost of exactness: fused multiply-add in vectors needs hardware FMA. On
 * x86 CPUs without it (before Haswell and Piledriver) the library runs a
 * scalar loop of the C library's fmaf, many times slower.
 *
 * Contract, for both functions:
 *   - Nothing is checked. The functions assume: g >= 1 divides K; for int4,
 *     K and g are even; every buffer holds its extent above; y overlaps no
 *     input.
 *   - B <= 0 or N <= 0: nothing is read or written through any pointer,
 *     which may then be null.
 *   - K <= 0 (with B, N > 0): the sum is empty, so y[b][n] = +0.0 + bias[n]
 *     (bias[n] itself, but +0.0 for a bias of -0.0), or +0.0 without bias;
 *     x, codes and scales are not read.
 *   - Otherwise exactly the extents above are read and written; inputs are
 *     never written. No memory is allocated and no state is kept between
 *     calls; each call returns once y is complete.
 *   - Threads: each call runs one OpenMP parallel region with the calling
 *     thread's team setting, output features split over the team as the
 *     kernels of quantization_kernels_parallel split rows (thread t of T
 *     takes a contiguous block; the first N % T threads get one more). Host
 *     threads and fork() follow the promises of
 * quantization_kernels_parallel.h: any number of host threads may call at once
 * (calls may share inputs, none may write memory another reads or writes), and
 * a child process may call after fork().
 */
#ifndef QUANTIZATION_KERNELS_LINEAR_H_
#define QUANTIZATION_KERNELS_LINEAR_H_

/* Version of this header and of the library it declares. */
#define QUANTIZATION_KERNELS_LINEAR_VERSION_MAJOR 0
#define QUANTIZATION_KERNELS_LINEAR_VERSION_MINOR 1
#define QUANTIZATION_KERNELS_LINEAR_VERSION_PATCH 0

#include <stdint.h>

#if defined(__GNUC__)
#define QUANTIZATION_KERNELS_LINEAR_API __attribute__((visibility("default")))
#else
#define QUANTIZATION_KERNELS_LINEAR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* y = x W^T + bias with W[n][j] = (float)codes[n * K + j] * its scale. */
QUANTIZATION_KERNELS_LINEAR_API void qkp_int8_linear(
    const float* x, const int8_t* codes, const float* scales, const float* bias,
    float* y, int32_t batch, int32_t out_features, int32_t in_features,
    int32_t group_size);

/* The same on packed int4 codes: code(n, j) is the high nibble of
 * packed[n * K/2 + j/2] for even j, its low nibble for odd j. */
QUANTIZATION_KERNELS_LINEAR_API void qkp_int4_linear(
    const float* x, const int8_t* packed, const float* scales,
    const float* bias, float* y, int32_t batch, int32_t out_features,
    int32_t in_features, int32_t group_size);

#ifdef __cplusplus
}
#endif

#endif /* QUANTIZATION_KERNELS_LINEAR_H_ */
