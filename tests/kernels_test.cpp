// The five exports, the row split and every SIMD target, checked bit for bit
// against the reference loops and against results written out by hand.
#include <gtest/gtest.h>
#include <hwy/tests/hwy_gtest.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "host_threads.h"
#include "kernel_cases.h"
#include "quantization_kernels_parallel.h"
#include "reference.h"
#include "row_block.h"
#include "simd_targets.h"
#include "streaming_threshold.h"
#if !defined(_WIN32)
#include "team_probe.h"
#endif
#include "test_knobs.h"

extern "C" int run_worked_example(void);  // consumers/worked_example.c

namespace qkp_test {

std::int64_t DispatchedTarget();  // target_probe.cpp

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FromHex(std::initializer_list<unsigned> values) {
  return Bytes(values.begin(), values.end());
}

std::vector<std::int8_t> CodesFromHex(std::initializer_list<unsigned> values) {
  std::vector<std::int8_t> codes;
  for (unsigned v : values) codes.push_back(static_cast<std::int8_t>(v));
  return codes;
}

Bytes BytesOf(const std::vector<float>& floats) {
  Bytes bytes(floats.size() * sizeof(float));
  std::memcpy(bytes.data(), floats.data(), bytes.size());
  return bytes;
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
    EXPECT_EQ(block.first, c.first)
        << c.num_rows << " rows, thread " << c.thread;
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
                                          65521,   4096,        12289};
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
  OnHostThread(TeamSetting::kRuntimeDefault, [] {
    EXPECT_EQ(get_num_threads(), 40);
    for (std::int32_t n : {8, 1, 0, -3, 41, INT_MIN, INT_MAX}) {
      set_num_threads(n);
      EXPECT_EQ(get_num_threads(), 40) << "after set_num_threads(" << n << ")";
    }
  });
}

int MaxThreadsOfAFreshHostThread() {
  int value = 0;
  OnHostThread(TeamSetting::kRuntimeDefault,
               [&value] { value = omp_get_max_threads(); });
  return value;
}

TEST(ThreadCount, SetNumThreadsGivesFortyToTheCallingThreadOnly) {
  for (std::int32_t n : {1, 0, -3, 8, 64}) {
    OnHostThread(TeamSetting::kRuntimeDefault, [n] {
      const int other_before = MaxThreadsOfAFreshHostThread();
      set_num_threads(n);
      EXPECT_EQ(omp_get_max_threads(), 40)
          << "after set_num_threads(" << n << ")";
      EXPECT_EQ(GrantedTeamSize(), 40) << "after set_num_threads(" << n << ")";
      EXPECT_EQ(MaxThreadsOfAFreshHostThread(), other_before);
    });
  }
}

// The team that the kernel's own region runs, as the runtime reports it to
// the region's threads.
#if !defined(_WIN32)
TEST(ThreadCount, KernelCallRunsFortyThreadsAfterSetNumThreads) {
  OnHostThread(TeamSetting::kAfterSetNumThreads, [] {
    for (const Kernel kernel : kAllKernels) {
      TeamProbe probe;
      EXPECT_EQ(CallMismatch(kernel, {100, 64}, 1), "");
      EXPECT_EQ(probe.SmallestTeam(), 40) << KernelName(kernel);
      EXPECT_EQ(probe.LargestTeam(), 40) << KernelName(kernel);
      EXPECT_EQ(probe.ThreadNumbers(), (std::uint64_t{1} << 40) - 1)
          << KernelName(kernel) << ": thread numbers that ran";
    }
  });
}

TEST(ThreadCount, KernelCallRunsTheCallingThreadsTeamSetting) {
  OnHostThread(TeamSetting::kRuntimeDefault, [] {
    omp_set_num_threads(3);
    for (const Kernel kernel : kAllKernels) {
      TeamProbe probe;
      EXPECT_EQ(CallMismatch(kernel, {100, 64}, 2), "");
      EXPECT_EQ(probe.SmallestTeam(), 3) << KernelName(kernel);
      EXPECT_EQ(probe.LargestTeam(), 3) << KernelName(kernel);
      EXPECT_EQ(probe.ThreadNumbers(), 0x7u) << KernelName(kernel);
    }
  });
}
#endif  // !defined(_WIN32)

