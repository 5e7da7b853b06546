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
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <limits>

namespace qkp {
namespace last_level_cache {
namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// CPU numbers run below 2^31 on every kernel; a list naming one beyond is
// unreadable.
constexpr std::int64_t kMaxCpuNumber = std::numeric_limits<std::int32_t>::max();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at p, which moves past all its digits; -1 when it
// exceeds `max`.
std::int64_t ParseDecimal(const char*& p, std::int64_t max) {
  std::int64_t value = 0;
  bool too_large = false;
  for (; IsDigit(*p); ++p) {
    const int digit = *p - '0';
    if (too_large || value > (max - digit) / 10) {
      too_large = true;
    } else {
      value = value * 10 + digit;
    }
  }
  return too_large ? -1 : value;
}

}  // namespace

std::int64_t ParseCacheSize(const char* text) {
  const char* p = text;
  const std::int64_t value = ParseDecimal(p, kMaxInt64);
  if (p == text || value < 0) return 0;
  const int shift = *p == 'K' ? 10 : *p == 'M' ? 20 : *p == 'G' ? 30 : 0;
  if (value > kMaxInt64 >> shift) return 0;
  return value << shift;
}

std::int64_t CountCpus(const char* list) {
  std::int64_t count = 0;
  const char* p = list;
  while (IsDigit(*p)) {
    const std::int64_t first = ParseDecimal(p, kMaxCpuNumber);
    std::int64_t last = first;
    if (*p == '-') {
      ++p;
      last = ParseDecimal(p, kMaxCpuNumber);
    }
    if (first < 0 || last < 0) return 0;
    // At most 2^31 CPUs a range: the count would pass 2^63 only after 2^32
    // ranges, far more than a list holds.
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

// The whole of a small sysfs file as text; empty when it cannot be read or
// is no regular file: a FIFO in its place would block a plain open, and
// every other thread's first kernel call behind it. Plain system calls: the
// kernels allocate nothing, not even a FILE.
namespace {

struct SmallText {
  char text[256] = {};
};

SmallText ReadSmallFile(const char* path) {
  SmallText result;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return result;
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const ssize_t length = read(fd, result.text, sizeof result.text - 1);
    result.text[length > 0 ? length : 0] = '\0';
  }
  close(fd);
  return result;
}

// One attribute of cpu0's cache `index` under root, parsed; 0 when its path
// is too long to build.
std::int64_t ReadAttribute(const char* root, int index, const char* attribute,
                           std::int64_t (*parse)(const char*)) {
  char path[512];
  const int length = std::snprintf(
      path, sizeof path, "%s/devices/system/cpu/cpu0/cache/index%d/%s", root,
      index, attribute);
  if (length <= 0 || length >= static_cast<int>(sizeof path)) return 0;
  return parse(ReadSmallFile(path).text);
}

}  // namespace

// The highest cache level that cpu0 lists under root (/sys), times the
// number of such caches the online CPUs need (each instance serves the CPUs
// in its shared_cpu_list): a team spread over all cores can keep that much.
// 0 when no cache is listed, or when that total passes 2^63.
std::int64_t FromSysfs(const char* root, std::int64_t online) {
  std::int64_t best_level = 0, best_bytes = 0, sharing = 1;
  for (int index = 0; index < 16; ++index) {
    const std::int64_t level =
        ReadAttribute(root, index, "level", ParseCacheSize);
    if (level == 0) break;
    const std::int64_t bytes =
        ReadAttribute(root, index, "size", ParseCacheSize);
    if (level <= best_level || bytes <= 0) continue;
    const std::int64_t cpus =
        ReadAttribute(root, index, "shared_cpu_list", CountCpus);
    best_level = level;
    best_bytes = bytes;
    sharing = cpus > 0 ? cpus : 1;
  }
  const std::int64_t instances =
      online > sharing ? (online + sharing - 1) / sharing : 1;
  if (best_bytes > kMaxInt64 / instances) return 0;
  return best_bytes * instances;
}

// sysfs first: glibc answers sysconf from CPUID leaves that on some AMD
// parts give the whole package's L3 rather than one shared instance (320
// instead of 32 MiB on a 15-core EPYC guest). sysconf where sysfs is
// missing; 0 when neither knows.
std::int64_t Detect() {
  const std::int64_t from_sysfs =
      FromSysfs("/sys", sysconf(_SC_NPROCESSORS_ONLN));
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
// table. A verification build fixes the size when it is configured
// (QKP_LAST_LEVEL_CACHE_BYTES_OVERRIDE), for the module and the tests alike,
// to show the streamed test cases following the rule on a CPU with that
// cache; no other build can change it.
std::int64_t LastLevelCacheBytes() {
#ifdef QKP_FIXED_LAST_LEVEL_CACHE_BYTES
  return std::int64_t{QKP_FIXED_LAST_LEVEL_CACHE_BYTES};
#else
  static const std::int64_t bytes = last_level_cache::Detect();
  return bytes;
#endif
}

}  // namespace qkp
