// The three row loops behind the exports (the exports themselves are in
// exports.cpp; the row-parallel dispatch in row_parallel.h).
//
// foreach_target.h compiles the row loops below once per SIMD target; each
// kernel runs one OpenMP region whose threads call the best target the CPU
// supports. Every target computes each float as one IEEE single multiply of
// the exactly converted code by its row's scale (the int4 lookup makes a
// row's sixteen products once and copies them), so all agree bit for bit.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "quantization_kernels_parallel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace qkp {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using std::int32_t;
using std::int8_t;
using std::ptrdiff_t;
using std::uint8_t;

// Signed code of the high (bits 7-4) and low (bits 3-0) nibble of a byte.
inline int32_t HighNibble(int8_t byte) { return byte >> 4; }
inline int32_t LowNibble(int8_t byte) { return ((byte & 0x0F) ^ 0x08) - 0x08; }

// Plain loops; on vector targets they cover the heads and tails of rows.
inline void ExtractInt8Entries(const int8_t* weight, float scale, float* out,
                               ptrdiff_t count) {
  for (ptrdiff_t j = 0; j < count; ++j) {
    out[j] = static_cast<float>(weight[j]) * scale;
  }
}

inline void ExtractInt4Bytes(const int8_t* weight, float scale, float* out,
                             ptrdiff_t count) {
  for (ptrdiff_t j = 0; j < count; ++j) {
    out[2 * j] = static_cast<float>(HighNibble(weight[j])) * scale;
    out[2 * j + 1] = static_cast<float>(LowNibble(weight[j])) * scale;
  }
}

inline void CompressInt4Bytes(const int8_t* weight, int8_t* packed,
                              ptrdiff_t count) {
  for (ptrdiff_t k = 0; k < count; ++k) {
    const auto even = static_cast<uint8_t>(weight[2 * k]);
    const auto odd = static_cast<uint8_t>(weight[2 * k + 1]);
    packed[k] = static_cast<int8_t>(((even & 0x0F) << 4) | (odd & 0x0F));
  }
}

#if HWY_TARGET == HWY_SCALAR

void ExtractInt8Rows(const int8_t* weight, const float* scales, float* out,
                     int32_t first, int32_t end, int32_t bytes_per_row,
                     bool /*streaming*/) {
  const ptrdiff_t n = bytes_per_row;
  for (ptrdiff_t i = first; i < end; ++i) {
    ExtractInt8Entries(weight + i * n, scales[i], out + i * n, n);
  }
}

void ExtractInt4Rows(const int8_t* weight, const float* scales, float* out,
                     int32_t first, int32_t end, int32_t bytes_per_row,
                     bool /*streaming*/) {
  const ptrdiff_t n = bytes_per_row;
  for (ptrdiff_t i = first; i < end; ++i) {
    ExtractInt4Bytes(weight + i * n, scales[i], out + 2 * i * n, n);
  }
}

void CompressInt4Rows(const int8_t* weight, int8_t* packed, int32_t first,
                      int32_t end, int32_t bytes_per_row, bool /*streaming*/) {
  const ptrdiff_t first_byte = ptrdiff_t{first} * bytes_per_row;
  const ptrdiff_t count = ptrdiff_t{end - first} * bytes_per_row;
  CompressInt4Bytes(weight + 2 * first_byte, packed + first_byte, count);
}

#else  // vector targets

using FloatTag = hn::ScalableTag<float>;

// Whether a 16-bit lane's first byte in memory is its high byte (s390x).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kBigEndian = true;
#else
constexpr bool kBigEndian = false;
#endif

// Regular stores keep the output in cache; streaming stores skip reading
// each output line first. Stream needs a whole, aligned vector.
template <bool kStreaming, class D, class V>
HWY_INLINE void StoreVector(V v, D d, hn::TFromD<D>* HWY_RESTRICT p) {
  if constexpr (kStreaming) {
    hn::Stream(v, d, p);
  } else {
    hn::StoreU(v, d, p);
  }
}

