// The linear layers of quantization_kernels_linear: bit for bit against the
// header's definition (tests/support/linear_reference.cpp) on every SIMD
// target, team size and batch size; the error bound against float64 at
// model scales; IEEE corner cases; exact extents against guard pages.
#include <gtest/gtest.h>
#include <hwy/tests/hwy_gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fused_multiply_add.h"
#include "guarded_buffer.h"
#include "host_threads.h"
#include "linear_reference.h"
#include "quantization_kernels_linear.h"
#include "reference.h"
#include "simd_targets.h"
#include "test_knobs.h"

namespace qkp_test {
namespace {

constexpr CodeWidth kBothWidths[] = {CodeWidth::kInt8, CodeWidth::kInt4};

struct LinearShape {
  std::int32_t batch, out_features, in_features, group_size;
};

std::string Describe(CodeWidth width, LinearShape s, bool with_bias) {
  return std::string(CodeWidthName(width)) + " B=" + std::to_string(s.batch) +
         " N=" + std::to_string(s.out_features) +
         " K=" + std::to_string(s.in_features) +
         " g=" + std::to_string(s.group_size) +
         (with_bias ? " with bias" : " without bias");
}

std::int64_t GroupsOf(LinearShape s) {
  return s.in_features > 0 ? s.in_features / s.group_size : 0;
}

struct LinearInputs {
  std::vector<float> x;
  std::vector<std::int8_t> codes;  // int8 codes or packed int4 bytes
  std::vector<float> scales;
  std::vector<float> bias;  // empty: no bias

