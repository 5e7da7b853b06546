// The five exports, the row split and every SIMD target, checked bit for bit
// against the plain reference loops.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "guarded_buffer.h"
#include "quantization_kernels_parallel.h"
#include "reference.h"
#include "row_block.h"
#include "simd_targets.h"
#include "streaming_stores.h"

namespace qkp_test {

std::int64_t DispatchedTarget();  // target_probe.cpp

namespace {

using Bytes = std::vector<std::int8_t>;
using Floats = std::vector<float>;

// A replayable seed: failures print it, and QKP_TEST_SEED replays one.
std::uint32_t TestSeed() {
  static const std::uint32_t seed = [] {
    const char* text = std::getenv("QKP_TEST_SEED");
    return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0))
                : std::random_device{}();
  }();
  return seed;
}

Bytes RandomBytes(std::mt19937& rng, std::size_t count) {
  std::uniform_int_distribution<int> byte(-128, 127);
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::int8_t>(byte(rng));
  return bytes;
}

Floats RandomScales(std::mt19937& rng, std::size_t count) {
  std::uniform_real_distribution<float> scale(-4.0f, 4.0f);
  Floats scales(count);
  for (auto& s : scales) s = scale(rng);
  return scales;
}

Bytes FromHex(std::initializer_list<unsigned> values) {
  Bytes bytes;
  for (unsigned v : values) bytes.push_back(static_cast<std::int8_t>(v));
  return bytes;
}

void ExpectSameBits(const Floats& actual, const Floats& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  const std::int64_t k = FirstBitMismatch(actual.data(), expected.data(),
                                          static_cast<std::int64_t>(actual.size()));
  EXPECT_EQ(k, -1) << "float " << k << ": got " << Hex(Bits(actual[k]))
                   << ", expected " << Hex(Bits(expected[k]));
}

void ExpectSameBytes(const Bytes& actual, const Bytes& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  const auto mismatch =
      std::mismatch(actual.begin(), actual.end(), expected.begin());
  EXPECT_TRUE(mismatch.first == actual.end())
      << "byte " << (mismatch.first - actual.begin()) << ": got "
      << Hex(static_cast<std::uint8_t>(*mismatch.first)) << ", expected "
      << Hex(static_cast<std::uint8_t>(*mismatch.second));
}

// Output extents; each call gets its own buffers.
Floats ExpandInt8(const Bytes& weight, const Floats& scales, int rows,
                  int bytes_per_row) {
  Floats out(static_cast<std::size_t>(rows) * bytes_per_row);
  extract_int8_weight_to_float(weight.data(), scales.data(), out.data(), rows,
                               bytes_per_row);
  return out;
}

Floats ExpandInt4(const Bytes& weight, const Floats& scales, int rows,
                  int bytes_per_row) {
  Floats out(2 * static_cast<std::size_t>(rows) * bytes_per_row);
  extract_int4_weight_to_float(weight.data(), scales.data(), out.data(), rows,
                               bytes_per_row);
  return out;
}

Bytes Compress(const Bytes& weight, int rows, int bytes_per_row) {
  Bytes packed(static_cast<std::size_t>(rows) * bytes_per_row);
  compress_int4_weight(weight.data(), packed.data(), rows, bytes_per_row);
  return packed;
}

Floats ReferenceInt8(const Bytes& weight, const Floats& scales, int rows,
                     int bytes_per_row) {
  Floats out(static_cast<std::size_t>(rows) * bytes_per_row);
  ReferenceExpandInt8(weight.data(), scales.data(), out.data(), rows,
                      bytes_per_row);
  return out;
}

Floats ReferenceInt4(const Bytes& weight, const Floats& scales, int rows,
                     int bytes_per_row) {
  Floats out(2 * static_cast<std::size_t>(rows) * bytes_per_row);
  ReferenceExpandInt4(weight.data(), scales.data(), out.data(), rows,
                      bytes_per_row);
  return out;
}

Bytes ReferencePacked(const Bytes& weight, int rows, int bytes_per_row) {
  Bytes packed(static_cast<std::size_t>(rows) * bytes_per_row);
  ReferenceCompress(weight.data(), packed.data(), rows, bytes_per_row);
  return packed;
}