// --- Per-target behaviour ---------------------------------------------------

// Highway's per-target suite: each test runs with one target forced and
// fails if it never reached a dynamic dispatch. Instantiated by hand to keep
// the prefix Targets/ that scripts filter on.
class EachTarget : public hwy::TestWithParamTarget {};
INSTANTIATE_TEST_SUITE_P(Targets, EachTarget,
                         testing::ValuesIn(RunnableTargets()),
                         hwy::TestParamTargetName);

// The module and the tests share libhwy, so forcing a target here must pick
// the same one in the module's dispatch.
TEST_P(EachTarget, ForcingTheTargetReachesTheDispatch) {
  EXPECT_EQ(DispatchedTarget(), GetParam());
}

TEST_P(EachTarget, RunsTheWorkedExample) {
  OnHostThread(TeamSetting::kRuntimeDefault,
               [] { EXPECT_EQ(run_worked_example(), 0); });
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kMaxFinite = std::numeric_limits<float>::max();
const float kMinSubnormal = std::numeric_limits<float>::denorm_min();

// Scales whose products exercise signed zeros, overflow, NaN, subnormals and
// rounding.
std::vector<float> SpecialScales() {
  return {0.0f,          -0.0f,          kInf,        -kInf,
          kNaN,          -kNaN,          kMaxFinite,  -kMaxFinite,
          kMinSubnormal, -kMinSubnormal, 1.0f / 3.0f, 0.1f,
          1.0f,          -1.0f,          0.7f,        FromBits(0x3F800001)};
}

// Every byte value in every row, one row per scale: an int8 matrix of all
// 256 codes, or a packed matrix whose bytes cover both nibble positions.
Inputs EveryByteTimesSpecialScales() {
  Inputs inputs{std::vector<std::int8_t>(SpecialScales().size() * 256),
                SpecialScales()};
  for (std::size_t k = 0; k < inputs.weight.size(); ++k) {
    inputs.weight[k] = static_cast<std::int8_t>(k % 256);
  }
  return inputs;
}

TEST_P(EachTarget, EveryCodeTimesSpecialScalesMatchesTheReference) {
  const Inputs inputs = EveryByteTimesSpecialScales();
  const Shape shape{static_cast<std::int32_t>(inputs.scales.size()), 256};
  for (const Kernel kernel : {Kernel::kExtractInt8, Kernel::kExtractInt4}) {
    EXPECT_EQ(OutputMismatch(kernel, shape, KernelOutput(kernel, inputs, shape),
                             ReferenceOutput(kernel, inputs, shape)),
              "");
  }
}

// Expected products written out, so a wrong reference cannot hide them.
struct ProductCase {
  std::uint8_t byte;
  float scale;
  float int8_product;  // code of the whole byte times the scale
  float high_product;  // high nibble's code times the scale
  float low_product;   // low nibble's code times the scale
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
  const auto same = [](float a, float b) {
    return std::isnan(b) ? std::isnan(a) : Bits(a) == Bits(b);
  };
  for (const ProductCase& c : cases) {
    const Inputs inputs{{static_cast<std::int8_t>(c.byte)}, {c.scale}};
    const std::vector<float> int8 =
        AsFloats(KernelOutput(Kernel::kExtractInt8, inputs, {1, 1}));
    const std::vector<float> int4 =
        AsFloats(KernelOutput(Kernel::kExtractInt4, inputs, {1, 1}));
    const std::string where =
        "byte " + Hex(c.byte) + ", scale " + Hex(Bits(c.scale));
    EXPECT_TRUE(same(int8[0], c.int8_product))
        << where << ": " << Hex(Bits(int8[0]));
    EXPECT_TRUE(same(int4[0], c.high_product))
        << where << ": " << Hex(Bits(int4[0]));
    EXPECT_TRUE(same(int4[1], c.low_product))
        << where << ": " << Hex(Bits(int4[1]));
  }
}

TEST_P(EachTarget, NaNScaleMakesTheWholeRowNaN) {
  Inputs inputs = EveryByteTimesSpecialScales();
  inputs.weight.resize(256);
  inputs.scales = {kNaN};
  for (const Kernel kernel : {Kernel::kExtractInt8, Kernel::kExtractInt4}) {
    const std::vector<float> out =
        AsFloats(KernelOutput(kernel, inputs, {1, 256}));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float f) {
      return std::isnan(f);
    })) << KernelName(kernel);
  }
}