  const float* BiasOrNull() const {
    return bias.empty() ? nullptr : bias.data();
  }
};

LinearInputs SizedInputs(CodeWidth width, LinearShape s, bool with_bias) {
  LinearInputs in;
  in.x.resize(static_cast<std::size_t>(s.batch) * s.in_features);
  in.codes.resize(static_cast<std::size_t>(s.out_features) *
                  RowBytes(width, s.in_features));
  in.scales.resize(static_cast<std::size_t>(s.out_features) * GroupsOf(s));
  if (with_bias) in.bias.resize(s.out_features);
  return in;
}

// Floats with full mantissas over several binades, any byte for the codes
// (every code of both widths), scales of both signs.
LinearInputs RandomInputs(CodeWidth width, LinearShape s, bool with_bias,
                          std::uint32_t seed) {
  LinearInputs in = SizedInputs(width, s, with_bias);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::uniform_int_distribution<int> binade(-6, 6), sign(0, 1), byte(0, 255);
  const auto any_float = [&] {
    const float magnitude = std::ldexp(mantissa(rng), binade(rng));
    return sign(rng) ? -magnitude : magnitude;
  };
  for (float& v : in.x) v = any_float();
  for (std::int8_t& c : in.codes) c = static_cast<std::int8_t>(byte(rng));
  for (float& v : in.scales) v = any_float() / 64;
  for (float& v : in.bias) v = any_float();
  return in;
}

void CallLinear(CodeWidth width, const float* x, const std::int8_t* codes,
                const float* scales, const float* bias, float* y,
                LinearShape s) {
  (width == CodeWidth::kInt8 ? qkp_int8_linear : qkp_int4_linear)(
      x, codes, scales, bias, y, s.batch, s.out_features, s.in_features,
      s.group_size);
}

// A pattern that no result of these inputs has.
constexpr std::uint32_t kUnwritten = 0x7FA5A5A5u;  // a signalling NaN

std::vector<float> LibraryResult(CodeWidth width, const LinearInputs& in,
                                 LinearShape s) {
  std::vector<float> y(static_cast<std::size_t>(s.batch) * s.out_features,
                       FromBits(kUnwritten));
  CallLinear(width, in.x.data(), in.codes.data(), in.scales.data(),
             in.BiasOrNull(), y.data(), s);
  return y;
}

std::vector<float> ReferenceResult(CodeWidth width, const LinearInputs& in,
                                   LinearShape s) {
  std::vector<float> y(static_cast<std::size_t>(s.batch) * s.out_features);
  ReferenceLinear(width, in.x.data(), in.codes.data(), in.scales.data(),
                  in.BiasOrNull(), y.data(), s.batch, s.out_features,
                  s.in_features, s.group_size);
  return y;
}

// "" when the bits agree, else the first (b, n) that differs, in hex.
std::string BitMismatch(const float* got, const float* want, LinearShape s) {
  const std::int64_t count = std::int64_t{s.batch} * s.out_features;
  const std::int64_t k = FirstBitMismatch(got, want, count);
  if (k < 0) return "";
  return "y[" + std::to_string(k / s.out_features) + "][" +
         std::to_string(k % s.out_features) + "] is " + Hex(Bits(got[k])) +
         ", the definition gives " + Hex(Bits(want[k]));
}

std::string BitMismatch(const std::vector<float>& got,
                        const std::vector<float>& want, LinearShape s) {
  return BitMismatch(got.data(), want.data(), s);
}

// --- Cases ------------------------------------------------------------------

// Widths around every vector length (4, 8 and 16 floats, and the sixteen
// partial sums) and around the group sizes; each with the group sizes
// 2 .. 128 that divide it and g = K. Odd widths take int8 only. Batch and
// output counts cycle through 1..40 and small row counts, so that tiles of
// four rows end short and full.
struct SweepCase {
  LinearShape shape;
  bool with_bias;
};

std::vector<SweepCase> SweepCases() {
  const std::int32_t widths[] = {1,   2,   3,   14,  15,  16,  17,  18,
                                 30,  32,  33,  34,  62,  64,  66,  126,
                                 128, 129, 130, 192, 254, 256, 258, 1030};
  const std::int32_t groups[] = {1, 2, 4, 6, 16, 32, 64, 128};
  const std::int32_t row_counts[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 31};
  std::vector<SweepCase> cases;
  for (const std::int32_t k : widths) {
    std::vector<std::int32_t> sizes;
    for (const std::int32_t g : groups) {
      if (g < k && k % g == 0) sizes.push_back(g);
    }
    sizes.push_back(k);
    for (const std::int32_t g : sizes) {
      for (const bool with_bias : {false, true}) {
        const auto i = static_cast<std::int32_t>(cases.size());
        cases.push_back({{1 + i % 40, row_counts[i % 10], k, g}, with_bias});
      }
    }
  }
  return cases;
}

bool TakesInt4(LinearShape s) {
  return s.in_features % 2 == 0 && s.group_size % 2 == 0;
}

// --- Per-target behaviour ---------------------------------------------------

class LinearTarget : public hwy::TestWithParamTarget {};
INSTANTIATE_TEST_SUITE_P(Targets, LinearTarget,
                         testing::ValuesIn(RunnableTargets()),
                         hwy::TestParamTargetName);

// Team settings the sweep runs under: one thread, the runtime's default and
// forty (more threads than rows for most cases).
constexpr int kRuntimeDefaultTeam = 0;
constexpr int kSweepTeams[] = {1, kRuntimeDefaultTeam, 40};

std::string TeamName(int team) {
  return team == kRuntimeDefaultTeam ? "the default team"
                                     : std::to_string(team) + " threads";
}

// Every case of the table on this target, against the reference, for each
// team. Under QKP_ROBUST_QUICK (sanitizers, emulation) the best target
// takes every case and team, the others a seeded quarter of them.
TEST_P(LinearTarget, SweepMatchesTheDefinitionBitForBit) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  const bool sample = RobustQuickMode() && GetParam() != RunnableTargets()[0];
  const std::vector<SweepCase> cases = SweepCases();
  std::uint32_t seed = TestSeed();
  for (const int team : kSweepTeams) {
    OnHostThread(TeamSetting::kRuntimeDefault, [&] {
      if (team != kRuntimeDefaultTeam) omp_set_num_threads(team);
      for (const SweepCase& c : cases) {
        for (const CodeWidth width : kBothWidths) {
          ++seed;
          if (width == CodeWidth::kInt4 && !TakesInt4(c.shape)) continue;
          if (sample && seed % 4 != 0) continue;
          const LinearInputs in =
              RandomInputs(width, c.shape, c.with_bias, seed);
          const std::string mismatch =
              BitMismatch(LibraryResult(width, in, c.shape),
                          ReferenceResult(width, in, c.shape), c.shape);
          if (!mismatch.empty()) {
            ADD_FAILURE() << Describe(width, c.shape, c.with_bias) << ", "
                          << TeamName(team) << ": " << mismatch;
            return;
          }
        }
      }
    });
  }
}

// Each row of a batched call is the call on that row of x alone.
TEST_P(LinearTarget, BatchRowsEqualCallsOnEachRowAlone) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  const LinearShape shapes[] = {
      {40, 13, 130, 2}, {40, 9, 258, 258}, {33, 6, 96, 32}};
  for (const LinearShape s : shapes) {
    for (const CodeWidth width : kBothWidths) {
      const LinearInputs in = RandomInputs(width, s, true, TestSeed());
      const std::vector<float> batched = LibraryResult(width, in, s);
      const LinearShape one_row{1, s.out_features, s.in_features, s.group_size};
      for (std::int32_t b = 0; b < s.batch; ++b) {
        std::vector<float> alone(s.out_features, FromBits(kUnwritten));
        CallLinear(width, in.x.data() + std::int64_t{b} * s.in_features,
                   in.codes.data(), in.scales.data(), in.BiasOrNull(),
                   alone.data(), one_row);
        EXPECT_EQ(BitMismatch(alone.data(),
                              batched.data() + std::int64_t{b} * s.out_features,
                              one_row),
                  "")
            << Describe(width, s, true) << ", batch row " << b;
      }
    }
  }
}

