// Stands in for the library's last_level_cache.h: it takes that header's
// include guard, so the library's own copy is skipped in this build.
#ifndef QUANTIZATION_KERNELS_PARALLEL_LAST_LEVEL_CACHE_H_
#define QUANTIZATION_KERNELS_PARALLEL_LAST_LEVEL_CACHE_H_

#include <cstdint>
#include <cstdlib>

namespace qkp {

// 0 (unknown) when the variable is unset.
inline std::int64_t LastLevelCacheBytes() {
  const char* text = std::getenv("QKP_BENCH_CACHE_BYTES");
  return text ? std::strtoll(text, nullptr, 10) : 0;
}

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_LAST_LEVEL_CACHE_H_
