// Rows of several whole vectors on every SIMD target, with the team the
// environment gives and after set_num_threads. Every byte's two nibbles
// differ and no two neighbouring elements are equal, so a lane order that
// depends on the CPU's byte order (swapped nibbles, swapped pairs, swapped
// halves) shows up as a mismatch; rows shorter than one vector would only
// reach the scalar tails.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "quantization_kernels_parallel.h"
#include "reference.h"
#include "simd_targets.h"

namespace qkp_test {
namespace {

// More than two vectors for every kernel on any target, plus a tail: 256
// bytes is the widest vector Highway has (2048-bit SVE and RVV).
constexpr std::int32_t kWidestVectorBytes = 256;
constexpr std::int32_t kBytesPerRow = 2 * kWidestVectorBytes + 7;
constexpr std::int32_t kRows = 5;
constexpr std::size_t kEntries = std::size_t{kRows} * kBytesPerRow;

// Byte j of a packed row: high nibble j mod 16, low nibble the next but
// four, so the two never agree and swapping them changes every code.
std::vector<std::int8_t> AsymmetricPackedBytes() {
  std::vector<std::int8_t> bytes(kEntries);
  for (std::size_t k = 0; k < kEntries; ++k) {
    const unsigned high = k % 16;
    const unsigned low = (high + 5 + (k / 16) % 3) % 16;
    bytes[k] = static_cast<std::int8_t>(high << 4 | low);
  }
  return bytes;
}

// Unpacked codes in int8 form for elements 2k and bare-nibble-plus-junk for
// 2k + 1: only the low nibbles count, and they differ within each pair.
std::vector<std::int8_t> AsymmetricUnpackedBytes() {
  std::vector<std::int8_t> bytes(2 * kEntries);
  for (std::size_t k = 0; k < kEntries; ++k) {
    const unsigned even = k % 16;
    const unsigned odd = (even + 3 + (k / 16) % 5) % 16;
    const unsigned even_int8 = even < 8 ? even : even | 0xF0;
    bytes[2 * k] = static_cast<std::int8_t>(even_int8);
    bytes[2 * k + 1] = static_cast<std::int8_t>(odd | (k % 7) << 4);
  }
  return bytes;
}

std::vector<float> RowScales() {
  std::vector<float> scales(kRows);
  for (std::int32_t i = 0; i < kRows; ++i) {
    scales[i] = (i % 2 ? -0.375f : 1.25f) * static_cast<float>(i + 1);
  }
  return scales;
}

void ExpectSameFloats(const std::vector<float>& actual,
                      const std::vector<float>& expected) {
  const std::int64_t k = FirstBitMismatch(
      actual.data(), expected.data(), static_cast<std::int64_t>(actual.size()));
  EXPECT_EQ(k, -1) << "float " << k << " (row " << k / (actual.size() / kRows)
                   << "): got " << Hex(Bits(actual[k])) << ", expected "
                   << Hex(Bits(expected[k]));
}

void ExpectSameBytes(const std::vector<std::int8_t>& actual,
                     const std::vector<std::int8_t>& expected) {
  for (std::size_t k = 0; k < actual.size(); ++k) {
    if (actual[k] != expected[k]) {
      ADD_FAILURE() << "byte " << k << ": got "
                    << Hex(static_cast<std::uint8_t>(actual[k]))
                    << ", expected "
                    << Hex(static_cast<std::uint8_t>(expected[k]));
      return;
    }
  }
}

void CheckEveryKernel() {
  const std::vector<float> scales = RowScales();
  const std::vector<std::int8_t> packed_in = AsymmetricPackedBytes();

  std::vector<float> int4(2 * kEntries), int4_expected(2 * kEntries);
  extract_int4_weight_to_float(packed_in.data(), scales.data(), int4.data(),
                               kRows, kBytesPerRow);
  ReferenceExtractInt4(packed_in.data(), scales.data(), int4_expected.data(),
                       kRows, kBytesPerRow);
  ExpectSameFloats(int4, int4_expected);

  std::vector<float> int8(kEntries), int8_expected(kEntries);
  extract_int8_weight_to_float(packed_in.data(), scales.data(), int8.data(),
                               kRows, kBytesPerRow);
  ReferenceExtractInt8(packed_in.data(), scales.data(), int8_expected.data(),
                       kRows, kBytesPerRow);
  ExpectSameFloats(int8, int8_expected);

  const std::vector<std::int8_t> unpacked = AsymmetricUnpackedBytes();
  std::vector<std::int8_t> packed(kEntries), packed_expected(kEntries);
  compress_int4_weight(unpacked.data(), packed.data(), kRows, kBytesPerRow);
  ReferenceCompressInt4(unpacked.data(), packed_expected.data(), kRows,
                        kBytesPerRow);
  ExpectSameBytes(packed, packed_expected);
}

enum class Team { kEnvironment, kAfterSetNumThreads };

class VectorRows
    : public ::testing::TestWithParam<std::tuple<std::int64_t, Team>> {};

std::string ParamName(
    const ::testing::TestParamInfo<std::tuple<std::int64_t, Team>>& info) {
  const Team team = std::get<1>(info.param);
  return TargetName(std::get<0>(info.param)) + (team == Team::kEnvironment
                                                    ? "_EnvironmentTeam"
                                                    : "_AfterSetNumThreads");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, VectorRows,
    ::testing::Combine(::testing::ValuesIn(RunnableTargets()),
                       ::testing::Values(Team::kEnvironment,
                                         Team::kAfterSetNumThreads)),
    ParamName);

TEST_P(VectorRows, EveryKernelMatchesTheReference) {
  ScopedTarget forced(std::get<0>(GetParam()));
  if (std::get<1>(GetParam()) == Team::kEnvironment) {
    CheckEveryKernel();
    return;
  }
  // set_num_threads changes only the calling thread's setting: a fresh
  // host thread keeps it from leaking into the other cases.
  std::thread host([] {
    set_num_threads(40);
    CheckEveryKernel();
  });
  host.join();
}

}  // namespace
}  // namespace qkp_test