TEST_P(EachTarget, CompressEveryPairOfBytes) {
  Inputs inputs{std::vector<std::int8_t>(2 * 65536), {}};
  for (std::size_t k = 0; k < 65536; ++k) {
    inputs.weight[2 * k] = static_cast<std::int8_t>(k >> 8);
    inputs.weight[2 * k + 1] = static_cast<std::int8_t>(k & 0xFF);
  }
  for (const Shape shape :
       {Shape{1, 65536}, Shape{256, 256}, Shape{4096, 16}}) {
    const Kernel kernel = Kernel::kCompressInt4;
    EXPECT_EQ(OutputMismatch(kernel, shape, KernelOutput(kernel, inputs, shape),
                             ReferenceOutput(kernel, inputs, shape)),
              "");
  }
}

TEST_P(EachTarget, CompressKeepsOnlyTheLowNibble) {
  const Kernel kernel = Kernel::kCompressInt4;
  const Inputs mixed{
      CodesFromHex({0x10, 0x80, 0x17, 0xF9, 0x01, 0x0F, 0xF9, 0x17}), {}};
  EXPECT_EQ(OutputMismatch(kernel, {1, 4}, KernelOutput(kernel, mixed, {1, 4}),
                           FromHex({0x00, 0x79, 0x1F, 0x97})),
            "");
  const Bytes every_code =
      FromHex({0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67});
  Inputs int8_form, nibble_form;
  for (int code = -8; code <= 7; ++code) {
    int8_form.weight.push_back(static_cast<std::int8_t>(code));
    nibble_form.weight.push_back(static_cast<std::int8_t>(code & 0x0F));
  }
  EXPECT_EQ(OutputMismatch(kernel, {1, 8},
                           KernelOutput(kernel, int8_form, {1, 8}), every_code),
            "");
  EXPECT_EQ(
      OutputMismatch(kernel, {1, 8}, KernelOutput(kernel, nibble_form, {1, 8}),
                     every_code),
      "");
}

TEST_P(EachTarget, CompressThenExtractGivesBackEveryCode) {
  Inputs codes;
  std::vector<float> as_floats;
  for (int repeat = 0; repeat < 5; ++repeat) {
    for (int code = -8; code <= 7; ++code) {
      codes.weight.push_back(static_cast<std::int8_t>(code));
      as_floats.push_back(static_cast<float>(code));
    }
  }
  const Shape shape{1, static_cast<std::int32_t>(codes.weight.size() / 2)};
  const Bytes packed = KernelOutput(Kernel::kCompressInt4, codes, shape);
  const Inputs packed_inputs{{packed.begin(), packed.end()}, {1.0f}};
  EXPECT_EQ(
      OutputMismatch(Kernel::kExtractInt4, shape,
                     KernelOutput(Kernel::kExtractInt4, packed_inputs, shape),
                     BytesOf(as_floats)),
      "");
  const Inputs every_code{
      CodesFromHex({0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}), {1.0f}};
  as_floats.resize(16);
  EXPECT_EQ(
      OutputMismatch(Kernel::kExtractInt4, {1, 8},
                     KernelOutput(Kernel::kExtractInt4, every_code, {1, 8}),
                     BytesOf(as_floats)),
      "");
}

// Widths around every vector length (1 to 64 lanes) and around four of
// them, the loops' longer step; odd, prime, 1-wide, tall and wide matrices.
std::vector<Shape> RandomShapes() {
  std::vector<Shape> shapes = {{1, 1},    {1, 2},    {3, 1},   {1, 4099},
                               {4099, 1}, {2053, 3}, {7, 997}, {13, 8191},
                               {40, 64},  {41, 130}, {64, 64}, {97, 1031}};
  for (std::int32_t bytes_per_row = 1; bytes_per_row <= 130; ++bytes_per_row) {
    shapes.push_back({3, bytes_per_row});
  }
  for (std::int32_t lanes : {4, 8, 16, 32, 64}) {
    for (std::int32_t width : {lanes - 1, lanes, lanes + 1, 2 * lanes,
                               3 * lanes + 1, 4 * lanes, 5 * lanes - 1}) {
      shapes.push_back({5, width});
    }
  }
  return shapes;
}

