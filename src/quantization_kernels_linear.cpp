// The linear layers of quantization_kernels_linear: y = x W^T + bias with
// W built from codes in registers (the exports are in linear_exports.cpp).
//
// foreach_target.h compiles the row loops below once per SIMD target. Every
// target evaluates the header's definition exactly: sixteen partial sums of
// fused multiply-adds, each W entry one multiply of the converted code by
// its scale, then the fixed reduction. A vector of L <= 16 lanes holds
// partial sums l .. l + L - 1 of an output; the 16 / L vectors of one output
// take their turns over the row (one slot at a time), so a tile needs only
// one accumulator per row. Targets without hardware FMA run a scalar loop.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "quantization_kernels_linear.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "linear_entry_points.h"

HWY_BEFORE_NAMESPACE();
namespace qkp {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using std::int32_t;
using std::int8_t;
using std::ptrdiff_t;
using std::uint8_t;

constexpr ptrdiff_t kPartialSums = 16;

// The call's sizes in offset arithmetic.
struct Extents {
  explicit Extents(const LinearProblem& p)
      : batch(p.batch),
        outputs(p.out_features),
        columns(p.in_features),
        group(p.group_size),
        groups(p.in_features / p.group_size) {}
  ptrdiff_t batch, outputs, columns, group, groups;
};

// The sum of sixteen partial sums in the header's fixed order, plus bias.
inline float Finish(const float* p, const float* bias, ptrdiff_t n) {
  float q[8], r[4];
  for (int l = 0; l < 8; ++l) q[l] = p[l] + p[l + 8];
  for (int l = 0; l < 4; ++l) r[l] = q[l] + q[l + 4];
  const float t = (r[0] + r[2]) + (r[1] + r[3]);
  return bias == nullptr ? t : t + bias[n];
}

// int8: one code a byte.
struct Int8Codes {
  static ptrdiff_t RowBytes(ptrdiff_t columns) { return columns; }
  static int32_t Code(const int8_t* row, ptrdiff_t j) { return row[j]; }

  // Codes of columns c .. c + Lanes(d) - 1, as floats.
  template <class D>
  static HWY_INLINE hn::Vec<D> Floats(D d, const int8_t* HWY_RESTRICT row,
                                      ptrdiff_t c) {
    const hn::RebindToSigned<D> di32;
    const hn::Rebind<int8_t, D> di8;
    return hn::ConvertTo(d, hn::PromoteTo(di32, hn::LoadU(di8, row + c)));
  }
};

// Whether a 16-bit lane's first byte in memory is its high byte (s390x).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kBigEndian = true;
#else
constexpr bool kBigEndian = false;
#endif

// Packed int4: column 2k in the high nibble of byte k, 2k + 1 in the low.
struct Int4Codes {
  static ptrdiff_t RowBytes(ptrdiff_t columns) { return columns / 2; }
  static int32_t Code(const int8_t* row, ptrdiff_t j) {
    const int8_t byte = row[j / 2];
    return j % 2 == 0 ? byte >> 4 : ((byte & 0x0F) ^ 0x08) - 0x08;
  }

