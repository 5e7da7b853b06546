// The library's module built again from its own kernels, with one change:
// the last-level cache size comes from the environment variable
// QKP_BENCH_CACHE_BYTES, read on every call, instead of from the machine.
// The benchmark loads it beside the real module to force either store path
// (a 1-byte cache always streams, a huge one never does) and to see what
// the rule picks on CPUs with other caches. Only the benchmark reads the
// variable; the library itself has no such knob.
#include <cstdint>
#include <cstdlib>

#include "last_level_cache.h"

namespace qkp {

// 0 (unknown) when the variable is unset.
std::int64_t LastLevelCacheBytes() {
  const char* text = std::getenv("QKP_BENCH_CACHE_BYTES");
  return text ? std::strtoll(text, nullptr, 10) : 0;
}

}  // namespace qkp