TEST_P(EachTarget, RandomShapesMatchTheReference) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  std::uint32_t seed = TestSeed();
  for (const Shape shape : RandomShapes()) {
    for (const Kernel kernel : kAllKernels) {
      const std::string mismatch = CallMismatch(kernel, shape, seed++);
      if (!mismatch.empty()) {
        ADD_FAILURE() << mismatch;
        return;
      }
    }
  }
}

// Rows of several whole vectors for every kernel on any target, plus a
// tail: 256 bytes is the widest vector Highway has (2048-bit SVE and RVV).
// Rows shorter than one vector would only reach the scalar tails.
constexpr Shape kSeveralVectorsARow{5, 2 * 256 + 7};

// Byte k of packed codes: high nibble k mod 16, low nibble the next but
// four or so, so that the two never agree and neighbouring bytes differ.
std::vector<std::int8_t> AsymmetricPackedBytes(std::size_t count) {
  std::vector<std::int8_t> bytes(count);
  for (std::size_t k = 0; k < count; ++k) {
    const unsigned high = k % 16;
    const unsigned low = (high + 5 + (k / 16) % 3) % 16;
    bytes[k] = static_cast<std::int8_t>(high << 4 | low);
  }
  return bytes;
}

// Codes to compress, two per packed byte: in int8 form for the first and as
// a bare nibble under junk for the second (only the low nibbles count);
// the two differ within each pair.
std::vector<std::int8_t> AsymmetricUnpackedBytes(std::size_t pairs) {
  std::vector<std::int8_t> bytes(2 * pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    const unsigned even = k % 16;
    const unsigned odd = (even + 3 + (k / 16) % 5) % 16;
    const unsigned even_int8 = even < 8 ? even : even | 0xF0;
    bytes[2 * k] = static_cast<std::int8_t>(even_int8);
    bytes[2 * k + 1] = static_cast<std::int8_t>(odd | (k % 7) << 4);
  }
  return bytes;
}

Inputs AsymmetricInputs(Kernel kernel, Shape shape) {
  const Extents extents = ExtentsOf(kernel, shape.rows, shape.bytes_per_row);
  Inputs inputs{DescriptorOf(kernel).takes_scales
                    ? AsymmetricPackedBytes(extents.weight_bytes)
                    : AsymmetricUnpackedBytes(extents.weight_bytes / 2),
                std::vector<float>(extents.scale_bytes / sizeof(float))};
  for (std::size_t i = 0; i < inputs.scales.size(); ++i) {
    inputs.scales[i] = (i % 2 ? -0.375f : 1.25f) * static_cast<float>(i + 1);
  }
  return inputs;
}

// A lane order that depends on the CPU's byte order (swapped nibbles,
// swapped pairs, swapped halves) changes every entry of these inputs; with
// the team the environment gives and after set_num_threads.
TEST_P(EachTarget, RowsOfSeveralVectorsMatchTheReference) {
  const Shape shape = kSeveralVectorsARow;
  for (const TeamSetting team :
       {TeamSetting::kRuntimeDefault, TeamSetting::kAfterSetNumThreads}) {
    OnHostThread(team, [team, shape] {
      for (const Kernel kernel : kAllKernels) {
        const Inputs inputs = AsymmetricInputs(kernel, shape);
        EXPECT_EQ(
            OutputMismatch(kernel, shape, KernelOutput(kernel, inputs, shape),
                           ReferenceOutput(kernel, inputs, shape)),
            "")
            << TeamSettingName(team);
      }
    });
  }
}