  // As the int4 expansion decodes them: each byte b becomes a 16-bit lane
  // whose first byte in memory is b and whose second is b's low nibble
  // moved up; widening those bytes with sign extension and shifting right
  // by four gives the high code, then the low one, in column order.
  template <class D>
  static HWY_INLINE hn::Vec<D> Floats(D d, const int8_t* HWY_RESTRICT row,
                                      ptrdiff_t c) {
    const hn::RebindToSigned<D> di32;
    const hn::Half<D> dhalf;
    const hn::Rebind<uint8_t, decltype(dhalf)> du8;
    const hn::Rebind<uint16_t, decltype(dhalf)> du16;
    const hn::Rebind<int8_t, D> di8;
    const auto wide = hn::PromoteTo(
        du16, hn::LoadU(du8, reinterpret_cast<const uint8_t*>(row + c / 2)));
    const auto lanes =
        kBigEndian ? hn::Or(hn::ShiftLeft<8>(wide), hn::ShiftLeft<4>(wide))
                   : hn::Or(wide, hn::ShiftLeft<12>(wide));
    const auto codes =
        hn::ShiftRight<4>(hn::PromoteTo(di32, hn::BitCast(di8, lanes)));
    return hn::ConvertTo(d, codes);
  }
};

// Partial sums p (zero for columns before `from`) carried on, one fma a
// column, over columns from .. columns - 1 of one row: the definition
// itself, for the scalar targets and the vector targets' last columns.
template <class Codes>
void AccumulateColumns(const float* HWY_RESTRICT x,
                       const int8_t* HWY_RESTRICT row,
                       const float* HWY_RESTRICT row_scales, const Extents& e,
                       ptrdiff_t from, float* p) {
  ptrdiff_t j = from;
  while (j < e.columns) {
    const ptrdiff_t group_end = (j / e.group + 1) * e.group;
    const float scale = row_scales[j / e.group];
    for (; j < group_end; ++j) {
      const float w = static_cast<float>(Codes::Code(row, j)) * scale;
      p[j % kPartialSums] = std::fma(x[j], w, p[j % kPartialSums]);
    }
  }
}

#if HWY_NATIVE_FMA && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128

// Output rows a tile works on at once: independent fma chains that share
// each x vector.
constexpr ptrdiff_t kTileRows = 4;

// The operands of one tile: rows n .. n + 3 (a short tile repeats its last
// row and keeps only the first results) against one row of x.
struct Tile {
  const int8_t* rows[kTileRows];
  const float* scales[kTileRows];
};

// Columns before `end` with lanes c .. c + L - 1 all in one group: the
// scale is one broadcast per row and group (g a multiple of 16, or g = K).
template <class D, class Codes>
HWY_INLINE void SlotInWholeGroups(D d, const float* HWY_RESTRICT x,
                                  const Tile& t, const Extents& e,
                                  ptrdiff_t slot_offset, ptrdiff_t end,
                                  float (*p)[kPartialSums]) {
  auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
  ptrdiff_t group = 0;
  for (ptrdiff_t start = 0; start < end; start += e.group, ++group) {
    const auto s0 = hn::Set(d, t.scales[0][group]);
    const auto s1 = hn::Set(d, t.scales[1][group]);
    const auto s2 = hn::Set(d, t.scales[2][group]);
    const auto s3 = hn::Set(d, t.scales[3][group]);
    const ptrdiff_t group_end = start + e.group < end ? start + e.group : end;
    for (ptrdiff_t c = start + slot_offset; c < group_end; c += kPartialSums) {
      const auto xv = hn::LoadU(d, x + c);
      a0 = hn::MulAdd(xv, hn::Mul(Codes::Floats(d, t.rows[0], c), s0), a0);
      a1 = hn::MulAdd(xv, hn::Mul(Codes::Floats(d, t.rows[1], c), s1), a1);
      a2 = hn::MulAdd(xv, hn::Mul(Codes::Floats(d, t.rows[2], c), s2), a2);
      a3 = hn::MulAdd(xv, hn::Mul(Codes::Floats(d, t.rows[3], c), s3), a3);
    }
  }
  hn::StoreU(a0, d, p[0] + slot_offset);
  hn::StoreU(a1, d, p[1] + slot_offset);
  hn::StoreU(a2, d, p[2] + slot_offset);
  hn::StoreU(a3, d, p[3] + slot_offset);
}

// Any g: each lane takes the scale of its own column's group.
template <class D, class Codes>
HWY_INLINE void SlotInAnyGroups(D d, const float* HWY_RESTRICT x, const Tile& t,
                                const Extents& e, ptrdiff_t slot_offset,
                                ptrdiff_t end, float (*p)[kPartialSums]) {
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(d));
  auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
  ptrdiff_t lane_group[kPartialSums];
  float lane_scales[kTileRows][kPartialSums];
  for (ptrdiff_t c = slot_offset; c < end; c += kPartialSums) {
    for (ptrdiff_t i = 0; i < lanes; ++i) lane_group[i] = (c + i) / e.group;
    for (ptrdiff_t r = 0; r < kTileRows; ++r) {
      for (ptrdiff_t i = 0; i < lanes; ++i) {
        lane_scales[r][i] = t.scales[r][lane_group[i]];
      }
    }
    const auto xv = hn::LoadU(d, x + c);
    a0 = hn::MulAdd(
        xv,
        hn::Mul(Codes::Floats(d, t.rows[0], c), hn::LoadU(d, lane_scales[0])),
        a0);
    a1 = hn::MulAdd(
        xv,
        hn::Mul(Codes::Floats(d, t.rows[1], c), hn::LoadU(d, lane_scales[1])),
        a1);
    a2 = hn::MulAdd(
        xv,
        hn::Mul(Codes::Floats(d, t.rows[2], c), hn::LoadU(d, lane_scales[2])),
        a2);
    a3 = hn::MulAdd(
        xv,
        hn::Mul(Codes::Floats(d, t.rows[3], c), hn::LoadU(d, lane_scales[3])),
        a3);
  }
  hn::StoreU(a0, d, p[0] + slot_offset);
  hn::StoreU(a1, d, p[1] + slot_offset);
  hn::StoreU(a2, d, p[2] + slot_offset);
  hn::StoreU(a3, d, p[3] + slot_offset);
}