// --- IEEE corner cases ------------------------------------------------------

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One output of 32 columns in two groups of 16, codes that int4 holds too.
// Unlisted x entries are `x_rest`, unlisted codes `code_rest`.
struct CornerCase {
  const char* name;
  float x_rest;
  std::vector<std::pair<int, float>> x;
  int code_rest;
  std::vector<std::pair<int, int>> codes;
  float scales[2];
  std::vector<float> bias;  // empty: none
  float expected;           // NaN: any NaN
};

std::vector<CornerCase> CornerCases() {
  const float fused_x = 1.0f + std::ldexp(1.0f, -12);
  return {
      {"NaN in x", 1.0f, {{5, kNaN}}, 1, {}, {1.0f, 1.0f}, {}, kNaN},
      {"infinite scale on nonzero codes",
       1.0f,
       {},
       1,
       {},
       {kInf, 1.0f},
       {},
       kInf},
      {"infinite scale on nonzero codes, x negative",
       -1.0f,
       {},
       1,
       {},
       {kInf, 1.0f},
       {},
       -kInf},
      {"infinite scale times a zero code",
       1.0f,
       {},
       1,
       {{3, 0}},
       {kInf, 1.0f},
       {},
       kNaN},
      {"opposite infinities in two partial sums",
       1.0f,
       {{1, -1.0f}},
       1,
       {},
       {kInf, 1.0f},
       {},
       kNaN},
      {"infinite x times a zero weight",
       0.0f,
       {{20, kInf}},
       0,
       {},
       {1.0f, 1.0f},
       {},
       kNaN},
      {"overflowing product",
       0.0f,
       {{7, 3e38f}},
       1,
       {{7, 7}},
       {1.0f, 1.0f},
       {},
       kInf},
      {"negative zeros in x sum to +0",
       -0.0f,
       {},
       1,
       {},
       {1.0f, 1.0f},
       {},
       0.0f},
      {"negative-zero weights sum to +0",
       1.0f,
       {},
       1,
       {},
       {-0.0f, -0.0f},
       {},
       0.0f},
      {"zero sum plus a -0 bias is +0",
       0.0f,
       {},
       1,
       {},
       {1.0f, 1.0f},
       {-0.0f},
       0.0f},
      {"bias added once, last",
       0.0f,
       {{0, 3.0f}},
       1,
       {},
       {1.0f, 1.0f},
       {0.25f},
       3.25f},
      {"NaN bias", 0.0f, {{0, 3.0f}}, 1, {}, {1.0f, 1.0f}, {kNaN}, kNaN},
      // -1 + (1 + 2^-12)^2 rounded once: 2^-11 + 2^-24; rounding the
      // product first gives 2^-11.
      {"multiply-add fused",
       0.0f,
       {{0, -1.0f}, {16, fused_x}},
       1,
       {},
       {1.0f, fused_x},
       {},
       std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24)},
      // p[1] + p[9] first: 1 + 2^-23; left to right would give 1.
      {"partial sums reduced in pairs",
       0.0f,
       {{0, 1.0f}, {1, std::ldexp(1.0f, -24)}, {9, std::ldexp(1.0f, -24)}},
       1,
       {},
       {1.0f, 1.0f},
       {},
       1.0f + std::ldexp(1.0f, -23)},
  };
}

