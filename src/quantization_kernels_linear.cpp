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

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fused_multiply_add.h"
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
};

// Packed int4: column 2k in the high nibble of byte k, 2k + 1 in the low.
struct Int4Codes {
  static ptrdiff_t RowBytes(ptrdiff_t columns) { return columns / 2; }
  static int32_t Code(const int8_t* row, ptrdiff_t j) {
    const int8_t byte = row[j / 2];
    return j % 2 == 0 ? byte >> 4 : ((byte & 0x0F) ^ 0x08) - 0x08;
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
      p[j % kPartialSums] = FusedMultiplyAdd(x[j], w, p[j % kPartialSums]);
    }
  }
}

#if HWY_NATIVE_FMA && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128

// The codes of columns c .. c + L - 1 of a row as floats, L = Lanes(d).
// Whether a word's first byte in memory is its high byte (s390x).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kBigEndian = true;
#else
constexpr bool kBigEndian = false;
#endif

template <class Codes>
struct CodeVectors;

template <>
struct CodeVectors<Int8Codes> {
  template <class D>
  static HWY_INLINE hn::Vec<D> Floats(D d, const int8_t* HWY_RESTRICT row,
                                      ptrdiff_t c) {
    const hn::RebindToSigned<D> di32;
    const hn::Rebind<int8_t, D> di8;
    return hn::ConvertTo(d, hn::PromoteTo(di32, hn::LoadU(di8, row + c)));
  }
};

template <>
struct CodeVectors<Int4Codes> {
  // Bytes p[0] .. p[kCount - 1] (kCount 2 or 4) as the bits 0-7, 8-15, ...
  // of a word, whatever the CPU's byte order.
  template <size_t kCount>
  static HWY_INLINE int32_t Word(const int8_t* HWY_RESTRICT p) {
    std::uint32_t word = 0;
    std::memcpy(&word, p, kCount);
    if constexpr (kBigEndian) word = __builtin_bswap32(word);
    return static_cast<int32_t>(word);
  }

  // Columns c .. c + L - 1 (L <= 8) come from the word of bytes c / 2 ..;
  // lane i's nibble, byte i / 2's high one for even i, sits at bits
  // 4 (i ^ 1) .. 4 (i ^ 1) + 3: shifted to the top, then arithmetically
  // down by 28, it is the signed code. Lanes 8 .. 15 repeat this on the
  // next word.
  template <class DI>
  static HWY_INLINE hn::Vec<DI> ShiftsToTop(DI di32) {
    const auto lane_in_word = hn::And(hn::Iota(di32, 0), hn::Set(di32, 7));
    return hn::Sub(hn::Set(di32, 28),
                   hn::ShiftLeft<2>(hn::Xor(lane_in_word, hn::Set(di32, 1))));
  }

  template <class D>
  static HWY_INLINE hn::Vec<D> Floats(D d, const int8_t* HWY_RESTRICT row,
                                      ptrdiff_t c) {
    const hn::RebindToSigned<D> di32;
    const int8_t* bytes = row + c / 2;
    hn::Vec<decltype(di32)> words;
    if constexpr (hn::MaxLanes(D()) <= 8) {
      words = hn::Set(di32, Word<hn::MaxLanes(D()) / 2>(bytes));
    } else {
      const hn::Half<decltype(di32)> dhalf;
      words = hn::Combine(di32, hn::Set(dhalf, Word<4>(bytes + 4)),
                          hn::Set(dhalf, Word<4>(bytes)));
    }
    const auto codes = hn::ShiftRight<28>(hn::Shl(words, ShiftsToTop(di32)));
    return hn::ConvertTo(d, codes);
  }
};

// Output rows a tile works on at once: independent fma chains (the sixteen
// partial sums of one output allow only 16 / L) that share each x vector.
constexpr ptrdiff_t kTileRows = 8;

// The operands of one tile: rows n .. n + 7 (a short tile repeats its last
// row and keeps only the first results) against one row of x.
struct Tile {
  const int8_t* rows[kTileRows];
  const float* scales[kTileRows];
};

// a_r += x times row r's W at columns c .. c + L - 1, for four rows.
template <class D, class Codes, class V>
HWY_INLINE void FmaFourRows(D d, V xv, const int8_t* const* rows, ptrdiff_t c,
                            V s0, V s1, V s2, V s3, V& a0, V& a1, V& a2,
                            V& a3) {
  a0 = hn::MulAdd(xv, hn::Mul(CodeVectors<Codes>::Floats(d, rows[0], c), s0),
                  a0);
  a1 = hn::MulAdd(xv, hn::Mul(CodeVectors<Codes>::Floats(d, rows[1], c), s1),
                  a1);
  a2 = hn::MulAdd(xv, hn::Mul(CodeVectors<Codes>::Floats(d, rows[2], c), s2),
                  a2);
  a3 = hn::MulAdd(xv, hn::Mul(CodeVectors<Codes>::Floats(d, rows[3], c), s3),
                  a3);
}