// Runs `body` on a fresh host thread, whose OpenMP settings start at the
// runtime's defaults whatever the test thread did.
template <class Body>
void OnNewHostThread(Body body) {
  std::thread thread(body);
  thread.join();
}

// --- Row split --------------------------------------------------------------

struct SplitCase {
  std::int32_t num_rows, thread, first, end;
};

TEST(SplitRows, WorkedExamplesWithFortyThreads) {
  const SplitCase cases[] = {
      {100, 0, 0, 3},     {100, 19, 57, 60}, {100, 20, 60, 62},
      {100, 39, 98, 100}, {81, 0, 0, 3},     {81, 1, 3, 5},
      {81, 39, 79, 81},   {40, 0, 0, 1},     {40, 39, 39, 40},
      {3, 2, 2, 3},       {3, 3, 3, 3},      {3, 39, 3, 3},
      {0, 0, 0, 0},       {0, 39, 0, 0},     {-5, 0, -5, -5},
      {-5, 39, -5, -5},
  };
  for (const SplitCase& c : cases) {
    const qkp::RowBlock block = qkp::SplitRows(c.num_rows, 40, c.thread);
    EXPECT_EQ(block.first, c.first) << c.num_rows << " rows, thread " << c.thread;
    EXPECT_EQ(block.end, c.end) << c.num_rows << " rows, thread " << c.thread;
  }
}

// Blocks follow the thread numbers, cover every row once and differ in
// length by at most one, the longer ones first.
void ExpectExactCover(std::int32_t num_rows, std::int32_t team) {
  std::int64_t next = 0;
  std::int64_t longest = -1;
  for (std::int32_t t = 0; t < team; ++t) {
    const qkp::RowBlock block = qkp::SplitRows(num_rows, team, t);
    const std::int64_t length = std::int64_t{block.end} - block.first;
    ASSERT_EQ(block.first, next) << num_rows << " rows over " << team;
    ASSERT_GE(length, 0);
    if (longest < 0) longest = length;
    ASSERT_TRUE(length == longest || length == longest - 1)
        << num_rows << " rows over " << team << ", thread " << t;
    next = block.end;
  }
  ASSERT_EQ(next, num_rows) << num_rows << " rows over " << team;
}

TEST(SplitRows, CoversEveryRowOnceForTeamsOneToSixtyFour) {
  std::vector<std::int32_t> row_counts = {INT_MAX, INT_MAX - 1, 1 << 30,
                                          65521, 4096, 12289};
  for (std::int32_t rows = 1; rows <= 300; ++rows) row_counts.push_back(rows);
  for (std::int32_t team = 1; team <= 64; ++team) {
    for (std::int32_t rows : row_counts) ExpectExactCover(rows, team);
  }
}

TEST(SplitRows, EmptyForRowCountsOfZeroOrLess) {
  for (std::int32_t rows : {0, -1, -5, -39, -40, -41, INT_MIN + 1, INT_MIN}) {
    for (std::int32_t team : {1, 2, 3, 7, 40, 64}) {
      for (std::int32_t t = 0; t < team; ++t) {
        EXPECT_TRUE(qkp::SplitRows(rows, team, t).empty())
            << rows << " rows over " << team << ", thread " << t;
      }
    }
  }
}

TEST(SplitRows, FewerRowsThanThreadsGiveOneRowEach) {
  for (std::int32_t rows = 1; rows < 40; ++rows) {
    for (std::int32_t t = 0; t < 40; ++t) {
      const qkp::RowBlock block = qkp::SplitRows(rows, 40, t);
      if (t < rows) {
        EXPECT_EQ(block.first, t);
        EXPECT_EQ(block.end, t + 1);
      } else {
        EXPECT_TRUE(block.empty());
      }
    }
  }
}

// --- Thread count -----------------------------------------------------------

TEST(ThreadCount, GetNumThreadsIsAlwaysForty) {
  OnNewHostThread([] {
    EXPECT_EQ(get_num_threads(), 40);
    for (std::int32_t n : {8, 1, 0, -3, 41, INT_MIN, INT_MAX}) {
      set_num_threads(n);
      EXPECT_EQ(get_num_threads(), 40) << "after set_num_threads(" << n << ")";
    }
  });
}