std::int8_t Packed(int high, int low) {
  return static_cast<std::int8_t>((high & 0x0F) << 4 | (low & 0x0F));
}

TEST_P(LinearTarget, IeeeCornerCases) {
  const LinearShape s{1, 1, 32, 16};
  for (const CornerCase& c : CornerCases()) {
    std::vector<int> codes(32, c.code_rest);
    for (const auto& [j, code] : c.codes) codes[j] = code;
    for (const CodeWidth width : kBothWidths) {
      LinearInputs in = SizedInputs(width, s, !c.bias.empty());
      in.x.assign(32, c.x_rest);
      for (const auto& [j, value] : c.x) in.x[j] = value;
      for (int j = 0; j < 32; ++j) {
        if (width == CodeWidth::kInt8) {
          in.codes[j] = static_cast<std::int8_t>(codes[j]);
        } else if (j % 2 == 0) {
          in.codes[j / 2] = Packed(codes[j], codes[j + 1]);
        }
      }
      in.scales = {c.scales[0], c.scales[1]};
      in.bias = c.bias;
      const float y = LibraryResult(width, in, s)[0];
      const float reference = ReferenceResult(width, in, s)[0];
      const std::string where = std::string(c.name) + ", " +
                                CodeWidthName(width) + ": " + Hex(Bits(y));
      if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(y)) << where;
        EXPECT_TRUE(std::isnan(reference)) << where;
      } else {
        EXPECT_EQ(Bits(y), Bits(c.expected)) << where;
        EXPECT_EQ(Bits(reference), Bits(c.expected)) << where;
      }
    }
  }
}

// K <= 0: y is +0 plus the bias, or +0; x, codes and scales are not read
// (null here). B <= 0 or N <= 0: no pointer is used at all.
TEST_P(LinearTarget, EmptySumsAndEmptyCalls) {
  const std::vector<float> bias = {1.5f, -0.0f, kNaN, -kInf};
  // A real call first, so that the test reaches the dispatch.
  const LinearShape real{1, 1, 16, 16};
  const LinearInputs in = RandomInputs(CodeWidth::kInt8, real, false, 1);
  EXPECT_EQ(BitMismatch(LibraryResult(CodeWidth::kInt8, in, real),
                        ReferenceResult(CodeWidth::kInt8, in, real), real),
            "");
  for (const CodeWidth width : kBothWidths) {
    for (const std::int32_t k : {0, -1, -16}) {
      const LinearShape s{3, 4, k, 16};
      for (const bool with_bias : {false, true}) {
        std::vector<float> y(12, FromBits(kUnwritten));
        CallLinear(width, nullptr, nullptr, nullptr,
                   with_bias ? bias.data() : nullptr, y.data(), s);
        for (std::size_t i = 0; i < y.size(); ++i) {
          const float want = with_bias ? 0.0f + bias[i % 4] : 0.0f;
          const bool same =
              std::isnan(want) ? std::isnan(y[i]) : Bits(y[i]) == Bits(want);
          EXPECT_TRUE(same) << CodeWidthName(width) << " K=" << k << " y[" << i
                            << "] is " << Hex(Bits(y[i]));
        }
      }
    }
    for (const LinearShape s :
         {LinearShape{0, 4, 16, 16}, LinearShape{-2, 4, 16, 16},
          LinearShape{3, 0, 16, 16}, LinearShape{3, -1, 16, 16},
          LinearShape{0, 0, 0, 0}}) {
      CallLinear(width, nullptr, nullptr, nullptr, nullptr, nullptr, s);
    }
  }
}