// The scales of four rows at one group, in every lane.
template <class D>
HWY_INLINE void GroupScales(D d, const float* const* scales, ptrdiff_t group,
                            hn::Vec<D>& s0, hn::Vec<D>& s1, hn::Vec<D>& s2,
                            hn::Vec<D>& s3) {
  s0 = hn::Set(d, scales[0][group]);
  s1 = hn::Set(d, scales[1][group]);
  s2 = hn::Set(d, scales[2][group]);
  s3 = hn::Set(d, scales[3][group]);
}

// The scales of four rows at the groups of lanes c .. c + L - 1.
template <class D>
HWY_INLINE void LaneScales(D d, const float* const* scales,
                           const ptrdiff_t* lane_group, hn::Vec<D>& s0,
                           hn::Vec<D>& s1, hn::Vec<D>& s2, hn::Vec<D>& s3) {
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(d));
  float values[4][kPartialSums];
  for (ptrdiff_t r = 0; r < 4; ++r) {
    for (ptrdiff_t i = 0; i < lanes; ++i) {
      values[r][i] = scales[r][lane_group[i]];
    }
  }
  s0 = hn::LoadU(d, values[0]);
  s1 = hn::LoadU(d, values[1]);
  s2 = hn::LoadU(d, values[2]);
  s3 = hn::LoadU(d, values[3]);
}

template <class D, class V>
HWY_INLINE void StoreEight(D d, V a0, V a1, V a2, V a3, V a4, V a5, V a6, V a7,
                           ptrdiff_t slot_offset, float (*p)[kPartialSums]) {
  hn::StoreU(a0, d, p[0] + slot_offset);
  hn::StoreU(a1, d, p[1] + slot_offset);
  hn::StoreU(a2, d, p[2] + slot_offset);
  hn::StoreU(a3, d, p[3] + slot_offset);
  hn::StoreU(a4, d, p[4] + slot_offset);
  hn::StoreU(a5, d, p[5] + slot_offset);
  hn::StoreU(a6, d, p[6] + slot_offset);
  hn::StoreU(a7, d, p[7] + slot_offset);
}

// The partial sums slot_offset .. + L - 1 of the tile's outputs over the
// columns before `end`, with lanes c .. c + L - 1 all in one group: a scale
// is one broadcast per row and group (g a multiple of 16, or g = K).
template <class D, class Codes>
HWY_INLINE void SlotInWholeGroups(D d, const float* HWY_RESTRICT x,
                                  const Tile& t, const Extents& e,
                                  ptrdiff_t slot_offset, ptrdiff_t end,
                                  float (*p)[kPartialSums]) {
  using V = hn::Vec<D>;
  V a0 = hn::Zero(d), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
    a7 = a0;
  ptrdiff_t group = 0;
  for (ptrdiff_t start = 0; start < end; start += e.group, ++group) {
    V s0, s1, s2, s3, s4, s5, s6, s7;
    GroupScales(d, t.scales, group, s0, s1, s2, s3);
    GroupScales(d, t.scales + 4, group, s4, s5, s6, s7);
    const ptrdiff_t group_end = start + e.group < end ? start + e.group : end;
    for (ptrdiff_t c = start + slot_offset; c < group_end; c += kPartialSums) {
      const V xv = hn::LoadU(d, x + c);
      FmaFourRows<D, Codes>(d, xv, t.rows, c, s0, s1, s2, s3, a0, a1, a2, a3);
      FmaFourRows<D, Codes>(d, xv, t.rows + 4, c, s4, s5, s6, s7, a4, a5, a6,
                            a7);
    }
  }
  StoreEight(d, a0, a1, a2, a3, a4, a5, a6, a7, slot_offset, p);
}

// The same for any g: each lane takes the scale of its own column's group.
template <class D, class Codes>
HWY_INLINE void SlotInAnyGroups(D d, const float* HWY_RESTRICT x, const Tile& t,
                                const Extents& e, ptrdiff_t slot_offset,
                                ptrdiff_t end, float (*p)[kPartialSums]) {
  using V = hn::Vec<D>;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(d));
  V a0 = hn::Zero(d), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
    a7 = a0;
  ptrdiff_t lane_group[kPartialSums];
  for (ptrdiff_t c = slot_offset; c < end; c += kPartialSums) {
    for (ptrdiff_t i = 0; i < lanes; ++i) lane_group[i] = (c + i) / e.group;
    V s0, s1, s2, s3, s4, s5, s6, s7;
    LaneScales(d, t.scales, lane_group, s0, s1, s2, s3);
    LaneScales(d, t.scales + 4, lane_group, s4, s5, s6, s7);
    const V xv = hn::LoadU(d, x + c);
    FmaFourRows<D, Codes>(d, xv, t.rows, c, s0, s1, s2, s3, a0, a1, a2, a3);
    FmaFourRows<D, Codes>(d, xv, t.rows + 4, c, s4, s5, s6, s7, a4, a5, a6, a7);
  }
  StoreEight(d, a0, a1, a2, a3, a4, a5, a6, a7, slot_offset, p);
}

