// Reading the size of the machine's last-level cache.
#include "last_level_cache.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>

namespace qkp {
namespace last_level_cache {

std::int64_t ParseCacheSize(const char* text) {
  std::int64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  if (p == text) return 0;
  if (*p == 'K') return value << 10;
  if (*p == 'M') return value << 20;
  if (*p == 'G') return value << 30;
  return value;
}

std::int64_t CountCpus(const char* list) {
  std::int64_t count = 0;
  const char* p = list;
  while (*p >= '0' && *p <= '9') {
    std::int64_t first = 0, last = 0;
    for (; *p >= '0' && *p <= '9'; ++p) first = first * 10 + (*p - '0');
    last = first;
    if (*p == '-') {
      last = 0;
      for (++p; *p >= '0' && *p <= '9'; ++p) last = last * 10 + (*p - '0');
    }
    count += last >= first ? last - first + 1 : 0;
    if (*p == ',') ++p;
  }
  return count;
}

#if defined(_WIN32)

// The highest level of data or unified cache that Windows lists, summed
// over its instances: a team spread over all cores can keep that much. The
// list lives on the stack (the kernels allocate nothing); a machine with
// more entries than it holds counts as unknown, 0.
std::int64_t Detect() {
  SYSTEM_LOGICAL_PROCESSOR_INFORMATION entries[256];
  DWORD length = sizeof entries;
  if (!GetLogicalProcessorInformation(entries, &length)) return 0;
  int best_level = 0;
  std::int64_t total = 0;
  for (DWORD k = 0; k < length / sizeof entries[0]; ++k) {
    if (entries[k].Relationship != RelationCache) continue;
    const CACHE_DESCRIPTOR& cache = entries[k].Cache;
    if (cache.Type == CacheInstruction) continue;
    if (cache.Level > best_level) {
      best_level = cache.Level;
      total = 0;
    }
    if (cache.Level == best_level) total += cache.Size;
  }
  return total;
}

#else

// The whole of a small sysfs file as text; empty when it cannot be read.
// Plain system calls: the kernels allocate nothing, not even a FILE.
namespace {

struct SmallText {
  char text[256] = {};
};

SmallText ReadSmallFile(const char* path) {
  SmallText result;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  const ssize_t length = read(fd, result.text, sizeof result.text - 1);
  close(fd);
  result.text[length > 0 ? length : 0] = '\0';
  return result;
}

}  // namespace

// The highest cache level that cpu0 lists in sysfs, times the number of
// such caches the online CPUs need (each instance serves the CPUs in its
// shared_cpu_list): a team spread over all cores can keep that much.
// 0 when sysfs lists no cache.
std::int64_t FromSysfs() {
  int best_level = 0;
  std::int64_t best_bytes = 0, sharing = 1;
  for (int index = 0; index < 16; ++index) {
    char dir[64];
    std::snprintf(dir, sizeof dir,
                  "/sys/devices/system/cpu/cpu0/cache/index%d/", index);
    char path[96];
    std::snprintf(path, sizeof path, "%slevel", dir);
    const int level =
        static_cast<int>(ParseCacheSize(ReadSmallFile(path).text));
    if (level == 0) break;
    std::snprintf(path, sizeof path, "%ssize", dir);
    const std::int64_t bytes = ParseCacheSize(ReadSmallFile(path).text);
    if (level <= best_level || bytes <= 0) continue;
    std::snprintf(path, sizeof path, "%sshared_cpu_list", dir);
    const std::int64_t cpus = CountCpus(ReadSmallFile(path).text);
    best_level = level;
    best_bytes = bytes;
    sharing = cpus > 0 ? cpus : 1;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const std::int64_t instances =
      online > sharing ? (online + sharing - 1) / sharing : 1;
  return best_bytes * instances;
}

// sysfs first: glibc answers sysconf from CPUID leaves that on some AMD
// parts give the whole package's L3 rather than one shared instance (320
// instead of 32 MiB on a 15-core EPYC guest). sysconf where sysfs is
// missing; 0 when neither knows.
std::int64_t Detect() {
  const std::int64_t from_sysfs = FromSysfs();
  if (from_sysfs > 0) return from_sysfs;
#ifdef _SC_LEVEL3_CACHE_SIZE
  const long from_sysconf = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (from_sysconf > 0) return from_sysconf;
#endif
  return 0;
}

#endif  // defined(_WIN32)

}  // namespace last_level_cache

// Read on the first call and kept for the process, like the SIMD dispatch
// table.
std::int64_t LastLevelCacheBytes() {
  static const std::int64_t bytes = last_level_cache::Detect();
  return bytes;
}

}  // namespace qkp
