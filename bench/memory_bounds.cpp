// foreach_target.h compiles the loops below once per SIMD target; each entry
// point calls the best one the CPU supports.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "memory_bounds.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace qkp_bench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using std::size_t;
using std::uint64_t;
using std::uint8_t;
using ByteTag = hn::ScalableTag<uint8_t>;
using ByteVector = hn::Vec<ByteTag>;

// Any byte will do; it only has to be stored.
constexpr uint8_t kStoredByte = 0x3F;

HWY_INLINE ByteVector XorRun(const uint8_t* HWY_RESTRICT in, size_t count,
                             ByteVector folded) {
  const ByteTag d;
  const size_t lanes = hn::Lanes(d);
  size_t k = 0;
  for (; k + lanes <= count; k += lanes) {
    folded = hn::Xor(folded, hn::LoadU(d, in + k));
  }
  uint8_t tail = 0;
  for (; k < count; ++k) tail ^= in[k];
  return hn::Xor(folded, hn::Set(d, tail));
}

// Stores one constant byte `count` times, as memset does. Streaming stores
// need aligned whole vectors, so a streamed run starts with bytes up to the
// first aligned address.
template <bool kStreaming>
HWY_INLINE void StoreConstantRun(uint8_t* HWY_RESTRICT out, size_t count) {
  const ByteTag d;
  const size_t lanes = hn::Lanes(d);
  const ByteVector stored = hn::Set(d, kStoredByte);
  size_t k = 0;
  if (kStreaming) {
    const size_t head =
        (0 - reinterpret_cast<std::uintptr_t>(out)) & (lanes - 1);
    for (; k < head && k < count; ++k) out[k] = kStoredByte;
  }
  for (; k + lanes <= count; k += lanes) {
    if constexpr (kStreaming) {
      hn::Stream(stored, d, out + k);
    } else {
      hn::StoreU(stored, d, out + k);
    }
  }
  for (; k < count; ++k) out[k] = kStoredByte;
}

HWY_INLINE uint64_t FoldLanes(ByteVector folded) {
  const ByteTag d;
  HWY_ALIGN uint8_t bytes[HWY_MAX_BYTES];
  hn::Store(folded, d, bytes);
  uint64_t result = 0;
  for (size_t k = 0; k < hn::Lanes(d); ++k) result = result * 31 + bytes[k];
  return result;
}

template <bool kStreaming>
uint64_t MoveRowsWith(const uint8_t* in, size_t in_row_bytes, uint8_t* out,
                      size_t out_row_bytes, size_t rows) {
  const ByteTag d;
  ByteVector folded = hn::Zero(d);
  for (size_t i = 0; i < rows; ++i) {
    folded = XorRun(in + i * in_row_bytes, in_row_bytes, folded);
    StoreConstantRun<kStreaming>(out + i * out_row_bytes, out_row_bytes);
  }
  if (kStreaming) hwy::FlushStream();
  return FoldLanes(folded);
}

uint64_t MoveRows(const uint8_t* in, size_t in_row_bytes, uint8_t* out,
                  size_t out_row_bytes, size_t rows, bool streaming) {
  return streaming
             ? MoveRowsWith<true>(in, in_row_bytes, out, out_row_bytes, rows)
             : MoveRowsWith<false>(in, in_row_bytes, out, out_row_bytes, rows);
}

uint64_t ReadBytes(const uint8_t* in, size_t count) {
  const ByteTag d;
  return FoldLanes(XorRun(in, count, hn::Zero(d)));
}

}  // namespace HWY_NAMESPACE
}  // namespace qkp_bench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include "memory_bounds.h"

namespace qkp_bench {

HWY_EXPORT(MoveRows);
HWY_EXPORT(ReadBytes);

std::uint64_t MoveRows(const std::uint8_t* in, std::size_t in_row_bytes,
                       std::uint8_t* out, std::size_t out_row_bytes,
                       std::size_t rows, bool streaming) {
  return HWY_DYNAMIC_DISPATCH(MoveRows)(in, in_row_bytes, out, out_row_bytes,
                                        rows, streaming);
}

std::uint64_t ReadBytes(const std::uint8_t* in, std::size_t count) {
  return HWY_DYNAMIC_DISPATCH(ReadBytes)(in, count);
}

}  // namespace qkp_bench

#endif  // HWY_ONCE