TEST(ThreadCount, SetNumThreadsAsksFortyOnTheCallingThreadOnly) {
  for (std::int32_t n : {1, 0, -3, 8, 64}) {
    OnNewHostThread([n] {
      const int other_before = [] {
        int value = 0;
        OnNewHostThread([&value] { value = omp_get_max_threads(); });
        return value;
      }();
      set_num_threads(n);
      EXPECT_EQ(omp_get_max_threads(), 40) << "after set_num_threads(" << n << ")";
      int other_after = 0;
      OnNewHostThread([&other_after] { other_after = omp_get_max_threads(); });
      EXPECT_EQ(other_after, other_before);
    });
  }
}

TEST(ThreadCount, KernelRegionRunsFortyThreadsAfterSetNumThreads) {
  OnNewHostThread([] {
    set_num_threads(1);
    int team = 0;
#pragma omp parallel
    {
#pragma omp master
      team = omp_get_num_threads();
    }
    EXPECT_EQ(team, 40);
  });
}

// --- Sizes of zero or less --------------------------------------------------

TEST(EmptySizes, TouchNothingEvenThroughNullPointers) {
  const std::int32_t sizes[] = {0, -1, INT_MIN};
  for (std::int32_t rows : {0, -1, INT_MIN, 1, 5, INT_MAX}) {
    for (std::int32_t bytes_per_row : sizes) {
      compress_int4_weight(nullptr, nullptr, rows, bytes_per_row);
      compress_int4_weight(nullptr, nullptr, bytes_per_row, rows);
      extract_int8_weight_to_float(nullptr, nullptr, nullptr, rows, bytes_per_row);
      extract_int8_weight_to_float(nullptr, nullptr, nullptr, bytes_per_row, rows);
      extract_int4_weight_to_float(nullptr, nullptr, nullptr, rows, bytes_per_row);
      extract_int4_weight_to_float(nullptr, nullptr, nullptr, bytes_per_row, rows);
    }
  }
  SUCCEED() << "every call returned";
}

// --- Per-target behaviour ---------------------------------------------------

class EachTarget : public ::testing::TestWithParam<std::int64_t> {
 protected:
  ScopedTarget target_{GetParam()};
};

std::string TargetParamName(const ::testing::TestParamInfo<std::int64_t>& info) {
  return TargetName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Targets, EachTarget,
                         ::testing::ValuesIn(RunnableTargets()),
                         TargetParamName);

TEST_P(EachTarget, ForcingTheTargetReachesTheDispatch) {
  EXPECT_EQ(DispatchedTarget(), GetParam());
}

