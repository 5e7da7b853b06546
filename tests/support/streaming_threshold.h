// Shapes on either side of the streaming-store threshold as the library
// draws it in this process: found with the rule itself (UseStreamingStores)
// and the cache size it reads, so that the tests of the streamed path
// stream on every CPU, whatever its cache. Cases too large for the memory
// left are skipped one at a time, with a note.
#ifndef QKP_TESTS_SUPPORT_STREAMING_THRESHOLD_H_
#define QKP_TESTS_SUPPORT_STREAMING_THRESHOLD_H_

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "kernel_cases.h"
#include "last_level_cache.h"
#include "streaming_stores.h"

namespace qkp_test {

// Whether a call of this shape takes the streaming-store path here.
inline bool Streams(Kernel kernel, Shape shape) {
  return qkp::UseStreamingStores(shape.rows, shape.bytes_per_row,
                                 BytesMovedPerStoredByte(kernel),
                                 qkp::LastLevelCacheBytes());
}

// The cache size that the rule reads, for notes.
inline std::string CacheName() {
  const std::int64_t bytes = qkp::LastLevelCacheBytes();
  if (bytes > 0) return std::to_string(bytes >> 20) + " MiB";
  return "unknown (taken as " +
         std::to_string(qkp::kAssumedLastLevelCacheBytes >> 20) + " MiB)";
}

struct ThresholdShapes {
  Shape streamed;    // the fewest rows of the width that stream
  Shape just_under;  // one row fewer, the largest that stores regularly
};

// The two shapes of a row width around the threshold; both have 0 rows when
// no row count of that width streams (a cache so large that even 2^31 - 1
// rows stay under it).
inline ThresholdShapes ShapesAroundTheThreshold(Kernel kernel,
                                                std::int32_t bytes_per_row) {
  // The most rows known to store regularly, the fewest known to stream.
  std::int32_t under = 0;
  std::int32_t over = std::numeric_limits<std::int32_t>::max();
  if (!Streams(kernel, {over, bytes_per_row})) {
    return {{0, bytes_per_row}, {0, bytes_per_row}};
  }
  while (over - under > 1) {
    const std::int32_t middle = under + (over - under) / 2;
    (Streams(kernel, {middle, bytes_per_row}) ? over : under) = middle;
  }
  return {{over, bytes_per_row}, {under, bytes_per_row}};
}

inline std::string WhyNothingStreams(Kernel kernel,
                                     std::int32_t bytes_per_row) {
  return std::string(KernelName(kernel)) + ": no row count of " +
         std::to_string(bytes_per_row) +
         " bytes streams with a last-level cache of " + CacheName();
}

// Bytes of memory the system can still give this process, -1 when unknown.
inline std::int64_t AvailableMemoryBytes() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return -1;
  return static_cast<std::int64_t>(status.ullAvailPhys);
#else
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string key;
    std::int64_t kib = 0;
    if (fields >> key >> kib && key == "MemAvailable:") return kib << 10;
  }
  return -1;
#endif
}

// Empty when a case that needs `bytes` fits in half the memory left (the
// machine may be shared); else why not, for the note.
inline std::string WhyItDoesNotFit(std::int64_t bytes) {
  const std::int64_t available = AvailableMemoryBytes();
  if (available < 0 || bytes <= available / 2) return {};
  return "needs " + std::to_string(bytes >> 20) + " MiB, " +
         std::to_string(available >> 20) + " MiB available";
}

// Bytes that one call's buffers take.
inline std::int64_t BuffersOf(Kernel kernel, Shape shape) {
  const Extents extents = ExtentsOf(kernel, shape.rows, shape.bytes_per_row);
  return static_cast<std::int64_t>(extents.weight_bytes + extents.scale_bytes +
                                   extents.out_bytes);
}

// The cases of a test's loop, each of which runs or, when it cannot run
// here, is skipped by itself: both are noted on the output, and the test is
// reported as skipped only when none of its cases ran.
class CaseRecord {
 public:
  void Ran(const std::string& what) {
    ++ran_;
    Note("ran", what);
  }
  void Skipped(const std::string& why) {
    Note("skipped", why);
    skipped_ += (skipped_.empty() ? "" : "; ") + why;
  }

  // At the end of the test.
  void SkipTheTestIfNoCaseRan() {
    if (ran_ == 0) GTEST_SKIP() << "every case skipped: " << skipped_;
  }

 private:
  static void Note(const char* verb, const std::string& what) {
    std::printf("[   CASE   ] %s: %s\n", verb, what.c_str());
    std::fflush(stdout);
  }

  int ran_ = 0;
  std::string skipped_;
};

// The streamed shape of a row width for one case of a test's loop: 0 rows,
// with the skip noted, when nothing of that width streams here or when the
// call's buffers plus extra_bytes do not fit.
inline Shape StreamedShapeToRun(CaseRecord& record, Kernel kernel,
                                std::int32_t bytes_per_row,
                                std::int64_t extra_bytes = 0) {
  const Shape shape = ShapesAroundTheThreshold(kernel, bytes_per_row).streamed;
  if (shape.rows == 0) {
    record.Skipped(WhyNothingStreams(kernel, bytes_per_row));
    return shape;
  }
  const std::string too_large =
      WhyItDoesNotFit(BuffersOf(kernel, shape) + extra_bytes);
  if (!too_large.empty()) {
    record.Skipped(std::string(KernelName(kernel)) + " " + ShapeName(shape) +
                   " " + too_large);
    return {0, bytes_per_row};
  }
  return shape;
}

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_STREAMING_THRESHOLD_H_