// Number of leading elements of `elements_per_step` elements each to handle
// one by one so that p + head is vector-aligned, or -1 when stepping can
// never reach alignment.
template <typename T>
ptrdiff_t HeadToAlignment(const T* p, ptrdiff_t elements_per_step,
                          ptrdiff_t vector_bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  const auto step_bytes =
      static_cast<std::uintptr_t>(elements_per_step) * sizeof(T);
  const std::uintptr_t gap =
      (0 - address) & static_cast<std::uintptr_t>(vector_bytes - 1);
  if (gap % step_bytes != 0) return -1;
  return static_cast<ptrdiff_t>(gap / step_bytes);
}

// What a kernel's Vector needs of a row, when that is its scale in every
// lane.
struct ScaleInEveryLane {
  static HWY_INLINE hn::Vec<FloatTag> ForRow(float scale) {
    return hn::Set(FloatTag(), scale);
  }
};

// N signed bytes -> N floats, times the row's scale.
struct Int8Extraction : ScaleInEveryLane {
  static constexpr ptrdiff_t kFloatsPerByte = 1;

  static HWY_INLINE hn::Vec<FloatTag> Vector(const int8_t* HWY_RESTRICT w,
                                             hn::Vec<FloatTag> scale) {
    const FloatTag df;
    const hn::RebindToSigned<FloatTag> di32;
    const hn::Rebind<int8_t, FloatTag> di8;
    const auto codes = hn::PromoteTo(di32, hn::LoadU(di8, w));
    return hn::Mul(hn::ConvertTo(df, codes), scale);
  }

  static HWY_INLINE void Scalar(const int8_t* w, float scale, float* out,
                                ptrdiff_t count) {
    ExtractInt8Entries(w, scale, out, count);
  }
};

// N/2 packed bytes -> N floats in memory order.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3_DL
// A code's nibble picks its float out of a vector of the row's sixteen
// products code x scale (one IEEE multiply each, as on every target):
// VBMI's multishift brings each lane's nibble to its low bits, and the
// permute reads only those. Two operations a vector, where the other
// targets' widening, shifts, conversion and multiply take seven: with the
// rows in cache on an AMD EPYC those held the loop to about 0.8 of the
// speed of moving the same bytes.
//
//   q (the 8 bytes in every 64-bit lane)   b7 .. b1 b0, b_k = hi_k:lo_k
//   lane 2k      bits 3-0 = (q >> 8k + 4)  = hi_k
//   lane 2k + 1  bits 3-0 = (q >> 8k)      = lo_k
//   float lane i = products[lane i bits 3-0]
struct Int4Extraction {
  static constexpr ptrdiff_t kFloatsPerByte = 2;

  struct PerRow {
    __m512 products;     // lane n: the code whose nibble is n, times scale
    __m512i multishift;  // each lane's low byte: the shift above
  };

  static HWY_INLINE PerRow ForRow(float scale) {
    const FloatTag df;
    const hn::RebindToSigned<FloatTag> di32;
    const auto lane = hn::Iota(di32, 0);
    // Nibbles 0 to 7 are codes 0 to 7, nibbles 8 to 15 codes -8 to -1.
    const auto codes = hn::ShiftRight<28>(hn::ShiftLeft<28>(lane));
    const auto products = hn::Mul(hn::ConvertTo(df, codes), hn::Set(df, scale));
    // Lane 2k shifts by 8k + 4, lane 2k + 1 by 8k.
    const auto one = hn::Set(di32, 1);
    const auto shift =
        hn::Add(hn::ShiftLeft<3>(hn::ShiftRight<1>(lane)),
                hn::ShiftLeft<2>(hn::Xor(hn::And(lane, one), one)));
    return {products.raw, shift.raw};
  }