TEST_P(EachTarget, WorkedExamples) {
  ExpectSameBits(ExpandInt8(FromHex({0x00, 0x7F, 0x80, 0xFF, 0x01, 0x10}),
                            {0.5f, -2.0f}, 2, 3),
                 {0.0f, 63.5f, -64.0f, 2.0f, -2.0f, -32.0f});
  ExpectSameBytes(
      Compress(FromHex({0x01, 0x0F, 0xF9, 0x17, 0x07, 0x08, 0xFD, 0x00}), 2, 2),
      FromHex({0x1F, 0x97, 0x78, 0xD0}));
  ExpectSameBits(ExpandInt4(FromHex({0x7F, 0x80, 0xF8, 0x1E}), {0.25f, -2.0f}, 2, 2),
                 {1.75f, -0.25f, -2.0f, 0.0f, 2.0f, 16.0f, -2.0f, 4.0f});
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kMaxFinite = std::numeric_limits<float>::max();
const float kMinSubnormal = std::numeric_limits<float>::denorm_min();

// Scales whose products exercise signed zeros, overflow, NaN, subnormals and
// rounding.
Floats SpecialScales() {
  return {0.0f,          -0.0f,         kInf,       -kInf,
          kNaN,          -kNaN,         kMaxFinite, -kMaxFinite,
          kMinSubnormal, -kMinSubnormal, 1.0f / 3.0f, 0.1f,
          1.0f,          -1.0f,          0.7f,       FromBits(0x3F800001)};
}

// Every byte value in every row, one row per scale: an int8 matrix of all
// 256 codes, or a packed matrix whose bytes cover both nibble positions.
Bytes EveryByteInEveryRow(std::size_t rows) {
  Bytes weight(rows * 256);
  for (std::size_t k = 0; k < weight.size(); ++k) {
    weight[k] = static_cast<std::int8_t>(k % 256);
  }
  return weight;
}

TEST_P(EachTarget, Int8EveryCodeTimesSpecialScales) {
  const Floats scales = SpecialScales();
  const int rows = static_cast<int>(scales.size());
  const Bytes weight = EveryByteInEveryRow(scales.size());
  ExpectSameBits(ExpandInt8(weight, scales, rows, 256),
                 ReferenceInt8(weight, scales, rows, 256));
}

TEST_P(EachTarget, Int4EveryByteTimesSpecialScales) {
  const Floats scales = SpecialScales();
  const int rows = static_cast<int>(scales.size());
  const Bytes weight = EveryByteInEveryRow(scales.size());
  ExpectSameBits(ExpandInt4(weight, scales, rows, 256),
                 ReferenceInt4(weight, scales, rows, 256));
}

// Expected products written out, so a wrong reference cannot hide them.
struct ProductCase {
  std::uint8_t byte;
  float scale;
  float int8_product;   // code of the whole byte times the scale
  float high_product;   // high nibble's code times the scale
  float low_product;    // low nibble's code times the scale
};

TEST_P(EachTarget, ProductsFollowIeeeArithmetic) {
  const float third = 1.0f / 3.0f;
  const ProductCase cases[] = {
      {0x00, -1.0f, -0.0f, -0.0f, -0.0f},
      {0x80, 0.0f, -0.0f, -0.0f, 0.0f},
      {0x08, 0.0f, 0.0f, 0.0f, -0.0f},
      {0x80, -0.0f, 0.0f, 0.0f, -0.0f},
      {0x00, -0.0f, -0.0f, -0.0f, -0.0f},
      {0x17, kInf, kInf, kInf, kInf},
      {0x80, kInf, -kInf, -kInf, kNaN},
      {0x80, -kInf, kInf, kInf, kNaN},
      {0x11, kMaxFinite, kInf, kMaxFinite, kMaxFinite},
      {0xFF, kMaxFinite, -kMaxFinite, -kMaxFinite, -kMaxFinite},
      {0x7F, kMinSubnormal, 127 * kMinSubnormal, 7 * kMinSubnormal,
       -1 * kMinSubnormal},
      {0x87, kMinSubnormal, -121 * kMinSubnormal, -8 * kMinSubnormal,
       7 * kMinSubnormal},
      {0x33, third, 51 * third, 1.0f, 1.0f},
      {0x77, 0.1f, 119 * 0.1f, 0.7f, 0.7f},
  };
  for (const ProductCase& c : cases) {
    const Bytes weight = {static_cast<std::int8_t>(c.byte)};
    const Floats int8 = ExpandInt8(weight, {c.scale}, 1, 1);
    const Floats int4 = ExpandInt4(weight, {c.scale}, 1, 1);
    const std::string where = "byte " + Hex(c.byte) + ", scale " + Hex(Bits(c.scale));
    const auto same = [](float a, float b) {
      return std::isnan(b) ? std::isnan(a) : Bits(a) == Bits(b);
    };
    EXPECT_TRUE(same(int8[0], c.int8_product)) << where << ": " << Hex(Bits(int8[0]));
    EXPECT_TRUE(same(int4[0], c.high_product)) << where << ": " << Hex(Bits(int4[0]));
    EXPECT_TRUE(same(int4[1], c.low_product)) << where << ": " << Hex(Bits(int4[1]));
  }
}

TEST_P(EachTarget, NaNScaleMakesTheWholeRowNaN) {
  const Bytes weight = EveryByteInEveryRow(1);
  for (const Floats& out : {ExpandInt8(weight, {kNaN}, 1, 256),
                            ExpandInt4(weight, {kNaN}, 1, 256)}) {
    EXPECT_TRUE(std::all_of(out.begin(), out.end(),
                            [](float f) { return std::isnan(f); }));
  }
}

TEST_P(EachTarget, CompressEveryPairOfBytes) {
  Bytes weight(2 * 65536);
  for (std::size_t k = 0; k < 65536; ++k) {
    weight[2 * k] = static_cast<std::int8_t>(k >> 8);
    weight[2 * k + 1] = static_cast<std::int8_t>(k & 0xFF);
  }
  for (int rows : {1, 256, 4096}) {
    ExpectSameBytes(Compress(weight, rows, 65536 / rows),
                    ReferencePacked(weight, rows, 65536 / rows));
  }
}

TEST_P(EachTarget, CompressKeepsOnlyTheLowNibble) {
  ExpectSameBytes(Compress(FromHex({0x10, 0x80, 0x17, 0xF9, 0x01, 0x0F, 0xF9, 0x17}), 1, 4),
                  FromHex({0x00, 0x79, 0x1F, 0x97}));
  const Bytes expected = FromHex({0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67});
  Bytes int8_form, nibble_form;
  for (int code = -8; code <= 7; ++code) {
    int8_form.push_back(static_cast<std::int8_t>(code));
    nibble_form.push_back(static_cast<std::int8_t>(code & 0x0F));
  }
  ExpectSameBytes(Compress(int8_form, 1, 8), expected);
  ExpectSameBytes(Compress(nibble_form, 1, 8), expected);
}

TEST_P(EachTarget, PackThenExpandGivesBackEveryCode) {
  Bytes codes;
  Floats as_floats;
  for (int repeat = 0; repeat < 5; ++repeat) {
    for (int code = -8; code <= 7; ++code) {
      codes.push_back(static_cast<std::int8_t>(code));
      as_floats.push_back(static_cast<float>(code));
    }
  }
  const int bytes_per_row = static_cast<int>(codes.size() / 2);
  ExpectSameBits(ExpandInt4(Compress(codes, 1, bytes_per_row), {1.0f}, 1, bytes_per_row),
                 as_floats);
  ExpectSameBits(ExpandInt4(FromHex({0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}),
                            {1.0f}, 1, 8),
                 Floats(as_floats.begin(), as_floats.begin() + 16));
}

// Widths around every vector length (1 to 64 lanes), odd, prime, 1-wide,
// tall and wide matrices.
struct Shape {
  int rows, bytes_per_row;
};

std::vector<Shape> RandomShapes() {
  std::vector<Shape> shapes = {{1, 1},    {1, 2},    {3, 1},   {1, 4099},
                               {4099, 1}, {2053, 3}, {7, 997}, {13, 8191},
                               {40, 64},  {41, 130}, {64, 64}, {97, 1031}};
  for (int bytes_per_row = 1; bytes_per_row <= 130; ++bytes_per_row) {
    shapes.push_back({3, bytes_per_row});
  }
  for (int lanes : {4, 8, 16, 32, 64}) {
    for (int width : {lanes - 1, lanes, lanes + 1, 2 * lanes, 3 * lanes + 1}) {
      shapes.push_back({5, width});
    }
  }
  return shapes;
}

TEST_P(EachTarget, RandomShapesMatchTheReference) {
  std::mt19937 rng(TestSeed());
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  for (const Shape& s : RandomShapes()) {
    SCOPED_TRACE(std::to_string(s.rows) + " x " + std::to_string(s.bytes_per_row));
    const std::size_t entries = static_cast<std::size_t>(s.rows) * s.bytes_per_row;
    const Bytes weight = RandomBytes(rng, entries);
    const Bytes unpacked = RandomBytes(rng, 2 * entries);
    const Floats scales = RandomScales(rng, static_cast<std::size_t>(s.rows));
    ExpectSameBits(ExpandInt8(weight, scales, s.rows, s.bytes_per_row),
                   ReferenceInt8(weight, scales, s.rows, s.bytes_per_row));
    ExpectSameBits(ExpandInt4(weight, scales, s.rows, s.bytes_per_row),
                   ReferenceInt4(weight, scales, s.rows, s.bytes_per_row));
    ExpectSameBytes(Compress(unpacked, s.rows, s.bytes_per_row),
                    ReferencePacked(unpacked, s.rows, s.bytes_per_row));
  }
}

// Buffers one entry past the extent hold sentinels that must survive, and
// the extent is overwritten whatever it held.
TEST_P(EachTarget, WritesExactlyTheExtentWhateverItHeld) {
  std::mt19937 rng(TestSeed());
  const int rows = 9, bytes_per_row = 37;
  const std::size_t entries = rows * bytes_per_row;
  const Bytes weight = RandomBytes(rng, entries);
  const Bytes unpacked = RandomBytes(rng, 2 * entries);
  const Floats scales = RandomScales(rng, rows);
  const Bytes weight_before = weight, unpacked_before = unpacked;
  const Floats scales_before = scales;
  const std::uint32_t float_fills[] = {0x00000000u, 0xFFFFFFFFu, 0x7FC00001u};
  const std::uint8_t byte_fills[] = {0x00, 0xFF, 0xA5};
  constexpr std::size_t kPast = 16;

  for (std::uint32_t fill : float_fills) {
    Floats out8(entries + kPast, FromBits(fill));
    extract_int8_weight_to_float(weight.data(), scales.data(), out8.data(), rows,
                                 bytes_per_row);
    Floats expected8 = ReferenceInt8(weight, scales, rows, bytes_per_row);
    expected8.resize(entries + kPast, FromBits(fill));
    ExpectSameBits(out8, expected8);

    Floats out4(2 * entries + kPast, FromBits(fill));
    extract_int4_weight_to_float(weight.data(), scales.data(), out4.data(), rows,
                                 bytes_per_row);
    Floats expected4 = ReferenceInt4(weight, scales, rows, bytes_per_row);
    expected4.resize(2 * entries + kPast, FromBits(fill));
    ExpectSameBits(out4, expected4);
  }
  for (std::uint8_t fill : byte_fills) {
    Bytes packed(entries + kPast, static_cast<std::int8_t>(fill));
    compress_int4_weight(unpacked.data(), packed.data(), rows, bytes_per_row);
    Bytes expected = ReferencePacked(unpacked, rows, bytes_per_row);
    expected.resize(entries + kPast, static_cast<std::int8_t>(fill));
    ExpectSameBytes(packed, expected);
  }
  EXPECT_EQ(weight, weight_before);
  EXPECT_EQ(unpacked, unpacked_before);
  ExpectSameBits(scales, scales_before);
}

// Outputs this large take the streaming-store path; an output pointer off
// the vector alignment takes its scalar head (or, for int4 at an odd float
// offset, regular stores).
TEST_P(EachTarget, StreamedOutputsMatchAtEveryAlignment) {
  std::mt19937 rng(TestSeed());
  const int rows = 4099, bytes_per_row = 4099;
  ASSERT_TRUE(qkp::UseStreamingStores(rows, 2 * bytes_per_row, 4));
  ASSERT_TRUE(qkp::UseStreamingStores(rows, bytes_per_row, 8));
  const std::size_t entries = static_cast<std::size_t>(rows) * bytes_per_row;
  const Bytes weight = RandomBytes(rng, 2 * entries);
  const Floats scales = RandomScales(rng, rows);
  const Floats expected4 = ReferenceInt4(weight, scales, rows, bytes_per_row);
  const Floats expected8 = ReferenceInt8(weight, scales, rows, 2 * bytes_per_row);
  Floats out(2 * entries + 8);
  for (std::size_t offset : {0, 1, 2, 5}) {
    SCOPED_TRACE("output offset " + std::to_string(offset) + " floats");
    float* shifted = out.data() + offset;
    extract_int4_weight_to_float(weight.data(), scales.data(), shifted, rows,
                                 bytes_per_row);
    EXPECT_EQ(FirstBitMismatch(shifted, expected4.data(), 2 * entries), -1);
    extract_int8_weight_to_float(weight.data(), scales.data(), shifted, rows,
                                 2 * bytes_per_row);
    EXPECT_EQ(FirstBitMismatch(shifted, expected8.data(), 2 * entries), -1);
  }
}

TEST_P(EachTarget, StreamedPackingMatchesAtEveryAlignment) {
  std::mt19937 rng(TestSeed());
  const int rows = 11587, bytes_per_row = 11587;
  ASSERT_TRUE(qkp::UseStreamingStores(rows, bytes_per_row, 1));
  const std::size_t entries = static_cast<std::size_t>(rows) * bytes_per_row;
  const Bytes unpacked = RandomBytes(rng, 2 * entries);
  const Bytes expected = ReferencePacked(unpacked, rows, bytes_per_row);
  Bytes packed(entries + 64);
  for (std::size_t offset : {0, 1, 31, 63}) {
    SCOPED_TRACE("output offset " + std::to_string(offset) + " bytes");
    compress_int4_weight(unpacked.data(), packed.data() + offset, rows, bytes_per_row);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           packed.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
}

// --- Team sizes and host threads --------------------------------------------

TEST(TeamSizes, ResultsDoNotDependOnTheTeam) {
  std::mt19937 rng(TestSeed());
  const int rows = 131, bytes_per_row = 67;
  const std::size_t entries = static_cast<std::size_t>(rows) * bytes_per_row;
  const Bytes weight = RandomBytes(rng, entries);
  const Bytes unpacked = RandomBytes(rng, 2 * entries);
  const Floats scales = RandomScales(rng, rows);
  const Floats expected8 = ReferenceInt8(weight, scales, rows, bytes_per_row);
  const Floats expected4 = ReferenceInt4(weight, scales, rows, bytes_per_row);
  const Bytes expected_packed = ReferencePacked(unpacked, rows, bytes_per_row);
  const auto check = [&](const std::string& team) {
    SCOPED_TRACE(team);
    ExpectSameBits(ExpandInt8(weight, scales, rows, bytes_per_row), expected8);
    ExpectSameBits(ExpandInt4(weight, scales, rows, bytes_per_row), expected4);
    ExpectSameBytes(Compress(unpacked, rows, bytes_per_row), expected_packed);
  };
  OnNewHostThread([&] {
    check("runtime default team");
    for (int team : {1, 2, 3, 7, 40, 64, 200}) {
      omp_set_num_threads(team);
      check(std::to_string(team) + " threads");
    }
    set_num_threads(3);
    check("after set_num_threads");
  });
}

TEST(HostThreads, EightHostThreadsCallingAtOnceGetExactResults) {
  constexpr int kHostThreads = 8;
  std::vector<std::thread> hosts;
  std::vector<int> failures(kHostThreads, 0);
  for (int h = 0; h < kHostThreads; ++h) {
    hosts.emplace_back([h, &failures] {
      std::mt19937 rng(TestSeed() + static_cast<std::uint32_t>(h));
      if (h % 2 == 0) set_num_threads(h);
      const int rows = 61 + h, bytes_per_row = 129 + 2 * h;
      const std::size_t entries = static_cast<std::size_t>(rows) * bytes_per_row;
      const Bytes weight = RandomBytes(rng, entries);
      const Bytes unpacked = RandomBytes(rng, 2 * entries);
      const Floats scales = RandomScales(rng, rows);
      for (int call = 0; call < 20; ++call) {
        const Floats out8 = ExpandInt8(weight, scales, rows, bytes_per_row);
        const Floats out4 = ExpandInt4(weight, scales, rows, bytes_per_row);
        const Bytes packed = Compress(unpacked, rows, bytes_per_row);
        failures[h] +=
            FirstBitMismatch(out8.data(), ReferenceInt8(weight, scales, rows, bytes_per_row).data(),
                             static_cast<std::int64_t>(entries)) != -1;
        failures[h] +=
            FirstBitMismatch(out4.data(), ReferenceInt4(weight, scales, rows, bytes_per_row).data(),
                             static_cast<std::int64_t>(2 * entries)) != -1;
        failures[h] += packed != ReferencePacked(unpacked, rows, bytes_per_row);
      }
    });
  }
  for (auto& host : hosts) host.join();
  for (int h = 0; h < kHostThreads; ++h) {
    EXPECT_EQ(failures[h], 0) << "host thread " << h;
  }
}

}  // namespace
}  // namespace qkp_test
