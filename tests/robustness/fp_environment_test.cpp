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

using ExtractFn = void (*)(const std::int8_t*, const float*, float*,
                           std::int32_t, std::int32_t);
using ReferenceFn = void (*)(const std::int8_t*, const float*, float*,
                             std::int64_t, std::int64_t);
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

// One row of codes, repeated in every row, and the first two products of
// row 0 (whose scale is the smallest subnormal) written out.
struct SubnormalCase {
  const char* export_name;
  ReferenceFn reference;
  std::vector<std::int8_t> row;
  std::size_t floats_per_byte;
  std::uint32_t first_products[2];
};

const SubnormalCase kSubnormalCases[] = {
    // Codes 127, -128, 1, -1, 0.
    {"extract_int8_weight_to_float",
     ReferenceExtractInt8,
     {127, -128, 1, -1, 0},
     1,
     {0x0000007Fu, 0x80000080u}},
    // Bytes 78 and 1F: codes 7, -8, 1, -1.
    {"extract_int4_weight_to_float",
     ReferenceExtractInt4,
     {0x78, 0x1F},
     2,
     {0x00000007u, 0x80000008u}},
};

// Each extraction on every target with a team of 40, so that many team
// threads see subnormals; no call may change the host's mode either.
TEST(SubnormalScales, CodesTimesSubnormalScalesAreExact) {
  void* module = LoadModule();
  ASSERT_NE(module, nullptr) << dlerror();
  const auto set_team =
      reinterpret_cast<SetTeamFn>(dlsym(module, "set_num_threads"));
  ASSERT_NE(set_team, nullptr);
  set_team(0);
  const std::vector<float> scales = SubnormalScaleColumn();
  for (const SubnormalCase& c : kSubnormalCases) {
    const auto extract =
        reinterpret_cast<ExtractFn>(dlsym(module, c.export_name));
    ASSERT_NE(extract, nullptr) << c.export_name;
    const auto n = static_cast<std::int32_t>(c.row.size());
    std::vector<std::int8_t> weight;
    for (std::int32_t i = 0; i < kRows; ++i) {
      weight.insert(weight.end(), c.row.begin(), c.row.end());
    }
    std::vector<float> expected(c.floats_per_byte * weight.size());
    c.reference(weight.data(), scales.data(), expected.data(), kRows, n);
    ASSERT_EQ(Bits(expected[0]), c.first_products[0]) << c.export_name;
    ASSERT_EQ(Bits(expected[1]), c.first_products[1]) << c.export_name;
    for (const std::int64_t target : RunnableTargets()) {
      ScopedTarget forced(target);
      std::vector<float> out(expected.size());
      extract(weight.data(), scales.data(), out.data(), kRows, n);
      const std::int64_t k = FirstBitMismatch(
          out.data(), expected.data(), static_cast<std::int64_t>(out.size()));
      EXPECT_EQ(k, -1) << c.export_name << ", " << TargetName(target)
                       << ": float " << k << " is " << Hex(Bits(out[k]))
                       << ", expected " << Hex(Bits(expected[k]));
    }
    EXPECT_EQ(_mm_getcsr() & kSubnormalModes, 0u)
        << c.export_name << " changed the mode";
  }
}

}  // namespace
}  // namespace qkp_test