// Batch rows that share each decoded W vector, where the batch has them.
constexpr ptrdiff_t kBatchQuad = 4;

// a_q += x_q times w for the four x rows of a quad.
template <class V>
HWY_INLINE void FmaFourBatchRows(V w, V x0, V x1, V x2, V x3, V& a0, V& a1,
                                 V& a2, V& a3) {
  a0 = hn::MulAdd(x0, w, a0);
  a1 = hn::MulAdd(x1, w, a1);
  a2 = hn::MulAdd(x2, w, a2);
  a3 = hn::MulAdd(x3, w, a3);
}

// SlotInWholeGroups for two rows of codes against four rows of x: each W
// vector, decoded once, feeds four fma chains. p[q][r] takes x row q's
// partial sums of code row r.
template <class D, class Codes>
HWY_INLINE void SlotOfTwoRowsInWholeGroups(
    D d, const float* const* x, const int8_t* const* rows,
    const float* const* scales, const Extents& e, ptrdiff_t slot_offset,
    ptrdiff_t end, float (*p)[kTileRows][kPartialSums], ptrdiff_t r0) {
  using V = hn::Vec<D>;
  V a00 = hn::Zero(d), a01 = a00, a02 = a00, a03 = a00, a10 = a00, a11 = a00,
    a12 = a00, a13 = a00;
  ptrdiff_t group = 0;
  for (ptrdiff_t start = 0; start < end; start += e.group, ++group) {
    const V s0 = hn::Set(d, scales[0][group]);
    const V s1 = hn::Set(d, scales[1][group]);
    const ptrdiff_t group_end = start + e.group < end ? start + e.group : end;
    for (ptrdiff_t c = start + slot_offset; c < group_end; c += kPartialSums) {
      const V x0 = hn::LoadU(d, x[0] + c), x1 = hn::LoadU(d, x[1] + c),
              x2 = hn::LoadU(d, x[2] + c), x3 = hn::LoadU(d, x[3] + c);
      const V w0 = hn::Mul(CodeVectors<Codes>::Floats(d, rows[0], c), s0);
      FmaFourBatchRows(w0, x0, x1, x2, x3, a00, a01, a02, a03);
      const V w1 = hn::Mul(CodeVectors<Codes>::Floats(d, rows[1], c), s1);
      FmaFourBatchRows(w1, x0, x1, x2, x3, a10, a11, a12, a13);
    }
  }
  hn::StoreU(a00, d, p[0][r0] + slot_offset);
  hn::StoreU(a01, d, p[1][r0] + slot_offset);
  hn::StoreU(a02, d, p[2][r0] + slot_offset);
  hn::StoreU(a03, d, p[3][r0] + slot_offset);
  hn::StoreU(a10, d, p[0][r0 + 1] + slot_offset);
  hn::StoreU(a11, d, p[1][r0 + 1] + slot_offset);
  hn::StoreU(a12, d, p[2][r0 + 1] + slot_offset);
  hn::StoreU(a13, d, p[3][r0 + 1] + slot_offset);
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
    const ptrdiff_t tile_rows = end - n < kTileRows ? end - n : kTileRows;
    ptrdiff_t b = 0;
    for (; whole_groups && b + kBatchQuad <= e.batch; b += kBatchQuad) {
      const float* x[kBatchQuad];
      for (ptrdiff_t q = 0; q < kBatchQuad; ++q) {
        x[q] = problem.x + (b + q) * e.columns;
      }
      float p[kBatchQuad][kTileRows][kPartialSums];
      for (ptrdiff_t r0 = 0; r0 < tile_rows; r0 += 2) {
        for (ptrdiff_t slot = 0; slot < kPartialSums; slot += lanes) {
          SlotOfTwoRowsInWholeGroups<D, Codes>(d, x, tile.rows + r0,
                                               tile.scales + r0, e, slot,
                                               whole_steps_end, p, r0);
        }
      }
      for (ptrdiff_t q = 0; q < kBatchQuad; ++q) {
        for (ptrdiff_t r = 0; r < tile_rows; ++r) {
          AccumulateColumns<Codes>(x[q], tile.rows[r], tile.scales[r], e,
                                   whole_steps_end, p[q][r]);
          problem.y[(b + q) * e.outputs + n + r] =
              Finish(p[q][r], problem.bias, n + r);
        }
      }
    }
    for (; b < e.batch; ++b) {
      const float* x = problem.x + b * e.columns;
      float p[kTileRows][kPartialSums];
      for (ptrdiff_t slot = 0; slot < kPartialSums; slot += lanes) {
        if (whole_groups) {
          SlotInWholeGroups<D, Codes>(d, x, tile, e, slot, whole_steps_end, p);
        } else {
          SlotInAnyGroups<D, Codes>(d, x, tile, e, slot, whole_steps_end, p);
        }
      }
      for (ptrdiff_t r = 0; r < tile_rows; ++r) {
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
