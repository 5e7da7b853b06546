// Matrices with more than 2^31 entries (about 11 GiB in all): every offset
// past 2^31 must still land on its own entry, so the last rows, which lie
// wholly beyond it, are checked exactly on every target, with a sample of
// rows elsewhere. Opt-in through the ctest label `large`.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "kernel_cases.h"
#include "quantization_kernels_parallel.h"
#include "reference.h"
#include "simd_targets.h"

namespace qkp_test {
namespace {

// Unpacked codes and both expansions' floats: 2^31 + 32768 entries; row
// 65536 starts exactly at entry 2^31.
constexpr std::int32_t kRows = 65537;
constexpr std::int32_t kPackedBytesPerRow = 16384;
constexpr std::int32_t kUnpackedBytesPerRow = 2 * kPackedBytesPerRow;
constexpr std::int64_t kUnpackedBytes =
    std::int64_t{kRows} * kUnpackedBytesPerRow;
constexpr std::int64_t kPackedBytes = std::int64_t{kRows} * kPackedBytesPerRow;
constexpr std::int64_t kFloats = kUnpackedBytes;
static_assert(kFloats > (std::int64_t{1} << 31), "the point of this test");

// First, the middle, just below 2^31 entries, and the last rows.
constexpr std::int32_t kCheckedRows[] = {0, 1, 32768, 65534, 65535, 65536};

std::uint8_t PatternByte(std::int64_t k) {
  return static_cast<std::uint8_t>(
      (static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull) >> 56);
}

class PastTwoToThe31Entries : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    unpacked_ = new GuardedBuffer(kUnpackedBytes, Guard::kAfterEnd);
    packed_ = new GuardedBuffer(kPackedBytes, Guard::kAfterEnd);
    floats_ = new GuardedBuffer(kFloats * sizeof(float), Guard::kAfterEnd);
    scales_.resize(kRows);
    FillCornerScales(scales_.data(), scales_.size(), 1);
    auto* unpacked = unpacked_->as<std::uint8_t>();
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < kUnpackedBytes; ++k)
      unpacked[k] = PatternByte(k);
  }
  static void TearDownTestSuite() {
    delete unpacked_;
    delete packed_;
    delete floats_;
  }

  // Overwrites the checked rows of an output, so that a stale result from
  // an earlier target cannot pass for this one.
  static void PoisonCheckedRows(void* out, std::int64_t row_bytes) {
    for (const std::int32_t row : kCheckedRows) {
      std::memset(static_cast<std::uint8_t*>(out) + row * row_bytes, 0xA5,
                  row_bytes);
    }
  }

  // Compares the checked rows of `out` with the reference run row by row.
  static std::string CheckedRowsMismatch(Kernel kernel,
                                         const std::int8_t* weight,
                                         const void* out,
                                         std::int32_t bytes_per_row) {
    const Extents row = ExtentsOf(kernel, 1, bytes_per_row);
    std::vector<std::uint8_t> expected(row.out_bytes);
    for (const std::int32_t i : kCheckedRows) {
      const std::int8_t* row_weight =
          weight + i * static_cast<std::int64_t>(row.weight_bytes);
      RunReference(kernel, row_weight, &scales_[i], expected.data(), 1,
                   bytes_per_row);
      const auto* row_out = static_cast<const std::uint8_t*>(out) +
                            i * static_cast<std::int64_t>(row.out_bytes);
      std::string mismatch =
          DescribeMismatch(kernel, row_out, expected.data(), 1, bytes_per_row);
      if (!mismatch.empty())
        return "row " + std::to_string(i) + ": " + mismatch;
    }
    return {};
  }

  static GuardedBuffer* unpacked_;
  static GuardedBuffer* packed_;
  static GuardedBuffer* floats_;
  static std::vector<float> scales_;
};

GuardedBuffer* PastTwoToThe31Entries::unpacked_ = nullptr;
GuardedBuffer* PastTwoToThe31Entries::packed_ = nullptr;
GuardedBuffer* PastTwoToThe31Entries::floats_ = nullptr;
std::vector<float> PastTwoToThe31Entries::scales_;

TEST_F(PastTwoToThe31Entries, CompressThenInt4ExpansionAreExactToTheLastRow) {
  set_num_threads(0);
  for (const std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    PoisonCheckedRows(packed_->as<void>(), kPackedBytesPerRow);
    compress_int4_weight(unpacked_->as<std::int8_t>(),
                         packed_->as<std::int8_t>(), kRows, kPackedBytesPerRow);
    ASSERT_EQ(
        CheckedRowsMismatch(Kernel::kCompressInt4, unpacked_->as<std::int8_t>(),
                            packed_->as<void>(), kPackedBytesPerRow),
        "")
        << TargetName(target);
    PoisonCheckedRows(floats_->as<void>(),
                      kUnpackedBytesPerRow * sizeof(float));
    extract_int4_weight_to_float(packed_->as<std::int8_t>(), scales_.data(),
                                 floats_->as<float>(), kRows,
                                 kPackedBytesPerRow);
    EXPECT_EQ(
        CheckedRowsMismatch(Kernel::kExtractInt4, packed_->as<std::int8_t>(),
                            floats_->as<void>(), kPackedBytesPerRow),
        "")
        << TargetName(target);
  }
}

TEST_F(PastTwoToThe31Entries, Int8ExpansionIsExactToTheLastRow) {
  set_num_threads(0);
  for (const std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    PoisonCheckedRows(floats_->as<void>(),
                      kUnpackedBytesPerRow * sizeof(float));
    extract_int8_weight_to_float(unpacked_->as<std::int8_t>(), scales_.data(),
                                 floats_->as<float>(), kRows,
                                 kUnpackedBytesPerRow);
    EXPECT_EQ(
        CheckedRowsMismatch(Kernel::kExtractInt8, unpacked_->as<std::int8_t>(),
                            floats_->as<void>(), kUnpackedBytesPerRow),
        "")
        << TargetName(target);
  }
}

// More than 2^30 one-byte rows: the later threads' blocks start past 2^31
// unpacked bytes, so the start of a block must be computed in 64 bits too.
TEST(MoreThanTwoToThe30Rows, CompressIsExactInTheLastBlocks) {
  constexpr std::int32_t kManyRows = (1 << 30) + 3;
  constexpr std::int64_t kTailBytes = 4096;
  GuardedBuffer unpacked(2 * std::int64_t{kManyRows}, Guard::kAfterEnd);
  GuardedBuffer packed(kManyRows, Guard::kAfterEnd);
  auto* codes = unpacked.as<std::uint8_t>();
#pragma omp parallel for schedule(static)
  for (std::int64_t k = 0; k < 2 * std::int64_t{kManyRows}; ++k)
    codes[k] = PatternByte(k);
  std::vector<std::int8_t> expected(kTailBytes);
  const std::int64_t tail_start = kManyRows - kTailBytes;
  ReferenceCompressInt4(unpacked.as<std::int8_t>() + 2 * tail_start,
                        expected.data(), 1, kTailBytes);
  set_num_threads(0);
  for (const std::int64_t target : RunnableTargets()) {
    ScopedTarget forced(target);
    std::memset(packed.as<std::uint8_t>() + tail_start, 0xA5, kTailBytes);
    compress_int4_weight(unpacked.as<std::int8_t>(), packed.as<std::int8_t>(),
                         kManyRows, 1);
    EXPECT_EQ(std::memcmp(packed.as<std::int8_t>() + tail_start,
                          expected.data(), kTailBytes),
              0)
        << TargetName(target);
  }
}

}  // namespace
}  // namespace qkp_test
