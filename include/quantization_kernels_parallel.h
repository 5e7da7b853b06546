/*
 * quantization_kernels_parallel: CPU kernels for quantized weight matrices.
 *
 * Every matrix is row-major with no padding between rows. A quantized matrix
 * has `num_rows` rows of `bytes_per_row` stored bytes and one float scale per
 * row. Each kernel is documented below as the serial loop it computes; it
 * splits the rows of that loop over the calling thread's OpenMP team (thread
 * t of T takes a contiguous block: the first num_rows % T threads get one row
 * more than the others) and returns once every row is done.
 *
 * Contract, for all three kernels:
 *   - No argument is checked and nothing is reported.
 *   - When num_rows <= 0 or bytes_per_row <= 0 the loop is empty: nothing is
 *     read or written through any pointer, which may then be null.
 *   - Otherwise exactly the extents given for each kernel are read and
 *     written; the output is overwritten (never accumulated into), inputs are
 *     never written, and outputs must not overlap inputs.
 *   - Expansion results are one IEEE 754 single-precision multiply per entry,
 *     identical on every CPU and for every team size (see below).
 *   - Host threads: any number of host threads may call the kernels at the
 *     same time; each call runs its own OpenMP team, from the calling
 *     thread's team setting. Calls may share inputs; no call may write
 *     memory that a concurrent call reads or writes.
 *   - fork(): a child may call the kernels, whether or not the parent
 *     called them before, and whatever OpenMP regions the parent ran
 *     itself, with libgomp or LLVM's libomp as a shared library. For this,
 *     and only for this, loading the module does work of its own (not on
 *     Windows, which has no fork): it looks up which OpenMP runtime serves
 *     it (dladdr, dlopen of a loaded file, dlsym) and registers fork
 *     handlers (pthread_atfork); it starts no thread and runs no region.
 *     Registered at the first kernel call instead, they came too late for
 *     a host that had run a region and then forked: the child's first call
 *     hung. Before each fork, the handler releases the forking thread's
 *     libgomp pool (omp_pause_resource_all), which its next region starts
 *     again; LLVM's libomp rebuilds its own pool in the child and is left
 *     alone. Where the pool cannot be released, the parent keeps it, and in
 *     the child, from the fork on (its own children too), each kernel call
 *     runs on the calling thread alone, with the same results: for a fork
 *     from inside an OpenMP region, and with a libgomp that lacks
 *     omp_pause_resource_all (older than GCC 9: its libgomp.so.1 has no
 *     version OMP_5.0; the module loads beside it and reports nothing). The
 *     same holds where the library cannot see the fork (the module loaded
 *     with dlmopen into a namespace of its own). Not supported across fork:
 *     LLVM's runtime inside the host program itself (linked in statically,
 *     or a non-PIE host that takes the address of an OpenMP function). Do
 *     not fork while a kernel call is running on another thread.
 *   - A host whose own omp_get_num_threads and omp_get_thread_num come
 *     before the runtime's (an OpenMP "stubs" library preloaded, say) still
 *     gets exact results, but every thread of the team does the whole call.
 *
 * Identical means: on one platform, every SIMD path and every team size give
 * the same bits, NaNs included. Across platforms (x86-64, Arm, POWER, Z,
 * RISC-V) every result is the same bits except the sign and payload of a NaN
 * made by an invalid product, 0 x infinity: x86 gives 0xFFC00000, the others
 * 0x7FC00000. (RISC-V also replaces every NaN it computes, a NaN scale's
 * product too, with 0x7FC00000.)
 *
 * Packed int4 byte (two signed 4-bit codes, -8..7, two's complement):
 *
 *     bit  7   6   5   4   3   2   1   0
 *        +---------------+---------------+
 *        | element 2j    | element 2j+1  |     byte j of a packed row
 *        +---------------+---------------+
 *          high nibble     low nibble
 */
#ifndef QUANTIZATION_KERNELS_PARALLEL_H_
#define QUANTIZATION_KERNELS_PARALLEL_H_

/* Version of this header and of the module it declares: major.minor.patch. */
#define QUANTIZATION_KERNELS_PARALLEL_VERSION_MAJOR 0
#define QUANTIZATION_KERNELS_PARALLEL_VERSION_MINOR 1
#define QUANTIZATION_KERNELS_PARALLEL_VERSION_PATCH 0

#include <stdint.h>

#if defined(__GNUC__)
#define QUANTIZATION_KERNELS_PARALLEL_API __attribute__((visibility("default")))
#else
#define QUANTIZATION_KERNELS_PARALLEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sets the calling host thread's OpenMP team size to 40 (omp_set_num_threads),
 * whatever num_threads holds: later kernel calls from this thread ask for 40
 * threads, and other host threads keep their own setting. It may be called
 * at any time from any thread and cannot fail. A child after fork() inherits
 * the setting of the thread that forked.
 */
QUANTIZATION_KERNELS_PARALLEL_API void set_num_threads(int32_t num_threads);

/*
 * Returns 40, without asking the OpenMP runtime: before or after
 * set_num_threads, whatever it was passed and whatever team the runtime
 * grants. Safe from any thread at any time, also in a child after fork().
 */
QUANTIZATION_KERNELS_PARALLEL_API int32_t get_num_threads(void);

/*
 * Packs one int4 code per byte into two per byte:
 *
 *   for (i = 0; i < num_rows; i++)
 *     for (j = 0; j < bytes_per_row; j++) {
 *       k = i * bytes_per_row + j;
 *       packed[k] = (weight[2k] & 0x0F) << 4 | (weight[2k + 1] & 0x0F);
 *     }
 *
 *   weight: read,    num_rows * 2 * bytes_per_row bytes; only bits 3-0 of each
 *           byte count, so int8 form (F8..07) and bare nibbles (08..07) agree.
 *   packed: written, num_rows * bytes_per_row bytes.
 */
QUANTIZATION_KERNELS_PARALLEL_API void compress_int4_weight(
    const int8_t* weight, int8_t* packed, int32_t num_rows,
    int32_t bytes_per_row);

/*
 * Expands an int8 matrix to floats:
 *
 *   for (i = 0; i < num_rows; i++)
 *     for (j = 0; j < bytes_per_row; j++) {
 *       k = i * bytes_per_row + j;
 *       out[k] = (float)weight[k] * scales[i];
 *     }
 *
 *   weight: read,    num_rows * bytes_per_row signed bytes.
 *   scales: read,    num_rows floats.
 *   out:    written, num_rows * bytes_per_row floats.
 */
QUANTIZATION_KERNELS_PARALLEL_API void extract_int8_weight_to_float(
    const int8_t* weight, const float* scales, float* out, int32_t num_rows,
    int32_t bytes_per_row);

/*
 * Expands a packed int4 matrix to floats, two per stored byte:
 *
 *   for (i = 0; i < num_rows; i++)
 *     for (j = 0; j < bytes_per_row; j++) {
 *       k = i * bytes_per_row + j;
 *       out[2k]     = (float)(high nibble of weight[k]) * scales[i];
 *       out[2k + 1] = (float)(low nibble of weight[k])  * scales[i];
 *     }
 *
 *   weight: read,    num_rows * bytes_per_row packed bytes.
 *   scales: read,    num_rows floats.
 *   out:    written, num_rows * 2 * bytes_per_row floats.
 */
QUANTIZATION_KERNELS_PARALLEL_API void extract_int4_weight_to_float(
    const int8_t* weight, const float* scales, float* out, int32_t num_rows,
    int32_t bytes_per_row);

#ifdef __cplusplus
}
#endif

#endif /* QUANTIZATION_KERNELS_PARALLEL_H_ */