  static HWY_INLINE hn::Vec<FloatTag> Vector(const int8_t* HWY_RESTRICT w,
                                             const PerRow& row) {
    std::uint64_t eight_bytes;
    hwy::CopyBytes<8>(w, &eight_bytes);
    const __m512i q = _mm512_set1_epi64(static_cast<long long>(eight_bytes));
    const __m512i nibbles = _mm512_multishift_epi64_epi8(row.multishift, q);
    return hn::Vec<FloatTag>{_mm512_permutexvar_ps(nibbles, row.products)};
  }

#else
// Each byte b becomes a 16-bit lane whose first byte in memory is b (bits
// 3-0 may also hold the high nibble) and whose second is its low nibble
// moved up; widening those bytes with sign extension and one arithmetic
// shift by four gives the high code in the even lane and the low code in
// the odd one.
//
//   bytes     b0 = hi0:lo0            b1 = hi1:lo1           ...
//   u16       [hi0:lo0, lo0:0]        [hi1:lo1, lo1:0]       ...
//   i32 >> 4  hi0       lo0           hi1       lo1          ...
//
// The lane is b | b << 12 where the first byte is the low one, and
// b << 8 | b << 4 (first byte hi:lo|hi) where it is the high one.
struct Int4Extraction : ScaleInEveryLane {
  static constexpr ptrdiff_t kFloatsPerByte = 2;

  static HWY_INLINE hn::Vec<FloatTag> Vector(const int8_t* HWY_RESTRICT w,
                                             hn::Vec<FloatTag> scale) {
    const FloatTag df;
    const hn::RebindToSigned<FloatTag> di32;
    const hn::Half<FloatTag> dhalf;
    const hn::Rebind<uint8_t, decltype(dhalf)> du8;
    const hn::Rebind<uint16_t, decltype(dhalf)> du16;
    const hn::Rebind<int8_t, FloatTag> di8;
    const auto wide = hn::PromoteTo(
        du16, hn::LoadU(du8, reinterpret_cast<const uint8_t*>(w)));
    const auto lanes =
        kBigEndian ? hn::Or(hn::ShiftLeft<8>(wide), hn::ShiftLeft<4>(wide))
                   : hn::Or(wide, hn::ShiftLeft<12>(wide));
    const auto nibbles_on_top = hn::BitCast(di8, lanes);
    const auto codes = hn::ShiftRight<4>(hn::PromoteTo(di32, nibbles_on_top));
    return hn::Mul(hn::ConvertTo(df, codes), scale);
  }
#endif

  static HWY_INLINE void Scalar(const int8_t* w, float scale, float* out,
                                ptrdiff_t count) {
    ExtractInt4Bytes(w, scale, out, count);
  }
};

// One row: a scalar head up to vector alignment (streaming only), whole
// vectors, then a scalar tail, so nothing past the row is touched.
template <class Kernel, bool kStreaming>
HWY_INLINE void ExtractRow(const int8_t* HWY_RESTRICT w, float scale,
                           float* HWY_RESTRICT out, ptrdiff_t n) {
  constexpr ptrdiff_t kFloatsPerByte = Kernel::kFloatsPerByte;
  const FloatTag df;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(df));
  const ptrdiff_t bytes_per_vector = lanes / kFloatsPerByte;
  ptrdiff_t j = 0;
  if (kStreaming) {
    const ptrdiff_t head = HeadToAlignment(
        out, kFloatsPerByte, lanes * static_cast<ptrdiff_t>(sizeof(float)));
    if (head < 0) return ExtractRow<Kernel, false>(w, scale, out, n);
    j = head < n ? head : n;
    Kernel::Scalar(w, scale, out, j);
  }
  const auto per_row = Kernel::ForRow(scale);
  // Four vectors a step: with the rows in cache, counting and branching
  // for each vector held the loop several percent back.
  for (; j + 4 * bytes_per_vector <= n; j += 4 * bytes_per_vector) {
    for (ptrdiff_t k = 0; k < 4; ++k) {
      const ptrdiff_t at = j + k * bytes_per_vector;
      StoreVector<kStreaming>(Kernel::Vector(w + at, per_row), df,
                              out + kFloatsPerByte * at);
    }
  }
  for (; j + bytes_per_vector <= n; j += bytes_per_vector) {
    StoreVector<kStreaming>(Kernel::Vector(w + j, per_row), df,
                            out + kFloatsPerByte * j);
  }
  Kernel::Scalar(w + j, scale, out + kFloatsPerByte * j, n - j);
}

