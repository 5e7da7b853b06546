// The dispatch of every kernel: one OpenMP parallel region over the rows of a
// matrix, each thread taking its static row block (row_block.h).
//
// The split asks the runtime omp_get_num_threads and omp_get_thread_num.
// Where other definitions of those two come first in the symbol lookup
// order (a stubs library preloaded, or unversioned definitions in the
// host), each thread of the team is told it is thread 0 of 1 and takes
// every row: the results stay exact, but every thread repeats the whole
// call and writes the same values to the same memory at the same time.
#ifndef QUANTIZATION_KERNELS_PARALLEL_ROW_PARALLEL_H_
#define QUANTIZATION_KERNELS_PARALLEL_ROW_PARALLEL_H_

#include <omp.h>

#include <cstdint>

#include "openmp_runtime.h"
#include "row_block.h"

namespace qkp {

// This thread's rows of the current parallel region.
inline RowBlock ThreadRowBlock(std::int32_t num_rows) {
  const std::int32_t team_size = omp_get_num_threads();
  const std::int32_t thread = omp_get_thread_num();
  return SplitRows(num_rows, team_size, thread);
}

// One parallel region with the calling thread's team setting, in which each
// thread runs `row_loop` over its own row block when that block holds rows
// with bytes in them. Where the runtime cannot run a region, the calling
// thread takes every row itself: the results do not depend on the team.
// (The fork handling is registered when the library is loaded:
// openmp_runtime.h.)
template <class RowLoop>
void RunOnEachRowBlock(std::int32_t num_rows, std::int32_t bytes_per_row,
                       const RowLoop& row_loop) {
  if (RegionWouldHang()) {
    const RowBlock every_row = SplitRows(num_rows, 1, 0);
    if (!every_row.empty() && bytes_per_row > 0) row_loop(every_row);
    return;
  }
#pragma omp parallel
  {
    const RowBlock block = ThreadRowBlock(num_rows);
    if (!block.empty() && bytes_per_row > 0) row_loop(block);
  }
}

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_ROW_PARALLEL_H_
