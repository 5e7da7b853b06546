// Size of the machine's last-level cache, read once per process.
#ifndef QUANTIZATION_KERNELS_PARALLEL_LAST_LEVEL_CACHE_H_
#define QUANTIZATION_KERNELS_PARALLEL_LAST_LEVEL_CACHE_H_

#include <cstdint>

namespace qkp {

// Bytes of last-level cache, 0 when unknown. The size is a property of
// the machine, read on the first call and kept for the process: no call can
// see a difference, so kernel calls still share no state. The exports pass
// it to the kernels (kernel_entry_points.h), which is where the tests and the
// benchmark pass other sizes.
std::int64_t LastLevelCacheBytes();

namespace last_level_cache {

// "32768K" or "8M" -> bytes; 0 when there is no number, or when the bytes
// pass 2^63 - 1 (no cache's size, and past what the rules compute with).
std::int64_t ParseCacheSize(const char* text);

// CPUs in a list such as "0-7,64-71"; 0 when a number passes 2^31 - 1,
// above any CPU's.
std::int64_t CountCpus(const char* list);

#if !defined(_WIN32)
// The highest cache level that cpu0 lists under root (the library's is
// /sys; tests give a scratch tree), times the number of such caches that
// `online` CPUs need; 0 when no cache is listed or the total passes
// 2^63 - 1. Only regular files are read, so a FIFO blocks nothing.
std::int64_t FromSysfs(const char* root, std::int64_t online);
#endif

// What LastLevelCacheBytes() reports, read anew.
std::int64_t Detect();

}  // namespace last_level_cache
}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_LAST_LEVEL_CACHE_H_