template <class Kernel>
void ExtractRows(const int8_t* weight, const float* scales, float* out,
                 int32_t first, int32_t end, int32_t bytes_per_row,
                 bool streaming) {
  const ptrdiff_t n = bytes_per_row;
  const ptrdiff_t out_per_row = Kernel::kFloatsPerByte * n;
  for (ptrdiff_t i = first; i < end; ++i) {
    if (streaming) {
      ExtractRow<Kernel, true>(weight + i * n, scales[i], out + i * out_per_row,
                               n);
    } else {
      ExtractRow<Kernel, false>(weight + i * n, scales[i],
                                out + i * out_per_row, n);
    }
  }
  if (streaming) hwy::FlushStream();
}

void ExtractInt8Rows(const int8_t* weight, const float* scales, float* out,
                     int32_t first, int32_t end, int32_t bytes_per_row,
                     bool streaming) {
  ExtractRows<Int8Extraction>(weight, scales, out, first, end, bytes_per_row,
                              streaming);
}

void ExtractInt4Rows(const int8_t* weight, const float* scales, float* out,
                     int32_t first, int32_t end, int32_t bytes_per_row,
                     bool streaming) {
  ExtractRows<Int4Extraction>(weight, scales, out, first, end, bytes_per_row,
                              streaming);
}

// The packed byte of each pair of codes, in a u16 lane that holds the pair
// (even code first in memory). Little-endian lane o:e (e in bits 7-0):
//
//   lane << 4      [o3..o0 | e7..e4 | e3..e0 | 0000]   bits 15-0
//   ... | >> 12    low byte = e3..e0 o3..o0
//
// which is the lane's first byte in memory. Big-endian lane e:o: the byte
// is built in the low byte, the lane's second byte in memory. The other
// byte holds leftovers, which the caller drops.
HWY_INLINE hn::Vec<hn::ScalableTag<uint16_t> > PackedInLanes(
    const int8_t* HWY_RESTRICT w) {
  const hn::ScalableTag<uint16_t> du16;
  const hn::Repartition<uint8_t, decltype(du16)> du8;
  const auto pairs =
      hn::BitCast(du16, hn::LoadU(du8, reinterpret_cast<const uint8_t*>(w)));
  if constexpr (kBigEndian) {
    return hn::Or(hn::And(hn::ShiftRight<4>(pairs), hn::Set(du16, 0xF0)),
                  hn::And(pairs, hn::Set(du16, 0x0F)));
  } else {
    const auto moved = hn::ShiftLeft<4>(pairs);
    return hn::Or(moved, hn::ShiftRight<12>(moved));
  }
}

// 2M unpacked bytes -> M packed bytes, M the lanes of a u8 vector: the
// packed bytes of both halves, in memory order.
HWY_INLINE hn::Vec<hn::ScalableTag<uint8_t> > CompressPairs(
    const int8_t* HWY_RESTRICT w) {
  const hn::ScalableTag<uint8_t> du8;
  const auto lower = hn::BitCast(du8, PackedInLanes(w));
  const auto upper = hn::BitCast(du8, PackedInLanes(w + hn::Lanes(du8)));
  return kBigEndian ? hn::ConcatOdd(du8, upper, lower)
                    : hn::ConcatEven(du8, upper, lower);
}

