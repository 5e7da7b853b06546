// The streaming-store decision: a call's bytes moved against a multiple of
// the last-level cache, for ordinary, boundary, overflowing and
// non-positive sizes and for an unknown cache; and the cache size the
// module reads from this machine.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdint>
#include <limits>

#include "last_level_cache.h"
#include "streaming_stores.h"

namespace {

// Pins the streaming decision from two sides. A table holds fixed sizes with hand-worked answers,
// so it notices when the multiple of the cache changes; a sweep over cache sizes derives its
// threshold from the library's own constant and checks that the switch happens there. The cache
// size is tested separately: the parsers get literal strings, independent of the machine, and the
// final test compares the public result with this machine's sysfs.
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int32_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMinInt32 = std::numeric_limits<std::int32_t>::min();
// As a cache size its fourfold does not fit in 64 bits. Wrapped, that threshold would be -4 and
// every positive footprint would stream, yet the table expects false.
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

struct RuleCase {
  const char* what;
  std::int32_t rows;
  std::int32_t bytes_per_row;
  // Bytes read plus written for each byte of rows x bytes_per_row. Int4 expansion reads 1 and
  // writes two floats, hence 9; int8 expansion gives 1 + 4 = 5; compression reads 2 and writes 1,
  // hence 3.
  std::int64_t moved_per_stored_byte;
  std::int64_t cache_bytes;
  bool streams;
};

// With a 32 MiB cache the threshold is 128 MiB moved.
constexpr RuleCase kRuleCases[] = {
    {"one byte", 1, 1, 9, 32 * kMiB, false},
    {"in cache: int8 1024 x 1024", 1024, 1024, 5, 32 * kMiB, false},
    {"one byte below the threshold", 128, 1024 * 1024 - 1, 1, 32 * kMiB, false},
    {"exactly the threshold", 128, 1024 * 1024, 1, 32 * kMiB, true},
    {"int4 expansion 16384 x 2048 (288 MiB)", 16384, 2048, 9, 32 * kMiB, true},
    {"compression 32768 x 2048 (192 MiB moved, 64 MiB written)", 32768, 2048, 3,
     32 * kMiB, true},
    {"same call, 256 MiB cache", 32768, 2048, 3, 256 * kMiB, false},
    {"int8 4096 x 4096 (80 MiB), 8 MiB cache", 4096, 4096, 5, 8 * kMiB, true},
    {"largest sizes: product times 9 overflows 64 bits", kMaxInt32, kMaxInt32,
     9, 32 * kMiB, true},
    {"largest sizes, largest cache", kMaxInt32, kMaxInt32, 9, kMaxInt64, false},
    {"cache so large its multiple overflows", 1 << 20, 1 << 20, 9,
     kMaxInt64 / 2, false},
    {"zero rows", 0, 1 << 30, 9, 32 * kMiB, false},
    {"zero bytes per row", 1 << 30, 0, 9, 32 * kMiB, false},
    {"negative rows", -1, kMaxInt32, 9, 32 * kMiB, false},
    {"most negative rows and bytes: their product is positive", kMinInt32,
     kMinInt32, 9, 32 * kMiB, false},
    {"negative bytes per row", kMaxInt32, -4096, 9, 32 * kMiB, false},
    {"nothing moved per byte", kMaxInt32, kMaxInt32, 0, 32 * kMiB, false},
    {"unknown cache (0) is taken as 32 MiB: below", 128, 1024 * 1024 - 1, 1, 0,
     false},
    {"unknown cache (0) is taken as 32 MiB: at", 128, 1024 * 1024, 1, 0, true},
    {"negative cache size is unknown too", 128, 1024 * 1024, 1, -1, true},
};

TEST(StreamingRule, DecidesFromBytesMovedAgainstTheCache) {
  for (const RuleCase& c : kRuleCases) {
    EXPECT_EQ(qkp::UseStreamingStores(c.rows, c.bytes_per_row,
                                      c.moved_per_stored_byte, c.cache_bytes),
              c.streams)
        << c.what << ": rows " << c.rows << ", bytes per row "
        << c.bytes_per_row << ", moved per byte " << c.moved_per_stored_byte
        << ", cache " << c.cache_bytes;
  }
}

TEST(StreamingRule, ThresholdScalesWithTheCache) {
  for (const std::int64_t cache :
       {std::int64_t{1} << 20, 32 * kMiB, 256 * kMiB, std::int64_t{1} << 32}) {
    // At 32 MiB this is 128 MiB, or 131072 rows of 1024 bytes.
    const std::int64_t threshold = qkp::kStreamingFootprintPerCache * cache;
    // rows x 1024 bytes, 1 byte moved per stored byte.
    const auto rows_at = [](std::int64_t bytes) {
      // The division is exact because each cache size is a multiple of 1024, and even the 4 GiB
      // cache needs just 2^24 rows, well within int32.
      return static_cast<std::int32_t>(bytes / 1024);
    };
    // One row fewer is 1024 bytes short; reaching the threshold exactly already streams.
    EXPECT_FALSE(
        qkp::UseStreamingStores(rows_at(threshold) - 1, 1024, 1, cache))
        << "cache " << cache;
    EXPECT_TRUE(qkp::UseStreamingStores(rows_at(threshold), 1024, 1, cache))
        << "cache " << cache;
  }
}

TEST(LastLevelCache, ParsesSysfsSizesAndCpuLists) {
  using qkp::last_level_cache::CountCpus;
  using qkp::last_level_cache::ParseCacheSize;
  // Suffixes are binary: 32768 x 1024 bytes is 32 MiB. The newline that ends a sysfs file must not
  // disturb the result.
  EXPECT_EQ(ParseCacheSize("32768K\n"), 32 * kMiB);
  EXPECT_EQ(ParseCacheSize("8M\n"), 8 * kMiB);
  EXPECT_EQ(ParseCacheSize("1G"), 1024 * kMiB);
  EXPECT_EQ(ParseCacheSize("512"), 512);
  // Text without a number yields 0, the value the streaming rule treats as an unknown cache.
  EXPECT_EQ(ParseCacheSize(""), 0);
  EXPECT_EQ(ParseCacheSize("K"), 0);
  EXPECT_EQ(CountCpus("0-14\n"), 15);
  // Ranges include both ends, so this is 8 + 8.
  EXPECT_EQ(CountCpus("0-7,64-71\n"), 16);
  EXPECT_EQ(CountCpus("3"), 1);
  EXPECT_EQ(CountCpus("0,2,4-5"), 4);
  EXPECT_EQ(CountCpus(""), 0);
}

#if !defined(_WIN32)
// Where sysfs lists the caches, it is the source.
TEST(LastLevelCache, TakesSysfsFirst) {
  const std::int64_t from_sysfs =
      qkp::last_level_cache::FromSysfs("/sys", sysconf(_SC_NPROCESSORS_ONLN));
  // Zero means sysfs gave no size, which leaves nothing to compare.
  if (from_sysfs == 0) GTEST_SKIP() << "no cache listed in sysfs";
  EXPECT_EQ(qkp::LastLevelCacheBytes(), from_sysfs);
}
#endif

}  // namespace