// Every buffer flush against a guard page, after its end and before its
// start: a read or write outside the extents faults. y is filled with a
// pattern first and must be the definition everywhere after.
TEST_P(LinearTarget, ReadsAndWritesExactlyTheExtents) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  const LinearShape shapes[] = {{3, 5, 18, 6}, {1, 4, 32, 32}, {2, 7, 130, 130},
                                {5, 9, 66, 2}, {1, 1, 2, 2},   {2, 3, 46, 46}};
  for (const LinearShape s : shapes) {
    for (const CodeWidth width : kBothWidths) {
      for (const Guard guard : {Guard::kAfterEnd, Guard::kBeforeStart}) {
        const LinearInputs in = RandomInputs(width, s, true, TestSeed());
        const auto guarded = [guard](const auto& v) {
          auto buffer =
              std::make_unique<GuardedBuffer>(v.size() * sizeof(v[0]), guard);
          std::memcpy(buffer->template as<void>(), v.data(),
                      v.size() * sizeof(v[0]));
          return buffer;
        };
        const auto x = guarded(in.x);
        const auto codes = guarded(in.codes);
        const auto scales = guarded(in.scales);
        const auto bias = guarded(in.bias);
        const auto y = guarded(std::vector<float>(
            static_cast<std::size_t>(s.batch) * s.out_features,
            FromBits(kUnwritten)));
        CallLinear(width, x->as<float>(), codes->as<std::int8_t>(),
                   scales->as<float>(), bias->as<float>(), y->as<float>(), s);
        EXPECT_EQ(BitMismatch(y->as<float>(),
                              ReferenceResult(width, in, s).data(), s),
                  "")
            << Describe(width, s, true) << ", " << GuardName(guard);
      }
    }
  }
}

// --- Team sizes -------------------------------------------------------------

TEST(LinearTeams, ResultsDoNotDependOnTheTeam) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  const LinearShape s{5, 131, 70, 14};
  for (const CodeWidth width : kBothWidths) {
    const LinearInputs in = RandomInputs(width, s, true, TestSeed());
    const std::vector<float> reference = ReferenceResult(width, in, s);
    OnHostThread(TeamSetting::kRuntimeDefault, [&] {
      for (const int team : {1, 2, 3, 7, 40, 64, 200}) {
        omp_set_num_threads(team);
        EXPECT_EQ(BitMismatch(LibraryResult(width, in, s), reference, s), "")
            << CodeWidthName(width) << ", " << team << " threads";
      }
    });
  }
}

// --- The scalar fused multiply-add -----------------------------------------

// The fma this test trusts: x86's FMA instruction where the CPU has one
// (mingw-w64's fmaf rounds twice), else the C library's, correctly rounded
// on the Linux systems tested. False when there is neither.
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
__attribute__((target("fma"))) float InstructionFma(float a, float b, float c) {
  return __builtin_fmaf(a, b, c);
}
bool TrustedFma(float a, float b, float c, float& result) {
  if (__builtin_cpu_supports("fma")) {
    result = InstructionFma(a, b, c);
    return true;
  }
#if defined(_WIN32)
  return false;
#else
  result = std::fmaf(a, b, c);
  return true;
#endif
}
#else
bool TrustedFma(float a, float b, float c, float& result) {
  result = std::fmaf(a, b, c);
  return true;
}
#endif

// Operands whose product and addend overlap, cancel or sit half an ulp
// apart, where a second rounding shows: random significands, exponents
// close together, the addend often near -a * b.
std::vector<std::array<float, 3>> HardFmaOperands(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> significand(0, (1u << 23) - 1);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::uniform_int_distribution<int> sign(0, 1);
  auto random_float = [&](int e) {
    const float f =
        std::ldexp(1.0f + static_cast<float>(significand(rng)) * 0x1p-23f, e);
    return sign(rng) != 0 ? -f : f;
  };
  std::vector<std::array<float, 3>> operands;
  for (int k = 0; k < 200000; ++k) {
    const float a = random_float(exponent(rng));
    const float b = random_float(exponent(rng));
    const float near_product = -a * b;
    const float c = k % 2 == 0 ? random_float(exponent(rng) * 2)
                               : FromBits(Bits(near_product) ^ (k % 5));
    operands.push_back({a, b, c});
  }
  return operands;
}

