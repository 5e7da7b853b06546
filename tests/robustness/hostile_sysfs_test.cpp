// The last-level cache reader against what a hostile or broken sysfs can
// hold: numbers past 64 bits, multipliers that overflow them, CPU lists
// past any CPU, a FIFO or a directory in place of a file. Each must give a
// defined, sane answer (under the asan preset, UBSan stops at any overflow)
// and none may block: a FIFO with no writer would block a plain open for
// ever, and every other thread's first kernel call behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "child_process.h"
#include "last_level_cache.h"

namespace {

using qkp::last_level_cache::CountCpus;
using qkp::last_level_cache::FromSysfs;
using qkp::last_level_cache::ParseCacheSize;

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

struct TextCase {
  const char* text;
  std::int64_t expected;
};

std::string Hex(std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIX64,
                static_cast<std::uint64_t>(value));
  return text;
}

// A size past 64 bits, or one that its multiplier takes past them, is no
// cache's: 0, unknown.
constexpr TextCase kSizes[] = {
    {"9223372036854775807\n", kMaxInt64},
    {"9223372036854775808\n", 0},
    {"18446744073709551617\n", 0},
    {"99999999999999999999999999999999K\n", 0},
    {"9007199254740991K\n", ((std::int64_t{1} << 53) - 1) * 1024},
    {"9007199254740992K\n", 0},
    {"8796093022207M\n", ((std::int64_t{1} << 43) - 1) << 20},
    {"8796093022208M\n", 0},
    {"8589934591G\n", ((std::int64_t{1} << 33) - 1) << 30},
    {"8589934592G\n", 0},
    {"00000000000000000000000000000032K\n", 32 * 1024},
};

TEST(HostileSysfs, CacheSizesPast64BitsAreUnknown) {
  for (const TextCase& c : kSizes) {
    EXPECT_EQ(ParseCacheSize(c.text), c.expected)
        << testing::PrintToString(std::string(c.text)) << ": "
        << Hex(ParseCacheSize(c.text)) << ", expected " << Hex(c.expected);
  }
}

// CPU numbers run up to 2^31 - 1; a list naming one beyond is unreadable: 0.
constexpr TextCase kCpuLists[] = {
    {"0-18446744073709551615\n", 0},
    {"0-9223372036854775807\n", 0},
    {"18446744073709551616\n", 0},
    {"0-2147483648\n", 0},
    {"0-7,2147483648\n", 0},
    {"0-2147483647\n", std::int64_t{1} << 31},
    {"0-2147483647,0-2147483647\n", std::int64_t{1} << 32},
    {"7-3\n", 0},
};

TEST(HostileSysfs, CpuListsPastAnyCpuAreUnreadable) {
  for (const TextCase& c : kCpuLists) {
    EXPECT_EQ(CountCpus(c.text), c.expected)
        << testing::PrintToString(std::string(c.text)) << ": "
        << Hex(CountCpus(c.text)) << ", expected " << Hex(c.expected);
  }
}

// What stands at one attribute's path: a regular file holding the text, or
// one of these markers.
constexpr char kFifo[] = "(a FIFO with no writer)";
constexpr char kDirectory[] = "(a directory)";

struct CacheIndex {
  const char* level;
  const char* size;
  const char* shared_cpu_list;
};

struct TreeCase {
  const char* what;
  std::vector<CacheIndex> indexes;
  std::int64_t expected;
};

constexpr std::int64_t kOnlineCpus = 16;
const CacheIndex kL1 = {"1\n", "32K\n", "0\n"};
const CacheIndex kL2 = {"2\n", "1024K\n", "0-1\n"};
// With 16 CPUs online: the L2 alone gives 8 instances of 1 MiB.
constexpr std::int64_t kFromL2 = 8 * kMiB;

const TreeCase kTrees[] = {
    {"three levels: 2 instances of the L3",
     {kL1, kL2, {"3\n", "32M\n", "0-7\n"}},
     64 * kMiB},
    {"no cache listed", {}, 0},
    {"FIFO as the L3 size", {kL1, kL2, {"3\n", kFifo, "0-7\n"}}, kFromL2},
    {"FIFO as the L3 level", {kL1, kL2, {kFifo, "32M\n", "0-7\n"}}, kFromL2},
    {"FIFO as the L3 CPU list: one instance per CPU",
     {kL1, kL2, {"3\n", "32M\n", kFifo}},
     512 * kMiB},
    {"directory as the L3 size",
     {kL1, kL2, {"3\n", kDirectory, "0-7\n"}},
     kFromL2},
    {"L3 size 2^64 + 1",
     {kL1, kL2, {"3\n", "18446744073709551617\n", "0-7\n"}},
     kFromL2},
    {"L3 size 2^53 K",
     {kL1, kL2, {"3\n", "9007199254740992K\n", "0-7\n"}},
     kFromL2},
    {"L3 level 2^64 + 1",
     {kL1, kL2, {"18446744073709551617\n", "32M\n", "0-7\n"}},
     kFromL2},
    {"L3 CPU list up to 2^64 - 1: one instance per CPU",
     {kL1, kL2, {"3\n", "32M\n", "0-18446744073709551615\n"}},
     512 * kMiB},
    {"L3 of 2^62 bytes per CPU: the total passes 2^63",
     {kL1, kL2, {"3\n", "4611686018427387904\n", "0\n"}},
     0},
};

class ScratchSysfs : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qkp_sysfs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A fresh tree under the root holding `indexes` of cpu0.
  void Write(const std::vector<CacheIndex>& indexes) {
    const std::filesystem::path cache = root_ / "devices/system/cpu/cpu0/cache";
    std::filesystem::remove_all(cache);
    for (std::size_t k = 0; k < indexes.size(); ++k) {
      const auto dir = cache / ("index" + std::to_string(k));
      std::filesystem::create_directories(dir);
      WriteAttribute(dir / "level", indexes[k].level);
      WriteAttribute(dir / "size", indexes[k].size);
      WriteAttribute(dir / "shared_cpu_list", indexes[k].shared_cpu_list);
    }
  }

  static void WriteAttribute(const std::filesystem::path& path,
                             const char* content) {
    if (content == kFifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    } else if (content == kDirectory) {
      std::filesystem::create_directory(path);
    } else {
      std::ofstream(path) << content;
    }
  }

  std::filesystem::path root_;
};

// Read in a child under an alarm, so that a read that blocks fails the case
// instead of stopping the test.
TEST_F(ScratchSysfs, HostileTreesGiveSaneSizesWithoutBlocking) {
  for (const TreeCase& c : kTrees) {
    Write(c.indexes);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(qkp_test::kChildAlarmSeconds);
      const std::int64_t bytes = FromSysfs(root_.c_str(), kOnlineCpus);
      if (bytes != c.expected) {
        std::fprintf(stderr, "%s: %s, expected %s\n", c.what,
                     Hex(bytes).c_str(), Hex(c.expected).c_str());
      }
      _exit(bytes == c.expected ? 0 : 1);
    }
    EXPECT_EQ(qkp_test::ChildOutcome(child), "") << c.what;
  }
}

}  // namespace