// Compression needs no per-row scale, so a row block is one flat run of bytes.
template <bool kStreaming>
void CompressInt4Run(const int8_t* HWY_RESTRICT weight,
                     int8_t* HWY_RESTRICT packed, ptrdiff_t count) {
  const hn::ScalableTag<uint8_t> du8;
  const ptrdiff_t lanes = static_cast<ptrdiff_t>(hn::Lanes(du8));
  ptrdiff_t k = 0;
  if (kStreaming) {
    const ptrdiff_t head = HeadToAlignment(packed, 1, lanes);
    k = head < count ? head : count;
    CompressInt4Bytes(weight, packed, k);
  }
  for (; k + lanes <= count; k += lanes) {
    StoreVector<kStreaming>(CompressPairs(weight + 2 * k), du8,
                            reinterpret_cast<uint8_t*>(packed + k));
  }
  CompressInt4Bytes(weight + 2 * k, packed + k, count - k);
  if (kStreaming) hwy::FlushStream();
}

void CompressInt4Rows(const int8_t* weight, int8_t* packed, int32_t first,
                      int32_t end, int32_t bytes_per_row, bool streaming) {
  const ptrdiff_t first_byte = ptrdiff_t{first} * bytes_per_row;
  const ptrdiff_t count = ptrdiff_t{end - first} * bytes_per_row;
  if (streaming) {
    CompressInt4Run<true>(weight + 2 * first_byte, packed + first_byte, count);
  } else {
    CompressInt4Run<false>(weight + 2 * first_byte, packed + first_byte, count);
  }
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace qkp
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include "kernel_entry_points.h"
#include "kernel_list.h"
#include "row_parallel.h"
#include "streaming_stores.h"

namespace qkp {

HWY_EXPORT(ExtractInt8Rows);
HWY_EXPORT(ExtractInt4Rows);
HWY_EXPORT(CompressInt4Rows);

// The row loops of the best target this CPU runs. The names stay unqualified
// inside namespace qkp: when only one target is compiled, Highway's dispatch
// macro puts that target's namespace in front of its argument.
inline auto ExtractInt8RowsOnBestTarget() {
  return HWY_DYNAMIC_DISPATCH(ExtractInt8Rows);
}
inline auto ExtractInt4RowsOnBestTarget() {
  return HWY_DYNAMIC_DISPATCH(ExtractInt4Rows);
}
inline auto CompressInt4RowsOnBestTarget() {
  return HWY_DYNAMIC_DISPATCH(CompressInt4Rows);
}

// The exports' kernels with the cache size passed in (kernel_entry_points.h).
void CompressInt4(const std::int8_t* weight, std::int8_t* packed,
                  std::int32_t num_rows, std::int32_t bytes_per_row,
                  std::int64_t cache_bytes) {
  const bool streaming =
      UseStreamingStores(num_rows, bytes_per_row,
                         kCompressInt4BytesMovedPerStoredByte, cache_bytes);
  RunOnEachRowBlock(num_rows, bytes_per_row, [&](RowBlock block) {
    CompressInt4RowsOnBestTarget()(weight, packed, block.first, block.end,
                                   bytes_per_row, streaming);
  });
}

void ExtractInt8(const std::int8_t* weight, const float* scales, float* out,
                 std::int32_t num_rows, std::int32_t bytes_per_row,
                 std::int64_t cache_bytes) {
  const bool streaming =
      UseStreamingStores(num_rows, bytes_per_row,
                         kExtractInt8BytesMovedPerStoredByte, cache_bytes);
  RunOnEachRowBlock(num_rows, bytes_per_row, [&](RowBlock block) {
    ExtractInt8RowsOnBestTarget()(weight, scales, out, block.first, block.end,
                                  bytes_per_row, streaming);
  });
}

void ExtractInt4(const std::int8_t* weight, const float* scales, float* out,
                 std::int32_t num_rows, std::int32_t bytes_per_row,
                 std::int64_t cache_bytes) {
  const bool streaming =
      UseStreamingStores(num_rows, bytes_per_row,
                         kExtractInt4BytesMovedPerStoredByte, cache_bytes);
  RunOnEachRowBlock(num_rows, bytes_per_row, [&](RowBlock block) {
    ExtractInt4RowsOnBestTarget()(weight, scales, out, block.first, block.end,
                                  bytes_per_row, streaming);
  });
}

}  // namespace qkp

#endif  // HWY_ONCE
