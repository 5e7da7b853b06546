// The module must leave the host's floating-point mode alone: loading it
// must not switch on flush-to-zero or denormals-are-zero (as objects built
// with fast-math start-up code do), and subnormal scales must give exact
// subnormal products on every target and every team thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reference.h"
#include "simd_targets.h"

namespace qkp_test {
namespace {

constexpr unsigned kFlushToZero = 1u << 15;
constexpr unsigned kDenormalsAreZero = 1u << 6;
constexpr unsigned kSubnormalModes = kFlushToZero | kDenormalsAreZero;

using ExpandFn = void (*)(const std::int8_t*, const float*, float*,
                          std::int32_t, std::int32_t);
using SetTeamFn = void (*)(std::int32_t);

void* LoadModule() { return dlopen(QKP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL); }

// In a child process, sets the subnormal mode bits to `before`, loads the
// module and exits with 0 when the bits are unchanged, 1 when they changed
// and 2 when the module did not load.
int LoadInChildWithModes(unsigned before) {
  const pid_t child = fork();
  if (child == 0) {
    _mm_setcsr((_mm_getcsr() & ~kSubnormalModes) | before);
    if (LoadModule() == nullptr) _exit(2);
    _exit((_mm_getcsr() & kSubnormalModes) == before ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FloatingPointEnvironment,
     LoadingTheModuleKeepsFlushToZeroAndDenormalsAreZero) {
  for (const unsigned modes :
       {0u, kFlushToZero, kDenormalsAreZero, kSubnormalModes}) {
    EXPECT_EQ(LoadInChildWithModes(modes), 0)
        << "MXCSR subnormal bits before loading: " << Hex(modes)
        << " (1: changed by loading, 2: did not load)";
  }
}

class SubnormalScales : public testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadModule();
    ASSERT_NE(module_, nullptr) << dlerror();
    expand_int8_ = reinterpret_cast<ExpandFn>(
        dlsym(module_, "extract_int8_weight_to_float"));
    expand_int4_ = reinterpret_cast<ExpandFn>(
        dlsym(module_, "extract_int4_weight_to_float"));
    set_team_ = reinterpret_cast<SetTeamFn>(dlsym(module_, "set_num_threads"));
    ASSERT_TRUE(expand_int8_ && expand_int4_ && set_team_);
    set_team_(0);  // 40 threads, so that many team threads see subnormals
  }

  void* module_ = nullptr;
  ExpandFn expand_int8_ = nullptr;
  ExpandFn expand_int4_ = nullptr;
  SetTeamFn set_team_ = nullptr;
};

constexpr std::int32_t kRows = 41;
constexpr std::uint32_t kSmallestSubnormal = 0x00000001u;
constexpr std::uint32_t kLargestNegativeSubnormal = 0x807FFFFFu;

// Every row's scale is subnormal; rows alternate the two scales above.
std::vector<float> SubnormalScaleColumn() {
  std::vector<float> scales(kRows);
  for (std::int32_t i = 0; i < kRows; ++i) {
    scales[i] =
        FromBits(i % 2 ? kLargestNegativeSubnormal : kSmallestSubnormal);
  }
  return scales;
}

TEST_F(SubnormalScales, Int8CodesTimesSubnormalScalesAreExact) {
  // Codes 127, -128, 1, -1, 0; 127 and -128 times the smallest subnormal are
  // the subnormals 0x7F and 0x80000080.
  const std::vector<std::int8_t> row = {127, -128, 1, -1, 0};
  const auto n = static_cast<std::int32_t>(row.size());
  std::vector<std::int8_t> weight;
  for (std::int32_t i = 0; i < kRows; ++i)
    weight.insert(weight.end(), row.begin(), row.end());
  const std::vector<float> scales = SubnormalScaleColumn();
  std::vector<float> expected(weight.size());
  ReferenceExtractInt8(weight.data(), scales.data(), expected.data(), kRows, n);
  ASSERT_EQ(Bits(expected[0]), 0x0000007Fu);
  ASSERT_EQ(Bits(expected[1]), 0x80000080u);
  for (const std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    std::vector<float> out(weight.size());
    expand_int8_(weight.data(), scales.data(), out.data(), kRows, n);
    const std::int64_t k = FirstBitMismatch(
        out.data(), expected.data(), static_cast<std::int64_t>(out.size()));
    EXPECT_EQ(k, -1) << TargetName(target) << ": float " << k << " is "
                     << Hex(Bits(out[k])) << ", expected "
                     << Hex(Bits(expected[k]));
  }
  EXPECT_EQ(_mm_getcsr() & kSubnormalModes, 0u) << "a call changed the mode";
}

TEST_F(SubnormalScales, Int4CodesTimesSubnormalScalesAreExact) {
  // Bytes 78 and 1F: codes 7, -8, 1, -1; 7 and -8 times the smallest
  // subnormal are 0x7 and 0x80000008.
  const std::vector<std::int8_t> row = {0x78, 0x1F};
  const auto n = static_cast<std::int32_t>(row.size());
  std::vector<std::int8_t> weight;
  for (std::int32_t i = 0; i < kRows; ++i)
    weight.insert(weight.end(), row.begin(), row.end());
  const std::vector<float> scales = SubnormalScaleColumn();
  std::vector<float> expected(2 * weight.size());
  ReferenceExtractInt4(weight.data(), scales.data(), expected.data(), kRows, n);
  ASSERT_EQ(Bits(expected[0]), 0x00000007u);
  ASSERT_EQ(Bits(expected[1]), 0x80000008u);
  for (const std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    std::vector<float> out(expected.size());
    expand_int4_(weight.data(), scales.data(), out.data(), kRows, n);
    const std::int64_t k = FirstBitMismatch(
        out.data(), expected.data(), static_cast<std::int64_t>(out.size()));
    EXPECT_EQ(k, -1) << TargetName(target) << ": float " << k << " is "
                     << Hex(Bits(out[k])) << ", expected "
                     << Hex(Bits(expected[k]));
  }
}

}  // namespace
}  // namespace qkp_test
