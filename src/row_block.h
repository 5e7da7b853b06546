// Static split of a matrix's rows over an OpenMP team.
#ifndef QUANTIZATION_KERNELS_PARALLEL_ROW_BLOCK_H_
#define QUANTIZATION_KERNELS_PARALLEL_ROW_BLOCK_H_

#include <cstdint>

namespace qkp {

// Rows first .. end - 1; empty when first >= end.
struct RowBlock {
  std::int32_t first;
  std::int32_t end;
  constexpr bool empty() const { return first >= end; }
};

// Quotient-plus-remainder split: threads 0 .. r - 1 take q + 1 rows and the
// others q, in thread order. Every intermediate lies between 0 and num_rows,
// so no value overflows; num_rows <= 0 gives every thread an empty block.
constexpr RowBlock SplitRows(std::int32_t num_rows, std::int32_t team_size,
                             std::int32_t thread) {
  const std::int32_t q = num_rows / team_size;
  const std::int32_t r = num_rows % team_size;
  const std::int32_t first = thread < r ? thread * (q + 1) : thread * q + r;
  return {first, first + (thread < r ? q + 1 : q)};
}

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_ROW_BLOCK_H_
