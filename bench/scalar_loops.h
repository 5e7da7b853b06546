// The baseline: the kernels' semantics as plain byte-at-a-time loops, split
// over the calling thread's team exactly as the library splits its rows,
// one ScalarLoop<Stem> per row of testing/kernel_table.inc with the export's
// parameters. Their source file is compiled without auto-vectorization.
#ifndef QKP_BENCH_SCALAR_LOOPS_H_
#define QKP_BENCH_SCALAR_LOOPS_H_

#include <cstdint>

namespace qkp_bench {

void ScalarLoopCompressInt4(const std::int8_t* weight, std::int8_t* packed,
                            std::int32_t num_rows, std::int32_t bytes_per_row);

void ScalarLoopExtractInt8(const std::int8_t* weight, const float* scales,
                           float* out, std::int32_t num_rows,
                           std::int32_t bytes_per_row);

void ScalarLoopExtractInt4(const std::int8_t* weight, const float* scales,
                           float* out, std::int32_t num_rows,
                           std::int32_t bytes_per_row);

}  // namespace qkp_bench

#endif  // QKP_BENCH_SCALAR_LOOPS_H_
