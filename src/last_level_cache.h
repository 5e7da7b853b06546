// Size of the machine's last-level cache, read once per process.
#ifndef QUANTIZATION_KERNELS_PARALLEL_LAST_LEVEL_CACHE_H_
#define QUANTIZATION_KERNELS_PARALLEL_LAST_LEVEL_CACHE_H_

#include <cstdint>

namespace qkp {

// Bytes of last-level cache, 0 when unknown. The size is a property of
// the machine, read on the first call and kept for the process: no call can
// see a difference, so kernel calls still share no state. Defined in
// last_level_cache.cpp; the benchmark links its own definition in its place
// to try other cache sizes.
std::int64_t LastLevelCacheBytes();

namespace last_level_cache {

// "32768K" or "8M" -> bytes; 0 when there is no number.
std::int64_t ParseCacheSize(const char* text);

// CPUs in a list such as "0-7,64-71".
std::int64_t CountCpus(const char* list);

#if !defined(_WIN32)
// The highest cache level that cpu0 lists in sysfs, times the number of
// such caches the online CPUs need; 0 when sysfs lists no cache.
std::int64_t FromSysfs();
#endif

// What LastLevelCacheBytes() reports, read anew.
std::int64_t Detect();

}  // namespace last_level_cache
}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_LAST_LEVEL_CACHE_H_