TEST(FusedMultiplyAdd, RoundsOnceAsTheInstructionDoes) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::array<float, 3>> operands = {
      // One rounding gives 1 + 2^-23; the double sum rounded again, 1 + 2^-22.
      {1.0f + 0x1p-23f, 0x1p-24f * (1.0f - 0x1p-23f), 1.0f + 0x1p-23f},
      {-0.0f, 1.0f, 0.0f},
      {-0.0f, 1.0f, -0.0f},
      {0.0f, inf, 1.0f},
      {inf, 1.0f, -inf},
      {3.0f, 0x1p127f, 0.0f},
      {tiny, 0.5f, 0.0f},
      {tiny, 1.5f, -tiny},
      {0x1p-75f, 0x1p-75f, tiny},
  };
  const auto hard = HardFmaOperands(TestSeed());
  operands.insert(operands.end(), hard.begin(), hard.end());
  int mismatches = 0;
  for (const auto& [a, b, c] : operands) {
    float expected;
    if (!TrustedFma(a, b, c, expected)) GTEST_SKIP() << "no trusted fmaf here";
    const float got = qkp::FusedMultiplyAdd(a, b, c);
    const bool same = Bits(got) == Bits(expected) ||
                      (std::isnan(got) && std::isnan(expected));
    if (!same && ++mismatches <= 5) {
      ADD_FAILURE() << "fma(" << Hex(Bits(a)) << ", " << Hex(Bits(b)) << ", "
                    << Hex(Bits(c)) << ") is " << Hex(Bits(got)) << ", not "
                    << Hex(Bits(expected));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// --- Error bound ------------------------------------------------------------

// gamma(k) = k u / (1 - k u), u = 2^-24.
double Gamma(double k) {
  const double u = std::ldexp(1.0, -24);
  return k * u / (1 - k * u);
}

// Synthetic layers at model scales: x ~ N(0, 1); codes uniform over every
// code (-128..127, or -8..7); per-row or per-group scales 0.02 / 127 (int8)
// or 0.02 / 7 (int4) times U(0.5, 1.5); bias ~ N(0, 0.02). Each result lies
// within gamma(ceil(K / 16) + 5) (sum |x W| + |bias|) of the exact sum,
// here in float64 with compensated (Neumaier) summation, whose own error
// (under 2^-50 of that sum of magnitudes) the bound allows for.
TEST(LinearErrorBound, HoldsAtModelScales) {
  SCOPED_TRACE("QKP_TEST_SEED=" + std::to_string(TestSeed()));
  const std::int32_t rows = RobustQuickMode() ? 48 : 256;
  const LinearShape shapes[] = {{2, rows, 4096, 4096},
                                {2, rows, 4096, 32},
                                {1, rows, 11008, 11008},
                                {1, rows, 11008, 128}};
  std::mt19937 rng(TestSeed());
  for (const LinearShape s : shapes) {
    for (const CodeWidth width : kBothWidths) {
      LinearInputs in = SizedInputs(width, s, true);
      std::normal_distribution<float> standard(0.0f, 1.0f), bias(0.0f, 0.02f);
      std::uniform_real_distribution<float> spread(0.5f, 1.5f);
      std::uniform_int_distribution<int> byte(0, 255);
      const float unit = 0.02f / (width == CodeWidth::kInt8 ? 127.0f : 7.0f);
      for (float& v : in.x) v = standard(rng);
      for (std::int8_t& c : in.codes) c = static_cast<std::int8_t>(byte(rng));
      for (float& v : in.scales) v = unit * spread(rng);
      for (float& v : in.bias) v = bias(rng);
      const std::vector<float> y = LibraryResult(width, in, s);
      const double gamma = Gamma(std::ceil(s.in_features / 16.0) + 5);
      const std::int64_t groups = GroupsOf(s);
      double worst = 0;  // largest error / bound
      for (std::int64_t b = 0; b < s.batch; ++b) {
        for (std::int64_t n = 0; n < s.out_features; ++n) {
          const std::int8_t* row =
              in.codes.data() + n * RowBytes(width, s.in_features);
          double sum = in.bias[n], compensation = 0;
          double magnitudes = std::fabs(in.bias[n]);
          for (std::int64_t j = 0; j < s.in_features; ++j) {
            const float w = static_cast<float>(CodeAt(width, row, j)) *
                            in.scales[n * groups + j / s.group_size];
            const double term =
                static_cast<double>(in.x[b * s.in_features + j]) * w;
            const double next = sum + term;
            compensation += std::fabs(sum) >= std::fabs(term)
                                ? (sum - next) + term
                                : (term - next) + sum;
            sum = next;
            magnitudes += std::fabs(term);
          }
          const double exact = sum + compensation;
          const double bound = gamma * magnitudes + std::ldexp(magnitudes, -50);
          const double error =
              std::fabs(static_cast<double>(y[b * s.out_features + n]) - exact);
          worst = std::max(worst, error / bound);
          ASSERT_LE(error, bound)
              << Describe(width, s, true) << ": y[" << b << "][" << n
              << "] = " << y[b * s.out_features + n] << ", exact " << exact;
        }
      }
      std::printf("%s: largest error %.3g of the bound\n",
                  Describe(width, s, true).c_str(), worst);
    }
  }
}

}  // namespace
}  // namespace qkp_test