// Outputs one 16-byte run past their extent, holding a pattern that must
// survive; the extent is overwritten whatever it held, and the inputs stay
// as they were.
TEST_P(EachTarget, WritesExactlyTheExtentWhateverItHeld) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  const Shape shape{9, 37};
  constexpr std::size_t kPast = 16;
  const std::uint32_t fills[] = {0x00000000u, 0xFFFFFFFFu, 0x7FC00001u,
                                 0xA5A5A5A5u};
  for (const Kernel kernel : kAllKernels) {
    const Inputs inputs = RandomInputs(kernel, shape, TestSeed());
    const Inputs before = inputs;
    const Bytes reference = ReferenceOutput(kernel, inputs, shape);
    for (const std::uint32_t fill : fills) {
      Bytes out(reference.size() + kPast);
      for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = static_cast<std::uint8_t>(fill >> (8 * (k % 4)));
      }
      Bytes expected = out;
      std::copy(reference.begin(), reference.end(), expected.begin());
      RunKernel(kernel, inputs.weight.data(), inputs.scales.data(), out.data(),
                shape.rows, shape.bytes_per_row);
      EXPECT_TRUE(out == expected)
          << KernelName(kernel) << ", fill " << Hex(fill) << ": "
          << DescribeMismatch(Kernel::kCompressInt4, out.data(),
                              expected.data(), 1,
                              static_cast<std::int64_t>(out.size()));
    }
    EXPECT_TRUE(inputs.weight == before.weight) << KernelName(kernel);
    EXPECT_TRUE(std::equal(inputs.scales.begin(), inputs.scales.end(),
                           before.scales.begin(),
                           [](float a, float b) { return Bits(a) == Bits(b); }))
        << KernelName(kernel);
  }
}

// Calls at the streaming-store threshold take the streamed path, whatever
// the cache; an output pointer off the vector alignment takes its scalar
// head (or, for int4 at an odd float offset, regular stores). Odd widths
// start each row at another alignment.
struct StreamedCase {
  Kernel kernel;
  std::int32_t bytes_per_row;
  std::size_t out_offsets[4];  // bytes
};

TEST_P(EachTarget, StreamedOutputsMatchAtEveryAlignment) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  const StreamedCase cases[] = {
      {Kernel::kExtractInt4, 4099, {0, 4, 8, 20}},
      {Kernel::kExtractInt8, 2 * 4099, {0, 4, 8, 20}},
      {Kernel::kCompressInt4, 11587, {0, 1, 31, 63}},
  };
  CaseRecord record;
  for (const StreamedCase& c : cases) {
    const Shape shape =
        StreamedShapeToRun(record, c.kernel, c.bytes_per_row, 64);
    if (shape.rows == 0) continue;
    const std::string name =
        std::string(KernelName(c.kernel)) + " " + ShapeName(shape);
    ASSERT_TRUE(Streams(c.kernel, shape)) << name;
    const Inputs inputs = RandomInputs(c.kernel, shape, TestSeed());
    const Extents extents =
        ExtentsOf(c.kernel, shape.rows, shape.bytes_per_row);
    // Room for the output at the largest offset, which is under 64 bytes.
    std::vector<float> room((extents.out_bytes + 64) / sizeof(float) + 1);
    auto* base = reinterpret_cast<std::uint8_t*>(room.data());
    for (const std::size_t offset : c.out_offsets) {
      std::uint8_t* out = base + offset;
      RunKernel(c.kernel, inputs.weight.data(), inputs.scales.data(), out,
                shape.rows, shape.bytes_per_row);
      EXPECT_EQ(ReferenceMismatch(c.kernel, inputs.weight.data(),
                                  inputs.scales.data(), out, shape.rows,
                                  shape.bytes_per_row),
                "")
          << "output offset " << offset << " bytes";
    }
    record.Ran(name + " streamed, cache " + CacheName());
  }
  record.SkipTheTestIfNoCaseRan();
}

// --- Team sizes -------------------------------------------------------------

TEST(TeamSizes, ResultsDoNotDependOnTheTeam) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  const Shape shape{131, 67};
  const auto check = [&](const std::string& team) {
    for (const Kernel kernel : kAllKernels) {
      EXPECT_EQ(CallMismatch(kernel, shape, TestSeed()), "") << team;
    }
  };
  OnHostThread(TeamSetting::kRuntimeDefault, [&] {
    check("runtime default team");
    for (int team : {1, 2, 3, 7, 40, 64, 200}) {
      omp_set_num_threads(team);
      check(std::to_string(team) + " threads");
    }
    set_num_threads(3);
    check("after set_num_threads");
  });
}

}  // namespace
}  // namespace qkp_test