// Rows first .. end - 1 of y for every batch row, with vectors of d's
// lanes, which divide 16.
template <class D, class Codes>
void VectorRows(D d, const LinearProblem& problem, ptrdiff_t first,
                ptrdiff_t end) {
  const Extents e(problem);
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(d));
  const ptrdiff_t row_bytes = Codes::RowBytes(e.columns);
  const ptrdiff_t whole_steps_end = e.columns - e.columns % kPartialSums;
  const bool whole_groups = e.group % kPartialSums == 0 || e.group >= e.columns;
  for (ptrdiff_t n = first; n < end; n += kTileRows) {
    Tile tile;
    for (ptrdiff_t r = 0; r < kTileRows; ++r) {
      const ptrdiff_t row = n + r < end ? n + r : end - 1;
      tile.rows[r] = problem.codes + row * row_bytes;
      tile.scales[r] = problem.scales + row * e.groups;
    }
    for (ptrdiff_t b = 0; b < e.batch; ++b) {
      const float* x = problem.x + b * e.columns;
      float p[kTileRows][kPartialSums];
      for (ptrdiff_t slot = 0; slot < kPartialSums; slot += lanes) {
        if (whole_groups) {
          SlotInWholeGroups<D, Codes>(d, x, tile, e, slot, whole_steps_end, p);
        } else {
          SlotInAnyGroups<D, Codes>(d, x, tile, e, slot, whole_steps_end, p);
        }
      }
      for (ptrdiff_t r = 0; r < kTileRows && n + r < end; ++r) {
        AccumulateColumns<Codes>(x, tile.rows[r], tile.scales[r], e,
                                 whole_steps_end, p[r]);
        problem.y[b * e.outputs + n + r] = Finish(p[r], problem.bias, n + r);
      }
    }
  }
}

template <size_t kLanes>
using SlotTag = hn::CappedTag<float, kLanes>;

// The widest of 16, 8 or 4 lanes that the target holds in one vector.
template <class Codes>
void LinearRows(const LinearProblem& problem, int32_t first, int32_t end) {
  if (hn::Lanes(SlotTag<16>()) == 16) {
    VectorRows<SlotTag<16>, Codes>(SlotTag<16>(), problem, first, end);
  } else if (hn::Lanes(SlotTag<8>()) == 8) {
    VectorRows<SlotTag<8>, Codes>(SlotTag<8>(), problem, first, end);
  } else {
    VectorRows<SlotTag<4>, Codes>(SlotTag<4>(), problem, first, end);
  }
}

#else  // no hardware FMA in vectors: the definition as a scalar loop

template <class Codes>
void LinearRows(const LinearProblem& problem, int32_t first, int32_t end) {
  const Extents e(problem);
  const ptrdiff_t row_bytes = Codes::RowBytes(e.columns);
  for (ptrdiff_t n = first; n < end; ++n) {
    const int8_t* row = problem.codes + n * row_bytes;
    for (ptrdiff_t b = 0; b < e.batch; ++b) {
      float p[kPartialSums] = {};
      AccumulateColumns<Codes>(problem.x + b * e.columns, row,
                               problem.scales + n * e.groups, e, 0, p);
      problem.y[b * e.outputs + n] = Finish(p, problem.bias, n);
    }
  }
}

#endif

void Int8LinearRows(const LinearProblem& problem, int32_t first, int32_t end) {
  LinearRows<Int8Codes>(problem, first, end);
}

void Int4LinearRows(const LinearProblem& problem, int32_t first, int32_t end) {
  LinearRows<Int4Codes>(problem, first, end);
}

}  // namespace HWY_NAMESPACE
}  // namespace qkp
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <cstddef>

#include "row_parallel.h"

namespace qkp {

HWY_EXPORT(Int8LinearRows);
HWY_EXPORT(Int4LinearRows);

// The names stay unqualified inside namespace qkp: when only one target is
// compiled, Highway's dispatch macro puts its namespace in front.
inline auto Int8LinearRowsOnBestTarget() {
  return HWY_DYNAMIC_DISPATCH(Int8LinearRows);
}
inline auto Int4LinearRowsOnBestTarget() {
  return HWY_DYNAMIC_DISPATCH(Int4LinearRows);
}

// K <= 0: each result is the empty sum, +0.0, plus the bias; only the
// bias is read.
void WriteEmptySums(const LinearProblem& problem, RowBlock block) {
  const std::ptrdiff_t outputs = problem.out_features;
  for (std::ptrdiff_t b = 0; b < problem.batch; ++b) {
    for (std::ptrdiff_t n = block.first; n < block.end; ++n) {
      problem.y[b * outputs + n] =
          problem.bias == nullptr ? 0.0f : 0.0f + problem.bias[n];
    }
  }
}

// One parallel region over the output features, each thread running
// `rows` (a target's row loop) over its block.
template <class RowLoop>
void RunLinear(const LinearProblem& problem, RowLoop rows) {
  if (problem.batch <= 0 || problem.out_features <= 0) return;
  // Every output row is written, even when K <= 0 leaves it the bias.
  constexpr std::int32_t kEveryRowHasWork = 1;
  RunOnEachRowBlock(problem.out_features, kEveryRowHasWork,
                    [&](RowBlock block) {
                      if (problem.in_features <= 0) {
                        WriteEmptySums(problem, block);
                      } else {
                        rows(problem, block.first, block.end);
                      }
                    });
}

void Int8Linear(const LinearProblem& problem) {
  RunLinear(problem, Int8LinearRowsOnBestTarget());
}

void Int4Linear(const LinearProblem& problem) {
  RunLinear(problem, Int4LinearRowsOnBestTarget());
}

}  // namespace qkp

#endif  // HWY_ONCE
