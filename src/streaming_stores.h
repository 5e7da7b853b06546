// When the kernels write their output with streaming (non-temporal) stores.
#ifndef QUANTIZATION_KERNELS_PARALLEL_STREAMING_STORES_H_
#define QUANTIZATION_KERNELS_PARALLEL_STREAMING_STORES_H_

#include <cstdint>
#include <limits>

namespace qkp {

// Streaming stores skip reading each output line before writing it, but
// the output then leaves the caches. They win once a call moves (reads
// plus writes) this many times the last-level cache: below that, repeated
// calls find much of their output still cached. Measured with both team
// settings for all three kernels on a 32 MiB-L3 EPYC when the rule was set
// (commit 784b311); the benchmark keeps no arm that measures it now, so a
// new CPU family calls for measuring it again.
constexpr std::int64_t kStreamingFootprintPerCache = 4;

// Assumed when the cache size is unknown: 32 MiB, a common server L3.
constexpr std::int64_t kAssumedLastLevelCacheBytes = std::int64_t{32} << 20;

// A call of num_rows x bytes_per_row stored bytes, moving
// bytes_moved_per_stored_byte bytes per stored byte (the scales, four bytes
// a row, are left out), streams when it moves at least
// kStreamingFootprintPerCache x cache_bytes. Sizes of zero or less write
// nothing. cache_bytes <= 0 means unknown.
inline bool UseStreamingStores(std::int32_t num_rows,
                               std::int32_t bytes_per_row,
                               std::int64_t bytes_moved_per_stored_byte,
                               std::int64_t cache_bytes) {
  if (num_rows <= 0 || bytes_per_row <= 0 || bytes_moved_per_stored_byte <= 0) {
    return false;
  }
  if (cache_bytes <= 0) cache_bytes = kAssumedLastLevelCacheBytes;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (cache_bytes > kMax / kStreamingFootprintPerCache) return false;
  const std::int64_t threshold = kStreamingFootprintPerCache * cache_bytes;
  // Below 2^62, so no product here overflows.
  const std::int64_t stored = std::int64_t{num_rows} * bytes_per_row;
  if (stored > kMax / bytes_moved_per_stored_byte) return true;
  return stored * bytes_moved_per_stored_byte >= threshold;
}

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_STREAMING_STORES_H_
