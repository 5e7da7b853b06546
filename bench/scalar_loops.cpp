/*
 * Runs each conversion one element at a time through a lambda given to ForEachRowBlock, so each
 * thread writes only the output of its own rows and needs no locking.
 */
#include "scalar_loops.h"

#include <cstddef>

#include "row_split.h"

namespace qkp_bench {

using std::int32_t;
using std::int8_t;
using std::ptrdiff_t;
using std::uint8_t;

void ScalarLoopExtractInt8(const int8_t* weight, const float* scales,
                           float* out, int32_t num_rows,
                           int32_t bytes_per_row) {
  // Widening the row width first makes the index products below ptrdiff_t, not int32, arithmetic.
  const ptrdiff_t n = bytes_per_row;
  ForEachRowBlock(num_rows, [=](int32_t first, int32_t end) {
    for (ptrdiff_t i = first; i < end; ++i) {
      for (ptrdiff_t j = 0; j < n; ++j) {
        out[i * n + j] = static_cast<float>(weight[i * n + j]) * scales[i];
      }
    }
  });
}

void ScalarLoopExtractInt4(const int8_t* weight, const float* scales,
                           float* out, int32_t num_rows,
                           int32_t bytes_per_row) {
  const ptrdiff_t n = bytes_per_row;
  ForEachRowBlock(num_rows, [=](int32_t first, int32_t end) {
    for (ptrdiff_t i = first; i < end; ++i) {
      for (ptrdiff_t j = 0; j < n; ++j) {
        const int8_t byte = weight[i * n + j];
        const int32_t high = byte >> 4;
        // Going through uint8_t puts the low nibble on top, and the right shift brings it back
        // with its sign: byte 0x2F gives high 2 and low -1.
        const int32_t low =
            static_cast<int8_t>(static_cast<uint8_t>(byte) << 4) >> 4;
        out[2 * (i * n + j)] = static_cast<float>(high) * scales[i];
        out[2 * (i * n + j) + 1] = static_cast<float>(low) * scales[i];
      }
    }
  });
}

void ScalarLoopCompressInt4(const int8_t* weight, int8_t* packed,
                            int32_t num_rows, int32_t bytes_per_row) {
  const ptrdiff_t n = bytes_per_row;
  ForEachRowBlock(num_rows, [=](int32_t first, int32_t end) {
    for (ptrdiff_t k = first * n; k < end * n; ++k) {
      // The mask drops the sign extension, so codes -1 and 3 become 0xF and 0x3 and pack to 0xF3.
      const int even = weight[2 * k] & 0x0F;
      const int odd = weight[2 * k + 1] & 0x0F;
      packed[k] = static_cast<int8_t>(even << 4 | odd);
    }
  });
}

}  // namespace qkp_bench
