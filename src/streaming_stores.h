// When the kernels write their output with streaming (non-temporal) stores.
#ifndef QUANTIZATION_KERNELS_PARALLEL_STREAMING_STORES_H_
#define QUANTIZATION_KERNELS_PARALLEL_STREAMING_STORES_H_

#include <cstdint>

namespace qkp {

// Outputs at least this large go out with streaming stores, which skip
// reading each output line before writing it. Measured on a 32 MiB-L3
// Zen 4 with repeated calls: regular stores win up to 64 MiB of output
// (the L2s and L3 still hold much of it), the two are level at 128 MiB,
// and streaming is level or ahead beyond, while sparing the memory bus.
constexpr std::int64_t kStreamingStoreMinOutputBytes = std::int64_t{128} << 20;

// Sizes of zero or less write nothing; testing them first also keeps the
// product from overflowing.
constexpr bool UseStreamingStores(std::int32_t num_rows,
                                  std::int32_t bytes_per_row,
                                  std::int64_t output_bytes_per_stored_byte) {
  if (num_rows <= 0 || bytes_per_row <= 0) return false;
  return std::int64_t{num_rows} * bytes_per_row *
             output_bytes_per_stored_byte >=
         kStreamingStoreMinOutputBytes;
}

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_STREAMING_STORES_H_
