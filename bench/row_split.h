// Parallel regions split exactly as the library splits its rows.
#ifndef QKP_BENCH_ROW_SPLIT_H_
#define QKP_BENCH_ROW_SPLIT_H_

#include <omp.h>

#include <cstdint>

#include "row_block.h"

namespace qkp_bench {

// Starts one parallel region with the calling thread's team setting; every
// thread with a non-empty row block runs work(first, end) over it.
template <class RowWork>
void ForEachRowBlock(std::int32_t num_rows, const RowWork& work) {
#pragma omp parallel
  {
    const qkp::RowBlock block =
        qkp::SplitRows(num_rows, omp_get_num_threads(), omp_get_thread_num());
    if (!block.empty()) work(block.first, block.end);
  }
}

}  // namespace qkp_bench

#endif  // QKP_BENCH_ROW_SPLIT_H_
